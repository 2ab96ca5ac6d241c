// Random damage to valid libraries: every variant is loaded or refused, never
// a crash (the test build runs under ASan and UBSan).
#include <random>

#include "objtest.h"
#include "omgr.h"

namespace {

// Loads thousands of randomly edited copies of two valid libraries and checks that no memory
// context or block is left over. The helper registers the bytes as a file in memory, asks a module
// set for every segment of every module, and then gives up the set, the file and the messages. It
// ignores whether the load succeeded, because both outcomes are allowed.
void load_memory_library(const Bytes &b) {
    const char *name = "$_754_$mutation.ido";
    ASSERT_EQ(mfil_create(name, b.data(), b.size()), 1);
    OSET *set = omgr_createset(MTXID_BAD);
    ASSERT_NE(set, nullptr);
    if (omgr_addlib(set, name))
        for (int32_t id = 0; id < set->nextent; id++)
            for (int s = OSID_MIN; s <= OSID_MAX; s++) omgr_getsinf(set, id, s);
    mtx_close(set->mtx);
    // The name is the same for every variant, so it must be free again before the next one is
    // created.
    mfil_remove(name);
    take_msgs();
}

TEST(Mutation, DamagedLibrariesNeverCrash) {
    std::string dir = make_tmpdir();
    ModBuilder b("d");
    b.simple_function("f");
    b.add_dval(((uint32_t)BT_STRING << 24) | DVAL_SINX_BIT, MTXID_BAD, b.str("text"));
    b.add_dval(((uint32_t)BT_INTEGER << 24), MTXID_BAD, 0);
    // 0x80001 names the second data cell, the integer added just above, so the order of these
    // calls matters.
    b.add_dval(((uint32_t)BT_ARRAY << 24) | DVAL_SINX_BIT, MTXID_BAD, 0x80001);
    b.add_link(LT_CFUNC, b.str("clib"), b.str("Clib_printf"));
    b.add_inst(OPC_PCCALL, 0, 0x50, 17, 0xa0000);
    const Bytes seeds[2] = {read_hex(data_path("golden_m.hex")), b.wrapped(dir)};
    load_memory_library(seeds[1]);  // the seed itself loads
    // Taken after one complete load, so that anything set up once on first use is already counted.
    unsigned open0 = mtx_open_count(), blocks0 = mtx_total_blocks();
    // A fixed seed repeats the same edits on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (const Bytes &seed : seeds) {
        for (int round = 0; round < 1500; round++) {
            Bytes m = seed;
            int edits = 1 + (int)(rng() % 3);
            for (int e = 0; e < edits; e++) {
                // The size can't reach zero, since the truncation below keeps at least one byte.
                size_t at = rng() % m.size();
                switch (rng() % 4) {
                    case 0:
                        m[at] = (unsigned char)rng();
                        break;
                    case 1:
                        m[at] ^= (unsigned char)(1u << (rng() % 8));
                        break;
                    case 2:
                        // Overwrites an aligned 32-bit field: 10 is rounded down to 8, so bytes 8
                        // to 11 change. Within the last three bytes nothing is edited.
                        if (at + 4 <= m.size()) put32(m, at & ~(size_t)3, (uint32_t)rng());
                        break;
                    case 3:
                        m.resize(at + 1);
                        break;
                }
            }
            load_memory_library(m);
        }
    }
    // Refused or not, every library leaves nothing behind.
    EXPECT_EQ(mtx_open_count(), open0);
    EXPECT_EQ(mtx_total_blocks(), blocks0);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

}  // namespace
