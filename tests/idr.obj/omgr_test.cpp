// Module set: additions, lazy reads, relocation, deletion, changed files.
#include <sys/stat.h>

#include "dstr.h"
#include "objtest.h"
#include "omgr.h"

namespace {

// Drives a module set through adding libraries, reading segments on demand, turning stored indexes
// into pointers, and deleting modules, then checks return values, slots and message numbers.
// ModBuilder produces the library file or in-memory image, the omgr calls act on the set, and the
// tests look inside set->ents to see which segments are loaded or locked. Each test gets a new set
// and its own directory. Messages pile up until take_msgs collects them, so a test that expects a
// failure reads them after the failing call.
struct SetTest : TmpDirTest {
    OSET *set = nullptr;
    void SetUp() override {
        set = omgr_createset(MTXID_BAD);
        TmpDirTest::SetUp();
    }
    void TearDown() override {
        mtx_close(set->mtx);
        TmpDirTest::TearDown();
    }
    // Writes a one-function module and returns its full path, ready for omgr_addlib. The write is
    // checked with EXPECT because the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    std::string lib_of(const std::string &mod, const std::string &file) {
        ModBuilder b(mod);
        b.simple_function("f");
        EXPECT_EQ(b.write(path(file)), 1);
        return path(file);
    }
};

// A module with a string constant, an array template and an integer global.
ModBuilder data_module() {
    // The order of the cells matters, since the tests address them by position. The array cell
    // holds 0x80001, a full index: segment 8 in the upper half and cell 1 in the lower, which is
    // the integer template added just before it.
    ModBuilder b("d");
    b.simple_function("f");
    int32_t hello = b.str("hello");
    b.add_dval(((uint32_t)BT_STRING << 24) | DVAL_SINX_BIT, MTXID_BAD, hello);
    b.add_dval(((uint32_t)BT_INTEGER << 24), MTXID_BAD, 0);  // the array's element template
    b.add_dval(((uint32_t)BT_ARRAY << 24) | DVAL_SINX_BIT, MTXID_BAD, 0x80001);
    b.add_dval(((uint32_t)BT_INTEGER << 24) | DVAL_INIT_BIT, MTXID_BAD, 7);
    return b;
}

TEST_F(SetTest, LazyValueSegmentPullsStringsAndRelocates) {
    ASSERT_EQ(data_module().write(path("d.ido")), 1);
    ASSERT_EQ(omgr_addlib(set, path("d.ido").c_str()), 1);
    int32_t id = omgr_getobjid(set, "d");
    ASSERT_EQ(id, 0);
    OMOD *m = set->ents[id];
    EXPECT_EQ(m->img, nullptr);  // nothing read at addition
    // The set's clock moves once for each segment read, so the difference counts reads: locking
    // the values has to bring in the strings as well.
    unsigned long clock0 = set->clock;
    OSEG *dv = omgr_lockseg(set, id, OSID_DVAL);
    ASSERT_NE(dv, nullptr);
    EXPECT_EQ(set->clock - clock0, 2u);  // STRS and DVAL
    EXPECT_TRUE(m->sinf[OSID_STRS].loaded);
    EXPECT_EQ(m->sinf[OSID_DVAL].lock, 1);
    // The strings are needed just while the value cells are relocated. The constant ends up with
    // its own copy of the text, so no lock stays on this segment.
    EXPECT_EQ(m->sinf[OSID_STRS].lock, 0);
    EXPECT_FALSE(m->sinf[OSID_INST].loaded);
    DVAL *c = (DVAL *)dv->elmts;
    // The string constant is a body in the module's context.
    EXPECT_EQ(c[0].tword & 0x007F0000u, DVAL_INIT_BIT | DVAL_ABSP_BIT);
    EXPECT_EQ(c[0].utlval, m->mtx);
    const dstr *s = (const dstr *)c[0].ptrval;
    // Five characters and the terminating zero.
    EXPECT_EQ(s->used, 6u);
    EXPECT_STREQ((const char *)(s + 1), "hello");
    // The array template points into the segment itself, unset.
    EXPECT_EQ(c[2].tword & 0x007F0000u, DVAL_ABSP_BIT);
    EXPECT_EQ(c[2].ptrval, (void *)&c[1]);
    EXPECT_EQ(c[3].ival, 7);
    EXPECT_EQ(omgr_getitem(set, id, 0x80003), (void *)&c[3]);
    // The module has four cells, 0 to 3, so index 4 is one past the end. The answer is null
    // without a message, as the empty message list at the end of the test confirms.
    EXPECT_EQ(omgr_getitem(set, id, 0x80004), nullptr);
    EXPECT_EQ(omgr_unlockseg(set, id, OSID_DVAL), 1);
    // A second access reads nothing and only counts.
    unsigned long n = m->sinf[OSID_DVAL].nacc;
    EXPECT_EQ(omgr_lockseg(set, id, OSID_DVAL), dv);
    EXPECT_EQ(m->sinf[OSID_DVAL].nacc, n + 1);
    omgr_unlockseg(set, id, OSID_DVAL);
    EXPECT_TRUE(take_msgs().empty());
}

// Has the same body as the maker installed at start-up, so tests that run later in this process
// still get equivalent strings after the next test has cleared the maker.
void *test_maker(MTXID mtx, const char *text) {
    return dstr_create(mtx, text, 0);
}

TEST_F(SetTest, StringConstantsNeedTheStringMaker) {
    ASSERT_EQ(data_module().write(path("d.ido")), 1);
    ASSERT_EQ(omgr_addlib(set, path("d.ido").c_str()), 1);
    omgr_set_strmaker(nullptr);
    EXPECT_EQ(omgr_lockseg(set, 0, OSID_DVAL), nullptr);
    // Put back before the results are checked. The start-up installation runs once per process, so
    // a maker left null would break later tests that load string constants.
    omgr_set_strmaker(test_maker);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OMGR_NO_STRING_MAKER));
    EXPECT_FALSE(set->ents[0]->sinf[OSID_DVAL].loaded);
}

TEST_F(SetTest, AddingTwiceAndFirstLibraryWins) {
    std::string a = lib_of("m", "a.ido");
    std::string b = lib_of("m", "b.ido");
    EXPECT_EQ(omgr_addlib(set, a.c_str()), 1);
    // Adding the same path again succeeds and takes no slot. The second file also succeeds, but
    // its module name is already present, so neither the module nor the library is entered.
    EXPECT_EQ(omgr_addlib(set, a.c_str()), 1);
    EXPECT_EQ(set->nextent, 1);
    EXPECT_EQ(omgr_addlib(set, b.c_str()), 1);
    EXPECT_EQ(set->nextent, 1);
    EXPECT_EQ(omgr_libname(set, 0), a);
    EXPECT_EQ(omgr_have_library(set, a.c_str()), 1);
    EXPECT_EQ(omgr_have_library(set, b.c_str()), 0);
    EXPECT_EQ(omgr_have_module(set, "m"), 1);
    EXPECT_EQ(omgr_have_module(set, "M"), 0);
    EXPECT_EQ(omgr_getobjid(set, "nothing"), OBJID_BAD);
}

TEST_F(SetTest, TheThirtyThirdModuleGrowsTheTable) {
    for (int k = 0; k < 33; k++) {
        std::string n = "m" + std::to_string(k);
        ASSERT_EQ(omgr_addlib(set, lib_of(n, n + ".ido").c_str()), 1);
        // The table starts at 32 slots and grows by half when full: module 33 takes it to 32 + 16
        // = 48.
        EXPECT_EQ(set->capacity, k < 32 ? 32 : 48);
    }
    EXPECT_EQ(omgr_getobjid(set, "m32"), 32);
    char **mods = omgr_get_modules(set, set->mtx);
    int n = 0;
    while (mods[n]) n++;
    EXPECT_EQ(n, 33);
    char **libs = omgr_get_libraries(set, set->mtx);
    EXPECT_EQ(libs[0], path("m0.ido"));
}

TEST_F(SetTest, DeletedLibraryGives2500) {
    std::string a = lib_of("m", "a.ido");
    ASSERT_EQ(omgr_addlib(set, a.c_str()), 1);
    // Loads one segment while the file still exists. The instruction segment is first asked for
    // after the unlink, so that read has to open the file and fails.
    ASSERT_NE(omgr_getsinf(set, 0, OSID_FSYM), nullptr);
    unlink(a.c_str());
    EXPECT_EQ(omgr_getsinf(set, 0, OSID_INST), nullptr);
    std::vector<int> msgs = take_msgs();
    EXPECT_TRUE(has_msg(msgs, EMI_OMGR_OPEN));
    EXPECT_NE(omgr_getsinf(set, 0, OSID_FSYM), nullptr);  // loaded segments stay
}

TEST_F(SetTest, ChangedLibraryGives2500) {
    std::string a = lib_of("m", "a.ido");
    ASSERT_EQ(omgr_addlib(set, a.c_str()), 1);
    // Another module of the same name, written over the file.
    ModBuilder b("m");
    // The longer name changes the length of the string segment as well as its bytes, so the two
    // files differ in more than their time of writing. No segment was read before, so the first
    // read meets the new file.
    b.simple_function("a_longer_function_name");
    ASSERT_EQ(b.write(a), 1);
    EXPECT_EQ(omgr_getsinf(set, 0, OSID_FSYM), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OMGR_OPEN));
}

TEST_F(SetTest, DeleteRefusedWhileLockedAndSlotsNotReused) {
    ASSERT_EQ(omgr_addlib(set, lib_of("m", "a.ido").c_str()), 1);
    ASSERT_NE(omgr_lockseg(set, 0, OSID_INST), nullptr);
    // One outstanding lock is enough to refuse the deletion, and the module stays usable until the
    // matching unlock.
    EXPECT_EQ(omgr_delmod(set, 0), 0);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OMGR_MODULE_IN_USE));
    EXPECT_EQ(omgr_unlockseg(set, 0, OSID_INST), 1);
    EXPECT_EQ(omgr_delmod(set, 0), 1);
    EXPECT_EQ(omgr_getobjid(set, "m"), OBJID_BAD);
    // A stale objid reaches nothing.
    EXPECT_EQ(omgr_getsinf(set, 0, OSID_INST), nullptr);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OMGR_NO_MODULE));
    ASSERT_EQ(omgr_addlib(set, lib_of("n", "b.ido").c_str()), 1);
    // Slot 0 stays null after the deletion and the next module gets 1. An objid kept by a caller
    // therefore cannot come to mean a different module.
    EXPECT_EQ(omgr_getobjid(set, "n"), 1);
    EXPECT_EQ(set->ents[0], nullptr);
    // The deleted name can come back, in a new slot.
    ASSERT_EQ(omgr_addlib(set, path("a.ido").c_str()), 1);
    EXPECT_EQ(omgr_getobjid(set, "m"), 2);
}

TEST_F(SetTest, UnlockBelowZeroStopsTheProcess) {
    ASSERT_EQ(omgr_addlib(set, lib_of("m", "a.ido").c_str()), 1);
    // Adding a library locks nothing, so this first unlock would take the count from 0 to -1. The
    // assertion ends a child process, and the test program itself goes on.
    EXPECT_DEATH(omgr_unlockseg(set, 0, OSID_INST), "sinf->lock > 0");
}

TEST_F(SetTest, ModuleGivenWithItsImage) {
    ModBuilder b = data_module();
    OIMG *img = b.image(set->mtx);
    // There is no library file behind this module: the path is null and the offset is -1. Its
    // segments cannot be read later, so they are loaded at once and the set keeps one lock on
    // each.
    ASSERT_EQ(omgr_addmod(set, img, nullptr, "d", -1, 0), 1);
    int32_t id = omgr_getobjid(set, "d");
    OMOD *m = set->ents[id];
    for (int s = OSID_MIN; s <= OSID_MAX; s++) {
        EXPECT_TRUE(m->sinf[s].loaded);
        EXPECT_EQ(m->sinf[s].lock, 1);
    }
    DVAL *c = (DVAL *)m->sinf[OSID_DVAL].seg->elmts;
    EXPECT_TRUE(c[0].tword & DVAL_ABSP_BIT);
    EXPECT_EQ(omgr_have_library(set, "d"), 0);
    char **libs = omgr_get_libraries(set, set->mtx);
    EXPECT_EQ(libs[0], nullptr);
    EXPECT_EQ(omgr_delmod(set, id), 1);  // the set's own lock does not count
}

TEST_F(SetTest, LoadAllReadsEverySegment) {
    // The image starts at byte 22 of the wrapped file, and the last argument asks for the segments
    // to be loaded during the addition.
    ASSERT_EQ(omgr_addmod(set, nullptr, lib_of("m", "a.ido").c_str(), "m", 22, 1), 1);
    for (int s = OSID_MIN; s <= OSID_MAX; s++) EXPECT_TRUE(set->ents[0]->sinf[s].loaded);
    // A wrong offset fails the addition and leaves the set as it was.
    EXPECT_EQ(omgr_addmod(set, nullptr, path("a.ido").c_str(), "m2", 23, 1), 0);
    EXPECT_EQ(omgr_getobjid(set, "m2"), OBJID_BAD);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OIMG_FORMAT));
}

TEST_F(SetTest, DamagedArchiveIsRefusedAsAWhole) {
    Bytes ar = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    for (int k = 0; k < 2; k++) {
        ModBuilder b("m" + std::to_string(k));
        b.simple_function("f");
        Bytes img = b.wrapped(dir);
        // The fields add up to 16 + 12 + 6 + 6 + 8 + 10 = 58 characters and the two-character
        // terminator makes 60. The extra byte takes the zero written by snprintf and is not copied
        // into the archive.
        char hdr[61];
        snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "x/", "0", "0", "0", "644", img.size());
        ar.insert(ar.end(), hdr, hdr + 60);
        // Spoils the terminator of the second member's header. The first member is intact, yet m0
        // must not be in the set afterwards.
        if (k == 1) ar.back() = 'X';
        ar.insert(ar.end(), img.begin(), img.end());
        // Archive members start at even offsets, so an odd-sized member is followed by one filler
        // byte.
        if (ar.size() % 2) ar.push_back('\n');
    }
    write_bytes(path("bad.a"), ar);
    EXPECT_EQ(omgr_addlib(set, path("bad.a").c_str()), 0);
    EXPECT_TRUE(has_msg(take_msgs(), EMI_OLIB_NOT_OBJECT_CODE));
    EXPECT_EQ(omgr_have_module(set, "m0"), 0);
}

}  // namespace
