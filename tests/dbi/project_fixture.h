// A three-level project written directly into the seeded repository:
//
//   P (project 1001) --site 2000--> R (root 1002)
//   R: sites 2001 -> D1 (1003), 2002 -> D2 (1004), 2007 -> SP (sub-project 1008)
//   D1: sites 2003 -> F1 (1005), 2004 -> F2 (1006), 2011 unbound
//   D2: sites 2006 (unbound), 2005 -> F3 (1007); chain 2006 then 2005
//   SP's own rows: site 2008 -> SPR (1009), 2009 -> SSP (sub-sub-project 1010)
//
// Ids lie between the seed's and the serial keys. Rows are made with plain
// statements, so the code under test reads what another engine would have
// written.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbad.h"
#include "dbbs.h"
#include "dbrepo_fixture.h"
#include "sqlc.h"

namespace dbitest {

enum : CVID { P = 1001, R = 1002, D1 = 1003, D2 = 1004, F1 = 1005, F2 = 1006, F3 = 1007, SP = 1008 };
enum : CVID { SPR = 1009, SSP = 1010 };
constexpr int32_t kBindTime = 1700000000;

// The entries of a 0-terminated id list.
inline std::vector<entid> ids(const entid *l) {
    std::vector<entid> v;
    for (; l != nullptr && *l != 0; l++) v.push_back(*l);
    return v;
}

inline std::vector<entid> sorted(std::vector<entid> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ProjectTest : public DbRepoTest {
protected:
    void SetUp() override {
        DbRepoTest::SetUp();
        if (HasFatalFailure()) return;
        dbbs_cache_invalidate(0);
        struct CV {
            CVID id;
            const char *type, *name;
            int is_asm;
            const char *release;  // SQL text of the column
        };
        const CV cvs[] = {{P, "project", "p", 1, "NULL"},    {R, "dir", "root", 0, "NULL"},
                          {D1, "dir", "d1", 0, "NULL"},      {D2, "dir", "d2", 0, "NULL"},
                          {F1, "file", "f1", 0, "NULL"},     {F2, "file", "f2", 0, "0"},
                          {F3, "file", "f3", 0, "501"},      {SP, "project", "sp", 1, "NULL"},
                          {SPR, "dir", "sproot", 0, "NULL"}, {SSP, "project", "ssp", 1, "NULL"}};
        sql("insert into release (id, name) values (501, 'rel-1')");
        for (const CV &c : cvs)
            sql("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, "
                "subsystem, "
                "cvtype, name, version, is_product, release, has_cvtype, has_model, has_super_type) values "
                "(" +
                std::to_string(c.id) + ", '93', 1600000000, 1600000001, 'alice', " +
                std::to_string(c.is_asm) + ", 0, 'SUB', '" + c.type + "', '" + c.name + "', '1', 0, " +
                c.release + ", 401, 100, 0)");
        struct BS {
            BSID id;
            CVID owner;
            const char *tag;
            int next;
        };
        const BS sites[] = {{2000, P, "root", -2},    {2001, R, "a", 2002},  {2002, R, "b", 2007},
                            {2007, R, "c", -2},       {2003, D1, "x", 2004}, {2004, D1, "y", 2011},
                            {2011, D1, "z", -2},      {2006, D2, "u", 2005}, {2005, D2, "v", -2},
                            {2008, SP, "root", 2009}, {2009, SP, "sub", -2}};
        for (const BS &s : sites)
            sql("insert into bsite (id, tag, info, is_bsite_of, has_bstype, has_next_bs) values (" +
                std::to_string(s.id) + ", '" + s.tag + "', 'SUB/file/" + s.tag + "/1', " +
                std::to_string(s.owner) + ", 404, " + std::to_string(s.next) + ")");
        bind(P, 2000, P, R);
        bind(P, 2001, R, D1);
        bind(P, 2002, R, D2);
        bind(P, 2007, R, SP);
        bind(P, 2003, D1, F1);
        bind(P, 2004, D1, F2);
        bind(P, 2005, D2, F3);
        bind(SP, 2008, SP, SPR);
        bind(SP, 2009, SPR, SSP);
    }
    void TearDown() override {
        dbbs_cache_invalidate(0);
        DbRepoTest::TearDown();
    }
    static void sql(const std::string &text) { ASSERT_EQ(sqlc_exec_immediate(text.c_str()), 0) << text; }
    // A bind row; parent, child or site given as "NULL" texts by bind_raw.
    static void bind(CVID project, BSID site, CVID parent, CVID child, int32_t t = kBindTime) {
        bind_raw(std::to_string(project), std::to_string(site), std::to_string(parent), std::to_string(child),
                 std::to_string(t));
    }
    static void bind_raw(const std::string &project, const std::string &site, const std::string &parent,
                         const std::string &child, const std::string &t) {
        sql("insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, "
            "wa_time) "
            "values (" +
            project + ", " + site + ", " + parent + ", " + child + ", " + t + ", 0, 0)");
    }
};

}  // namespace dbitest
