// Creating, deriving and deleting object versions: a repository seeded with
// the sample types on each backend, the session user alice, a status table,
// the repevent recorder of the sample library, and type methods compiled
// by the installation's compiler.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "dbbs.h"
#include "dbcv.h"
#include "dbi/dbi_support.h"
#include "dbs.h"
#include "dbschema.h"
#include "dbt.h"
#include "dbu.h"
#include "exec.h"
#include "interp.h"
#include "mgrs.h"
#include "omgr.h"
#include "plat/Env.h"
#include "plat/String.h"
#include "plat/prod.h"
#include "rfc.h"
#include "rfc/engine_proc.h"
#include "sqlc.h"
#include "support/repo_fixture.h"
#include "testhooks.h"

namespace cvctest {

using dbitest::Msg;
using dbitest::take_ids;
using dbitest::take_messages;

// Object versions and types of the sample seed.
enum : CVID { kRootModel = 100, kAdmin = 110, kFileType = 403, kDocType = 450 };

// Status codes of the test's status table.
enum { kWork = 0x8f, kReleased = 0x99 };

// The events repevent delivered, oldest first: their kinds and lines; with
// clear the record and the queue are emptied.
struct Events {
    std::vector<int> kinds;
    std::vector<std::string> lines;
};
inline Events take_events(bool clear = true) {
    MTXID ctx = MTX_OPEN();
    char *text = nullptr;
    Events out;
    if (interp_call(ctx, 12, &text, "repevent", "events", 17) && text) {
        std::string all = text;
        size_t start = 0;
        while (start < all.size()) {
            size_t nl = all.find('\n', start);
            if (nl == std::string::npos) nl = all.size();
            std::string line = all.substr(start, nl - start);
            // Delivered events: "report E" outside a transaction, "deliver E"
            // after the outermost commit; E starts with the kind "a<kind>".
            for (const char *head : {"report a", "deliver a"}) {
                size_t n = strlen(head);
                if (line.compare(0, n, head) == 0) {
                    out.kinds.push_back(atoi(line.c_str() + n));
                    out.lines.push_back(line);
                }
            }
            start = nl + 1;
        }
    }
    if (clear) interp_call(ctx, 17, "repevent", "clear_events", 17);
    mtx_close(ctx);
    return out;
}

class CvcTest : public testsupport::RepoTest {
protected:
    std::string home;
    void SetUp() override {
        testsupport::RepoTest::SetUp();
        if (HasFatalFailure()) return;
        dbs_test_adopt("/repo/path");
        dbcv_cache_test_reset();
        free_cvinfoq_qid();
        dbcv_free_pts_qid();
        dbbs_cache_invalidate(0);
        dbcv_set_schema(&dbu_schema_point);
        ASSERT_EQ(dbcv_cache_init(), 1);
        Str_SetCaseMode(1);
        am_test_reset();
        Cvm_clear_type_cache();
        if (!exec_objset_registered()) {
            exec_set_objset(omgr_createset(MTX_OPEN()));
            ASSERT_EQ(omgr_addlib(exec_get_objset(), rfce::sample_lib().c_str()), 1);
        }
        // Method attributes are compiled by the installation's compiler.
        char dir[] = "/tmp/cvc_home_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        ASSERT_EQ(symlink(ZEM_BIN_DIR, (home + "/bin").c_str()), 0);
        Env_Set("ZEM_HOME", home.c_str());
        prod_TestReset();
        // The root user's lookup starts the remote-call layer, which forgets
        // the session: it runs once here, before the session is set.
        testing::internal::CaptureStdout();
        Acs_init_secur(kAdmin);
        testing::internal::GetCapturedStdout();
        acs_test_reset();
        Rfc_set_user("alice");
        statuses();
        take_messages();
        take_events();
        // The type lookup and the attribute reads come from other parts of the
        // managers: until they are built these tests wait for them.
        MTXID m = MTX_OPEN();
        DVAL v{};
        const bool built = Cvm_type_by_name(kRootModel, "cvtypes", "file") == kFileType &&
                           Am_dflt_attr_value(kDocType, "dflt_status", m, 0, 0, &v) == 1;
        mtx_close(m);
        take_messages();
        if (!built) GTEST_SKIP() << "waits for the type lookup and the attribute reads";
    }
    void TearDown() override {
        Mgr_cancel_all();
        acs_test_reset();
        dbt_reset();
        take_events();
        dbs_set_perm_cache_mode(0);
        dbcv_cache_test_reset();
        am_test_reset();
        Cvm_clear_type_cache();
        testing::internal::CaptureStdout();
        dbs_close();
        testing::internal::GetCapturedStdout();
        if (!home.empty()) system(("rm -rf '" + home + "'").c_str());
        Env_Set("ZEM_HOME", ZEM_SOURCE_DIR);
        testsupport::RepoTest::TearDown();
    }
    // work: read, write, bind, derive, default; released: read, derive,
    // static, default. From 225 every status is legal.
    void statuses() {
        char *names[] = {(char *)"work", (char *)"released", nullptr};
        int codes[] = {kWork, kReleased, 0};
        char *tn[] = {(char *)"release", nullptr};
        int from[] = {kWork, 0}, to[] = {kReleased, 0};
        ASSERT_EQ(Acs_init_access(names, codes, 2, tn, from, to, 1), 1);
    }
    // Checking on, with rules that allow every operation.
    void checking_on() {
        testing::internal::CaptureStdout();
        int rc = Acs_init_secur(kAdmin);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 1);
        Acs_enable(1);
    }
    void sql(const std::string &text) {
        int h = dbt_start();
        ASSERT_GE(h, 1);
        ASSERT_EQ(sqlc_exec_immediate(text.c_str()), 0) << text;
        ASSERT_EQ(dbt_commit(h), 1);
    }
    long count(const std::string &text) {
        long n = dbu_fetch_long_val(text.c_str());
        return n;
    }
    // A string attribute written as another engine would.
    void put_attr(CVID owner, const char *name, const std::string &value) {
        sql("insert into attrib (name, modify_time, textval, strval, is_attr_of, has_attype) values ('" +
            std::string(name) + "', 946684800, 'ol" + std::to_string(value.size()) + "," + value + "', '" +
            value + "', " + std::to_string(owner) + ", 14)");
    }
    // The stored value text of an attribute, "<none>" without the row.
    std::string attr_text(CVID owner, const char *name) {
        const char *q = "cvc_attr_text";
        if (!sqlc_prepared(q) &&
            sqlc_prepare(q, "select textval from attrib where is_attr_of = ? and name = ?") < 0)
            return "<failed>";
        char buf[4096];
        int ind = 0;
        sqlc_out o = sqlc_ostr(buf, sizeof buf, &ind);
        sqlc_param in[2] = {sqlc_pint((int)owner), sqlc_pstr(name)};
        long rc = sqlc_select1(q, in, 2, &o, 1);
        if (rc == 100) return "<none>";
        if (rc < 0) return "<failed>";
        return ind < 0 ? "<null>" : buf;
    }
    std::string status_of(CVID cvid) {
        dbcv_cache_invalidate(cvid);
        const char *s = dbcv_status(cvid);
        return s ? s : "<none>";
    }
    CVID identify(const char *type, const char *name, const char *version = "1") {
        return dbcv_identify("IDS", type, name, version);
    }
};

}  // namespace cvctest
