// Random operation sequences checked against plain models.
#include <map>
#include <random>
#include <vector>

#include "values_fixture.h"

class ModelTest : public ValuesTest {};

TEST_F(ModelTest, TableMatchesMap) {
    std::mt19937 rng(99);
    DVAL st = cell(BT_STRING, 0, 0);
    DVAL t = table_of(&st, &st);
    std::map<std::string, std::string> model;
    for (int step = 0; step < 4000; step++) {
        std::string k = "k" + std::to_string(rng() % 60);
        DVAL key = str(k.c_str());
        switch (rng() % 4) {
            case 0:
            case 1: {
                std::string v = "v" + std::to_string(step);
                DVAL *slot = tabl_lookup(&t, &key, 1);
                ASSERT_NE(slot, nullptr);
                DVAL val = str(v.c_str());
                ASSERT_TRUE(dutl_assign(slot, &val, 1));
                model[k] = v;
                break;
            }
            case 2: {
                DVAL out;
                out.tword = 0;
                ASSERT_TRUE(tabl_delete(mtx, &t, &key, (rng() & 1) ? &out : nullptr));
                model.erase(k);
                break;
            }
            default: {
                bool ex = tabl_exists(&t, &key);
                EXPECT_EQ(ex, model.count(k) == 1);
                if (ex) {
                    EXPECT_EQ(text(*tabl_lookup(&t, &key, 0)), model[k]);
                }
                break;
            }
        }
        dstr_free(mtx, (dstr *)key.ptrval);
        ASSERT_EQ(tabl_count(&t), (int)model.size());
        if (step % 500 == 0) {
            // a decoded copy holds the same entries
            std::string e = enc(t, 1);
            DVAL d = dec(e, 1);
            for (auto &kv : model) {
                DVAL kk = str(kv.first.c_str());
                ASSERT_NE(tabl_lookup(&d, &kk, 0), nullptr);
                EXPECT_EQ(text(*tabl_lookup(&d, &kk, 0)), kv.second);
            }
            tabl_free(&d);
        }
    }
    tabl_free(&t);
}

// Keys whose text form is just under, at and over 64 bytes (quotes take two
// bytes in it): each is found after its insert and gone after its delete.
TEST_F(ModelTest, TableKeysAroundSixtyFourBytesOfText) {
    std::mt19937 rng(3);
    DVAL st = cell(BT_STRING, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&st, &it);
    std::map<std::string, int> model;
    std::vector<std::string> pool(80);
    for (std::string &k : pool) {
        k.assign(50 + rng() % 20, 'a');
        for (char &c : k) c = "ab'"[rng() % 3];
    }
    for (int step = 0; step < 3000; step++) {
        const std::string &k = pool[rng() % pool.size()];
        DVAL key = str(k.c_str());
        if (rng() % 3 != 0) {
            DVAL *slot = tabl_lookup(&t, &key, 1);
            ASSERT_NE(slot, nullptr);
            DVAL v = integer(step);
            ASSERT_TRUE(dutl_assign(slot, &v, 1));
            model[k] = step;
        } else {
            ASSERT_TRUE(tabl_delete(mtx, &t, &key, nullptr));
            model.erase(k);
        }
        ASSERT_EQ(tabl_count(&t), (int)model.size());
        ASSERT_EQ(tabl_exists(&t, &key) != 0, model.count(k) == 1) << k;
        dstr_free(mtx, (dstr *)key.ptrval);
    }
    for (auto &kv : model) {
        DVAL key = str(kv.first.c_str());
        DVAL *v = tabl_lookup(&t, &key, 0);
        ASSERT_NE(v, nullptr) << kv.first;
        EXPECT_EQ(dval_int_of(v), kv.second);
        dstr_free(mtx, (dstr *)key.ptrval);
    }
    tabl_free(&t);
}

TEST_F(ModelTest, ArrayMatchesVector) {
    std::mt19937 rng(5);
    DVAL st = cell(BT_STRING, 0, 0);
    DVAL a = array_of(&st);
    std::vector<std::string> model;
    for (int step = 0; step < 3000; step++) {
        int op = (int)(rng() % 5);
        if (op <= 1) {
            int at = (int)(rng() % (model.size() + 2));
            std::string v = "s" + std::to_string(step);
            DVAL val = str(v.c_str());
            ASSERT_TRUE(dary_insert(&a, at, &val));
            if ((size_t)at > model.size()) model.resize((size_t)at, "<unset>");
            model.insert(model.begin() + at, v);
        } else if (op == 2 && !model.empty()) {
            int at = (int)(rng() % model.size());
            DVAL out;
            out.tword = 0;
            ASSERT_TRUE(dary_remove(mtx, &a, at, &out));
            if (model[(size_t)at] != "<unset>") {
                EXPECT_EQ(text(out), model[(size_t)at]);
                dutl_free(&out);
            }
            model.erase(model.begin() + at);
        } else if (op == 3 && !model.empty()) {
            int at = (int)(rng() % model.size());
            ASSERT_TRUE(dary_remove(mtx, &a, at, nullptr));
            model.erase(model.begin() + at);
        } else if (step % 300 == 0) {
            DVAL c;
            c.tword = 0;
            ASSERT_TRUE(dutl_copy(mtx, &a, &c));
            ASSERT_TRUE(dutl_assign(&a, &c, 0));
        }
        ASSERT_EQ(dary_size(&a), (int)model.size());
    }
    for (size_t i = 0; i < model.size(); i++) {
        DVAL *e = dary_elmt(&a, (int)i, 0);
        if (model[i] == "<unset>")
            EXPECT_FALSE(dval_is_init(e));
        else
            EXPECT_EQ(text(*e), model[i]);
    }
    dary_free(&a);
}
