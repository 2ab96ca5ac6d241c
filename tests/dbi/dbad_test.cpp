// The error report, name checks, text conversion and session helpers that
// need no data base.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dbad.h"
#include "dbi_support.h"
#include "dbs.h"
#include "dbt.h"
#include "mtx.h"
#include "plat/Env.h"
#include "plat/Path.h"
#include "plat/String.h"
#include "sqlc.h"

using dbitest::take_messages;

namespace {

// Puts the error area in the state a failed statement would leave: sqlcode, the ISAM code in
// sqlerrd[1] and the error's parameter in sqlerrm, cut to the field's size. Zeroing first clears
// what an earlier row set.
void set_ca(long sql, long isam, const char *parm = "") {
    memset(&sqlc_ca, 0, sizeof sqlc_ca);
    sqlc_ca.sqlcode = sql;
    sqlc_ca.sqlerrd[1] = isam;
    snprintf(sqlc_ca.sqlerrm, sizeof sqlc_ca.sqlerrm, "%s", parm);
}

struct ErrRow {
    long sql, isam;
    std::vector<int> ids;
    int sev;             // severity of the first message
    const char *in_top;  // text the first message holds, or ""
};

// The same SQL code gives different messages by its ISAM code: -908 with -129 means too many
// users, while -908 with 0 is a general Informix error of severity 1. Codes such as -349 send a
// second message, that the connection is lost, with the first at severity 2.
TEST(DbadFatalerr, ErrorTableRowByRow) {
    const ErrRow rows[] = {
        {-908, -129, {EMI_DB_TOO_MANY_USERS}, 2, ""},
        {-239, -129, {EMI_DB_TOO_MANY_USERS}, 2, ""},  // the ISAM code is tested first
        {-239, -100, {EMI_DB_DUPLICATE_KEY}, 2, ""},
        {-239, 0, {EMI_DB_DUPLICATE_KEY}, 2, ""},
        {-529, 0, {EMI_DB_NOT_ONLINE}, 2, "Informix -529"},
        {-908, 0, {EMI_DB_INFORMIX_ERROR}, 1, "Function fn_x, Informix -908, ISAM 0"},
        {-349, 0, {EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}, 2, "Function fn_x, Informix -349"},
        {-408, 0, {EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}, 2, ""},
        {-457, -1, {EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}, 2, "ISAM -1"},
        {-459, 0, {EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}, 2, ""},
        {-912, 0, {EMI_DB_INFORMIX_ERROR, EMI_DB_CONNECTION_LOST}, 2, ""},
        {-243, -143, {EMI_DB_BUSY}, 2, "(Function fn_x)"},
        {-271, -131, {EMI_DB_SPACE_FULL}, 2, ""},
        {-243, -107, {EMI_DB_LOCKED}, 2, ""},
        {-1, -100, {EMI_DB_DUPLICATE_KEY}, 2, ""},
        {-746, 0, {EMI_DB_INFORMIX_ERROR}, 2, "Function fn_x, Informix -746, ISAM 0"},
    };
    for (const ErrRow &r : rows) {
        SCOPED_TRACE(std::to_string(r.sql) + "/" + std::to_string(r.isam));
        set_ca(r.sql, r.isam, "tbl");
        dbad_fatalerr("fn_x");
        // Taking the messages empties the queue, so a row sees its own alone.
        auto msgs = take_messages();
        std::vector<int> ids;
        for (auto &m : msgs) ids.push_back(m.id);
        EXPECT_EQ(ids, r.ids);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs[0].sev, r.sev);
        EXPECT_NE(msgs[0].text.find(r.in_top), std::string::npos) << msgs[0].text;
    }
}

TEST(DbadFatalerr, LibraryTextCarriesTheErrorParameter) {
    set_ca(-746, 0, "some backend words");
    dbad_fatalerr("f");
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].text.find("some backend words"), std::string::npos) << msgs[0].text;
}

// -239 counts as a duplicate key with ISAM 0 or -100 but not with -129, the same precedence the
// error table above shows. ISAM -100 is enough even with SQL code -1.
TEST(DbadIsDupKey, Table) {
    const struct {
        long sql, isam;
        int want;
    } rows[] = {{0, 0, 0}, {-239, 0, 1}, {-239, -100, 1}, {-239, -129, 0}, {-1, -100, 1}, {-243, -107, 0}};
    for (auto &r : rows) {
        set_ca(r.sql, r.isam);
        EXPECT_EQ(dbad_is_dup_key(), r.want) << r.sql << "/" << r.isam;
    }
}

// max is the longest length still allowed: with 3, "abc" passes and "abcd" does not. Letters and
// digits pass without being listed, as "Z09z" shows, while "." is refused when allowed holds just
// "_". Letters outside ASCII are refused too.
TEST(DbadValidName, Table) {
    const struct {
        const char *name, *allowed;
        int max;
        int want;
        int msg;           // message id, 0 none
        const char *text;  // in the message
    } rows[] = {
        {"abc", "_", 3, 1, 0, ""},
        {"abcd", "_", 3, 0, EMI_DB_NAME_TOO_LONG, "less than 3 characters"},
        {"", "_", 3, 0, EMI_DB_NAME_EMPTY, "''"},
        {"a b", "_", 8, 0, EMI_DB_NAME_BAD_CHAR, "character: ' '"},
        {"a_b", "_", 8, 1, 0, ""},
        {"a.b", "_", 8, 0, EMI_DB_NAME_BAD_CHAR, "'.'"},
        {"Z09z", "", 4, 1, 0, ""},
        {"\xe9t\xe9", "_", 8, 0, EMI_DB_NAME_BAD_CHAR, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(dbad_valid_name_msg(r.name, r.allowed, r.max), r.want);
        auto msgs = take_messages();
        if (r.msg == 0) {
            EXPECT_TRUE(msgs.empty());
        } else {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_EQ(msgs[0].id, r.msg);
            EXPECT_NE(msgs[0].text.find(r.text), std::string::npos) << msgs[0].text;
        }
        // The quiet form must reach the same verdict and send nothing.
        EXPECT_EQ(dbad_valid_name_quiet(r.name, r.allowed, r.max), r.want);
        EXPECT_TRUE(take_messages().empty());
    }
}

// The sizes in the table are the length plus 2, rounded up to a multiple of 128: 126 + 2 fills 128
// exactly, 127 + 2 needs 256, and 255 + 2 needs 384.
TEST(DbadBlobToString, BlockSizesAndNull) {
    MTXID ctx = MTX_OPEN();
    const struct {
        size_t len;
        unsigned size;
    } rows[] = {{0, 128}, {126, 128}, {127, 256}, {254, 256}, {255, 384}};
    for (auto &r : rows) {
        std::string v(r.len, 'x');
        char *s = dbad_blob_to_string(&v, 0, nullptr, ctx);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(strlen(s), r.len);
        EXPECT_TRUE(v.empty());  // the value's buffer is handed back
        // The block holds the whole size: writing its last byte is allowed.
        s[r.size - 1] = 'y';
    }
    // The indicator -1 marks a NULL: the result is an empty string, not the text left in the
    // value. A block is passed in this time instead of nullptr.
    std::string nul = "left over";
    char *block = (char *)mtx_alloc(ctx, 16);
    char *s = dbad_blob_to_string(&nul, -1, block, ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    mtx_close(ctx);
}

// No entries still means a list, one that holds its terminator alone, so a caller can walk it
// without testing for a null pointer.
TEST(DbadEmptyLists, OneTerminator) {
    MTXID ctx = MTX_OPEN();
    entid_list l = dbad_empty_entids(ctx);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 0);
    dbad_strarr a = dbad_empty_strarr(ctx);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[0], nullptr);
    mtx_close(ctx);
}

// A good pointer comes straight back, so the check can wrap an expression. The nil case ends the
// process, which is why EXPECT_DEATH runs it in a child.
TEST(DbadCheckNil, NilAborts) {
    int x = 0;
    EXPECT_EQ(dbad_check_nil(&x, "f", 1), &x);
    EXPECT_DEATH(dbad_check_nil(nullptr, "some_file.cpp", 42),
                 "Illegal nil pointer: file some_file.cpp, line 42");
}

// A trailing "/db" goes when something stands before it: "/a/b/db" becomes "/a/b", but "/db" alone
// and "x/db/" stay. The result is 1 whether or not anything was cut.
TEST(DbsStripDbSuffix, Table) {
    const struct {
        const char *in, *out;
    } rows[] = {{"x/db", "x"},       {"/db", "/db"}, {"x/db/", "x/db/"},
                {"/a/b/db", "/a/b"}, {"xdb", "xdb"}, {"", ""}};
    for (auto &r : rows) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", r.in);
        EXPECT_EQ(dbs_strip_db_suffix(buf), 1);
        EXPECT_STREQ(buf, r.out);
    }
}

// Closing without an open data base counts as success and says nothing, neither on stdout nor as a
// message.
TEST(DbsSession, PlatformAndClosedClose) {
    EXPECT_STREQ(dbs_platform(), "informix");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_close(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(take_messages().empty());
}

// dbs_init on a repository whose dbmode.inf holds text (nullptr: no file).
struct ModeRow {
    const char *dbmode;
    // 1 keeps the case of names, 2 turns them to lower case; "lower" and "LOWER" in the file both
    // give 2.
    int casemode;
    // What the FILELIMIT variable must hold after dbs_init: "" when the file sets no limit, and
    // the first 8 characters of a longer value.
    const char *filelimit;
};

TEST(DbsInit, DbmodeTable) {
    umask(077);
    const ModeRow rows[] = {
        {nullptr, 1, ""},
        {"CASE=lower\n", 2, ""},
        {"CASE=LOWER\nFILELIMIT=123456789\n", 2, "12345678"},
        {"CASE = LOWER\n", 2, ""},  // values are trimmed
        {"CASE=keep\nFILELIMIT=77\n", 1, "77"},
        {"OTHER=1\n", 1, ""},
        {"CASE\n", 1, ""},  // no "=": no value
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.dbmode ? r.dbmode : "(none)");
        dbitest::RepoDir d;
        if (r.dbmode) dbitest::write_file(d.db() + "/dbmode.inf", r.dbmode);
        // 9 is a mode that no row expects, so the checks below prove that dbs_init set it even
        // where the default applies.
        Str_SetCaseMode(9);
        EXPECT_EQ(dbs_init(d.db().c_str()), 1);
        EXPECT_EQ(Str_GetCaseMode(), r.casemode);
        EXPECT_EQ(Path_GetCaseMode(), r.casemode);
        // With no limit the variable still exists and is empty; it is not left unset.
        ASSERT_NE(Env_Get("FILELIMIT"), nullptr);
        EXPECT_STREQ(Env_Get("FILELIMIT"), r.filelimit);
        EXPECT_TRUE(take_messages().empty());  // not verbose
    }
}

TEST(DbsInit, VerboseMissingDbmodeAndFifo) {
    umask(077);
    Env_Set("ZEMDB_VERBOSE", "1");
    dbitest::RepoDir d;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_init(d.db().c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Case mode is PRESERVED, and File limit is No Limit.\n");
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, EMI_DB_SETTINGS_OPEN);
    EXPECT_EQ(dbs_is_verbose(), 1);

    // A FIFO in its place is not read (and does not block).
    ASSERT_EQ(mkfifo((d.db() + "/dbmode.inf").c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_init(d.db().c_str()), 1);
    testing::internal::GetCapturedStdout();
    // A FIFO is reported like a missing file, with the same single message.
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_DB_SETTINGS_OPEN});

    // Written beside the FIFO and moved into its place: opening the FIFO itself for writing would
    // wait for a reader.
    dbitest::write_file(d.db() + "/dbmode.inf.tmp", "CASE=lower\nFILELIMIT=9\n");
    unlink((d.db() + "/dbmode.inf").c_str());
    rename((d.db() + "/dbmode.inf.tmp").c_str(), (d.db() + "/dbmode.inf").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(dbs_init(d.db().c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Case mode is 'LOWER', and File limit is '9'\n");
}

// A data-base directory whose ownership cannot be repaired (a link, which
// the repair never follows) is refused with a message; the process lives.
TEST(DbsInit, UnrepairableOwnershipRefused) {
    dbitest::RepoDir d;
    std::string real = d.root + "/real", link = d.root + "/link";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((real + "/db").c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // db is a real directory here, but the path to it runs through the link.
    EXPECT_EQ(dbs_init((link + "/db").c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Cannot fix database file permissions.\n"), std::string::npos) << out;
    auto msgs = take_messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().id, EMI_DB_PERM_FIX_FAILED);
}

// dbs_open stops at the data-base name file with its message.
TEST(DbsOpen, NameFileTable) {
    // An empty file counts as a failed read, while a file of blanks or a lone line end is read but
    // names no data base, so the two send different messages. The overlong name is a failed read
    // too.
    const struct {
        const char *content;  // nullptr: no file; "FIFO": a FIFO
        int msg;
    } rows[] = {
        {nullptr, EMI_DB_NAME_FILE_OPEN},
        {"FIFO", EMI_DB_NAME_FILE_OPEN},
        {"", EMI_DB_NAME_FILE_READ},
        {"   \t\n", EMI_DB_NOT_SPECIFIED},
        {"\n", EMI_DB_NOT_SPECIFIED},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
         EMI_DB_NAME_FILE_READ},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.content ? r.content : "(none)");
        dbitest::RepoDir d;
        std::string f = d.db() + "/informixdb";
        if (r.content && strcmp(r.content, "FIFO") == 0)
            ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
        else if (r.content)
            dbitest::write_file(f, r.content);
        EXPECT_EQ(dbs_open(d.db().c_str()), 0);
        auto msgs = take_messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].id, r.msg);
        EXPECT_NE(msgs[0].text.find(f), std::string::npos) << msgs[0].text;
        EXPECT_EQ(dbs_is_open(), 0);
    }
}

TEST(DbsOpen, OverlongPathRefused) {
    std::string p(DBS_PATH_MAX + 1, 'a');
    EXPECT_EQ(dbs_open(p.c_str()), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_DB_PATH_TOO_LONG});
    EXPECT_EQ(dbs_init(p.c_str()), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_DB_PATH_TOO_LONG});
}

// Levels a caller passes that are not open fail with a message; nothing
// reaches the data base.
TEST(DbtLevels, WrongLevelsWithoutTransaction) {
    // Level 0 is accepted quietly: cancelling it succeeds, committing it returns 0, and neither
    // sends a message.
    EXPECT_EQ(dbt_cancel(0), 1);
    EXPECT_EQ(dbt_commit(0), 0);
    EXPECT_TRUE(take_messages().empty());
    const int bad[] = {-1, 1, 7};
    for (int l : bad) {
        SCOPED_TRACE(l);
        EXPECT_EQ(dbt_commit(l), 0);
        EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_DB_TXN_BAD_LEVEL});
        if (l != 0) {
            EXPECT_EQ(dbt_cancel(l), 0);
            EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_DB_TXN_BAD_LEVEL});
        }
    }
    EXPECT_EQ(dbt_intransac(), 0);
    // Outside a transaction this check returns 0 and sends the message itself, so a writer that
    // calls it first can simply stop.
    EXPECT_EQ(dbt_need_tx("writer_x"), 0);
    auto msgs = take_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, EMI_DB_TXN_NEEDED);
}

}  // namespace
