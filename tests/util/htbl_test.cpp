// Hash tables: linear-hashing growth, traversal order, clearing, and a random
// test against std::unordered_map.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "emi.h"
#include "htbl.h"

namespace {

// The bucket a key lives in for a given split state.
int bucket(unsigned h, int p, int maxp) {
    int b = (int)(h & (unsigned)(maxp - 1));
    return b < p ? (int)(h & (unsigned)(2 * maxp - 1)) : b;
}

std::vector<std::pair<std::string, HTBL_VALUE>> traverse(HTBLID t) {
    std::vector<std::pair<std::string, HTBL_VALUE>> out;
    HTBL_TV *tv = htbl_trav_start(t);
    EXPECT_NE(tv, nullptr);
    const char *k;
    HTBL_VALUE v;
    while (tv && htbl_trav_next(tv, &k, &v)) out.emplace_back(k, v);
    return out;
}

TEST(Htbl, HashUsesUnsignedBytes) {
    struct {
        const char *key;
        unsigned h;
    } cases[] = {
        {"", 0}, {"A", 33}, {"ab", 2343}, {"\xff", 223}, {"\x10", 1019895}, {"hello world", 506336},
    };
    for (auto &c : cases) EXPECT_EQ(htbl_hash(c.key), c.h) << c.key;
}

TEST(Htbl, SetGetReplace) {
    HTBLID t = htbl_create(MTXID_BAD);
    ASSERT_NE(t, HTBLID_BAD);
    EXPECT_EQ(htbl_get(t, "missing"), 0);
    EXPECT_EQ(htbl_set(t, "k", 1), 1);
    EXPECT_EQ(htbl_set(t, "k", 2), 1);
    EXPECT_EQ(htbl_count(t), 1);
    EXPECT_EQ(htbl_get(t, "k"), 2);
    // Case and high bytes make different keys.
    EXPECT_EQ(htbl_set(t, "Key", 3), 1);
    EXPECT_EQ(htbl_set(t, "key", 4), 1);
    EXPECT_EQ(htbl_set(t, "k\xe9y", 5), 1);
    EXPECT_EQ(htbl_get(t, "Key"), 3);
    EXPECT_EQ(htbl_get(t, "key"), 4);
    EXPECT_EQ(htbl_get(t, "k\xe9y"), 5);
    EXPECT_EQ(htbl_get(t, "KEY"), 0);
    EXPECT_EQ(htbl_set(t, "", 6), 1);
    EXPECT_EQ(htbl_get(t, ""), 6);
    // Pointer-sized values keep all their bits.
    HTBL_VALUE big = (HTBL_VALUE)0x123456789abcdefLL;
    EXPECT_EQ(htbl_set(t, "ptr", big), 1);
    EXPECT_EQ(htbl_get(t, "ptr"), big);
    EXPECT_EQ(htbl_delete(t, "k"), 1);
    EXPECT_EQ(htbl_delete(t, "k"), 0);
    EXPECT_EQ(htbl_get(t, "k"), 0);
    EXPECT_EQ(htbl_count(t), 5);
    EXPECT_EQ(htbl_destroy(t), 1);
}

// Inserts keys in order; checks that a traversal yields them in bucket order
// and, within a bucket, in insertion order (splits keep the chain order).
void expect_bucket_order(HTBLID t, const std::vector<std::string> &keys) {
    int p = htbl_split_pointer(t), maxp = htbl_maxp(t);
    std::vector<std::pair<int, size_t>> order;
    for (size_t i = 0; i < keys.size(); i++)
        order.emplace_back(bucket(htbl_hash(keys[i].c_str()), p, maxp), i);
    std::stable_sort(order.begin(), order.end(), [](auto &a, auto &b) { return a.first < b.first; });
    auto got = traverse(t);
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].first, keys[order[i].second]) << "position " << i;
        EXPECT_EQ(got[i].second, (HTBL_VALUE)order[i].second + 1);
    }
}

TEST(Htbl, SplitsOneBucketAtATime) {
    HTBLID t = htbl_create(MTXID_BAD);
    std::vector<std::string> keys;
    for (int i = 0; i < 160; i++) {
        keys.push_back("key" + std::to_string(i));
        ASSERT_EQ(htbl_set(t, keys.back().c_str(), i + 1), 1);
    }
    EXPECT_EQ(htbl_bucket_count(t), 32);
    EXPECT_EQ(htbl_split_pointer(t), 0);
    keys.push_back("key160");
    ASSERT_EQ(htbl_set(t, "key160", 161), 1);  // 161 / 32 > 5.0
    EXPECT_EQ(htbl_bucket_count(t), 33);
    EXPECT_EQ(htbl_split_pointer(t), 1);
    EXPECT_EQ(htbl_maxp(t), 32);
    expect_bucket_order(t, keys);
    // Bucket 0's keys with bit 5 of the hash set moved to bucket 32, which
    // comes last in the traversal.
    auto got = traverse(t);
    bool any_moved = false;
    for (auto &kv : keys) any_moved |= (htbl_hash(kv.c_str()) & 63) == 32;
    if (any_moved) {
        EXPECT_EQ(htbl_hash(got.back().first.c_str()) & 63, 32u);
    }
    htbl_destroy(t);
}

TEST(Htbl, GrowthStopsAt1024Buckets) {
    HTBLID t = htbl_create(MTXID_BAD);
    std::vector<std::string> keys;
    for (int i = 0; i < 8000; i++) {
        keys.push_back(std::to_string(i * 7919) + "/" + std::to_string(i));
        ASSERT_EQ(htbl_set(t, keys.back().c_str(), i + 1), 1);
        // One split per insertion that lifts the load over 5, up to 1024.
        int n = i + 1;
        ASSERT_EQ(htbl_bucket_count(t), std::min(1024, std::max(32, 32 + (n - 156) / 5))) << n;
    }
    EXPECT_EQ(htbl_bucket_count(t), 1024);
    EXPECT_EQ(htbl_maxp(t), 1024);
    EXPECT_EQ(htbl_split_pointer(t), 0);
    for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(htbl_get(t, keys[i].c_str()), (HTBL_VALUE)i + 1);
    expect_bucket_order(t, keys);
    htbl_destroy(t);
}

TEST(Htbl, TraversalOfEmptyTableEndsAtOnce) {
    HTBLID t = htbl_create(MTXID_BAD);
    unsigned blocks = mtx_block_count(htbl_mtx(t));
    HTBL_TV *tv = htbl_trav_start(t);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(mtx_block_count(htbl_mtx(t)), blocks + 1);
    EXPECT_EQ(htbl_trav_next(tv, nullptr, nullptr), 0);
    EXPECT_EQ(mtx_block_count(htbl_mtx(t)), blocks);  // freed itself
    tv = htbl_trav_start(t);
    EXPECT_EQ(htbl_trav_end(tv), 1);
    EXPECT_EQ(mtx_block_count(htbl_mtx(t)), blocks);
    htbl_destroy(t);
}

TEST(Htbl, TraversalHandsOutEachKeyOnce) {
    HTBLID t = htbl_create(MTXID_BAD);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; i++) {
        keys.push_back("k" + std::to_string(i));
        htbl_set(t, keys.back().c_str(), i + 1);
    }
    expect_bucket_order(t, keys);
    htbl_destroy(t);
}

TEST(Htbl, ClearKeepsSize) {
    HTBLID t = htbl_create(MTXID_BAD);
    for (int i = 0; i < 300; i++) htbl_set(t, ("c" + std::to_string(i)).c_str(), i + 1);
    int buckets = htbl_bucket_count(t);
    EXPECT_GT(buckets, 32);
    EXPECT_EQ(htbl_clear(t), 1);
    EXPECT_EQ(htbl_count(t), 0);
    EXPECT_EQ(htbl_bucket_count(t), buckets);
    EXPECT_EQ(htbl_get(t, "c1"), 0);
    EXPECT_TRUE(traverse(t).empty());
    EXPECT_EQ(htbl_set(t, "c1", 9), 1);
    EXPECT_EQ(htbl_get(t, "c1"), 9);
    EXPECT_EQ(traverse(t).size(), 1u);
    htbl_destroy(t);
}

TEST(Htbl, DeleteDuringTraversal) {
    HTBLID t = htbl_create(MTXID_BAD);
    for (int i = 0; i < 500; i++) htbl_set(t, ("d" + std::to_string(i)).c_str(), i + 1);
    // Deleting the entry just handed out: the rest still comes, each once.
    std::map<std::string, int> seen;
    HTBL_TV *tv = htbl_trav_start(t);
    const char *k;
    while (htbl_trav_next(tv, &k, nullptr)) {
        std::string key = k;
        seen[key]++;
        if (seen.size() % 2) {
            EXPECT_EQ(htbl_delete(t, key.c_str()), 1);
        }
    }
    EXPECT_EQ(seen.size(), 500u);
    for (auto &s : seen) EXPECT_EQ(s.second, 1);
    EXPECT_EQ(htbl_count(t), 250);
    // Deleting entries not yet handed out (the next one included) is safe too.
    tv = htbl_trav_start(t);
    ASSERT_EQ(htbl_trav_next(tv, &k, nullptr), 1);
    std::string first = k;
    for (auto &kv : traverse(t))
        if (kv.first != first) htbl_delete(t, kv.first.c_str());
    EXPECT_EQ(htbl_trav_next(tv, &k, nullptr), 0);
    // A clear ends running traversals.
    for (int i = 0; i < 50; i++) htbl_set(t, ("e" + std::to_string(i)).c_str(), 1);
    tv = htbl_trav_start(t);
    ASSERT_EQ(htbl_trav_next(tv, &k, nullptr), 1);
    htbl_clear(t);
    EXPECT_EQ(htbl_trav_next(tv, &k, nullptr), 0);
    htbl_destroy(t);
}

// Insertions while a traversal runs may split the bucket it stands in (the
// entries behind it move away): it still hands out only live keys, with the
// values they have, and comes to its end.
TEST(Htbl, TraversalSurvivesInsertionsThatSplitItsBucket) {
    HTBLID t = htbl_create(MTXID_BAD);
    std::map<std::string, HTBL_VALUE> live;
    for (int i = 0; i < 150; i++) {
        std::string k = "s" + std::to_string(i);
        htbl_set(t, k.c_str(), i + 1);
        live[k] = i + 1;
    }
    HTBL_TV *tv = htbl_trav_start(t);
    const char *k;
    HTBL_VALUE v;
    int steps = 0, added = 150;
    while (htbl_trav_next(tv, &k, &v)) {
        ASSERT_LT(++steps, 20000);
        auto it = live.find(k);
        ASSERT_NE(it, live.end()) << k;
        EXPECT_EQ(it->second, v) << k;
        for (int j = 0; j < 3; j++, added++) {
            std::string nk = "s" + std::to_string(added);
            ASSERT_EQ(htbl_set(t, nk.c_str(), added + 1), 1);
            live[nk] = added + 1;
        }
    }
    EXPECT_GT(htbl_bucket_count(t), 32);
    EXPECT_EQ(htbl_count(t), (int)live.size());
    htbl_destroy(t);
}

TEST(Htbl, DiesWithParentContext) {
    MTXID owner = MTX_OPEN();
    unsigned open = mtx_open_count();
    HTBLID t = htbl_create(owner);
    ASSERT_NE(t, HTBLID_BAD);
    EXPECT_EQ(mtx_get_parent(htbl_mtx(t)), owner);
    for (int i = 0; i < 100; i++) htbl_set(t, ("x" + std::to_string(i)).c_str(), i + 1);
    htbl_trav_start(t);  // abandoned, freed with the table
    EXPECT_EQ(mtx_open_count(), open + 2);
    mtx_close(owner);
    EXPECT_EQ(mtx_open_count(), open - 1);
}

TEST(Htbl, MemoryFailures) {
    emi_clear(0);
    testing::internal::CaptureStderr();
    unsigned open = mtx_open_count();
    mtx_test_fail_allocs(1000);
    EXPECT_EQ(htbl_create(MTXID_BAD), HTBLID_BAD);
    mtx_test_fail_allocs(0);
    EXPECT_EQ(mtx_open_count(), open);
    HTBLID t = htbl_create(MTXID_BAD);
    ASSERT_NE(t, HTBLID_BAD);
    htbl_set(t, "a", 1);
    mtx_test_fail_allocs(1000);
    EXPECT_EQ(htbl_set(t, "b", 2), 0);
    EXPECT_EQ(htbl_set(t, "a", 3), 1);  // replacing needs no memory
    mtx_test_fail_allocs(0);
    EXPECT_EQ(htbl_count(t), 1);
    EXPECT_EQ(htbl_get(t, "b"), 0);
    EXPECT_EQ(htbl_get(t, "a"), 3);
    // A bad parent fails the create.
    MTXID gone = MTX_OPEN();
    mtx_close(gone);
    EXPECT_EQ(htbl_create(gone), HTBLID_BAD);
    EXPECT_EQ(emi_top(0), EMI_MTX_BAD_ID);
    EXPECT_EQ(mtx_open_count(), open + 2);
    testing::internal::GetCapturedStderr();
    emi_clear(0);
    htbl_destroy(t);
}

TEST(HtblDeath, BadHandleStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(htbl_get(HTBLID_BAD, "a"), "signature == HTBL_SIGNATURE");
    alignas(16) static char zero[512] = {};
    EXPECT_DEATH(htbl_set((HTBLID)zero, "a", 1), "\\(\\(HTBL \\*\\) htblid\\)->signature == HTBL_SIGNATURE");
    EXPECT_DEATH(htbl_trav_next((HTBL_TV *)zero, nullptr, nullptr), "htbl_tv->signature == HTBL_SIGNATURE");
}

TEST(HtblModel, AgainstUnorderedMap) {
    std::mt19937 rng(7);
    std::vector<std::string> pool;
    for (int i = 0; i < 4000; i++) {
        std::string k;
        int len = rng() % 12;
        for (int j = 0; j < len; j++) k += (char)(1 + rng() % 255);
        pool.push_back(k);
    }
    HTBLID t = htbl_create(MTXID_BAD);
    std::unordered_map<std::string, HTBL_VALUE> ref;
    for (int op = 0; op < 200000 && !HasFailure(); op++) {
        const std::string &k = pool[rng() % pool.size()];
        unsigned r = rng() % 1000;
        if (r < 500) {
            HTBL_VALUE v = (HTBL_VALUE)(rng() | 1) << (rng() % 32);
            ASSERT_EQ(htbl_set(t, k.c_str(), v), 1);
            ref[k] = v;
        } else if (r < 800) {
            auto it = ref.find(k);
            ASSERT_EQ(htbl_get(t, k.c_str()), it == ref.end() ? 0 : it->second);
        } else if (r < 900) {
            ASSERT_EQ(htbl_delete(t, k.c_str()), (int)ref.erase(k));
        } else if (r < 999) {
            // Taking a key answers the value it had and removes it.
            auto it = ref.find(k);
            ASSERT_EQ(htbl_take(t, k.c_str()), it == ref.end() ? 0 : it->second);
            ref.erase(k);
        } else {
            int buckets = htbl_bucket_count(t);
            ASSERT_EQ(htbl_clear(t), 1);
            ASSERT_EQ(htbl_bucket_count(t), buckets);
            ref.clear();
        }
        ASSERT_EQ(htbl_count(t), (int)ref.size());
        if (op % 5000 == 0) {
            std::unordered_map<std::string, HTBL_VALUE> seen;
            for (auto &kv : traverse(t)) ASSERT_TRUE(seen.emplace(kv.first, kv.second).second) << "twice";
            ASSERT_EQ(seen, ref);
        }
    }
    htbl_destroy(t);
}

// htbl_add of a key known to be absent leaves the table as htbl_set would:
// the same entries in the same chain order, the same splits and count.
TEST(HtblModel, AddOfAnAbsentKeyIsSet) {
    std::mt19937 rng(5);
    HTBLID a = htbl_create(MTXID_BAD), s = htbl_create(MTXID_BAD);
    for (int op = 0; op < 20000 && !HasFailure(); op++) {
        std::string k = "k" + std::to_string(rng() % 5000);
        HTBL_VALUE v = (HTBL_VALUE)op + 1;
        if (rng() % 5 == 0) {
            ASSERT_EQ(htbl_take(a, k.c_str()), htbl_take(s, k.c_str()));
        } else if (htbl_get(a, k.c_str()) == 0) {
            ASSERT_EQ(htbl_add(a, k.c_str(), v), 1);
            ASSERT_EQ(htbl_set(s, k.c_str(), v), 1);
        }
        ASSERT_EQ(htbl_count(a), htbl_count(s));
        ASSERT_EQ(htbl_bucket_count(a), htbl_bucket_count(s));
        ASSERT_EQ(htbl_split_pointer(a), htbl_split_pointer(s));
        if (op % 2000 == 0) {
            ASSERT_EQ(traverse(a), traverse(s)) << op;
        }
    }
    EXPECT_GT(htbl_bucket_count(a), 32);
    EXPECT_EQ(traverse(a), traverse(s));
    htbl_destroy(a);
    htbl_destroy(s);
}

// Traversal order against a model of the chains: entries are appended to their
// bucket's chain, a split moves the entries that change bucket to the new
// chain's end in their order, a delete takes the entry out of its chain.
TEST(HtblModel, TraversalOrderFollowsChains) {
    std::mt19937 rng(11);
    HTBLID t = htbl_create(MTXID_BAD);
    std::vector<std::vector<std::string>> chains(32);
    int p = 0, maxp = 32;
    int count = 0;
    auto expected = [&] {
        std::vector<std::string> out;
        for (auto &c : chains) out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    auto actual = [&] {
        std::vector<std::string> out;
        for (auto &kv : traverse(t)) out.push_back(kv.first);
        return out;
    };
    for (int op = 0; op < 30000 && !HasFailure(); op++) {
        std::string k = "k" + std::to_string(rng() % 9000);
        unsigned h = htbl_hash(k.c_str());
        auto &chain = chains[(size_t)bucket(h, p, maxp)];
        auto at = std::find(chain.begin(), chain.end(), k);
        if (rng() % 4 != 0) {
            ASSERT_EQ(htbl_set(t, k.c_str(), (HTBL_VALUE)op + 1), 1);
            if (at != chain.end()) continue;
            chain.push_back(k);
            count++;
            if ((double)count / (int)chains.size() > 5.0 && chains.size() < 1024) {
                int n = (int)chains.size(), old = p;
                if (++p == maxp) {
                    p = 0;
                    maxp *= 2;
                }
                chains.emplace_back();
                std::vector<std::string> keep;
                for (auto &e : chains[(size_t)old])
                    (bucket(htbl_hash(e.c_str()), p, maxp) == n ? chains[(size_t)n] : keep).push_back(e);
                chains[(size_t)old] = keep;
            }
        } else {
            ASSERT_EQ(htbl_delete(t, k.c_str()), at != chain.end() ? 1 : 0);
            if (at != chain.end()) {
                chain.erase(at);
                count--;
            }
        }
        if (op % 3000 == 0) {
            ASSERT_EQ(actual(), expected()) << "after op " << op;
        }
    }
    ASSERT_EQ(htbl_bucket_count(t), (int)chains.size());
    ASSERT_EQ(actual(), expected());
    for (int i = 0; i < 9000; i++) {
        std::string k = "k" + std::to_string(i);
        auto &chain = chains[(size_t)bucket(htbl_hash(k.c_str()), p, maxp)];
        bool in = std::find(chain.begin(), chain.end(), k) != chain.end();
        ASSERT_EQ(htbl_get(t, k.c_str()) != 0, in) << k;
    }
    htbl_destroy(t);
}

}  // namespace

// Long chains (the directory full, ~40 entries a bucket) holding keys of equal
// hash at all distances from each other: each is found, taken and missed
// by its own text, wherever its hash repeats within or across the groups of
// hashes a lookup compares at once.
TEST(HtblModel, EqualHashesInLongChains) {
    std::map<unsigned, std::vector<std::string>> by_hash;
    for (int i = 0; i < 300000; i++) {
        std::string k = "c" + std::to_string(i);
        by_hash[htbl_hash(k.c_str())].push_back(k);
    }
    std::vector<std::string> pool;
    for (auto &g : by_hash)
        if (g.second.size() >= 3 && pool.size() < 3000)
            pool.insert(pool.end(), g.second.begin(), g.second.end());
    ASSERT_GE(pool.size(), 1000u);
    std::mt19937 rng(17);
    std::shuffle(pool.begin(), pool.end(), rng);
    HTBLID t = htbl_create(MTXID_BAD);
    // Filler keys interleaved with the pool so that equal hashes land at
    // varied places of their chains.
    std::unordered_map<std::string, HTBL_VALUE> ref;
    for (size_t i = 0; i < pool.size(); i++) {
        for (int f = 0; f < 12; f++) {
            std::string k = "f" + std::to_string(i * 12 + (size_t)f);
            ASSERT_EQ(htbl_set(t, k.c_str(), (HTBL_VALUE)i + 7), 1);
            ref[k] = (HTBL_VALUE)i + 7;
        }
        ASSERT_EQ(htbl_set(t, pool[i].c_str(), (HTBL_VALUE)i + 1), 1);
        ref[pool[i]] = (HTBL_VALUE)i + 1;
    }
    ASSERT_EQ(htbl_bucket_count(t), HTBL_MAX_BUCKETS);
    for (int op = 0; op < 60000 && !HasFailure(); op++) {
        const std::string &k = pool[rng() % pool.size()];
        auto it = ref.find(k);
        switch (rng() % 3) {
            case 0:
                ASSERT_EQ(htbl_get(t, k.c_str()), it == ref.end() ? 0 : it->second) << k;
                break;
            case 1:
                ASSERT_EQ(htbl_take(t, k.c_str()), it == ref.end() ? 0 : it->second) << k;
                ref.erase(k);
                break;
            default:
                ASSERT_EQ(htbl_set(t, k.c_str(), (HTBL_VALUE)op + 1), 1);
                ref[k] = (HTBL_VALUE)op + 1;
        }
    }
    ASSERT_EQ(htbl_count(t), (int)ref.size());
    for (auto &kv : ref) ASSERT_EQ(htbl_get(t, kv.first.c_str()), kv.second) << kv.first;
    htbl_destroy(t);
}

// The _hashed forms agree with the plain ones for keys that share one hash,
// across the splits of a growing table and within one chain of the full
// directory.
TEST(Htbl, HashedFormsAgreeAmongKeysOfOneHash) {
    std::map<unsigned, std::vector<std::string>> by_hash;
    for (int i = 0; i < 200000; i++) {
        std::string k = "v" + std::to_string(i);
        by_hash[htbl_hash(k.c_str())].push_back(k);
    }
    std::vector<std::vector<std::string>> groups;
    for (auto &g : by_hash)
        if (g.second.size() >= 3 && groups.size() < 40) groups.push_back(g.second);
    ASSERT_EQ(groups.size(), 40u);
    HTBLID t = htbl_create(MTXID_BAD);
    HTBL_VALUE next = 1;
    std::map<std::string, HTBL_VALUE> ref;
    for (int round = 0; round < 2; round++) {
        // Round 0 while the table is small (the groups' entries then go
        // through every split); round 1 in long chains.
        for (auto &g : groups)
            for (auto &k : g) {
                unsigned h = htbl_hash(k.c_str());
                if (ref.count(k) == 0) {
                    ASSERT_EQ(htbl_add_hashed(t, k.c_str(), h, next), 1);
                    ref[k] = next++;
                }
            }
        for (int i = 0; i < 40000 * round + 100; i++) {
            std::string k = "f" + std::to_string(round) + "_" + std::to_string(i);
            ASSERT_EQ(htbl_add(t, k.c_str(), next), 1);
            ref[k] = next++;
        }
        for (auto &kv : ref) {
            ASSERT_EQ(htbl_get(t, kv.first.c_str()), kv.second) << kv.first;
            ASSERT_EQ(htbl_get_hashed(t, kv.first.c_str(), htbl_hash(kv.first.c_str())), kv.second);
        }
    }
    EXPECT_EQ(htbl_bucket_count(t), HTBL_MAX_BUCKETS);
    htbl_destroy(t);
}

// The value word htbl_add_hashed_at hands out stays the entry's through every
// split of a growing table and through removals of other keys, whose entries
// are made again for new keys of their size; a removed key leaves the rest
// found with the values given through their words.
TEST(Htbl, ValueWordsStayWithTheirEntries) {
    HTBLID t = htbl_create(MTXID_BAD);
    std::vector<std::string> keys;
    std::vector<HTBL_VALUE *> words;
    for (int i = 0; i < 9000; i++) {
        keys.push_back("w" + std::to_string(i) + std::string((size_t)(i % 40), 'x'));
        HTBL_VALUE *w = htbl_add_hashed_at(t, keys.back().c_str(), htbl_hash(keys.back().c_str()), i + 1);
        ASSERT_NE(w, nullptr);
        words.push_back(w);
    }
    EXPECT_EQ(htbl_bucket_count(t), HTBL_MAX_BUCKETS);
    // Every third key goes and comes back under a new name of the same length.
    for (size_t i = 0; i < keys.size(); i += 3) {
        ASSERT_EQ(htbl_take(t, keys[i].c_str()), (HTBL_VALUE)i + 1);
        keys[i][0] = 'z';
        words[i] = htbl_add_hashed_at(t, keys[i].c_str(), htbl_hash(keys[i].c_str()), 1);
        ASSERT_NE(words[i], nullptr);
    }
    for (size_t i = 0; i < keys.size(); i++) *words[i] = (HTBL_VALUE)(100000 + i);
    EXPECT_EQ(htbl_count(t), (int)keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(htbl_get(t, keys[i].c_str()), (HTBL_VALUE)(100000 + i)) << i;
    htbl_destroy(t);
}
