// The idrio rows: stream handles, whole-file reads and writes, the log
// writer, the checksum, byte scans and the name hash, and line input from a
// pipe and from a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccg.h"
#include "emi.h"
#include "module_support.h"
#include "support/proc.h"
#include "trace.h"

namespace {

using modtest::slurp;
using modtest::take_msgs;

// A binary body over the bytes, as the dispatcher hands it over.
struct Bin {
    // Holds the header and the bytes in one block, because readers find the data directly behind
    // the header. Pointers from get stay good only while this object lives.
    std::vector<unsigned char> mem;
    explicit Bin(const std::string &bytes) : mem(sizeof(bnry) + bytes.size()) {
        // Both header fields are set to the byte count, so a three-byte body carries 3 and 3; the
        // header itself is not counted.
        bnry h = {(uint32_t)bytes.size(), (uint32_t)bytes.size()};
        memcpy(mem.data(), &h, sizeof h);
        memcpy(mem.data() + sizeof h, bytes.data(), bytes.size());
    }
    const bnry *get() const { return (const bnry *)mem.data(); }
};

std::string bytes_of(const bnry *b) {
    // The length comes from the header, not from a terminator, so zero bytes inside the data
    // survive.
    return std::string((const char *)(b + 1), b->length);
}

// Looks a row up and calls its worker through the handler.
struct Row {
    ccall_result res = {nullptr, 0, 0, MTXID_BAD};
    // types and vals run in parallel: entry n of one describes entry n of the other, so each adder
    // must push to both.
    std::vector<int> types;
    std::vector<intptr_t> vals;
    // The adders return the object itself so that a call can be written as one expression,
    // arguments in order and the row name last.
    Row &i(int v) {
        types.push_back(CCT_INT);
        vals.push_back(v);
        return *this;
    }
    Row &s(const char *v) {
        types.push_back(CCT_STRING);
        // Only the pointer is kept, so the text must live until run returns. A temporary string's
        // c_str() does when the whole chain is one expression.
        vals.push_back((intptr_t)v);
        return *this;
    }
    Row &b(const bnry *v) {
        types.push_back(CCT_BINARY);
        vals.push_back((intptr_t)v);
        return *this;
    }
    intptr_t run(const char *name) {
        ccall_handler h = nullptr;
        // Walks the idrio table up to its entry with a null name and calls the handler found
        // there, so no row table has to be installed for these tests.
        for (const CCALL_ROW *r = CCG_idrio; r->name; r++)
            if (strcmp(r->name, name) == 0) h = r->handler;
        EXPECT_NE(h, nullptr) << name;
        if (h == nullptr) return 0;
        EXPECT_EQ(h(&res, (int)types.size(), types.data(), vals.data()), 1) << name;
        // The value is an integer or a pointer depending on the row; text, num or a cast at the
        // call site picks the reading.
        return res.value;
    }
    // Copies up to the first zero byte, so this must not be used for binary results.
    std::string text(const char *name) { return (const char *)run(name); }
    int num(const char *name) { return (int)run(name); }
};

struct IdrioTest : ::testing::Test {
    testsupport::TempDir dir;
    void SetUp() override { emi_clear(0); }
    void TearDown() override {
        // The environment belongs to the whole process; a limit left behind would make later tests
        // refuse their files.
        unsetenv("ZEM_READ_FILE_MAX");
        emi_clear(0);
    }
    std::string file(const char *name, const std::string &bytes) {
        std::string p = dir.path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the caller can read it at once.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(IdrioTest, HashChecksumAndScanTables) {
    // The expected values can be worked by hand. For "abc", shifting left four bits and adding
    // each byte gives 0x61, 0x672 and 0x6783, which is 26499. The single byte 0xc8 fixes the
    // signed reading: extended to 0xFFFFFF38 and cut to 28 bits it is 0x0FFFFF38.
    const struct {
        std::string text;
        int hash;
    } hashes[] = {{"abc", 26499}, {"", 0}, {"\xc8", 0x0FFFFF38}, {"a", 97}, {"abcdefgh", 0x089ABAA8}};
    for (const auto &c : hashes) EXPECT_EQ(Idrio_fileName_hash(c.text.c_str()), c.hash) << c.text;

    // The sum is kept modulo 256: 200 + 100 = 300 gives 44, and 8197 bytes of value 1 give 5.
    const struct {
        std::string bytes;
        int sum;
    } sums[] = {{"\xc8\x64", 44}, {"", 0}, {std::string(4095 * 2 + 7, '\x01'), (4095 * 2 + 7) % 256}};
    for (const auto &c : sums)
        EXPECT_EQ(Idrio_checksum(file("sum", c.bytes).c_str()), c.sum) << c.bytes.size();
    // A missing file answers 0, the same as an empty one, so callers cannot tell them apart by the
    // sum.
    EXPECT_EQ(Idrio_checksum((dir.path + "/missing").c_str()), 0);

    // The last argument chooses between a yes-or-no answer and a count. The count adds up matches
    // per set byte: "abc" against "cc" gives 2, since the one c matches twice.
    const struct {
        std::string data, set;
        int any, count;
    } scans[] = {{"\x07\x07", "\x07", 1, 2}, {"", "\x07", 0, 0}, {"abc", "xyz", 0, 0}, {"abc", "cc", 1, 2}};
    for (const auto &c : scans) {
        Bin d(c.data), s(c.set);
        EXPECT_EQ(Idrio_scan_bnry(d.get(), s.get(), 0), c.any) << c.data;
        EXPECT_EQ(Idrio_scan_bnry(d.get(), s.get(), 1), c.count) << c.data;
    }
}

// Special files are refused at once (never waited on), and so are sizes
// above the setting.
TEST_F(IdrioTest, WholeFileReadsRefuseSpecialFilesAndHugeSizes) {
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A plain read-only open of the FIFO would wait for a writer and /dev/zero never ends, so a
    // reader that did not check the file type would hang here.
    for (const std::string &p : {fifo, std::string("/dev/zero"), dir.path}) {
        EXPECT_EQ(Row().s(p.c_str()).text("idrio:Idrio_read_file"), "") << p;
        EXPECT_EQ(((const bnry *)Row().s(p.c_str()).run("idrio:Idrio_read_file_bin"))->length, 0u) << p;
        EXPECT_EQ(Idrio_checksum(p.c_str()), 0) << p;
        std::vector<int> m = take_msgs();
        // Three readers were tried on the path, and each must leave one message of its own.
        EXPECT_EQ(m.size(), 3u) << p;
        for (int id : m) EXPECT_EQ(id, EMI_IDRIO_NOT_REGULAR) << p;
    }
    std::string ten = file("ten", "0123456789");
    // Ten bytes against a limit of 9 are refused; below, the same file passes with a limit of 10,
    // so the limit itself is still allowed. The new value counts from the next call on.
    setenv("ZEM_READ_FILE_MAX", "9", 1);
    EXPECT_EQ(Row().s(ten.c_str()).text("idrio:Idrio_read_file"), "");
    EXPECT_EQ(Idrio_checksum(ten.c_str()), 0);
    EXPECT_EQ(take_msgs(), std::vector<int>(2, EMI_IDRIO_TOO_BIG));
    setenv("ZEM_READ_FILE_MAX", "10", 1);
    EXPECT_EQ(Row().s(ten.c_str()).text("idrio:Idrio_read_file"), "0123456789");
    EXPECT_TRUE(take_msgs().empty());
    // A read count above the setting is refused before any buffer is made.
    int h = Idrio_fopen(ten.c_str(), "r");
    ASSERT_NE(h, 0);
    EXPECT_EQ(Row().i(h).i(INT32_MAX).text("idrio:Idrio_fread"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_IDRIO_TOO_BIG});
    EXPECT_EQ(Idrio_fclose(h), 0);
}

TEST_F(IdrioTest, WholeFileRoundTrips) {
    std::string p = dir.path + "/out";
    // The explicit length 5 is needed because the literal holds a zero byte that would otherwise
    // end it after "a".
    std::string bytes("a\0b\xff\n", 5);
    Bin b(bytes);
    EXPECT_EQ(Row().s(p.c_str()).b(b.get()).num("idrio:Idrio_write_file_bin"), 1);
    EXPECT_EQ(slurp(p), bytes);
    EXPECT_EQ(bytes_of((const bnry *)Row().s(p.c_str()).run("idrio:Idrio_read_file_bin")), bytes);
    // A text ends at the first zero byte.
    EXPECT_EQ(Row().s(p.c_str()).text("idrio:Idrio_read_file"), "a");
    EXPECT_EQ(Row().s(p.c_str()).s("new text\n").num("idrio:Idrio_write_file"), 1);
    // Only the new text comes back, so a write replaces the earlier content instead of adding to
    // it.
    EXPECT_EQ(Row().s(p.c_str()).text("idrio:Idrio_read_file"), "new text\n");
    EXPECT_EQ(Row().s(file("empty", "").c_str()).text("idrio:Idrio_read_file"), "");
    std::string nodir = dir.path + "/no/such";
    EXPECT_EQ(Row().s(nodir.c_str()).s("x").num("idrio:Idrio_write_file"), 0);
    EXPECT_EQ(Row().s((dir.path + "/missing").c_str()).text("idrio:Idrio_read_file"), "");
    // A missing file or directory is reported by the result alone; messages are kept for requests
    // that are refused.
    EXPECT_TRUE(take_msgs().empty());
    // Times set on a file.
    EXPECT_EQ(Row().s(p.c_str()).i(0).i(1000000000).num("idrio:Idrio_set_NTFS_modtime"), 1);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(Row().s(nodir.c_str()).i(0).i(5).num("idrio:Idrio_set_NTFS_modtime"), 0);
}

TEST_F(IdrioTest, StreamsThroughHandles) {
    // The plus and the b may come in either order after the letter, but each at most once; a
    // second letter, as in "rw", is refused.
    const struct {
        const char *mode;
        bool ok;
    } modes[] = {{"r", true},   {"w", true},  {"a", true},   {"r+", true}, {"rb", true},   {"wb+", true},
                 {"a+b", true}, {"x", false}, {"rw", false}, {"", false},  {"r++", false}, {"rbb", false}};
    std::string p = file("modes", "abc");
    for (const auto &m : modes) {
        int h = Idrio_fopen(p.c_str(), m.mode);
        EXPECT_EQ(h != 0, m.ok) << m.mode;
        // A bad mode leaves exactly one message and a good one leaves none.
        EXPECT_EQ(take_msgs(), m.ok ? std::vector<int>{} : std::vector<int>{EMI_IDRIO_BAD_MODE}) << m.mode;
        if (h) {
            EXPECT_EQ(Idrio_fclose(h), 0);
        }
    }
    // A FIFO without a writer is opened without waiting.
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fh = Idrio_fopen(fifo.c_str(), "r");
    EXPECT_NE(fh, 0);
    EXPECT_EQ(Idrio_fclose(fh), 0);
    EXPECT_EQ(Idrio_fopen((dir.path + "/missing").c_str(), "r"), 0);

    std::string q = dir.path + "/stream";
    // Mode "w+" lets one handle write the data and read it back.
    int h = Idrio_fopen(q.c_str(), "w+");
    ASSERT_NE(h, 0);
    EXPECT_EQ(Row().i(h).s("line one\n").num("idrio:Idrio_fwrite"), 1);
    EXPECT_EQ(Row().i(h).s("line two\n").num("idrio:Idrio_fputs"), 1);
    Bin b(std::string("\0z", 2));
    EXPECT_EQ(Row().i(h).b(b.get()).num("idrio:Idrio_fwrite_bin"), 1);
    // Flush answers 0 for success, unlike the write rows, which answer 1.
    EXPECT_EQ(Row().i(h).num("idrio:Idrio_flush"), 0);
    // C streams need a repositioning call between writing and reading, and the reads have to start
    // at the first line anyway.
    rewind(idrio_handle_stream(h));
    EXPECT_EQ(Row().i(h).text("idrio:Idrio_fgets"), "line one\n");
    EXPECT_EQ(Row().i(h).i(4).text("idrio:Idrio_fread"), "line");
    for (int n : {0, -5}) EXPECT_EQ(Row().i(h).i(n).text("idrio:Idrio_fread"), "") << n;
    // Four bytes of the second line are already gone, so " two\n" and the two binary bytes remain:
    // 7 bytes, although 100 were asked for.
    EXPECT_EQ(bytes_of((const bnry *)Row().i(h).i(100).run("idrio:Idrio_fread_bin")),
              std::string(" two\n\0z", 7));
    EXPECT_EQ(((const bnry *)Row().i(h).i(0).run("idrio:Idrio_fread_bin"))->length, 0u);
    EXPECT_EQ(Row().i(h).text("idrio:Idrio_fgets"), "");  // end of input
    EXPECT_EQ(Row().i(h).num("idrio:Idrio_fclose"), 0);
    EXPECT_TRUE(take_msgs().empty());
    // A closed handle, an invented one and the standard streams.
    for (int bad : {h, 12345, -1, 0}) {
        EXPECT_EQ(Row().i(bad).s("x").num("idrio:Idrio_fwrite"), 0);
        EXPECT_EQ(Row().i(bad).num("idrio:Idrio_fclose"), EOF);
        EXPECT_EQ(Row().i(bad).text("idrio:Idrio_fgets"), "");
        EXPECT_EQ(take_msgs(), std::vector<int>(3, EMI_IDRIO_BAD_STREAM)) << bad;
    }
    for (int std : {Idrio_stdin(), Idrio_stdout(), Idrio_stderr()}) {
        EXPECT_EQ(Row().i(std).num("idrio:Idrio_fclose"), EOF);
        EXPECT_EQ(take_msgs(), std::vector<int>{EMI_IDRIO_STD_STREAM});
        // The refused close must leave the standard stream in place and usable.
        EXPECT_NE(idrio_handle_stream(std), nullptr);
    }
    EXPECT_EQ(Row().num("idrio:Idrio_set_stdout_bin"), IDRIO_MODE_BINARY);
}

time_t fixed_clock() {
    return 1767323045;  // 01/02/2026 03:04:05 UTC
}

// Every line gets a stamp: local time on the stream itself, UTC in the
// personal log file; nothing after the last newline.
TEST_F(IdrioTest, LogLinesWithAnInjectedClock) {
    // Without a fixed zone the local stamp would depend on the machine that runs the test.
    setenv("TZ", "UTC", 1);
    tzset();
    exec_set_trace_clock(fixed_clock);
    exec_set_log_stream_hook(Idrio_log_stream);
    // The trailing GMT is what tells the two stamps apart here, since local time is UTC as well.
    const std::string local = "01/02/2026 03:04:05 ", utc = "01/02/2026 03:04:05 GMT ";
    const struct {
        const char *text;
        std::string on_stream, in_file;
    } cases[] = {
        {"one\ntwo\n", local + "one\n" + local + "two\n", utc + "one\n" + utc + "two\n"},
        {"half", local + "half", utc + "half"},
        {"", "", ""},
        {"\n\n", local + "\n" + local + "\n", utc + "\n" + utc + "\n"},
    };
    for (const auto &c : cases) {
        std::string sp = dir.path + "/stream";
        FILE *f = fopen(sp.c_str(), "w");
        // The test opens the stream and keeps ownership: the handle is released first and the
        // stream is closed by the test itself.
        int h = idrio_handle_register(f);
        Row().i(h).s(c.text).run("idrio:Idrio_log_message");
        idrio_handle_release(h);
        fclose(f);
        EXPECT_EQ(slurp(sp), c.on_stream) << c.text;

        std::string lp = dir.path + "/personal.log";
        // All cases use the same path, so what the last one wrote is removed first.
        unlink(lp.c_str());
        Idrio_set_personal_logfile(lp.c_str());
        // The message is addressed to standard error, yet with a personal log set it is looked for
        // in that file, stamped in UTC.
        Row().i(Idrio_stderr()).s(c.text).run("idrio:Idrio_log_message");
        // Printed text reaches the same file, but without a stamp.
        Row().s("printed\n").run("idrio:Idrio_print");
        Idrio_set_personal_logfile("");
        EXPECT_EQ(slurp(lp), c.in_file + "printed\n") << c.text;
    }
    Row().i(777).s("x").run("idrio:Idrio_log_message");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_IDRIO_BAD_STREAM});
    // The hook and the clock are process-wide, so both are taken out again before the next test.
    exec_set_log_stream_hook(nullptr);
    exec_set_trace_clock(nullptr);
    unsetenv("TZ");
    tzset();
}

// Standard input replaced by a pipe holding the bytes (closed after them).
struct StdinPipe {
    // Keeps the real standard input open under another number so that the destructor can put it
    // back.
    int saved = dup(STDIN_FILENO);
    int wfd = -1;
    explicit StdinPipe(const std::string &bytes, bool close_after = true) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // Everything is written before anyone reads, so the bytes must fit into the pipe's buffer
        // or this would block.
        EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // With the write end closed, the reader sees the end of input after the last byte instead
        // of waiting for more.
        if (close_after)
            close(p[1]);
        else
            wfd = p[1];
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        // Descriptor 0 now leads elsewhere, so input state kept from the old source must not be
        // used; the destructor does the same after switching back.
        idrio_reset_input();
    }
    ~StdinPipe() {
        if (wfd >= 0) close(wfd);
        dup2(saved, STDIN_FILENO);
        close(saved);
        idrio_reset_input();
    }
};

TEST_F(IdrioTest, LinesFromAPipe) {
    std::string longline(1500, 'q');
    StdinPipe in("first\nsecond\n" + longline + "\nlast", true);
    const char *want[] = {"first\n", "second\n"};
    for (const char *w : want) EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), w);
    // A long line comes in pieces of 1023 bytes, nothing lost.
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), longline.substr(0, 1023));
    // The first piece took 1023 of the 1500 bytes, so 477 and the newline are left.
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), longline.substr(1023) + "\n");
    // A last line without a newline is handed over as it is; only the empty answer after it marks
    // the end.
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), "last");
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), "");
    EXPECT_TRUE(take_msgs().empty());
    // Only standard input is read; a NUL in the line refuses it.
    int h = Idrio_fopen((dir.path).c_str(), "r");
    // Whether or not a directory can be opened as a stream, the number passed is not the standard
    // input handle, which is all this check needs.
    EXPECT_EQ(Row().i(h ? h : 99).text("idrio:Idrio_fgetsnb"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_IDRIO_NOT_STDIN});
    if (h) Idrio_fclose(h);
}

TEST_F(IdrioTest, ALineHoldingANulIsRefused) {
    // The length 9 keeps the zero byte: four bytes for the first line and five for "next".
    StdinPipe in(std::string("a\0b\nnext\n", 9));
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), "");
    EXPECT_EQ(take_msgs(), std::vector<int>{EMI_IDRIO_BAD_LINE});
    // The refused line was consumed up to its newline, so the reader is at the start of the next
    // one.
    EXPECT_EQ(Row().i(Idrio_stdin()).text("idrio:Idrio_fgetsnb"), "next\n");
}

// A child process reads from a terminal; the test types into its master side.
struct Console {
    int master = -1;
    pid_t pid = -1;
    int result = -1;  // the child's answer: the line, then "|", then whether the modes came back
    // entry: "fgetsnb" or "fgetpassword"; echo_off: Idrio_echo_off first.
    Console(const char *entry, bool echo_off) {
        // If the terminal or the pipe cannot be made, the constructor returns early and pid stays
        // -1, which the test checks before typing.
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(master);
            close(p[0]);
            setsid();
            // The terminal's slave side becomes the child's standard input and output, so its echo
            // can be read from the master side.
            dup2(slave, 0);
            dup2(slave, 1);
            struct termios before;
            // Taken before any echo change so that the comparison after the read covers both
            // calls.
            tcgetattr(0, &before);
            if (echo_off) Idrio_echo_off(1);
            const char *line = strcmp(entry, "fgetsnb") == 0 ? Idrio_fgetsnb(Idrio_stdin())
                                                             : Idrio_fgetpassword(Idrio_stdin());
            struct termios after;
            tcgetattr(0, &after);
            // Only line mode and echo are compared; other terminal flags are not looked at.
            bool restored = (after.c_lflag & (ICANON | ECHO)) == (before.c_lflag & (ICANON | ECHO));
            std::string out = std::string(line) + "|" + (restored ? "restored" : "raw");
            if (write(p[1], out.data(), out.size()) < 0) _exit(2);
            // _exit skips the exit handlers and stream buffers copied from the test program by
            // fork.
            _exit(0);
        }
        close(slave);
        // The parent's copy of the write end has to go, or reading the answer would never reach
        // its end.
        close(p[1]);
        result = p[0];
    }
    void type(const std::string &keys) {
        for (char c : keys) {
            ASSERT_EQ(write(master, &c, 1), 1);
            // The pause gives the child time to handle each key on its own, as with real typing.
            usleep(20000);
        }
    }
    // What the child answered, and everything it wrote on the terminal.
    std::string answer(std::string *screen) {
        // Reads until the child's exit closes the pipe, so all keys must have been typed before
        // this is called.
        std::string a = testsupport::read_all(result);
        int st = 0;
        waitpid(pid, &st, 0);
        for (;;) {
            pollfd pf = {master, POLLIN, 0};
            // The loop ends when nothing arrives for 200 ms, or on the read below once the
            // terminal has no more to give.
            if (poll(&pf, 1, 200) <= 0) break;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen->append(buf, (size_t)n);
        }
        return a;
    }
    ~Console() {
        if (master >= 0) close(master);
        if (result >= 0) close(result);
    }
};

TEST(IdrioConsole, KeysBackspaceAndEcho) {
    // In the first case DEL takes back the y, so x and z remain, and the carriage return comes out
    // as a newline. Ctrl-D in the fourth case drops the four letters already typed and answers an
    // empty line. The password entry hides its keys without echo being switched off first.
    const struct {
        const char *entry;
        bool echo_off;
        std::string keys, answer;
        bool echoed;
    } cases[] = {
        {"fgetsnb", false, "xy\x7fz\r", "xz\n|restored", true},
        {"fgetsnb", false, "ab\bc\n", "ac\n|restored", true},
        {"fgetsnb", true, "quiet\r", "quiet\n|restored", false},
        {"fgetsnb", false, "gone\x04", "|restored", true},
        {"fgetpassword", false, "s3cr3t\r", "s3cr3t\n|restored", false},
    };
    for (const auto &c : cases) {
        Console con(c.entry, c.echo_off);
        ASSERT_GT(con.pid, 0);
        // Lets the child change the terminal modes first; a key typed earlier would be echoed by
        // the terminal itself and spoil the echo check.
        usleep(100000);
        con.type(c.keys);
        std::string screen;
        EXPECT_EQ(con.answer(&screen), c.answer) << c.keys;
        std::string typed = c.keys.substr(0, 2);
        // Only the first key is searched for, since backspaces and their echo may break up the
        // rest of the text.
        EXPECT_EQ(screen.find(typed.substr(0, 1)) != std::string::npos, c.echoed) << c.keys << " " << screen;
        if (c.keys.find_first_of("\x7f\b") != std::string::npos) {
            // Erasing on screen takes three characters: step back, overwrite with a space, step
            // back again.
            EXPECT_NE(screen.find("\b \b"), std::string::npos) << screen;
        }
    }
}

}  // namespace
