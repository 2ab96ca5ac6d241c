// Attribute access and reading: the access check over protected and
// unprotected attributes, status codes and owners with its exact messages;
// the reading operations' answers for object 0, built-in, stored, inherited
// and absent names; flags of attribute types; attribute lists; references of
// rows deleted behind the caches; bad names and arguments.
#include <set>

#include "access_support.h"
#include "dbcv.h"
#include "dutl.h"
#include "mgrs.h"
#include "emi.h"

using namespace amtest;

namespace {

class AmAccess : public AmRepo {
protected:
    CVID loose = 0;  // an integer type whose is_protected is FALSE
    CVID odd = 0;    // an integer type whose is_protected is an integer
    void SetUp() override {
        AmRepo::SetUp();
        if (HasFatalFailure()) return;
        loose = user_type("loose", T_INTEGER);
        odd = user_type("odd", T_INTEGER);
        DVAL f = gint(BT_BOOLEAN, 0), one = gint(BT_INTEGER, 1);
        create(loose, "is_protected", T_BOOLEAN, &f);
        create(loose, "is_dependency", T_BOOLEAN, &f);
        create(odd, "is_protected", T_INTEGER, &one);
        create(odd, "is_dependency", T_INTEGER, &one);
        take_events();
        take_messages();
    }
    // An object of type file with its own status and owner, holding the
    // attributes size (integer), free (loose) and strange (odd).
    CVID holder(const std::string &name, int status, const char *owner) {
        CVID cv = make("file", name.c_str(), ftype, owner, 0x83);
        DVAL v = gint(BT_INTEGER, 5);
        create(cv, "size", T_INTEGER, &v);
        create(cv, "free", loose, &v);
        create(cv, "strange", odd, &v);
        set_status(cv, status);
        take_events();
        take_messages();
        return cv;
    }
};

std::string no_access(const char *right, const std::string &obj) {
    return std::string("Don't have '") + right + "' access to object version: " + obj + ",1:file:IDS.";
}

TEST_P(AmAccess, AccessCheckOverProtectionStatusAndOwner) {
    const struct {
        const char *attr;
        int status, bits, privilege;
        const char *owner, *user;
        int granted;
        std::vector<const char *> missing;  // rights named by the messages left
        bool odd_flag;                      // 13503 raised after them
    } cases[] = {
        // Granted by the status itself.
        {"size", 0x83, 0x2, 0, "bob", "alice", 1, {}, false},
        {"size", 0x21, 0x2, 0, "alice", "alice", 1, {}, false},  // private: the owner
        {"size", 0x1, 0x2, 0x2000, "bob", "alice", 1, {}, false},
        // A protected attribute needs the right.
        {"size", 0x1, 0x2, 0, "bob", "alice", 0, {"write"}, false},
        {"size", 0x21, 0x2, 0, "bob", "alice", 0, {"write"}, false},
        {"size", 0x1, 0x42, 0, "bob", "alice", 0, {"write", "eval"}, false},
        {"absent", 0x1, 0x2, 0, "bob", "alice", 0, {"write"}, false},  // no type: protected
        // An unprotected one passes, its messages removed.
        {"free", 0x1, 0x2, 0, "bob", "alice", 1, {}, false},
        {"free", 0x21, 0x42, 0, "bob", "alice", 1, {}, false},
        // A flag that is no boolean protects, with its message.
        {"strange", 0x1, 0x2, 0, "bob", "alice", 0, {"write"}, true},
        // status: the static right, a status without the private right, or the owner.
        {"status", 0x11, 0x2, 0, "bob", "alice", 1, {}, false},
        {"status", 0x1, 0x2, 0, "bob", "alice", 1, {}, false},
        {"status", 0x21, 0x2, 0, "alice", "alice", 1, {}, false},
        {"status", 0x21, 0x2, 0, "bob", "alice", 0, {"write", "static"}, false},
        {"status", 0x21, 0x2, 0, "", "", 0, {"write", "static"}, false},  // an empty user owns nothing
        {"status", 0x31, 0x2, 0, "bob", "alice", 1, {}, false},
    };
    Acs_enable(1);
    int k = 0;
    for (const auto &c : cases) {
        std::string name = "o" + std::to_string(k++);
        CVID cv = holder(name, c.status, c.owner);
        session(c.user, c.privilege);
        EXPECT_EQ(Am_chk_attr_access(cv, c.attr, c.bits), c.granted) << name << " " << c.attr;
        std::vector<Msg> m = take_messages();
        size_t want = c.missing.size() + (c.odd_flag ? 1 : 0);
        ASSERT_EQ(m.size(), want) << name << " " << c.attr;
        for (size_t i = 0; i < c.missing.size(); i++) {
            EXPECT_EQ(m[i].id, EMI_ACS_NO_ACCESS);
            EXPECT_EQ(m[i].text, no_access(c.missing[i], name)) << name;
        }
        if (c.odd_flag) {
            EXPECT_EQ(m.back().id, EMI_AM_PROTECTED_NOT_BOOL);
            EXPECT_EQ(m.back().text, "Attribute 'is_protected' of attribute type has non-boolean value.");
        }
    }
    // Checking off grants everything.
    CVID ro = holder("ro", 0x1, "bob");
    Acs_enable(0);
    EXPECT_EQ(Am_chk_attr_access(ro, "size", 0xff), 1);
    EXPECT_TRUE(take_messages().empty());
}

// The reading operations refuse a protected attribute of a status without
// read, leaving the check's message, and read an unprotected one.
TEST_P(AmAccess, ReadingOperationsRunTheAccessCheck) {
    CVID cv = holder("locked", 0x80, "bob");
    Acs_enable(1);
    DVAL out = blank();
    EXPECT_EQ(Am_attr_file(cv, "size", mtx, &out), 0);
    EXPECT_EQ(text_of(out), "");
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, no_access("read", "locked"));
    EXPECT_EQ(Am_attr_eval(cv, "size", mtx, nullptr, &out), 0);
    m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, no_access("eval", "locked"));
}

TEST_P(AmAccess, ReadingEdgeCases) {
    DVAL v = gint(BT_INTEGER, 42);
    create(obj, "size", T_INTEGER, &v);
    create(ftype, "inherited", T_INTEGER, &v);
    take_events();
    const std::string missing = "Attribute 'nowhere' does not exist for IDS/file/obj/1.";
    // attr_value of a name that exists nowhere: a void generic, no message.
    DVAL out = blank();
    EXPECT_EQ(Am_attr_value(obj, "nowhere", mtx, 1, 0, &out), 1);
    EXPECT_TRUE(dval_is_generic(&out));
    EXPECT_EQ(dval_gbt_of(&out), BT_VOID);
    EXPECT_TRUE(take_messages().empty());
    // The other reads of that name fail with 13506.
    const struct {
        const char *op;
        int (*run)(CVID, MTXID, DVAL *);
    } fails[] = {
        {"attr_string",
         [](CVID cv, MTXID m, DVAL *o) { return Am_attr_string(cv, "nowhere", m, nullptr, o); }},
        {"attr_mod_time", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_mod_time(cv, "nowhere", m, o); }},
        {"attr_file", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_file(cv, "nowhere", m, o); }},
        {"attr_file_name", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_file_name(cv, "nowhere", m, o); }},
        {"attr_eval", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_eval(cv, "nowhere", m, nullptr, o); }},
    };
    for (const auto &f : fails) {
        out = blank();
        EXPECT_EQ(f.run(obj, mtx, &out), 0) << f.op;
        std::vector<Msg> m = take_messages();
        ASSERT_EQ(m.size(), 1u) << f.op;
        EXPECT_EQ(m[0].id, EMI_AM_NO_ATTR) << f.op;
        EXPECT_EQ(m[0].text, missing) << f.op;
    }
    // Stored and inherited values, texts and times.
    out = blank();
    ASSERT_EQ(Am_attr_value(obj, "size", mtx, 0, 0, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_GENERIC);
    EXPECT_EQ(dval_gbt_of(&out), BT_INTEGER);
    EXPECT_EQ(dval_int_of(&out), 42);
    out = blank();
    EXPECT_EQ(Am_attr_value(obj, "inherited", mtx, 0, 0, &out), 1);
    EXPECT_EQ(dval_gbt_of(&out), BT_VOID);
    ASSERT_EQ(Am_attr_value(obj, "inherited", mtx, 1, 0, &out), 1);
    EXPECT_EQ(dval_int_of(&out), 42);
    ASSERT_EQ(Am_attr_string(obj, "inherited", mtx, nullptr, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_STRING);
    EXPECT_EQ(text_of(out), "42");
    DVAL seven = gint(BT_INTEGER, 7);
    ASSERT_EQ(Am_attr_string(obj, "size", mtx, &seven, &out), 1);
    EXPECT_EQ(text_of(out), "7");
    ASSERT_EQ(Am_attr_mod_time(obj, "size", mtx, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_TIME);
    EXPECT_GT(dval_int_of(&out), 1000000000);
    // attr_file without an attr_file method: the empty string.
    out = gstr(mtx, "junk");
    EXPECT_EQ(Am_attr_file(obj, "size", mtx, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_STRING);
    EXPECT_EQ(text_of(out), "");
    EXPECT_EQ(Am_sourcename(obj, mtx, &out), 0);  // no attribute "source"
    take_messages();
    EXPECT_EQ(Am_attr_delete_file(obj, "size", "/tmp/x"), 1);
    // Built-in names.
    ASSERT_EQ(Am_attr_value(obj, "name", mtx, 0, 0, &out), 1);
    EXPECT_TRUE(dval_is_generic(&out));
    EXPECT_EQ(text_of(out), "obj");
    ASSERT_EQ(Am_attr_string(obj, "owner", mtx, nullptr, &out), 1);
    EXPECT_EQ(text_of(out), "alice");
    ASSERT_EQ(Am_attr_mod_time(obj, "create_time", mtx, &out), 1);
    EXPECT_EQ(dval_int_of(&out), dbcv_modify_time(obj));
    EXPECT_EQ(Am_attr_file(obj, "name", mtx, &out), 1);
    EXPECT_EQ(text_of(out), "");
    EXPECT_EQ(Am_attr_eval(obj, "name", mtx, nullptr, &out), 0);
    EXPECT_EQ(Am_attr_eval(obj, "size", mtx, nullptr, &out), 0);
    EXPECT_EQ(dbitest::take_ids(), (std::vector<int>{EMI_AM_BUILT_IN_ATTR, EMI_AM_EVAL_NON_METHOD}));
    EXPECT_TRUE(take_messages().empty());
}

// Every void answer of the reads is a set generic void: INIT and the
// generic bit, as the method frame's failure cell.
TEST_P(AmAccess, VoidAnswersAreSetGenericVoids) {
    const uint32_t set_void = DVAL_GENERIC_BIT | DVAL_INIT_BIT | ((uint32_t)BT_VOID << DVAL_TYPE_SHIFT);
    struct Case {
        const char *what;
        CVID cv;
        const char *name;
        bool eval;
    } cases[] = {
        {"object 0", 0, "size", false},
        {"a name found nowhere", obj, "nowhere", false},
        {"a built-in without a value", obj, "release", false},
        {"eval of object 0", 0, "size", true},
    };
    for (const Case &c : cases) {
        DVAL out = blank();
        int ok = c.eval ? Am_attr_eval(c.cv, c.name, mtx, nullptr, &out)
                        : Am_attr_value(c.cv, c.name, mtx, 1, 0, &out);
        EXPECT_EQ(ok, 1) << c.what;
        EXPECT_EQ(out.tword, set_void) << c.what;
        EXPECT_EQ(out.utlval, MTXID_BAD) << c.what;
        EXPECT_EQ(out.ival, 0) << c.what;
    }
    take_events();
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(AmAccess, ObjectZeroAnswers) {
    DVAL out = gstr(mtx, "junk");
    EXPECT_EQ(Am_attr_value(0, "size", mtx, 1, 1, &out), 1);
    EXPECT_EQ(dval_gbt_of(&out), BT_VOID);
    EXPECT_EQ(Am_attr_string(0, "size", mtx, nullptr, &out), 1);
    EXPECT_EQ(text_of(out), "");
    out = gstr(mtx, "junk");
    EXPECT_EQ(Am_attr_file(0, "size", mtx, &out), 0);
    EXPECT_EQ(text_of(out), "");
    EXPECT_EQ(Am_attr_file_name(0, "size", mtx, &out), 0);
    EXPECT_EQ(text_of(out), "");
    EXPECT_EQ(Am_attr_mod_time(0, "size", mtx, &out), 1);
    EXPECT_EQ(dval_bt_of(&out), BT_TIME);
    EXPECT_EQ(dval_int_of(&out), 0);
    EXPECT_EQ(Am_attr_eval(0, "size", mtx, nullptr, &out), 1);
    EXPECT_EQ(dval_gbt_of(&out), BT_VOID);
    EXPECT_EQ(Am_attr_delete_file(0, "size", "f"), 0);
    EXPECT_EQ(Am_attr_edit(0, "size", 1, mtx), 0);
    EXPECT_EQ(Am_attr_edit_type(0, "size"), 0);
    EXPECT_EQ(Am_attr_exists(0, "size", 1), 0);
    EXPECT_EQ(Am_attr_type_cv(0, "size", 1), 0u);
    EXPECT_EQ(Am_attr_owner(0, "size"), 0u);
    EXPECT_EQ(Am_attr_is_protected(0, "size"), 0);
    EXPECT_EQ(Am_attr_is_dependency(0, "size"), 0);
    char **names = Am_attributes(0, mtx, 0, 1);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], nullptr);
    EXPECT_TRUE(take_messages().empty());
}

TEST_P(AmAccess, OwnersTypesFlagsAndEditTypes) {
    DVAL v = gint(BT_INTEGER, 1);
    create(obj, "size", T_INTEGER, &v);
    create(obj, "free", loose, &v);
    create(obj, "strange", odd, &v);
    create(ftype, "inherited", T_TIME, nullptr);
    CVID editing = user_type("editing", T_STRING);
    create(editing, "attr_edit", T_METHOD, nullptr);  // the type edits by itself
    create(obj, "edited", editing, nullptr);
    take_events();
    take_messages();
    const struct {
        const char *name;
        CVID owner, type_inherit, type_own;
        int is_protected, is_dependency, edit_type;
        std::vector<int> msgs;  // raised by the five calls together
    } cases[] = {
        {"name", obj, T_STRING, T_STRING, 1, 1, 1, {}},
        {"is_product", obj, T_BOOLEAN, T_BOOLEAN, 1, 1, 5, {}},
        {"size", obj, T_INTEGER, T_INTEGER, 1, 1, 2, {}},
        {"inherited", ftype, T_TIME, 0, 1, 1, 6, {}},
        {"free", obj, loose, loose, 0, 0, 2, {}},
        {"strange", obj, odd, odd, 1, 1, 2, {EMI_AM_PROTECTED_NOT_BOOL, EMI_AM_DEPENDENCY_NOT_BOOL}},
        {"edited", obj, editing, editing, 1, 1, 0, {}},
        {"absent", 0, 0, 0, 1, 1, 0, {EMI_AM_NO_ATTR, EMI_AM_TYPE_NO_ATTR}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Am_attr_owner(obj, c.name), c.owner) << c.name;
        EXPECT_EQ(Am_attr_type_cv(obj, c.name, 1), c.type_inherit) << c.name;
        EXPECT_EQ(Am_attr_type_cv(obj, c.name, 0), c.type_own) << c.name;
        EXPECT_EQ(Am_attr_is_protected(obj, c.name), c.is_protected) << c.name;
        EXPECT_EQ(Am_attr_is_dependency(obj, c.name), c.is_dependency) << c.name;
        EXPECT_EQ(Am_attr_edit_type(obj, c.name), c.edit_type) << c.name;
        EXPECT_EQ(dbitest::take_ids(), c.msgs) << c.name;
    }
    std::vector<Msg> m;
    Am_attr_edit_type(obj, "absent");
    m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "Attribute 'absent' does not exist for IDS/file/obj/1.");
}

TEST_P(AmAccess, ExistsAndBadNames) {
    DVAL v = gint(BT_INTEGER, 1);
    create(ftype, "inherited", T_INTEGER, &v);
    create(obj, "size", T_INTEGER, &v);
    take_messages();
    const struct {
        std::string name;
        int inherit, exists;
        std::vector<int> msgs;
    } cases[] = {
        {"size", 0, 1, {}},
        {"inherited", 0, 0, {}},
        {"inherited", 1, 1, {}},
        {"name", 0, 1, {}},
        {"release", 0, 0, {}},  // a built-in that is not present
        {"is_product", 0, 0, {}},
        {std::string(32, 'a'), 0, 0, {}},
        {std::string(33, 'a'), 1, 0, {EMI_AM_BAD_NAME}},
        {"", 1, 0, {EMI_AM_BAD_NAME}},
        {"bad name", 1, 0, {EMI_AM_BAD_NAME}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Am_attr_exists(obj, c.name.c_str(), c.inherit), c.exists) << c.name;
        EXPECT_EQ(dbitest::take_ids(), c.msgs) << c.name;
    }
    Am_attr_exists(obj, std::string(33, 'a').c_str(), 1);
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text,
              "Attribute name '" + std::string(33, 'a') + "' is too long or contains illegal characters.");
    // An object that does not exist has no attributes.
    EXPECT_EQ(Am_attr_exists(99999, "size", 1), 0);
    take_messages();
}

TEST_P(AmAccess, AttributeListsWithAndWithoutInheritance) {
    DVAL v = gint(BT_INTEGER, 1);
    create(obj, "size", T_INTEGER, &v);
    create(obj, "note", T_STRING, nullptr);
    create(obj, "shared", T_INTEGER, &v);
    create(ftype, "shared", T_INTEGER, &v);  // held by both: listed once
    create(ftype, "typeonly", T_STRING, nullptr);
    take_messages();
    auto list = [&](CVID type, int inherit) {
        std::vector<std::string> out;
        char **names = Am_attributes(obj, mtx, type, inherit);
        EXPECT_NE(names, nullptr);
        for (char **n = names; n && *n; n++) out.push_back(*n);
        return out;
    };
    // Built-in names first (present ones only), then the object's own, then
    // the type's that are new.
    std::vector<std::string> all = list(0, 1);
    std::vector<std::string> builtins = {"create_time", "cvtype", "is_asm", "is_model",  "modify_time",
                                         "name",        "owner",  "status", "subsystem", "version"};
    ASSERT_GE(all.size(), builtins.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + (long)builtins.size()), builtins);
    std::vector<std::string> stored(all.begin() + (long)builtins.size(), all.end());
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.begin() + 3),
              (std::set<std::string>{"size", "note", "shared"}));
    EXPECT_EQ(stored[3], "typeonly");
    EXPECT_EQ(list(0, 0).size(), builtins.size() + 3);
    // Of one type: integer names only.
    std::vector<std::string> ints = list(T_INTEGER, 1);
    EXPECT_EQ(std::set<std::string>(ints.begin(), ints.end()), (std::set<std::string>{"size", "shared"}));
    std::vector<std::string> strings = list(T_STRING, 1);
    EXPECT_EQ(std::set<std::string>(strings.begin(), strings.end()),
              (std::set<std::string>{"cvtype", "name", "owner", "status", "subsystem", "version", "note",
                                     "typeonly"}));
    EXPECT_TRUE(take_messages().empty());
}

// A row deleted behind the caches by another session: the reads fail with a
// message or find nothing; none ends the process.
TEST_P(AmAccess, ReferenceOfARowDeletedElsewhere) {
    DVAL v = gint(BT_INTEGER, 9);
    create(obj, "size", T_INTEGER, &v);
    DVAL out = blank();
    ASSERT_EQ(Am_attr_value(obj, "size", mtx, 1, 0, &out), 1);  // cached now
    testsupport::SecondConn other;
    ASSERT_TRUE(db.second(&other));
    ASSERT_EQ(other.exec("delete from attrib where name = 'size'"), 0);
    other.close();
    struct Read {
        const char *op;
        int (*run)(CVID, MTXID, DVAL *);
    };
    const Read reads[] = {
        {"value", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_value(cv, "size", m, 1, 0, o); }},
        {"string", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_string(cv, "size", m, nullptr, o); }},
        {"mod_time", [](CVID cv, MTXID m, DVAL *o) { return Am_attr_mod_time(cv, "size", m, o); }},
    };
    for (const Read &r : reads) {
        out = blank();
        int ok = r.run(obj, mtx, &out);
        std::vector<Msg> m = take_messages();
        if (ok) {
            // Found nothing (the caches were told) or the last value read.
            EXPECT_TRUE(dval_gbt_of(&out) == BT_VOID || dval_int_of(&out) == 9 ||
                        dval_bt_of(&out) == BT_TIME || dval_bt_of(&out) == BT_STRING)
                << r.op;
        } else {
            EXPECT_FALSE(m.empty()) << r.op;
        }
    }
    // Once the caches are reset, the row is gone for every read.
    Mgr_reset_caches();
    out = blank();
    EXPECT_EQ(Am_attr_value(obj, "size", mtx, 1, 0, &out), 1);
    EXPECT_EQ(dval_gbt_of(&out), BT_VOID);
    EXPECT_EQ(Am_attr_exists(obj, "size", 1), 0);
    EXPECT_EQ(Am_attr_owner(obj, "size"), 0u);
    take_messages();
}

// An argument array for attr_eval that is no array, or holds more arguments
// than a call takes, fails with a message.
TEST_P(AmAccess, EvalArgumentsThatDoNotFit) {
    DVAL src = gstr(mtx, "module m\n");
    create(obj, "meth", T_METHOD, &src);
    DVAL out = blank();
    DVAL notarray = gint(BT_INTEGER, 3);
    notarray.tword &= ~DVAL_GENERIC_BIT;
    EXPECT_EQ(Am_attr_eval(obj, "meth", mtx, &notarray, &out), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_AM_EDIT_TYPE_MISMATCH});
    DVAL many = blank();
    std::vector<const char *> texts(INTERP_MAXARGS + 1, "x");
    texts.push_back(nullptr);
    ASSERT_EQ(dutl_strs2array(mtx, texts.data(), &many), 1);
    EXPECT_EQ(Am_attr_eval(obj, "meth", mtx, &many, &out), 0);
    EXPECT_EQ(dbitest::take_ids(), std::vector<int>{EMI_CCALL_TOO_MANY_ARGS});
}

// The security check names the operation and the attribute; a refusal
// leaves its message and the audit of a read prints its line.
TEST_P(AmAccess, SecurityCheckAndAuditOfReads) {
    DVAL v = gint(BT_INTEGER, 3);
    create(obj, "secret", T_INTEGER, &v);
    create(obj, "size", T_INTEGER, &v);
    const std::string rules =
        "*/*:attr_value:attribute=secret:no:never:'no secrets';*/*:attr_value::yes:always;"
        "*/*:attr_set_value::yes;";
    int level = dbt_start();
    ASSERT_FALSE(dbat_create(110, "security_root", T_TEXT, DBAT_KIND_NONE, rules.c_str(), nullptr, 0, 0) ==
                 dbat_bad_atid);
    ASSERT_EQ(dbt_commit(level), 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Acs_init_secur(110), 1);
    testing::internal::GetCapturedStdout();
    take_messages();
    session("alice", 0);
    Acs_enable(1);
    DVAL out = blank();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Am_attr_value(obj, "secret", mtx, 1, 0, &out), 0);
    EXPECT_EQ(Am_attr_string(obj, "secret", mtx, &v, &out), 0);
    EXPECT_EQ(Am_attr_value(obj, "size", mtx, 1, 0, &out), 1);
    std::string audit = testing::internal::GetCapturedStdout();
    std::vector<Msg> m = take_messages();
    ASSERT_EQ(m.size(), 2u);
    for (const Msg &x : m) {
        EXPECT_EQ(x.id, EMI_ACS_NOT_ALLOWED_ON);
        EXPECT_EQ(x.text, "Operation 'attr_value' on 'obj,1:file:IDS' not allowed:\nno secrets");
    }
    EXPECT_EQ(dval_int_of(&out), 3);
    // One audit line: the refused reads are not audited.
    EXPECT_EQ(audit, "AUDIT:  attr_value succeeded by alice as .\n");
}

// Ids of object versions that never existed, were deleted, or are the
// error id, and names that are unset: every operation answers without
// ending the process, a failure with a message.
TEST_P(AmAccess, ObjectsThatDoNotExistAndUnsetNames) {
    CVID gone = make("file", "gone", ftype, "alice", 0x83);
    int level = dbt_start();
    ASSERT_EQ(dbcv_delete(gone), 1);
    ASSERT_EQ(dbt_commit(level), 1);
    take_messages();
    for (CVID cv : {gone, (CVID)99999, (CVID)0xffffffffu}) {
        for (const char *name : {"size", "name", (const char *)nullptr}) {
            std::string what = std::to_string(cv) + " " + (name ? name : "<nil>");
            DVAL out = blank();
            int r = Am_attr_value(cv, name, mtx, 1, 1, &out);
            if (r) {
                EXPECT_EQ(dval_gbt_of(&out), BT_VOID) << what;
            }
            std::vector<int> ids = dbitest::take_ids();
            EXPECT_TRUE(r || !ids.empty()) << what;
            r = Am_attr_string(cv, name, mtx, nullptr, &out);
            ids = dbitest::take_ids();
            EXPECT_EQ(r, 0) << what;
            EXPECT_FALSE(ids.empty()) << what;
            EXPECT_EQ(Am_attr_exists(cv, name, 1), 0) << what;
            take_messages();
            CVID owner = Am_attr_owner(cv, name);
            EXPECT_TRUE(owner == 0 || owner == 0xffffffffu || (name && owner == cv)) << what;
            take_messages();
            EXPECT_EQ(Am_attr_is_protected(cv, name), 1) << what;
            take_messages();
            char **names = Am_attributes(cv, mtx, 0, 1);
            if (names) {
                EXPECT_EQ(names[0], nullptr) << what;
            }
            take_messages();
            EXPECT_EQ(Am_dflt_attr_set_value(cv, name, mtx, &out), 0) << what;
            EXPECT_EQ(Am_dflt_attr_create(cv, name, mtx, T_INTEGER), 0) << what;
            EXPECT_EQ(Am_dflt_attr_delete(cv, name), 0) << what;
            EXPECT_EQ(Mgr_in_tx(), 0) << what;
            take_messages();
        }
    }
    EXPECT_EQ(client("select count(*) from attrib where is_attr_of >= " + std::to_string(gone)), "0");
}

ZEM_SQLC_BACKENDS(AmAccess);

}  // namespace
