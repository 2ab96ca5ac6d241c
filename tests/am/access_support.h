// Attribute operations on a seeded repository: object versions and
// attribute types made by the test, value cells, the session, the repevent
// recorder of the sample library, and the attribute table read back with the
// backend's own client.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acs.h"
#include "am.h"
#include "cvm.h"
#include "dbat.h"
#include "dbi/dbcv_support.h"
#include "dstr.h"
#include "emi.h"
#include "exec.h"
#include "interp.h"
#include "omgr.h"
#include "rfc.h"
#include "rfc/engine_proc.h"
#include "support/proc.h"
#include "testhooks.h"

namespace amtest {

using dbitest::Msg;
using dbitest::take_messages;

// Built-in attribute types of the seed.
enum : CVID {
    T_BOOLEAN = 11,
    T_INTEGER = 12,
    T_FLOAT = 13,
    T_STRING = 14,
    T_TEXT = 15,
    T_TIME = 16,
    T_METHOD = 17,
    T_DATA = 18
};

inline DVAL gint(int bt, int32_t v) {
    DVAL c;
    c.tword = DVAL_GENERIC_BIT | ((uint32_t)bt << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT;
    c.utlval = MTXID_BAD;
    c.ival = v;
    return c;
}
inline DVAL gfloat(float f) {
    DVAL c = gint(BT_FLOAT, 0);
    dval_put_float(&c, f);
    return c;
}
inline DVAL gstr(MTXID mtx, const char *text) {
    DVAL c;
    c.tword = DVAL_GENERIC_BIT | ((uint32_t)BT_STRING << DVAL_TYPE_SHIFT) | DVAL_INIT_BIT | DVAL_ABSP_BIT;
    c.utlval = mtx;
    c.ptrval = dstr_create(mtx, text, 0);
    return c;
}
inline DVAL blank() {
    DVAL c;
    c.tword = 0;
    c.utlval = MTXID_BAD;
    c.ival = 0;
    return c;
}
// The text of a string cell (generic or plain); "<not a string>" otherwise.
inline std::string text_of(const DVAL &c) {
    if (dval_gbt_of(&c) != BT_STRING) return "<not a string>";
    return dval_is_init(&c) && c.ptrval ? dstr_text((const dstr *)c.ptrval) : "";
}

// repevent:events() as lines, then the record is emptied. Only delivered
// events are kept ("report" outside a transaction, "deliver" after a commit).
inline std::vector<std::string> take_events() {
    MTXID ctx = MTX_OPEN();
    char *text = nullptr;
    std::string all;
    if (interp_call(ctx, 12, &text, "repevent", "events", 17) && text) all = text;
    interp_call(ctx, 17, "repevent", "clear_events", 17);
    mtx_close(ctx);
    std::vector<std::string> out;
    for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1) {
        std::string line = all.substr(p, q - p);
        if (line.rfind("report ", 0) == 0 || line.rfind("deliver ", 0) == 0) out.push_back(line);
    }
    return out;
}

// True when the call failed only because the object-version manager's part
// is not built yet (the message is left on the stack for the caller).
inline bool waits_for_cvm(int ok) {
    return !ok && emi_top(0) == EMI_CVM_NOT_AVAILABLE;
}

class AmRepo : public dbitest::CvRepoTest {
protected:
    MTXID mtx = MTXID_BAD;
    CVID ftype = 0;  // the object type "file"
    CVID obj = 0;    // IDS/file/obj/1, owner alice
    void SetUp() override {
        dbitest::CvRepoTest::SetUp();
        if (HasFatalFailure()) return;
        if (!exec_objset_registered()) {
            exec_set_objset(omgr_createset(MTX_OPEN()));
            ASSERT_EQ(omgr_addlib(exec_get_objset(), rfce::sample_lib().c_str()), 1);
        }
        am_test_reset();
        cvm_test_reset();
        acs_test_reset();
        session("alice", 0);
        mtx = MTX_OPEN();
        ftype = make("cvtype", "file", 1, "zem_root", 0x83);
        obj = make("file", "obj", ftype, "alice", 0x83);
        take_events();
        take_messages();
    }
    void TearDown() override {
        take_events();
        take_messages();
        if (mtx != MTXID_BAD) mtx_close(mtx);
        am_test_reset();
        acs_test_reset();
        Rfc_set_privilege_lookup(nullptr);
        Rfc_set_user("");
        dbitest::CvRepoTest::TearDown();
    }
    void session(const char *user, int privilege) {
        Rfc_set_user(user);
        Rfc_set_privilege_lookup([](const char *, int *privs) {
            *privs = 0;
            return 1;
        });
        Rfc_set_role("");
        Rfc_set_active_privilege(privilege);
    }
    CVID make(const char *cvtype, const char *name, CVID type, const char *owner, int status) {
        char s[] = "IDS", t[32], n[64], v[] = "1";
        snprintf(t, sizeof t, "%s", cvtype);
        snprintf(n, sizeof n, "%s", name);
        std::string st = std::to_string(status);
        int level = dbt_start();
        CVID id = dbcv_create(s, t, n, v, owner, st.c_str(), 1000, 0, 0, -1, type, 100, nullptr);
        EXPECT_EQ(dbt_commit(level), 1);
        EXPECT_NE(id, 0u) << name;
        return id;
    }
    // A user attribute type IDS/attype/name/1 whose super type is super.
    CVID user_type(const char *name, CVID super) {
        CVID t = make("attype", name, 2, "zem_root", 0x83);
        int level = dbt_start();
        EXPECT_EQ(dbcv_set_supertype(t, super), 1);
        EXPECT_EQ(dbt_commit(level), 1);
        return t;
    }
    // Creates an attribute through the default (value nil: the empty value).
    void create(CVID cv, const char *name, CVID type, const DVAL *value) {
        ASSERT_EQ(Am_dflt_attr_create_setval(cv, name, mtx, type, value), 1) << name;
    }
    void set_status(CVID cv, int code) {
        int level = dbt_start();
        EXPECT_EQ(dbcv_set_status(cv, std::to_string(code).c_str()), 1);
        EXPECT_EQ(dbt_commit(level), 1);
        Acs_reset_status_cache();
    }
    // One query through sqlite3 or psql: rows joined by newlines, columns by
    // "|"; "<failed: ...>" when the client fails.
    std::string client(const std::string &sql) {
        std::vector<std::string> argv;
        if (pg())
            argv = {"/usr/bin/psql",
                    "-X",
                    "-q",
                    "-A",
                    "-t",
                    "-F",
                    "|",
                    "-h",
                    db.cluster.sock,
                    "-p",
                    std::to_string(db.cluster.port),
                    "-U",
                    db.pg_user,
                    "-d",
                    db.dbname,
                    "-c",
                    sql};
        else
            argv = {"/usr/bin/sqlite3", "-separator", "|", db.path, sql};
        testsupport::ProcResult r = testsupport::run(argv);
        if (r.exit_code != 0) return "<failed: " + r.err + ">";
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
};

}  // namespace amtest
