/*
 * Checks the fixed table and index descriptions of the repository schema, the lookups over them
 * and the password scrambling, all without opening a data base. Table and index ids count from 1,
 * so a lookup by name gives 0 for an empty name and -1 for an unknown one. The fit test joins both
 * descriptions by resolving each index's table and columns, and the last test decrypts what was
 * scrambled.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbschema.h"
#include "dbu.h"
#include "plat/Crypt.h"

namespace {

// Copies a list of ids that ends in 0. A null pointer also gives an empty vector, so tests that
// need to see null compare the pointer itself.
std::vector<int> ids(const int *p) {
    std::vector<int> v;
    while (p && *p) v.push_back(*p++);
    return v;
}

TEST(DbSchema, TableLookups) {
    EXPECT_EQ(dbtbl_identify("attrib"), 1);
    EXPECT_EQ(dbtbl_identify("idrkeys"), 8);
    EXPECT_EQ(dbtbl_identify("Attrib"), -1);  // names keep their case
    EXPECT_EQ(dbtbl_identify(""), 0);
    EXPECT_EQ(dbtbl_identify(nullptr), 0);
    EXPECT_STREQ(dbtbl_name(5), "control");
    EXPECT_EQ(dbtbl_name(9), nullptr);
    EXPECT_EQ(dbtbl_identify_from_id(0), nullptr);
    // The list ends in a null pointer and runs in id order: "attrib" is id 1, "idrkeys" id 8.
    const char **all = dbtbl_identify_all();
    std::vector<std::string> names;
    for (; *all; all++) names.push_back(*all);
    EXPECT_EQ(names, (std::vector<std::string>{"attrib", "bind", "bsite", "compver", "control", "relate",
                                               "release", "idrkeys"}));
    const db_table *cv = dbtbl_identify_from_id(4);
    int n = 0;
    while (cv->columns[n].name) n++;
    EXPECT_EQ(n, 27);
    EXPECT_STREQ(cv->key, "id");
    EXPECT_EQ(dbtbl_identify_from_id(2)->key, nullptr);
    EXPECT_STREQ(dbtbl_identify_from_id(8)->key, "idr_key");
}

TEST(DbSchema, IndexLookups) {
    EXPECT_EQ(dbinx_identify("cv_name"), 14);
    EXPECT_EQ(dbinx_identify("no_such_index"), -1);
    EXPECT_EQ(dbinx_identify(""), 0);
    EXPECT_EQ(ids(dbinx_identify_by_table("bind")), (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(ids(dbinx_identify_by_table("control")), (std::vector<int>{33}));
    EXPECT_EQ(dbinx_identify_by_table("nosuch"), nullptr);
    EXPECT_EQ(ids(dbinx_identify_all()).size(), 40u);
    EXPECT_STREQ(dbinx_name(0), "");
    EXPECT_STREQ(dbinx_name(-1), "");
    // Ids run from 1 to 40, so 41 is the first past the end. Out of range gives "" here, where
    // dbtbl_name gives null.
    EXPECT_STREQ(dbinx_name(41), "");
    EXPECT_STREQ(dbinx_name(32), "cv_idr_key_9");
}

// Every index names a table of the schema and columns that table has, and
// its id is its row.
TEST(DbSchema, IndexesFitTheTables) {
    std::set<std::string> seen;
    for (int i = 1; i < MAX_NUM_INDEXES; i++) {
        const db_index &x = dbinx_indexes[i];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.index_id, i);
        EXPECT_TRUE(seen.insert(x.name).second);
        // get_index_by_table hands names out in rows of 33 bytes, which leaves 32 letters and the
        // end byte.
        EXPECT_LE(strlen(x.name), 32u);
        const db_table *t = dbtbl_identify_from_id(dbtbl_identify(x.table));
        // Must stop the test, because the loop below reads the columns through t.
        ASSERT_NE(t, nullptr);
        std::string cols = x.columns;
        size_t pos = 0;
        // Splits the list at commas: "a, b" gives "a", then " b" with its blank erased. The <=
        // lets a trailing comma yield an empty name, which no column matches.
        while (pos <= cols.size()) {
            size_t end = cols.find(',', pos);
            if (end == std::string::npos) end = cols.size();
            std::string c = cols.substr(pos, end - pos);
            c.erase(0, c.find_first_not_of(' '));
            bool found = false;
            for (int k = 0; t->columns[k].name; k++) found |= c == t->columns[k].name;
            EXPECT_TRUE(found) << c;
            pos = end + 1;
        }
    }
    EXPECT_EQ(dbinx_indexes[MAX_NUM_INDEXES].name, nullptr);
}

TEST(DbSchema, IndexNameArrays) {
    char(*names)[33] = get_index_by_table("bind");
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "bind_bsasm");
    EXPECT_STREQ(names[2], "bind_asmpar");
    EXPECT_STREQ(names[3], "");
    // Rows count from 0 and ids from 1, so index 40 is names[39] and the empty string ending the
    // list is names[40].
    names = get_index_all();
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "attrib_id");
    EXPECT_STREQ(names[39], "idrkeys_name_value");
    EXPECT_STREQ(names[40], "");
    EXPECT_EQ(get_index_by_table("nosuch"), nullptr);
}

TEST(DbSchema, KeyedAttributeNames) {
    EXPECT_EQ(dbu_get_idr_key_index("platform"), 4);
    EXPECT_EQ(dbu_get_idr_key_index("case_preserved_name"), 8);
    // 0 is a real key index, so callers must test for -1 and not for zero to find an unknown name.
    EXPECT_EQ(dbu_get_idr_key_index("member_status"), 0);
    EXPECT_EQ(dbu_get_idr_key_index("unknown"), -1);
    EXPECT_EQ(dbu_get_idr_key_index(nullptr), -1);
    EXPECT_EQ(dbu_get_max_idrkeys(), 8);
    EXPECT_STREQ(dbu_get_idr_key_name(7), "automatic_task_key");
    EXPECT_EQ(dbu_get_idr_key_name(9), nullptr);
    EXPECT_EQ(dbu_get_idr_key_name(-1), nullptr);
}

}  // namespace

namespace {

TEST(DbuEncrypt, ScramblesAndRefusesSmallBuffers) {
    char out[32];
    ASSERT_EQ(dbu_encrypt_password(out, sizeof out, "pw12"), 1);
    EXPECT_EQ(strlen(out), 8u);
    EXPECT_EQ(std::string(out).find("pw"), std::string::npos);
    char back[32];
    strcpy(back, out);
    // Crypt_Decrypt works in place and changes n from the scrambled length, 8, to the plain
    // length, 4; hence the copy.
    size_t n = strlen(back);
    Crypt_t *c = Crypt_Create(1);
    ASSERT_EQ(Crypt_Decrypt(c, back, &n), 1);
    Crypt_Destroy(c);
    EXPECT_EQ(std::string(back, n), "pw12");
    EXPECT_EQ(dbu_encrypt_password(out, 8, "pw12"), 0);  // 8 letters need 9 bytes
    EXPECT_EQ(dbu_encrypt_password(out, 9, "pw12"), 1);
    EXPECT_EQ(dbu_encrypt_password(out, 4, "pw12"), 0);
    EXPECT_EQ(dbu_encrypt_password(nullptr, 9, "pw12"), 0);
}

}  // namespace
