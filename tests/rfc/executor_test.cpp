// The request executor: requests find their module and function by name,
// and a module deleted or replaced between requests is found anew (the
// executors found before are not used past a change of the module set).
#include <gtest/gtest.h>

#include <string>

#include "../idr/exec_fixture.h"
#include "rfc_fixture.h"
#include "rfcsrv.h"

using namespace exectest;

namespace {

// Module exa whose f(a, b) takes two cells of one built-in type and answers
// a OP b.
std::string exa_f(const char *type, const char *op) {
    return std::string("module exa\nfile \"exa.ids\"\ntspec t name=") + type +
           " builtin\nfunction f glob+public tspec=t\nparam a frml+val tspec=t\n"
           "param b frml+val tspec=t\nline 1\n    PUSH frm-2\n    " +
           op + " frm-1\n    FRET stk0\n";
}

// f is gone, g takes anything.
const char *const kV3 = R"(module exa
file "exa.ids"
tspec gen_t name=generic builtin
function g glob+public tspec=gen_t
param v frml+val tspec=gen_t
line 1
    FRET frm-1
)";

void drop_exa() {
    int32_t id = omgr_getobjid(objset(), "exa");
    ASSERT_NE(id, OBJID_BAD);
    ASSERT_EQ(omgr_delmod(objset(), id), 1);
    interp_flush_links("exa");
}

struct Outcome {
    int ok;
    std::string reply, err;
};

Outcome request(const char *body) {
    MTXID m = MTX_OPEN();
    std::string b = body;
    char *res = nullptr;
    int len = 0;
    Outcome o;
    o.err = rfct::capture_stderr([&] { o.ok = exec_rfc_execute(m, b.data(), (int)b.size(), &res, &len); });
    if (res) o.reply.assign(res, (size_t)len);
    mtx_close(m);
    return o;
}

}  // namespace

TEST(RequestExecutor, FollowsTheModuleSetAcrossDeletesAndReplacements) {
    struct Step {
        int change;  // 0 none, 1..3 (re)load that version, -1 delete
        const char *body;
        int ok;
        const char *reply, *err;
    } steps[] = {
        {1, "0bexa,f,0,u,a5a7", 1, "a12", ""},
        {0, "0bexa,f,0,u,a1a2", 1, "a3", ""},  // found before
        {0, "0bexa,f,0,u,a5", 0, "", "Argument count does not match: exa:f."},
        {0, "0bexa,f,0,u,a5a6a7", 0, "", "Argument count does not match: exa:f."},
        {0, "0bexa,f,0,u,l1,xa2", 0, "", "Argument type does not match: exa:f (argument 1)."},
        {0, "0bexa,__INIT__,0,u,", 1, "", "Function not found: exa:__INIT__."},
        {-1, "0bexa,f,0,u,a5a7", 1, "", "Module not found: exa."},
        {2, "0mexa,f,0,u,l2,hil3,abc", 1, "l5,hiabc", ""},
        {0, "0bexa,f,0,u,a5a7", 0, "", "Argument type does not match: exa:f (argument 1)."},
        {3, "0bexa,f,0,u,a5a7", 1, "", "Function not found: exa:f."},
        {0, "0pexa,g,0,u,a9", 1, "oa9", ""},
    };
    const std::string texts[] = {"", exa_f("integer", "ADD"), exa_f("string", "CONCAT"), kV3};
    int n = 0;
    for (const Step &s : steps) {
        if (s.change != 0 && omgr_getobjid(objset(), "exa") != OBJID_BAD) drop_exa();
        if (s.change > 0) {
            ASSERT_EQ(add_module("exa" + std::to_string(n++), texts[s.change]), 1);
        }
        Outcome o = request(s.body);
        EXPECT_EQ(o.ok, s.ok) << s.body << " " << o.err;
        EXPECT_EQ(o.reply, s.reply) << s.body;
        if (*s.err) {
            EXPECT_NE(o.err.find(s.err), std::string::npos) << s.body << ": " << o.err;
        } else {
            EXPECT_EQ(o.err, "") << s.body;
        }
        take_msgs();
    }
}

TEST(RequestExecutor, GenerationCountsEveryAddAndDelete) {
    OSET *set = omgr_createset(MTXID_BAD);
    ASSERT_NE(set, nullptr);
    unsigned long g0 = omgr_generation(set);
    ASSERT_EQ(omgr_addmod(set, nullptr, nullptr, "one", -1, 0), 1);
    unsigned long g1 = omgr_generation(set);
    EXPECT_NE(g1, g0);
    ASSERT_EQ(omgr_addmod(set, nullptr, nullptr, "one", -1, 0), 1);  // already there: no change
    EXPECT_EQ(omgr_generation(set), g1);
    ASSERT_EQ(omgr_delmod(set, omgr_getobjid(set, "one")), 1);
    EXPECT_NE(omgr_generation(set), g1);
}

namespace {

const char *kExb = R"(module exb
file "exb.ids"
tspec str_t name=string builtin
tspec gen_t name=generic builtin
tspec int_t name=integer builtin
function echo glob+public tspec=gen_t
param v frml+val tspec=gen_t
line 1
    FRET frm-1
function echostr glob+public tspec=str_t
param s frml+val tspec=str_t
line 2
    FRET frm-1
function viacall glob+public tspec=str_t
param s frml+val tspec=str_t
line 3
    PUSH frm-1
    FCALL/1 @echostr
    FRET stk0
function fail glob+public tspec=int_t
line 4
    PUSH #1
    DIV #0
    FRET stk0
)";

}  // namespace

// Requests share one working context, emptied after each: failed requests
// (a broken argument, a refused type, an aborted run) leave nothing that
// the next one sees, results of every size and with escapes come back byte
// for byte, and memory stays flat from round to round.
TEST(RequestExecutor, RequestsAfterFailuresGetTheirOwnResults) {
    if (omgr_getobjid(objset(), "exb") == OBJID_BAD) {
        ASSERT_EQ(add_module("exb", kExb), 1);
    }
    std::string big(70000, 'y');
    std::string bigarg = "l70000," + big;
    struct Step {
        std::string body;
        int ok;
        std::string reply;
    } steps[] = {
        {"0oexb,echo,0,u,ol4,ping", 1, "ol4,ping"},
        {"0oexb,echo,0,u,ol9,ab", 0, ""},  // the text ends inside the string
        {"0mexb,echostr,0,u,l3,a'Gb", 1, "l3,a'Gb"},
        {"0mexb,echostr,0,u,a5", 0, ""},
        {"0bexb,fail,0,u,", 0, ""},
        {"0mexb,echostr,0,u," + bigarg, 1, bigarg},
        {"0oexb,echo,0,u,o" + bigarg, 1, "o" + bigarg},
        {"0mexb,viacall,0,u,l2,hi", 1, "l2,hi"},
        {"0oexb,echo,0,u,oa-3", 1, "oa-3"},
        {"0mexb,echostr,0,u,L", 0, ""},  // an unset argument may not be read
        // Names a letter short or long of the ones served are other names.
        {"0oex,echo,0,u,ol1,a", 1, ""},
        {"0oexbb,echo,0,u,ol1,a", 1, ""},
        {"0oexb,ech,0,u,ol1,a", 1, ""},
        {"0oexb,echoo,0,u,ol1,a", 1, ""},
        {"0oexb,echo,0,u,ol1,a", 1, "ol1,a"},
    };
    unsigned blocks = 0, open = 0;
    for (int round = 0; round < 3; round++) {
        for (const Step &s : steps) {
            Outcome o = request(s.body.c_str());
            EXPECT_EQ(o.ok, s.ok) << s.body.substr(0, 40) << " " << o.err;
            EXPECT_EQ(o.reply, s.reply) << s.body.substr(0, 40);
            take_msgs();
        }
        if (round == 0) {
            blocks = mtx_total_blocks();
            open = mtx_open_count();
        } else {
            EXPECT_EQ(mtx_total_blocks(), blocks);
            EXPECT_EQ(mtx_open_count(), open);
        }
    }
}
