// What the object-version operations do to binding sites and bindings, on
// both backends: deleting a project with its sites and bind rows, deriving a
// project (its sites and bindings copied), copy_parts with its flags, and a
// new object type bound into a model's type list and then used by create.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bsm.h"
#include "cvm/create_support.h"

using namespace cvctest;

namespace {

constexpr CVID kSlot = 404;  // the sample seed's binding-site type

class CvmSites : public CvcTest {
protected:
    void SetUp() override {
        CvcTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(Cvm_set_bsite_points(Bsm_cvm_points()), 1);
        Bsm_reset_cache();
    }
    CVID make(const char *type, const char *name, const char *version = "1", CVID model = kRootModel) {
        CVID id = Cvm_create("USR", type, name, version, model);
        EXPECT_NE(id, 0u) << type << " " << name << ::testing::PrintToString(take_ids());
        return id;
    }
    BSID site(CVID owner, const char *tag, BSID next = 0) {
        BSID bs = Bsm_create(tag, owner, kSlot, (std::string("USR/file/") + tag + "/1").c_str(), next);
        EXPECT_NE(bs, 0u) << tag << ::testing::PrintToString(take_ids());
        EXPECT_NE(bs, BSM_ID_BAD) << tag;
        return bs;
    }
    // Every bind row of project as "parent:site:child", sorted.
    std::vector<std::string> rows(CVID project) {
        dbbs_cache_invalidate(0);
        std::vector<std::string> out;
        for (const bindinfo *b = dbbs_bindings(project, 1); b && b->parent != 0; b++)
            out.push_back(std::to_string(b->parent) + ":" + std::to_string(b->bsid) + ":" +
                          std::to_string(b->child));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Tags of owner's sites in sibling order.
    std::vector<std::string> tags(CVID owner) {
        dbbs_cache_invalidate(0);
        std::vector<std::string> out;
        MTXID m = MTX_OPEN();
        for (const entid *l = dbbs_fetch_cv_bsites(owner, m, 1); l && *l != 0; l++) {
            const char *t = dbbs_tag((BSID)*l);
            out.push_back(t ? t : "<nil>");
        }
        mtx_close(m);
        return out;
    }
    static std::string n(uint32_t v) { return std::to_string(v); }
    static std::vector<std::string> both(const std::string &a, const std::string &b) {
        return a < b ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
    }
    // Bind rows whose site, parent or child row is gone.
    long dangling() {
        return count(
            "select count(*) from bind b where not exists (select 1 from bsite s where s.id = "
            "b.has_bound_bs) or not exists (select 1 from compver c where c.id = b.has_parent) or not "
            "exists (select 1 from compver c where c.id = b.has_child) or not exists (select 1 from "
            "compver c where c.id = b.has_asm)");
    }
};

// P binds the directory D at its site; D binds the file F. Neither a
// project with bindings (14601) nor a member (14602) can be deleted; once P's
// root is unbound, deleting P removes its site (event 13) and row (event 6),
// then D goes with its own site the same way.
TEST_P(CvmSites, DeleteRemovesTheSitesOnceNothingIsBound) {
    CVID p = make("project", "p"), d = make("dir", "d"), f = make("file", "f");
    BSID sp = site(p, "root"), sd = site(d, "f");
    ASSERT_EQ(Bsm_bind(sp, p, d), 1) << ::testing::PrintToString(take_ids());
    ASSERT_EQ(Bsm_bind(sd, p, f), 1) << ::testing::PrintToString(take_ids());
    const std::vector<std::string> bound =
        both(n(p) + ":" + n(sp) + ":" + n(d), n(d) + ":" + n(sd) + ":" + n(f));
    EXPECT_EQ(rows(p), bound);
    take_events();
    const struct {
        CVID cv;
        int msg;
    } refused[] = {{p, 14601}, {d, 14602}, {f, 14602}};
    for (const auto &r : refused) {
        EXPECT_EQ(Cvm_delete(r.cv), 0) << r.cv;
        EXPECT_EQ(take_ids(), std::vector<int>{r.msg}) << r.cv;
    }
    EXPECT_EQ(rows(p), bound);
    EXPECT_EQ(count("select count(*) from bsite where id in (" + n(sp) + ", " + n(sd) + ")"), 2);
    EXPECT_TRUE(take_events().kinds.empty());

    ASSERT_EQ(Bsm_bind(sp, p, 0), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(take_events().kinds, (std::vector<int>{11, 11}));
    for (CVID cv : {p, d}) {
        const std::string id = n(cv);
        ASSERT_EQ(Cvm_delete(cv), 1) << cv << ::testing::PrintToString(take_ids());
        Events e = take_events();
        EXPECT_EQ(e.kinds, (std::vector<int>{13, 6})) << ::testing::PrintToString(e.lines);
        EXPECT_EQ(count("select count(*) from bsite where is_bsite_of = " + id), 0) << cv;
        EXPECT_EQ(count("select count(*) from compver where id = " + id), 0) << cv;
    }
    EXPECT_EQ(count("select count(*) from bind where has_asm = " + n(p)), 0);
    EXPECT_EQ(dangling(), 0);
    EXPECT_EQ(Cvm_delete(f), 1) << ::testing::PrintToString(take_ids());
}

// Deriving a project copies its site and every bind row: the root binding
// moves to the new site with the new version as parent, the rows below
// stay as they are; the source keeps its own.
TEST_P(CvmSites, DeriveOfAProjectCopiesItsBindings) {
    CVID p = make("project", "p"), d = make("dir", "d"), f = make("file", "f");
    BSID sp = site(p, "root"), sd = site(d, "f");
    ASSERT_EQ(Bsm_bind(sp, p, d), 1);
    ASSERT_EQ(Bsm_bind(sd, p, f), 1);
    take_events();
    CVID p2 = Cvm_derive(p, kRootModel, "USR", "project", "p", "2", 1);
    ASSERT_NE(p2, 0u) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(tags(p2), std::vector<std::string>{"root"});
    dbbs_cache_invalidate(0);
    MTXID m = MTX_OPEN();
    const entid *l = dbbs_fetch_cv_bsites(p2, m, 1);
    ASSERT_TRUE(l && l[0] != 0);
    BSID sp2 = (BSID)l[0];
    mtx_close(m);
    EXPECT_NE(sp2, sp);
    EXPECT_EQ(rows(p2), both(n(p2) + ":" + n(sp2) + ":" + n(d), n(d) + ":" + n(sd) + ":" + n(f)));
    EXPECT_EQ(rows(p), both(n(p) + ":" + n(sp) + ":" + n(d), n(d) + ":" + n(sd) + ":" + n(f)));
    EXPECT_EQ(Bsm_binding(sp2, p2), d);
    EXPECT_EQ(dangling(), 0);
    std::vector<int> kinds = take_events().kinds;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 12), 1) << ::testing::PrintToString(kinds);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 8), 1) << ::testing::PrintToString(kinds);
}

// copy_parts by its flags: 0x1 the own attributes, 0x4 the sites (through
// the full create: event 12 each, in sibling order), 0x5 both, 0 nothing.
TEST_P(CvmSites, CopyPartsByFlags) {
    CVID src = make("file", "src");
    put_attr(src, "note", "kept");
    site(src, "b");
    BSID b = Bsm_last(src);
    site(src, "a", b);  // a before b
    ASSERT_EQ(tags(src), (std::vector<std::string>{"a", "b"}));
    const struct {
        int flags;
        bool attrs;
        std::vector<std::string> sites;
        long creates;
    } cases[] = {
        {0x0, false, {}, 0},
        {0x1, true, {}, 0},
        {0x4, false, {"a", "b"}, 2},
        {0x5, true, {"a", "b"}, 2},
    };
    int k = 0;
    for (const auto &c : cases) {
        CVID t = make("file", ("t" + std::to_string(k++)).c_str());
        take_events();
        ASSERT_EQ(Cvm_copy_parts(src, t, c.flags), 1) << c.flags << ::testing::PrintToString(take_ids());
        EXPECT_EQ(attr_text(t, "note"), c.attrs ? "ol4,kept" : "<none>") << c.flags;
        EXPECT_EQ(tags(t), c.sites) << c.flags;
        std::vector<int> kinds = take_events().kinds;
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 12), c.creates) << c.flags;
    }
    // The source keeps its own sites.
    EXPECT_EQ(tags(src), (std::vector<std::string>{"a", "b"}));
}

// A project owns one site at most: copying two sites onto a project fails
// with 7805 and leaves the target as it was, attributes included.
TEST_P(CvmSites, CopyPartsRefusedByTheSiteRuleCopiesNothing) {
    CVID src = make("file", "src");
    put_attr(src, "note", "kept");
    site(src, "b");
    site(src, "a", Bsm_last(src));
    CVID p = make("project", "p");
    take_events();
    EXPECT_EQ(Cvm_copy_parts(src, p, 0x5), 0);
    std::vector<int> got = take_ids();
    EXPECT_NE(std::find(got.begin(), got.end(), 7805), got.end()) << ::testing::PrintToString(got);
    EXPECT_EQ(attr_text(p, "note"), "<none>");
    EXPECT_TRUE(tags(p).empty());
    EXPECT_TRUE(take_events().kinds.empty());
}

// A model of its own: model M binds its root list, the root list binds
// "cvtypes", and the new type object "widget" is bound into cvtypes. The
// type is found by name in M, and create in M makes a version of it.
TEST_P(CvmSites, NewTypeBoundIntoAModelsTypeListIsUsedByCreate) {
    CVID m = make("model", "m");
    CVID root = make("typelist", "root"), list = make("typelist", "cvtypes");
    BSID sm = site(m, "root"), sr = site(root, "cvtypes");
    ASSERT_EQ(Bsm_bind(sm, m, root), 1) << ::testing::PrintToString(take_ids());
    ASSERT_EQ(Bsm_bind(sr, m, list), 1) << ::testing::PrintToString(take_ids());
    // Before the type is bound, M has no widget type: 7208.
    EXPECT_EQ(Cvm_create("USR", "widget", "w", "1", m), 0u);
    EXPECT_EQ(take_ids(), std::vector<int>{7208});
    CVID widget = make("cvtype", "widget");
    BSID sw = site(list, "widget");
    ASSERT_EQ(Bsm_bind(sw, m, widget), 1) << ::testing::PrintToString(take_ids());
    EXPECT_EQ(Cvm_type_by_name(m, "cvtypes", "widget"), widget);
    take_events();
    CVID w = Cvm_create("USR", "widget", "w", "1", m);
    ASSERT_NE(w, 0u) << ::testing::PrintToString(take_ids());
    dbcv_cache_invalidate(w);
    EXPECT_EQ(dbcv_type(w), widget);
    EXPECT_EQ(dbcv_model(w), m);
    EXPECT_EQ(take_events().kinds, std::vector<int>{5});
    // The root model knows no widget.
    EXPECT_EQ(Cvm_create("USR", "widget", "w2", "1", kRootModel), 0u);
    EXPECT_EQ(take_ids(), std::vector<int>{7208});
}

ZEM_SQLC_BACKENDS(CvmSites);

}  // namespace
