// Random operation sequences checked against plain models.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "values_fixture.h"

// Runs long sequences of inserts, deletes, lookups and copies on tables and arrays and repeats
// each one on a standard container, so that a difference shows close to the step that caused it.
// Random choices come from fixed seeds, so a failing run can be repeated. The map models give
// count, presence and value; the position tests add a vector of keys in table order. Encoded and
// copied tables must match the same model as the table they came from.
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
                // Deleting an absent key must succeed as well, just as erase on the map does
                // nothing then. A random bit decides whether an output cell or null is passed,
                // which covers both forms of the call.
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
        // The entry must still be found in later steps, so the table cannot depend on the string
        // body of the key cell freed here.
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
        // Lengths run from 50 to 69 characters, with about a third of them quotes. A 50-character
        // key with 13 quotes takes 63 bytes and one with 14 takes 64, so keys can land on either
        // side of the edge.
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
    // The loop above compares the count and the presence of the current key; the stored values are
    // checked here, after all the deletes.
    for (auto &kv : model) {
        DVAL key = str(kv.first.c_str());
        DVAL *v = tabl_lookup(&t, &key, 0);
        ASSERT_NE(v, nullptr) << kv.first;
        EXPECT_EQ(dval_int_of(v), kv.second);
        dstr_free(mtx, (dstr *)key.ptrval);
    }
    tabl_free(&t);
}

// Positions against a model of the keys in order: a delete moves the last key
// into the hole, an insert appends, a bounded table evicts at its cursor.
// Generic keys mix integers and strings of the same text; the table is
// replaced now and then by a copy or a decoded copy, and every key must still
// be found at its position afterwards (a stale position shows as a value out
// of order or a key lost at its next delete).
class TablePositions : public ValuesTest {
protected:
    // Integer 5 and string "5" are different keys with the same text, so equality needs both
    // fields. n must not be negative: id gives 5 and -6 for these two, and the two ranges would
    // otherwise overlap.
    struct Key {
        bool is_int;
        int n;
        bool operator==(const Key &o) const { return is_int == o.is_int && n == o.n; }
        // The model's name for the key: integer n as n, string n as -1 - n.
        int id() const { return is_int ? n : -1 - n; }
    };
    // A string key gets a body of its own, so each call needs a matching drop; an integer key has
    // nothing to free.
    DVAL make(const Key &k) {
        DVAL c = k.is_int ? integer(k.n) : str(std::to_string(k.n).c_str());
        c.tword |= DVAL_GENERIC_BIT;
        return c;
    }
    void drop(DVAL &c) {
        if (dval_is_absp(&c)) dstr_free(mtx, (dstr *)c.ptrval);
    }
    // The values in position order equal the model's, and each key finds its own.
    void check(DVAL *t, const std::vector<Key> &model, const std::map<int, int> &value_of) {
        ASSERT_EQ(tabl_count(t), (int)model.size());
        DVAL vals;
        vals.tword = 0;
        ASSERT_TRUE(tabl_keys_values(0, mtx, t, &vals));
        for (size_t i = 0; i < model.size(); i++) {
            int want = value_of.at(model[i].id());
            ASSERT_EQ(dval_int_of(dary_elmt(&vals, (int)i, 0)), want) << "position " << i;
            DVAL k = make(model[i]);
            DVAL *v = tabl_lookup(t, &k, 0);
            ASSERT_NE(v, nullptr) << i;
            ASSERT_EQ(dval_int_of(v), want) << i;
            drop(k);
        }
        dutl_free(&vals);
    }
};

TEST_F(TablePositions, FollowDeletesCopiesAndDecodes) {
    std::mt19937 rng(23);
    DVAL gt = cell(BT_GENERIC, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&gt, &it);
    std::vector<Key> model;
    std::map<int, int> value_of;  // by Key::id
    for (int step = 1; step <= 6000 && !HasFailure(); step++) {
        Key k{(rng() & 1) != 0, (int)(rng() % 700)};
        int id = k.id();
        auto at = std::find(model.begin(), model.end(), k);
        DVAL key = make(k);
        if (rng() % 5 < 3) {
            DVAL *slot = tabl_lookup(&t, &key, 1);
            ASSERT_NE(slot, nullptr);
            DVAL v = integer(step);
            ASSERT_TRUE(dutl_assign(slot, &v, 1));
            // An overwrite keeps the key's position and changes just its value. The iterator is
            // not used after push_back, which may invalidate it.
            if (at == model.end()) model.push_back(k);
            value_of[id] = step;
        } else {
            ASSERT_TRUE(tabl_delete(mtx, &t, &key, nullptr));
            // Deleting A from A B C leaves C B. If the key is itself the last one, it is assigned
            // to itself and then popped.
            if (at != model.end()) {
                *at = model.back();
                model.pop_back();
                value_of.erase(id);
            }
        }
        drop(key);
        if (step % 750 == 0) {
            DVAL c;
            c.tword = 0;
            // Multiples of 1500 go through text and the other multiples of 750 through dutl_copy.
            // The old table is freed before the check, so the replacement must not share bodies
            // with it.
            if (step % 1500 == 0) {
                c = dec(enc(t, 1), 1);
            } else {
                ASSERT_TRUE(dutl_copy(mtx, &t, &c));
            }
            tabl_free(&t);
            t = c;
            check(&t, model, value_of);
        }
    }
    check(&t, model, value_of);
    tabl_free(&t);
}

TEST_F(TablePositions, BoundedTableKeepsPositionsOfEvictedPlaces) {
    DVAL gt = cell(BT_GENERIC, 0, 0), it = cell(BT_INTEGER, 0, 0);
    DVAL t = table_of(&gt, &it);
    const int max = 37;
    ASSERT_TRUE(tabl_set_max(&t, max));
    std::vector<Key> model;
    std::map<int, int> value_of;
    int lastdel = -1;
    for (int step = 1; step <= 400 && !HasFailure(); step++) {
        Key k{step % 3 == 0, step};
        DVAL key = make(k);
        DVAL *slot = tabl_lookup(&t, &key, 1);
        ASSERT_NE(slot, nullptr);
        DVAL v = integer(step);
        ASSERT_TRUE(dutl_assign(slot, &v, 1));
        drop(key);
        model.push_back(k);
        value_of[k.id()] = step;
        if ((int)model.size() > max) {
            // The model holds 38 keys here, the new one at index 37, so the cursor runs from 0 to
            // 36 and wraps to 0. The deletes at steps 17 and 34 make room, so the first eviction
            // comes at step 40: the key at position 0 goes and key 40 takes its place.
            lastdel = lastdel + 1 >= (int)model.size() - 1 ? 0 : lastdel + 1;
            Key gone = model[(size_t)lastdel];
            value_of.erase(gone.id());
            model[(size_t)lastdel] = model.back();
            model.pop_back();
        }
        // Deleting a kept key now and then moves the newest one again.
        if (step % 17 == 0) {
            // Taken by value, since its place in the model is overwritten below. The delete leaves
            // lastdel alone: the next insert finds room, evicts nothing, and the cursor goes on
            // from where it was.
            Key d = model[(size_t)(step % model.size())];
            DVAL dk = make(d);
            ASSERT_TRUE(tabl_delete(mtx, &t, &dk, nullptr));
            drop(dk);
            auto at = std::find(model.begin(), model.end(), d);
            *at = model.back();
            model.pop_back();
            value_of.erase(d.id());
        }
        check(&t, model, value_of);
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
            // The position may be one past the end, which leaves a gap. With 3 elements and at =
            // 4, the model gets the unset marker at index 3 and the value at index 4, and the
            // array must report 5 elements.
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
            // Also reached by op 2 or 3 on an empty model, hence the test on the step alone.
            // Assigning with 0 moves the copy into a, so the following steps work on the copied
            // array.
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
