#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emi.h"

namespace {

std::string lookup(int id) {
    char *t = emi_db_lookup(id);
    if (!t) return "<nil>";
    std::string s(t);
    free(t);
    return s;
}

const char *raw(int id) {
    for (const EMI_CATROW *r = emi_catalogue; r->id != 0; r++)
        if (r->id == id) return r->text;
    return nullptr;
}

// Blocks of ids per component, as transcribed.
const std::vector<std::pair<int, int>> kBlocks = {
    {100, 101},     {1200, 1203},   {1400, 1405},   {1500, 1503},   {2500, 2500},   {2900, 2913},
    {3000, 3005},   {3900, 3907},   {4100, 4100},   {4300, 4310},   {4400, 4405},   {4500, 4504},
    {4900, 4902},   {5000, 5001},   {5300, 5301},   {5400, 5400},   {6500, 6554},   {7100, 7125},
    {7200, 7214},   {7700, 7724},   {7800, 7807},   {8500, 8501},   {10500, 10545}, {13500, 13511},
    {13600, 13605}, {13700, 13710}, {13900, 13972}, {14100, 14114}, {14200, 14202}, {14300, 14322},
    {14500, 14527}, {14600, 14612}, {14700, 14703}, {14800, 14805}, {15400, 15400}, {15800, 15802},
    {17000, 17005}, {17300, 17300}};

// The engine's own rows: texts for ids raised without one, and new failures,
// each in its component's block past the transcribed range. A new row past
// its block's transcribed range is added here too.
const std::set<int> kOwn = {
    102, 103, 400, 401, 1204, 1205, 1206, 1406, 1504, 2501, 2502, 2503, 2914, 2915, 2916, 2917, 3908, 3909,
    3910, 3930, 3931, 3932, 3933, 3934, 3935, 3936, 4101, 4311, 4312, 4313, 4314, 4315, 4316, 4320, 4321,
    4330, 4331, 4332, 4333, 4334, 4335, 4406, 4407, 4408, 4505, 4903, 5302, 5303, 5304, 5305, 5306, 5401,
    5402, 6555, 6556, 6557, 6558, 6559, 6560, 6561, 6562, 6570, 15300, 15301, 15302,
    // processes, pipes and streams
    3950, 3951, 3952, 3953, 3954, 3955, 3956, 3957, 3958, 3959,
    // dbi rows: not yet built, a cache list without its marker
    3960, 3961,
    // job monitors
    3962, 3963,
    // member lists: paths leaving their base, over-long keywords, unreadable members
    7820, 7821, 7822, 7823,
    // rebinding: a failure id as the new child
    7824,
    // stored passwords of the Net rows
    3920, 3921,
    // idrlib results, handles and tables
    3940, 3941, 3942,
    // RFC: requests inside requests, ports, silent peers, held requests
    6571, 6572, 6573, 6574, 6575,
    // RFC: transactions cancelled for their owner
    6576, 6577, 6578,
    // RFC: a password the start-up daemon was not handed
    6579,
    // RFC: a bad poll budget of the event loop
    6580,
    // manager transactions and events
    15401, 15402,
    // data base
    14528, 14529, 14530, 14531, 14532, 14533, 14534, 14535, 14613, 14620, 14621, 14806, 14807, 14808,
    // attribute tables
    14704, 14705, 14706,
    // access control
    7126, 7127, 7128, 7129, 7130, 7131, 7132, 7133, 7134, 7135, 7136, 7137,
    // attribute lookup
    13711, 13712,
    // attribute changes
    13520, 13521,
    // object-version manager
    7215, 7216, 7217, 7218, 7219,
    // binding-site manager
    7808, 7809, 7810, 7811, 7812, 7813,
    // object versions: create, derive and delete
    7220, 7221, 7222};

TEST(Catalogue, IdsUniqueAndInBlocks) {
    std::set<int> ids;
    for (const EMI_CATROW *r = emi_catalogue; r->id != 0; r++) {
        ASSERT_NE(r->text, nullptr) << r->id;
        EXPECT_GT(strlen(r->text), 0u) << r->id;
        EXPECT_EQ(strchr(r->text, '\n'), nullptr) << r->id;
        EXPECT_TRUE(ids.insert(r->id).second) << "duplicate " << r->id;
        bool in = kOwn.count(r->id) > 0;
        for (auto &b : kBlocks) in = in || (r->id >= b.first && r->id <= b.second);
        EXPECT_TRUE(in) << r->id;
    }
    // Every block's first and last id has a row.
    for (auto &b : kBlocks) {
        EXPECT_TRUE(ids.count(b.first)) << b.first;
        EXPECT_TRUE(ids.count(b.second)) << b.second;
    }
    // Every own row is in the catalogue, so the list above stays true.
    for (int id : kOwn) EXPECT_TRUE(ids.count(id)) << id;
    // The only gaps of the transcribed blocks.
    for (int id : {10501, 10543}) EXPECT_FALSE(ids.count(id)) << id;
    EXPECT_EQ(emi_catalogue_count(), (int)ids.size());
    EXPECT_EQ(emi_catalogue[emi_catalogue_count()].text, nullptr);
}

TEST(Catalogue, StoredRowsExact) {
    const std::vector<std::pair<int, const char *>> rows = {
        {100, "The Idral interpreter has run out of mtx ids."},
        {101, "Out of memory"},
        {1203,
         "Cannot read Idral library.\\nLibrary file was probably updated since your interface "
         "started.\\nPlease restart your interface."},
        {1503, "Idral object code format mismatch, file %1 contains %2, expected %3"},
        {2500, "Error opening file %1"},
        {2913, "Cannot increase file descriptor limit to (%1)"},
        {4301, "%1"},
        {4305, "Unknown function name (%1) in function call"},
        {4310,
         "This session cannot obtain needed virtual memory (swap space).\\nPlease contact your system "
         "administrator"},
        {6517, "gethostbyname failed (%2) for host %1"},
        {6521,
         "IP address specified in ZEM_IP_ALT (%1) is too long.\\nCorrect format is "
         "nnn.nnn.nnn.nnn.\\nUsing defalut IP address."},
        {6552, "ESD unable to start engine. \\n%1"},
        {6553, "open failed - '%1' (errno = %2)"},
        {7105, "Invalid state transition:  '%1' -> '%2'."},
        {7117, "Operation '%1' not allowed:\\n%2"},
        {7124, "Unrecognized privilege '%1' in security rule: '%2'. Rule skipped!!"},
        {7205, "Object version already exists: %3,%4:%2:%1"},
        {13905, "  \t\t\tImporting binding sites"},
        {13907, " \t\t\tFile extension is %1, expected ind"},
        {13953, "Object version %1 already exists. %1 not imported. "},
        {13967, "\tInterupting import from Model!"},
        {14500,
         "Unable to open out-of-date database.\\n Expected database version:  '%1'\\n Actual database "
         "version:    '%2'"},
        {14517, "Informix:  %1\\n           (Function %2, Informix %3, ISAM %4)."},
        {14518, "Oracle:  %1\t\t(Function %2)."},
        {14803, "The bind record is not found.  "},
        {17300, "Binding site descriptor cannot be null."},
    };
    for (auto &r : rows) {
        ASSERT_NE(raw(r.first), nullptr) << r.first;
        EXPECT_STREQ(raw(r.first), r.second) << r.first;
    }
}

TEST(Catalogue, OwnRowsPresent) {
    for (int id : {400, 401, 15300}) EXPECT_NE(lookup(id), "<nil>") << id;
    EXPECT_NE(strstr(raw(401), "%1"), nullptr);
    EXPECT_EQ(strchr(raw(400), '%'), nullptr);
    EXPECT_EQ(strchr(raw(15300), '%'), nullptr);
}

TEST(Catalogue, LookupTurnsBackslashNIntoNewline) {
    EXPECT_EQ(lookup(7117), "Operation '%1' not allowed:\n%2");
    EXPECT_EQ(lookup(6552), "ESD unable to start engine. \n%1");
    EXPECT_EQ(lookup(13905), "  \t\t\tImporting binding sites");
    EXPECT_EQ(lookup(14803), "The bind record is not found.  ");
}

TEST(Catalogue, LookupMisses) {
    EXPECT_EQ(lookup(0), "<nil>");
    EXPECT_EQ(lookup(10501), "<nil>");
    EXPECT_EQ(lookup(-1), "<nil>");
    EXPECT_EQ(lookup(99999), "<nil>");
}

TEST(Catalogue, LongestTextFits) {
    size_t longest = 0;
    for (const EMI_CATROW *r = emi_catalogue; r->id != 0; r++) longest = std::max(longest, strlen(r->text));
    EXPECT_EQ(longest, 139u);
}

}  // namespace
