// A seeded repository on both backends for the object-version manager: a
// status table, rules through the test's administration attributes, the
// repevent recorder, objects and types written with plain statements.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acs/acs_support.h"
#include "am.h"
#include "cvm.h"
#include "dbat.h"
#include "dbcv.h"
#include "dbi/dbcv_support.h"
#include "dbs.h"
#include "dbt.h"
#include "mgrs.h"
#include "sqlc.h"
#include "support/repevent.h"
#include "testhooks.h"

namespace cvmtest {

using dbitest::Msg;
using dbitest::take_messages;

// Status codes of the table: read 0x1, write 0x2, static 0x10, default 0x80.
enum { S_NEW = 0x83, S_WORK = 0x8f, S_FROZEN = 0x93, S_RO = 0x81 };

inline std::vector<CVID> g_members;
inline int test_members(CVID, std::vector<CVID> *out) {
    *out = g_members;
    return 1;
}

// The recorder's line of an event whose argument is a compver.
inline std::string ev_cv(int kind, CVID obj, CVID arg) {
    MTXID ctx = MTX_OPEN();
    DVAL c[4] = {};
    c[0].tword = (1u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c[0].ival = kind;
    c[1].tword = DVAL_GENERIC_BIT | (7u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c[1].ival = (int32_t)obj;
    c[2].tword = DVAL_GENERIC_BIT | (7u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c[2].ival = (int32_t)arg;
    c[3].tword = (2u << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c[3].ival = 1;
    std::string s;
    for (DVAL &v : c) {
        v.utlval = MTXID_BAD;
        dstr *d = dutl_dval2asc(ctx, nullptr, &v);
        s += (s.empty() ? "" : " ") + std::string(d ? dstr_text(d) : "?");
    }
    mtx_close(ctx);
    return s + "\n";
}

// The record of one committed transaction that queued these events.
inline std::string committed(const std::vector<std::string> &events) {
    std::string q, d;
    for (const std::string &e : events) {
        q += "queue " + e;
        d += "deliver " + e;
    }
    return q + "dequeue\n" + d;
}

class CvmTest : public dbitest::CvRepoTest {
protected:
    MTXID ctx = MTXID_BAD;
    CVID t_string = 0;
    int next_id = 3001;
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        if (HasFatalFailure()) return;
        acstest::reset_all();
        am_test_reset();
        cvm_test_reset();
        Mgr_reset_caches();
        ACS_POINTS p = {};
        p.members = test_members;
        acs_set_points(&p);
        g_members.clear();
        char *names[] = {(char *)"new", (char *)"work", (char *)"frozen", (char *)"ro", nullptr};
        int codes[] = {S_NEW, S_WORK, S_FROZEN, S_RO, 0};
        char *tnames[] = {(char *)"t1", (char *)"t2", (char *)"t3", nullptr};
        int from[] = {S_NEW, S_WORK, S_WORK, 0};
        int to[] = {S_WORK, S_FROZEN, S_NEW, 0};
        ASSERT_EQ(Acs_init_access(names, codes, 4, tnames, from, to, 3), 1);
        testsupport::load_sample_lib();
        ctx = MTX_OPEN();
        t_string = dbcv_identify("IDS", "attype", "string", "1");
        ASSERT_NE(t_string, 0u);
        take_messages();
        testsupport::take_events();
    }
    void TearDown() override {
        Acs_enable(0);
        acs_test_reset();
        Mgr_reset_caches();
        am_test_reset();
        cvm_test_reset();
        testsupport::take_events();
        mtx_close(ctx);
        dbitest::CvRepoTest::TearDown();
    }
    static void sql(const std::string &text) { ASSERT_EQ(sqlc_exec_immediate(text.c_str()), 0) << text; }
    // A compver row named name and its id (names stay unique); the cache
    // forgets it.
    CVID row(const char *cvtype, const char *name, CVID type, CVID model, int status = S_NEW, int is_asm = 0,
             int is_model = 0, CVID super = 0) {
        CVID id = (CVID)next_id++;
        sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, "
            "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values (" +
            std::to_string(id) + ", '" + std::to_string(status) + "', 1000, 1000, 'alice', " +
            std::to_string(is_asm) + ", " + std::to_string(is_model) + ", 'SUB', '" + cvtype + "', '" + name +
            (std::string(cvtype) == "cvtype" ? "" : "_" + std::to_string(id)) + "', '1', 0, NULL, " +
            std::to_string(type) + ", " + std::to_string(model) + ", " +
            (super ? std::to_string(super) : std::string("NULL")) + ")");
        dbcv_cache_invalidate(id);
        return id;
    }
    // A type object in the root model's list cvtypes.
    CVID type(const char *name, CVID super = 0, int is_asm = 0) {
        CVID id = row("cvtype", name, 1, 100, 0x93, is_asm, 0, super);
        sql("insert into bind (has_asm, has_bound_bs, has_child, has_parent, create_time, sync_time, "
            "wa_time) "
            "values (100, " +
            std::to_string(id + 1000) + ", " + std::to_string(id) + ", 104, 1000, 0, 0)");
        return id;
    }
    // A string attribute written directly (a model's name list).
    void set_text(CVID owner, const char *name, const char *value) {
        MTXID m = MTX_OPEN();
        DVAL v = {};
        v.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
        v.utlval = m;
        v.ptrval = dstr_create(m, value, 0);
        dstr *d = dutl_dval2asc(m, nullptr, &v);
        int level = dbt_start();
        ASSERT_EQ(level, 1);
        atid a = dbat_create(owner, name, t_string, DBAT_KIND_STR, dstr_text(d), value, 0, 0);
        ASSERT_FALSE(a == dbat_bad_atid || a == dbat_null_atid);
        ASSERT_EQ(dbt_commit(level), 1);
        mtx_close(m);
        Am_clear_cache();
    }
    // Makes the object-version cache hold a permanent entry (an unrelated
    // object), or none.
    void permanent(bool on, CVID other) { dbitest::hold_permanent_entry(on, other); }
    // Rules loaded from the test's administration attributes, checking on.
    void rules(const char *text) {
        acstest::g_attrs = {{"security_root", text}, {"role_definitions", ""}};
        testing::internal::CaptureStdout();
        int rc = Acs_init_secur(110);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 1);
        Acs_enable(1);
    }
    static std::vector<int> ids(const std::vector<Msg> &m) {
        std::vector<int> out;
        for (const Msg &x : m) out.push_back(x.id);
        return out;
    }
    static int32_t modify_time(CVID id) {
        dbcv_cache_invalidate(id);
        return dbcv_modify_time(id);
    }
    static std::string status_of(CVID id) {
        dbcv_cache_invalidate(id);
        const char *s = dbcv_status(id);
        return s ? s : "<none>";
    }
};

}  // namespace cvmtest
