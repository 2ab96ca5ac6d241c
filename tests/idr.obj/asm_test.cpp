// The assembler: golden bytes, a module with every kind of element, errors.
#include <sys/wait.h>

#include "objtest.h"
#include "omgr.h"

namespace {

// Runs the assembler and the dumper as child processes through the shell and judges them by exit
// status, standard error and the bytes they leave. The fixture's run() starts the assembler, and
// assemble() first saves a source text for it. One test also loads the assembled library through a
// module set and follows its indices from segment to segment. Inputs, outputs and captured errors
// share the test's own temporary directory, so a later run overwrites the files of an earlier one.
struct AsmTest : TmpDirTest {
    // Runs the assembler; answers its exit status and its standard error.
    int run(const std::string &args, std::string *err) {
        // The shell truncates the err file on every run, so the text read back belongs to this run
        // alone.
        std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_idr " + args + " 2>'" + dir + "/err'";
        int st = system(cmd.c_str());
        Bytes e = read_bytes(dir + "/err");
        err->assign(e.begin(), e.end());
        // A child killed by a signal gives -1, which keeps a crash apart from the exit status 1
        // that the error tests expect.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    int assemble(const std::string &text, std::string *err) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the assembler opens it.
        std::ofstream(dir + "/in.ids") << text;
        return run("-o '" + dir + "/out.ido' '" + dir + "/in.ids'", err);
    }
};

TEST_F(AsmTest, GoldenFixture) {
    std::string err;
    ASSERT_EQ(run("-a -I" + dir + " -o '" + dir + "/m.ido' '" + data_path("golden_m.ids") + "'", &err), 0)
        << err;
    EXPECT_EQ(read_bytes(dir + "/m.ido"), read_hex(data_path("golden_m.hex")));
}

TEST_F(AsmTest, EveryKindOfElementLoads) {
    std::string err;
    ASSERT_EQ(run("-o '" + dir + "/demo.ido' '" + data_path("demo.ids") + "'", &err), 0) << err;
    OSET *set = omgr_createset(MTXID_BAD);
    ASSERT_EQ(omgr_addlib(set, (dir + "/demo.ido").c_str()), 1);
    int32_t id = omgr_getobjid(set, "demo");
    ASSERT_EQ(id, 0);
    // Asking for every segment here is what allows the direct reads of sinf[...].seg further down.
    for (int s = OSID_MIN; s <= OSID_MAX; s++) ASSERT_NE(omgr_getsinf(set, id, s), nullptr) << s;
    OMOD *m = set->ents[id];
    OSEG *strs = m->sinf[OSID_STRS].seg;
    FSYM *mainf = fsym_lookup(m->sinf[OSID_FSYM].seg, strs, "main", 0);
    ASSERT_NE(mainf, nullptr);
    // The last argument decides whether private functions are found: 0 misses helper, 1 finds it.
    EXPECT_EQ(fsym_lookup(m->sinf[OSID_FSYM].seg, strs, "helper", 0), nullptr);  // private
    EXPECT_NE(fsym_lookup(m->sinf[OSID_FSYM].seg, strs, "helper", 1), nullptr);
    // Parameters in order, then the end of the list.
    const int32_t *l = (const int32_t *)omgr_getitem(set, id, mainf->flst);
    ASSERT_NE(l, nullptr);
    DSYM *a = (DSYM *)omgr_getitem(set, id, l[0]);
    EXPECT_STREQ(strs_text(strs, a->name), "a");
    EXPECT_EQ(a->flags, 0x82);
    // With two parameters the entries are l[0] and l[1], so the -1 that ends the list stands at
    // l[2].
    EXPECT_EQ(l[2], -1);
    DSYM *g = dsym_lookup(m->sinf[OSID_DSYM].seg, strs, "counter");
    ASSERT_NE(g, nullptr);
    // The upper 16 bits of an index are the segment id and the lower 16 the position: 0x80003 is
    // element 3 of segment 8.
    EXPECT_EQ(g->loc >> 16, OSID_DVAL);
    // Links of every kind, with their targets' names.
    OSEG *links = m->sinf[OSID_LINK].seg;
    // The count must hold before lk[0] to lk[3] are read below.
    ASSERT_EQ(links->numused, 5);
    LINK *lk = (LINK *)links->elmts;
    EXPECT_EQ(lk[0].kind, LT_DATA);
    EXPECT_EQ(lk[3].kind, LT_CFUNC);
    EXPECT_STREQ(strs_text(strs, lk[3].lsym), "Clib_printf");
    MSYM *other = (MSYM *)omgr_getitem(set, id, lk[1].msym);
    EXPECT_STREQ(strs_text(strs, other->name), "other");
    // The string constant became a body with its escapes decoded.
    DVAL *c = (DVAL *)m->sinf[OSID_DVAL].seg->elmts;
    // The text starts 8 bytes into the body that ptrval points to. The cast binds before the
    // addition, so the 8 counts bytes.
    EXPECT_STREQ((const char *)c[1].ptrval + 8, "hello\tworld");
    // Jumps land on their labels.
    INST *code = (INST *)m->sinf[OSID_INST].seg->elmts;
    EXPECT_EQ(inst_get_opcode(&code[4]), OPC_JUMP);
    // A jump's operand is relative to the jump itself, not to the instruction after it: at
    // position 4 an operand of 3 would lead to position 7.
    EXPECT_EQ(inst_get_opcode(&code[4 + code[4].operand]), OPC_PUSH);
    EXPECT_EQ(inst_get_opcode(&code[8 + code[8].operand]), OPC_PUSH);
    EXPECT_EQ(sref_find(m->sinf[OSID_SREF].seg, 6)->line, 11);
    EXPECT_TRUE(take_msgs().empty());
    mtx_close(set->mtx);
}

// Dump in source form, assemble again: the same bytes.
TEST_F(AsmTest, DumpAndAssembleRoundTrip) {
    for (const char *src : {"demo.ids", "sums.ids", "golden_m.ids"}) {
        std::string err;
        ASSERT_EQ(run("-o '" + dir + "/1.ido' '" + data_path(src) + "'", &err), 0) << src << err;
        std::string cmd = std::string(ZEM_BIN_DIR) + "/zem_dump -s '" + dir + "/1.ido' > '" + dir + "/1.ids'";
        ASSERT_EQ(system(cmd.c_str()), 0) << src;
        ASSERT_EQ(run("-o '" + dir + "/2.ido' '" + dir + "/1.ids'", &err), 0) << src << err;
        // The reference is the first assembled file, not the source text, so the dump may be
        // worded differently as long as it assembles to the same bytes.
        EXPECT_EQ(read_bytes(dir + "/1.ido"), read_bytes(dir + "/2.ido")) << src;
    }
}

TEST_F(AsmTest, ErrorsNameFileAndLine) {
    struct Case {
        const char *what;
        const char *text;
        const char *where;
    } cases[] = {
        {"no module line", "function f glob+public\n", "in.ids:1:"},
        {"undefined label", "module m\nfile \"x\"\nfunction f glob+public\nline 1\n JUMP @nowhere\n FRET\n",
         "in.ids:5:"},
        {"bad flags", "module m\nfunction f global\n", "in.ids:2:"},
        {"unknown directive", "module m\nfrobnicate\n", "in.ids:2:"},
        {"jump out of range", "module m\nfile \"x\"\nfunction f glob+public\nline 1\n JUMP rel5\n FRET\n",
         "in.ids:5: invalid object code"},
        {"unterminated text", "module m\nconst s string \"abc\n", "in.ids:2:"},
        {"code without source lines", "module m\nfunction f glob+public\n FRET\n", "invalid object code"},
        {"label defined twice", "module m\nvar x integer\nvar x integer\n", "in.ids:3:"},
    };
    for (const Case &k : cases) {
        std::string err;
        EXPECT_EQ(assemble(k.text, &err), 1) << k.what;
        EXPECT_NE(err.find(k.where), std::string::npos) << k.what << ": " << err;
        // access() answers -1 when the file is absent. The cases share one directory, so output
        // left behind by any of them would also fail those that follow.
        EXPECT_EQ(access((dir + "/out.ido").c_str(), F_OK), -1) << k.what;
    }
    std::string err;
    EXPECT_EQ(run("", &err), 1);
    EXPECT_NE(err.find("usage"), std::string::npos);
}

}  // namespace
