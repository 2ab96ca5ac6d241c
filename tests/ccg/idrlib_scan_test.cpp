// The idrlib rows of clocks, time texts, file status, directory scans,
// relative paths, keyword replacement, the host identifier and error texts,
// each called through its generated handler.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../idr/exec_fixture.h"
#include "support/ccall_call.h"
#include "ccg.h"
#include "dstr.h"
#include "dutl.h"
#include "emi.h"
#include "plat/Env.h"
#include "tabl.h"

using namespace exectest;
using ccgtest::Call;
using ccgtest::num;
using ccgtest::sorted_list;
using ccgtest::text;

namespace {

struct timespec g_now;
// The clock hook gets nothing but the place to fill, so the time to report is passed through
// g_now.
void test_clock(struct timespec *ts) {
    *ts = g_now;
}

// Pins what the rows read from their surroundings (time zone, clock, format variable) and offers
// builders for string cells, keyword tables and files with known times.
struct IdrlibScanTest : ExecTest {
    const CCALL_ROW *const *saved = nullptr;
    void SetUp() override {
        ExecTest::SetUp();
        saved = ccalls_get_master_table();
        ccg_install();
        // Local times then equal GMT, so formats with and without the "GMT:" prefix have fixed
        // answers. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // Takes test_clock out again, so that later tests do not read g_now.
        idrlib_set_clock(nullptr);
        Env_Unset("ZEM_DATETIME_FMT");
        ccalls_set_master_table(saved);
        ExecTest::TearDown();
    }
    DVAL str(const char *s) {
        DVAL c = cell(BT_STRING, INIT | ABSP, 0, mtx);
        c.ptrval = dstr_create(mtx, s, 0);
        return c;
    }
    // A table of the two templates' basetypes, unset.
    DVAL table_of(int kbt, int vbt) {
        // k and v serve just as templates for the key and value types. The table cell gets ABSP
        // but no INIT, which is what makes it unset.
        DVAL k = cell(kbt, 0, 0), v = cell(vbt, 0, 0);
        DVAL t = cell(BT_TABLE, ABSP, 0, mtx);
        t.ptrval = dutl_template(&k, &v);
        return t;
    }
    void put(DVAL *t, const char *key, const DVAL &value) {
        DVAL k = str(key);
        // The last argument asks for the entry to be created when the key is absent, so a null
        // slot means the insertion failed.
        DVAL *slot = tabl_lookup(t, &k, 1);
        ASSERT_NE(slot, nullptr);
        *slot = value;
    }
    void touch(const std::string &path, const std::string &bytes, time_t mtime) {
        // The temporary stream is closed at the end of this statement. The bytes are therefore
        // written before utimes runs; a later write would move the modification time again.
        std::ofstream(path) << bytes;
        // The access time is set 100 seconds before the modification time, so a row that mixes up
        // the two is caught.
        struct timeval tv[2] = {{mtime - 100, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
};

TEST_F(IdrlibScanTest, ClockRowsTakeTheInjectedClock) {
    idrlib_set_clock(test_clock);
    // ms counts from midnight UTC: 1500000000 % 86400 is 9600, so the third row expects 9600000.
    // Nanoseconds are cut, not rounded: the second row stays at 86399999 instead of reaching
    // 86400000. In the last row the seconds no longer fit an int and give -1, while the time of
    // day, 11648 seconds, is still answered.
    struct Case {
        time_t sec;
        long nsec;
        int time, ms;
    } cases[] = {
        {1, 500000000, 1, 1500},                              // 00:00:01.500
        {1500000000 - 1500000000 % 86400 + 86399, 999999999,  // 23:59:59.999
         1500000000 - 1500000000 % 86400 + 86399, 86399999},
        {1500000000, 0, 1500000000, (1500000000 % 86400) * 1000},
        {(time_t)INT32_MAX + 1, 0, -1, (int)((((time_t)INT32_MAX + 1) % 86400) * 1000)},  // past 2038
    };
    for (const Case &c : cases) {
        g_now = {c.sec, c.nsec};
        EXPECT_EQ(num(Call(), "idrlib:Idrlib_get_time"), c.time) << c.sec;
        EXPECT_EQ(num(Call(), "idrlib:Idrlib_get_time_ms"), c.ms) << c.sec;
    }
}

TEST_F(IdrlibScanTest, TimeTextFormats) {
    std::string many;
    for (int i = 0; i < 1100; i++) many += "%Y";  // 4400 characters: past strftime's limit
    // "i" gives the decimal number and "x" eight hex digits, with -1 as ffffffff; other formats go
    // to strftime. An empty format, even after "GMT:", is taken from env, which may itself be "i".
    // The last row overflows and answers "" with EINVAL.
    struct Case {
        int time;
        const char *format, *env, *want;
        int err;  // errno after the call, 0: not looked at
    } cases[] = {
        {1500000000, "i", nullptr, "1500000000", 0},
        {1500000000, "GMT:x", nullptr, "59682f00", 0},
        {255, "x", nullptr, "000000ff", 0},
        {-1, "x", nullptr, "ffffffff", 0},
        {-1, "i", nullptr, "-1", 0},
        {1500000000, "GMT:%Y-%m-%d %H:%M:%S", nullptr, "2017-07-14 02:40:00", 0},
        {1500000000, "%d.%m.%Y", nullptr, "14.07.2017", 0},
        {1500000000, "", "%Y", "2017", 0},
        {1500000000, "", "i", "1500000000", 0},
        {1500000000, "GMT:", "%H", "02", 0},
        // Neither format nor variable: the locale's date and time formats.
        {1500000000, "", nullptr, "07/14/17 02:40:00", 0},
        {1500000000, many.c_str(), nullptr, "", EINVAL},
    };
    for (const Case &c : cases) {
        // Set or cleared for each row, so no row sees the variable of the one before.
        if (c.env)
            Env_Set("ZEM_DATETIME_FMT", c.env);
        else
            Env_Unset("ZEM_DATETIME_FMT");
        // Cleared first, so that an EINVAL found afterwards was set by this call.
        errno = 0;
        Call t;
        // Even the format that is too long counts as a successful call; its failure shows in the
        // empty text and in errno.
        ASSERT_EQ(t.i(c.time).s(c.format).run("idrlib:Idrlib_time2string"), 1);
        EXPECT_EQ(t.text(), c.want) << c.format << " / " << (c.env ? c.env : "-");
        if (c.err) {
            EXPECT_EQ(errno, c.err);
            // The script's view of errno has to match the C value checked just before.
            EXPECT_EQ(num(Call(), "idrlib:Idrlib_get_errno"), c.err);
        }
    }
    EXPECT_EQ(take_msgs(), std::vector<int>{});
}

TEST_F(IdrlibScanTest, RelativePaths) {
    // 1001 characters with the slash, so it cannot fit a 1000-byte buffer.
    std::string longp = "/" + std::string(1000, 'a');
    // want leads from base to path. From /a/d/e to /a/b/c the shared part is /a, so two steps go
    // up and b/c follows. Whole components are compared: /a/bc seen from /a/b is ../bc. A trailing
    // slash does not count. The path comes back unchanged when either side is relative or when
    // nothing but the root is shared.
    struct Case {
        std::string path, base, want;
    } cases[] = {
        {"/a/b/c", "/a/d", "../b/c"},
        {"/a/b/c", "/a", "b/c"},
        {"/a/b/c", "/a/b/c/", "."},
        {"x/y", "/a", "x/y"},
        {"/x/y", "/a", "/x/y"},
        {"/a/b/c", "/a/d/e", "../../b/c"},
        {"/a/bc", "/a/b", "../bc"},
        {"/a/b/", "/a/b", "."},
        {"/", "/", "."},
        {"/a", "/", "/a"},
        {"/a/b", "x", "/a/b"},
    };
    for (const Case &c : cases) {
        Call r;
        EXPECT_EQ(text(r.s(c.path.c_str()).s(c.base.c_str()), "idrlib:Idrlib_rpath"), c.want)
            << c.path << " from " << c.base;
    }
    EXPECT_EQ(take_msgs(), std::vector<int>{});
    // Paths past the 1000-byte buffers are refused, not cut.
    Call r1, r2;
    // Each argument is checked on its own: first the path is too long, then the base, with one
    // message for each.
    EXPECT_EQ(text(r1.s(longp.c_str()).s("/a"), "idrlib:Idrlib_rpath"), "");
    EXPECT_EQ(text(r2.s("/a").s(longp.c_str()), "idrlib:Idrlib_rpath"), "");
    EXPECT_EQ(take_msgs(), (std::vector<int>{EMI_CCALL_ARG_TOO_LONG, EMI_CCALL_ARG_TOO_LONG}));
}

TEST_F(IdrlibScanTest, KeywordReplacement) {
    DVAL t = table_of(BT_STRING, BT_STRING);
    put(&t, "name", str("v"));
    put(&t, "n_1", str("w%name"));
    put(&t, "empty", str(""));
    // The longest keyword accepted; one more character is refused further down.
    std::string k127(127, 'k');
    put(&t, k127.c_str(), str("K"));
    // A keyword is the longest run of letters, digits and underscores after % or %{. An unknown
    // one is replaced by nothing, and a missing closing brace is tolerated. A % without a keyword
    // is dropped, and so is %{, which is why "%{}" leaves "}": the closing brace is consumed only
    // after a keyword.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"100%%", "100%"},
        {"%name", "v"},
        {"%{name}x", "vx"},
        {"% x", " x"},
        {"a%name.b", "av.b"},
        {"%name_x", ""},       // the longest run is the keyword: unknown
        {"%{n_1}", "w%name"},  // values are not replaced again
        {"%{name", "v"},
        {"%{ x", " x"},
        {"%{}", "}"},
        {"end%", "end"},
        {"%unknown!", "!"},
        {"[%empty]", "[]"},
        {"no keywords", "no keywords"},
        {"%" + k127, "K"},
        {"", ""},
    };
    for (const Case &c : cases) {
        Call k;
        EXPECT_EQ(text(k.s(c.in.c_str()).d(&t), "idrlib:Idrlib_keyword_replace"), c.want) << c.in;
    }
    EXPECT_EQ(take_msgs(), std::vector<int>{});

    // An unset table has no keywords.
    DVAL none = table_of(BT_STRING, BT_STRING);
    Call u;
    EXPECT_EQ(text(u.s("a%name").d(&none), "idrlib:Idrlib_keyword_replace"), "a");
    // Script errors fail with a message: a 128-character keyword, a value that
    // is not a string, an argument that is not a table.
    Call l;
    // Cutting the keyword to 127 characters would hit the k127 entry, so the empty answer and the
    // message show that it was refused instead.
    EXPECT_EQ(text(l.s(("%" + k127 + "k").c_str()).d(&t), "idrlib:Idrlib_keyword_replace"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TOO_LONG});
    DVAL ti = table_of(BT_STRING, BT_INTEGER);
    // The keyword is found but its value is an integer. The whole call then answers "", without
    // the "x" that stood before it.
    put(&ti, "name", cell(BT_INTEGER, INIT, 7));
    Call i;
    EXPECT_EQ(text(i.s("x%name").d(&ti), "idrlib:Idrlib_keyword_replace"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_NOT_STRING_TABLE});
    DVAL s = str("name");
    Call n;
    // A string passed as a value cell gets past the argument check and is refused by the row
    // itself, so the message differs from that of the plain string below, where run is 0.
    EXPECT_EQ(text(n.s("x%name").d(&s), "idrlib:Idrlib_keyword_replace"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_NOT_STRING_TABLE});
    // Only value cells are taken for the table.
    Call w;
    EXPECT_EQ(w.s("x").s("y").run("idrlib:Idrlib_keyword_replace"), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_CCALL_ARG_TYPE});
}

// A tree with a file, a directory, a link to a file outside the tree, a link
// to a directory outside and a dangling link.
TEST_F(IdrlibScanTest, ScansOfATreeWithLinksOutside) {
    // Siblings under dir, so everything in out can be reached from tree through the links alone.
    std::string tree = dir + "/tree", out = dir + "/outside";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((out + "/inner").c_str(), 0700), 0);
    touch(tree + "/a.txt", "hello", 1400000000);
    touch(tree + "/b.log", "", 1400000001);
    // Size and time differ from those of the link itself, so a status line shows whether the link
    // was followed.
    touch(out + "/target", std::string(100, 't'), 1300000000);
    touch(out + "/inner/keep", "k", 1300000000);
    ASSERT_EQ(symlink((out + "/target").c_str(), (tree + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink((out + "/inner").c_str(), (tree + "/dlnk").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (tree + "/dangling").c_str()), 0);

    Call all, txt, anch;
    // An empty pattern matches every name. The answer has bare names without "." and "..", and the
    // dangling link is listed because no target is needed for a name.
    EXPECT_EQ(sorted_list(all.s(tree.c_str()).s(""), "idrlib:Idrlib_scan_dir"),
              (std::vector<std::string>{"a.txt", "b.log", "dangling", "dlnk", "lnk", "sub"}));
    EXPECT_EQ(sorted_list(txt.s(tree.c_str()).s("\\.txt$"), "idrlib:Idrlib_scan_dir"),
              std::vector<std::string>{"a.txt"});
    // The pattern is searched for anywhere in the name: "l" finds b.log and dangling as well as
    // lnk.
    EXPECT_EQ(sorted_list(anch.s(tree.c_str()).s("l"), "idrlib:Idrlib_scan_dir"),
              (std::vector<std::string>{"b.log", "dangling", "dlnk", "lnk"}));

    // Status lines: links followed by the _ext scan, taken as they are by the
    // lscan; the dangling link has a status only as a link.
    struct stat ta, tl, tt, td;
    ASSERT_EQ(stat((tree + "/a.txt").c_str(), &ta), 0);
    ASSERT_EQ(lstat((tree + "/lnk").c_str(), &tl), 0);
    ASSERT_EQ(stat((out + "/target").c_str(), &tt), 0);
    ASSERT_EQ(lstat((tree + "/dangling").c_str(), &td), 0);
    // The files were made by this process, so its own user and group are expected in the lines. A
    // group without an entry is expected as an empty text.
    std::string user = Unix_user_name((int)getuid());
    struct group *g = getgrgid(getgid());
    std::string grp = g ? g->gr_name : "";
    // sorted_list orders whole lines, which begin with the mode and not with the name, so the
    // expected lines need the same sort.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The fields of a status line, separated by single spaces. The name is the one of the
    // directory entry, also where st describes the target of a link.
    auto line = [&](const struct stat &st, const std::string &name) {
        return std::to_string((int)st.st_mode) + " " + std::to_string((int)st.st_nlink) + " " + user + " " +
               grp + " " + std::to_string((int)st.st_size) + " " + std::to_string((int)st.st_mtime) + " " +
               name;
    };
    Call e1, e2, e3, e4;
    // lnk carries the status of its target. dangling matches the pattern but has no target to
    // report on, so it is left out without a message.
    EXPECT_EQ(sorted_list(e1.s(tree.c_str()).s("^(a\\.txt|lnk|dangling)$"), "idrlib:Idrlib_scan_dir_ext"),
              sorted({line(ta, "a.txt"), line(tt, "lnk")}));
    EXPECT_EQ(sorted_list(e2.s(tree.c_str()).s("^(a\\.txt|lnk|dangling)$"), "idrlib:Idrlib_lscan_dir_ext"),
              sorted({line(ta, "a.txt"), line(td, "dangling"), line(tl, "lnk")}));
    // A file's path: one line ending in its name, the pattern not applied.
    EXPECT_EQ(sorted_list(e3.s((tree + "/a.txt").c_str()).s("nomatch"), "idrlib:Idrlib_scan_dir_ext"),
              std::vector<std::string>{line(ta, "a.txt")});
    // The path of a link counts as a file's path too, and the line describes the link itself.
    EXPECT_EQ(sorted_list(e4.s((tree + "/lnk").c_str()).s("nomatch"), "idrlib:Idrlib_lscan_dir_ext"),
              std::vector<std::string>{line(tl, "lnk")});

    // Each kind keeps its own list until its next scan.
    Call k1, k2;
    ASSERT_EQ(k1.s(tree.c_str()).s("^sub$").run("idrlib:Idrlib_scan_dir"), 1);
    ASSERT_EQ(k2.s(tree.c_str()).s("^b").run("idrlib:Idrlib_scan_dir_ext"), 1);
    // Read only after the second scan. With one shared list it would hold the status line of b.log
    // instead of "sub".
    EXPECT_EQ(k1.list(), std::vector<std::string>{"sub"});

    // Missing directories, FIFOs and bad patterns give the empty list.
    std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading blocks until a writer comes, so a scan that did so would hang
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Call m1, m2, m3, m4;
    EXPECT_EQ(sorted_list(m1.s((dir + "/missing").c_str()).s(""), "idrlib:Idrlib_scan_dir"),
              std::vector<std::string>{});
    EXPECT_EQ(sorted_list(m2.s((dir + "/missing").c_str()).s(""), "idrlib:Idrlib_scan_dir_ext"),
              std::vector<std::string>{});
    EXPECT_EQ(sorted_list(m3.s(fifo.c_str()).s(""), "idrlib:Idrlib_scan_dir"), std::vector<std::string>{});
    // Missing directories and the FIFO are silent; the bad pattern below reports on standard
    // error.
    EXPECT_EQ(take_msgs(), std::vector<int>{});
    testing::internal::CaptureStderr();
    EXPECT_EQ(sorted_list(m4.s(tree.c_str()).s("(a"), "idrlib:Idrlib_scan_dir"), std::vector<std::string>{});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("regular expression compilation error"),
              std::string::npos);
    take_msgs();

    // A pattern that backtracks without end stops at the matcher's work limit.
    touch(tree + "/" + std::string(200, 'a'), "", 1400000000);
    Call h;
    // The nested stars can split the 200 letters in exponentially many ways before the missing b
    // is noticed. No name in the tree matches, so the list is empty in any case; what counts is
    // that the call returns.
    EXPECT_EQ(sorted_list(h.s(tree.c_str()).s("^(a*)*b$"), "idrlib:Idrlib_scan_dir"),
              std::vector<std::string>{});
    take_msgs();

    // Deleting the scanned tree removes the links, never what they point to.
    Call del;
    // The tree still holds lnk, dlnk and dangling. Following dlnk would remove inner/keep, which
    // is checked below.
    ASSERT_EQ(del.s(tree.c_str()).i(0).run("Path:Path_Ccall_Delete"), 1);
    EXPECT_EQ(access(tree.c_str(), F_OK), -1);
    EXPECT_EQ(access((out + "/target").c_str(), F_OK), 0);
    EXPECT_EQ(access((out + "/inner/keep").c_str(), F_OK), 0);
}

TEST_F(IdrlibScanTest, FileStatusRows) {
    std::string f = dir + "/f.txt", missing = dir + "/missing";
    touch(f, "12345", 1400000000);
    // Sets the mode outright, because the one given at creation depends on the umask. The times
    // set by touch for content and access are not changed by it.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    std::string user = Unix_user_name((int)getuid());
    // Taken from the file and not from the process, since a new file can inherit the group of its
    // directory.
    struct group *g = getgrgid(st.st_gid);
    std::string grp = g ? g->gr_name : "";
    // The access time is the 100 seconds earlier that touch sets. The mode includes the file type
    // bits: S_IFREG | 0640 is 33184.
    struct Case {
        const char *entry;
        int want;
        int want_missing;
    } nums[] = {
        {"idrlib:Idrlib_file_mtime", 1400000000, -1},
        {"idrlib:Idrlib_file_atime", 1400000000 - 100, -1},
        {"idrlib:Idrlib_file_size", 5, -1},
        {"idrlib:Idrlib_file_mode", (int)(S_IFREG | 0640), -1},
    };
    for (const Case &c : nums) {
        Call a, b, e;
        EXPECT_EQ(num(a.s(f.c_str()), c.entry), c.want) << c.entry;
        EXPECT_EQ(num(b.s(missing.c_str()), c.entry), c.want_missing) << c.entry;
        // An empty path is answered like a missing file.
        EXPECT_EQ(num(e.s(""), c.entry), -1) << c.entry;
    }
    // The info text has the fields of a scan's status line without the name; the 1 is the link
    // count and the mode is decimal.
    struct Text {
        const char *entry;
        std::string want;
    } texts[] = {
        {"idrlib:Idrlib_file_owner", user},
        {"idrlib:Idrlib_file_group", grp},
        {"idrlib:Idrlib_file_info",
         std::to_string(S_IFREG | 0640) + " 1 " + user + " " + grp + " 5 1400000000"},
    };
    for (const Text &c : texts) {
        Call a, b;
        EXPECT_EQ(text(a.s(f.c_str()), c.entry), c.want) << c.entry;
        EXPECT_EQ(text(b.s(missing.c_str()), c.entry), "") << c.entry;
    }
    // A size past a script integer is refused, never cut.
    std::string big = dir + "/big";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file to 3221225472 bytes without writing data, more than the 2147483647 an int
    // can hold.
    ASSERT_EQ(ftruncate(fd, (off_t)3 << 30), 0);
    close(fd);
    Call bs, bi;
    EXPECT_EQ(num(bs.s(big.c_str()), "idrlib:Idrlib_file_size"), -1);
    // Tells this -1 apart from that of a missing file.
    EXPECT_EQ(errno, EOVERFLOW);
    // One field that does not fit empties the whole text, rather than leaving a line with a wrong
    // size.
    EXPECT_EQ(text(bi.s(big.c_str()), "idrlib:Idrlib_file_info"), "");
    // The flush leaves a file as it is and returns at once on a FIFO.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never reaches an end, so a flush that read its file through would not return. The
    // missing file counts as a success too.
    for (const std::string &p : {f, fifo, missing, std::string("/dev/zero")}) {
        Call s;
        EXPECT_EQ(s.s(p.c_str()).run("idrlib:Idrlib_NFS_sync"), 1) << p;
        // The row hands back no value, so the result cell has type 0.
        EXPECT_EQ(s.res.type, 0);
    }
    std::ifstream in(f);
    std::string back;
    std::getline(in, back);
    EXPECT_EQ(back, "12345");
    EXPECT_EQ(take_msgs(), std::vector<int>{});
}

TEST_F(IdrlibScanTest, MappedNamesHostIdAndErrorTexts) {
    Env_Set("ZEM_T_MAPDIR", dir.c_str());
    Call m;
    // The variable is replaced, the double slash becomes one and the backslash turns into a slash.
    EXPECT_EQ(text(m.s("$ZEM_T_MAPDIR//x\\y"), "idrlib:Idrlib_mapfilename"), dir + "/x/y");
    Env_Unset("ZEM_T_MAPDIR");

    std::string id = text(Call(), "idrlib:Idrlib_host_id");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    std::ifstream mid("/etc/machine-id");
    std::string machine;
    // Where the machine id can be read, its first 16 hex digits are the expected answer. They go
    // through a number and %lx, so leading zeros disappear. Elsewhere just the form of the id is
    // checked.
    if (mid && std::getline(mid, machine) && machine.size() >= 16) {
        char want[32];
        snprintf(want, sizeof want, "%lx",
                 (unsigned long)strtoull(machine.substr(0, 16).c_str(), nullptr, 16));
        EXPECT_EQ(id, want);
    }
    // A second call has to give the same id.
    EXPECT_EQ(text(Call(), "idrlib:Idrlib_host_id"), id);

    // A number with a known text is used as it is. Zero, negative and out-of-range numbers fall
    // back to the current errno, so 100000 with ENOENT gives the text of ENOENT.
    struct Case {
        int number, current;
        const char *want;
    } cases[] = {
        {ENOENT, 0, "No such file or directory"},
        {0, EACCES, "Permission denied"},
        {-5, EINVAL, "Invalid argument"},
        {100000, ENOENT, "No such file or directory"},
    };
    for (const Case &c : cases) {
        Call e;
        // Set after e is built and right before the call, so little can change errno in between.
        errno = c.current;
        EXPECT_EQ(text(e.i(c.number), "idrlib:Idrlib_get_errtxt"), c.want) << c.number;
    }
    // The handler has to reach the row without disturbing errno on the way.
    errno = ENOTDIR;
    EXPECT_EQ(num(Call(), "idrlib:Idrlib_get_errno"), ENOTDIR);
}

}  // namespace
