/*
 * Exercises a chained hash table that stores pointers to entries owned by the caller, mostly
 * through its calls and at a few points through its own fields. Most cases use unsigned integers
 * whose remainder picks the bucket, so growth points, chain order and counts can be given as exact
 * numbers. A small factory joins those helpers with a smart pointer that destroys the table; the
 * cases that need a freer or string entries create and destroy theirs directly. A typical case
 * fills a table, changes it, then compares the counts, the walk order and the verdict of the
 * table's self-check. Tests share no table, so their order does not matter.
 */
#include "support/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Entries are small integers stored in a caller-owned array; the hash is
// the value itself so that tests choose their buckets.
size_t identity_hash(const void *entry, size_t buckets)
{
    // The remainder keeps the result below the bucket count, as the table demands of a hasher.
    // With 11 buckets the values 3, 14 and 25 all give 3.
    return *static_cast<const unsigned *>(entry) % buckets;
}

// Equality looks at the values, not the addresses. This is what lets a test find or remove a
// stored entry through a local copy of it.
bool same_value(const void *a, const void *b)
{
    return *static_cast<const unsigned *>(a) == *static_cast<const unsigned *>(b);
}

// Every entry in one bucket: chains only.
size_t constant_hash(const void *, size_t)
{
    return 0;
}

// unique_ptr does not call its deleter on a null pointer, so a failed creation can be held in a
// table_ptr and tested like any other.
struct table_deleter {
    void operator()(hash_table *table) const { hash_destroy(table); }
};
using table_ptr = std::unique_ptr<hash_table, table_deleter>;

// No freer is passed, so the entries stay with the test. Several tests declare their values after
// the table, which means the values are destroyed first and hash_destroy has to leave the entries
// alone. A tuning passed here is kept by address and must outlive the table.
table_ptr make_table(size_t size, const hash_tuning *tuning = nullptr,
                     hash_hasher hasher = identity_hash)
{
    return table_ptr(hash_create(size, tuning, hasher, same_value, nullptr));
}

// A count of 3 gives 0, 1, 2. The table stores addresses of these elements, so the returned vector
// must not be resized while a table refers to it.
std::vector<unsigned> values_upto(unsigned count)
{
    std::vector<unsigned> values(count);
    for (unsigned i = 0; i < count; i++)
        values[i] = i;
    return values;
}

// Gives the entries bucket by bucket, and within a bucket in chain order. hash_get_next finds its
// place from the entry it is handed, so the table must not change during the walk.
std::vector<unsigned> walk_order(const hash_table *table)
{
    std::vector<unsigned> order;
    for (void *e = hash_get_first(table); e; e = hash_get_next(table, e))
        order.push_back(*static_cast<unsigned *>(e));
    return order;
}

TEST(hash_tuning, defaults_have_the_documented_bit_patterns)
{
    hash_tuning t;
    // With all bits set a float is a NaN, which equals nothing, so a float field that
    // hash_tuning_defaults forgot to set would fail its check below.
    std::memset(&t, 0xff, sizeof t);
    hash_tuning_defaults(&t);
    uint32_t bits;
    // The two inexact fractions are compared by bit pattern, 0.8f and 1.414f as single precision
    // stores them. 0 and 1 are exact and can be compared as floats.
    std::memcpy(&bits, &t.high_fill, 4);
    EXPECT_EQ(bits, 0x3F4CCCCDu);
    std::memcpy(&bits, &t.grow_ratio, 4);
    EXPECT_EQ(bits, 0x3FB4FDF4u);
    EXPECT_EQ(t.low_fill, 0.0f);
    EXPECT_EQ(t.shrink_ratio, 1.0f);
    EXPECT_FALSE(t.size_counts_buckets);
}

TEST(hash_create, rejects_bad_tunings_and_missing_routines)
{
    struct bad_case {
        const char *why;
        // The rows give low_fill, shrink_ratio, high_fill, grow_ratio and size_counts_buckets in
        // that order. The NaN row matters because each ordered comparison with a NaN is false: a
        // check written as "reject if too small or too large" would let it pass.
        hash_tuning tuning;
    } cases[] = {
        {"high_fill 0", {0.0f, 1.0f, 0.0f, 1.414f, false}},
        {"high_fill 1", {0.0f, 1.0f, 1.0f, 1.414f, false}},
        {"grow_ratio 1", {0.0f, 1.0f, 0.8f, 1.0f, false}},
        {"negative low_fill", {-0.1f, 1.0f, 0.8f, 1.414f, false}},
        {"shrink_ratio above 1", {0.0f, 1.5f, 0.8f, 1.414f, false}},
        {"shrink_ratio not above low_fill", {0.3f, 0.3f, 0.8f, 1.414f, false}},
        {"low_fill not below high_fill", {0.5f, 0.9f, 0.5f, 1.414f, false}},
        {"NaN high_fill", {0.0f, 1.0f, __builtin_nanf(""), 1.414f, false}},
    };
    for (const auto &c : cases) {
        hash_tuning tuning = c.tuning;
        EXPECT_EQ(hash_create(10, &tuning, identity_hash, same_value, nullptr), nullptr)
            << c.why;
    }
    // A size no bucket array can have.
    EXPECT_EQ(hash_create(SIZE_MAX, nullptr, identity_hash, same_value, nullptr), nullptr);
    // Divided by 0.8 this size still fits in size_t, so the failure has to come from the byte size
    // of the array, whose buckets hold at least a pointer each.
    EXPECT_EQ(hash_create(SIZE_MAX / 2, nullptr, identity_hash, same_value, nullptr), nullptr);
    // Both routines are required, and their absence is reported at creation, not at the first
    // insertion.
    EXPECT_EQ(hash_create(10, nullptr, nullptr, same_value, nullptr), nullptr);
    EXPECT_EQ(hash_create(10, nullptr, identity_hash, nullptr, nullptr), nullptr);
}

// A size given in entries is first divided by high_fill (0.8 here), while a size given in buckets
// is used as it stands. The result then moves up to a prime, and a request for 0 still gives 11. A
// number that is already prime, such as 97, stays.
TEST(hash_create, bucket_count_is_the_next_prime)
{
    struct size_case {
        size_t requested;
        bool counts_buckets;
        size_t buckets;
    } cases[] = {
        {0, false, 11},
        {8, false, 11},    // 8 / 0.8 = 10
        {103, false, 131}, // 128.75 -> 128 -> 129 = 3 * 43 -> 131
        {0, true, 11},
        {9, true, 11},
        {25, true, 29},    // 25 = 5 * 5: the square is tried
        {49, true, 53},
        {97, true, 97},
    };
    for (const auto &c : cases) {
        // Declared before the table so that it is destroyed after it; the table keeps the address.
        hash_tuning tuning;
        hash_tuning_defaults(&tuning);
        tuning.size_counts_buckets = c.counts_buckets;
        table_ptr table = make_table(c.requested, &tuning);
        ASSERT_TRUE(table);
        EXPECT_EQ(hash_bucket_count(table.get()), c.buckets)
            << c.requested << (c.counts_buckets ? " buckets" : " entries");
    }
}

TEST(hash_insert, duplicate_returns_the_stored_entry_and_keeps_counts)
{
    table_ptr table = make_table(0);
    unsigned first = 5, twin = 5;
    EXPECT_EQ(hash_insert(table.get(), &first), &first);
    // The caller learns of a duplicate by comparing the returned pointer with its own. The twin is
    // not stored, so it may go away without harm to the table.
    EXPECT_EQ(hash_insert(table.get(), &twin), &first);
    EXPECT_EQ(hash_entry_count(table.get()), 1u);
    EXPECT_EQ(hash_used_bucket_count(table.get()), 1u);
    EXPECT_EQ(hash_lookup(table.get(), &twin), &first);
}

// Growth depends on used buckets, not on entries. With 11 buckets the limit is 0.8 * 11 = 8.8, so
// eight used buckets are accepted and nine are too many.
TEST(hash_insert, grows_when_the_ninth_bucket_is_used_not_the_ninth_entry)
{
    table_ptr table = make_table(0);
    auto values = values_upto(40);
    // 0, 11, 22, ... all land in bucket 0 of 11: many entries, one bucket.
    for (unsigned i = 0; i < 3; i++) {
        // The value is set before the insertion. Changing it afterwards would leave the entry in a
        // bucket that its hash no longer names.
        values[i] = i * 11;
        ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
    }
    // Buckets 1..7 make eight used buckets with ten entries: no growth yet.
    for (unsigned i = 3; i < 10; i++) {
        values[i] = i - 2;
        ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
    }
    EXPECT_EQ(hash_entry_count(table.get()), 10u);
    EXPECT_EQ(hash_used_bucket_count(table.get()), 8u);
    EXPECT_EQ(hash_bucket_count(table.get()), 11u);
    // A further collision never triggers growth.
    unsigned collision = 33;
    ASSERT_EQ(hash_insert(table.get(), &collision), &collision);
    EXPECT_EQ(hash_bucket_count(table.get()), 11u);
    // The ninth used bucket does.
    unsigned ninth = 8;
    ASSERT_EQ(hash_insert(table.get(), &ninth), &ninth);
    // 11 * 1.414 is about 15.5, and the next prime from there is 17.
    EXPECT_EQ(hash_bucket_count(table.get()), 17u);
    EXPECT_EQ(hash_entry_count(table.get()), 12u);
    EXPECT_TRUE(hash_check(table.get()));
    // The old chain is split by the new size: 11, 22 and 33 now belong in buckets 11, 5 and 16, so
    // these lookups fail if an entry was not moved.
    for (unsigned v : {0u, 11u, 22u, 33u, 1u, 7u, 8u})
        EXPECT_NE(hash_lookup(table.get(), &v), nullptr) << v;
}

TEST(hash_insert, default_growth_runs_through_the_documented_primes)
{
    table_ptr table = make_table(0);
    auto values = values_upto(700);
    std::vector<size_t> seen{hash_bucket_count(table.get())};
    for (auto &v : values) {
        ASSERT_EQ(hash_insert(table.get(), &v), &v);
        if (hash_bucket_count(table.get()) != seen.back())
            seen.push_back(hash_bucket_count(table.get()));
    }
    std::vector<size_t> expected{11, 17, 23, 37, 53, 73, 103, 149, 211, 307, 433, 613, 877};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(hash_check(table.get()));
}

// The default low_fill is 0, and a count of used buckets cannot be below 0 times the size, so
// removal finds no reason to shrink even when the table is empty.
TEST(hash_remove, never_shrinks_with_the_default_tuning)
{
    table_ptr table = make_table(0);
    auto values = values_upto(100);
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    size_t grown = hash_bucket_count(table.get());
    for (auto &v : values) {
        // A copy at another address shows that removal goes by equality and hands back the stored
        // pointer, which the caller needs if it is to release the entry.
        unsigned probe = v;
        EXPECT_EQ(hash_remove(table.get(), &probe), &v);
    }
    EXPECT_EQ(hash_entry_count(table.get()), 0u);
    EXPECT_EQ(hash_used_bucket_count(table.get()), 0u);
    EXPECT_EQ(hash_bucket_count(table.get()), grown);
    EXPECT_EQ(hash_get_first(table.get()), nullptr);
    unsigned absent = 3;
    EXPECT_EQ(hash_remove(table.get(), &absent), nullptr);
}

TEST(hash_remove, shrinks_below_low_fill_under_a_shrinking_tuning)
{
    // low_fill 0.2 and shrink_ratio 0.5 allow shrinking; 200 / 0.8 = 250 entries' worth of buckets
    // becomes the prime 251.
    hash_tuning tuning = {0.2f, 0.5f, 0.8f, 1.414f, false};
    table_ptr table = make_table(200, &tuning);
    EXPECT_EQ(hash_bucket_count(table.get()), 251u);
    auto values = values_upto(100);
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    // The first insertions leave far fewer than 0.2 * 251 = 50.2 buckets used, yet the size stays,
    // so a table created large for later use is not cut down while it fills.
    EXPECT_EQ(hash_bucket_count(table.get()), 251u);
    // Down to 50 used buckets: 50 < 0.2 * 251 holds at 50, the rehash asks
    // for 251 * 0.5 * 0.8 = 100 entries, i.e. 125 -> 127 buckets.
    for (unsigned v = 99; v >= 50; v--) {
        unsigned probe = v;
        ASSERT_TRUE(hash_remove(table.get(), &probe));
    }
    // The new size is stable: 50 used buckets lie between 0.2 * 127 = 25.4 and 0.8 * 127 = 101.6.
    EXPECT_EQ(hash_bucket_count(table.get()), 127u);
    EXPECT_EQ(hash_entry_count(table.get()), 50u);
    EXPECT_TRUE(hash_check(table.get()));
    for (unsigned v = 0; v < 50; v++)
        EXPECT_NE(hash_lookup(table.get(), &v), nullptr) << v;
}

TEST(hash_insert, a_tuning_spoilt_after_creation_gives_way_to_the_defaults)
{
    // The table keeps pointing at the caller's tuning; when growth finds it
    // invalid, the defaults take over instead of a shrinking "growth".
    hash_tuning tuning = {0.0f, 1.0f, 0.5f, 3.0f, true};
    table_ptr table = make_table(11, &tuning);
    ASSERT_EQ(hash_bucket_count(table.get()), 11u);
    // A ratio of 1 or less is invalid for growth. Creation has already accepted the tuning, so
    // only a second check at growth time can notice the change.
    tuning.grow_ratio = 0.5f;
    auto values = values_upto(9);
    for (unsigned i = 0; i < 6; i++)  // 6 > 0.5 * 11 used buckets
        ASSERT_TRUE(hash_insert(table.get(), &values[i]));
    // The comparison is of addresses: the table has let go of the caller's tuning and now points
    // at the shared defaults.
    EXPECT_EQ(table->tuning, &default_hash_tuning);
    // Under the defaults 6 used buckets of 11 are no reason to grow yet.
    EXPECT_EQ(hash_bucket_count(table.get()), 11u);
    for (unsigned i = 6; i < 9; i++)
        ASSERT_TRUE(hash_insert(table.get(), &values[i]));
    EXPECT_EQ(hash_bucket_count(table.get()), 17u);
    EXPECT_TRUE(hash_check(table.get()));
}

TEST(hash_remove, unlinks_from_every_chain_position)
{
    // Chain of bucket 0 after inserting 0, 11, 22, 33: 0 33 22 11 (the
    // newest overflow entry comes right after the bucket's own entry).
    struct remove_case {
        // Victim 0 sits in the bucket itself, so 33 has to take its place there. The other three
        // sit in overflow nodes at the front, middle and end of the chain.
        unsigned victim;
        std::vector<unsigned> left;
    } cases[] = {
        {0, {33, 22, 11}},
        {33, {0, 22, 11}},
        {22, {0, 33, 11}},
        {11, {0, 33, 22}},
    };
    for (const auto &c : cases) {
        table_ptr table = make_table(0);
        unsigned values[] = {0, 11, 22, 33};
        for (auto &v : values)
            ASSERT_TRUE(hash_insert(table.get(), &v));
        ASSERT_EQ(walk_order(table.get()), (std::vector<unsigned>{0, 33, 22, 11}));
        unsigned probe = c.victim;
        void *removed = hash_remove(table.get(), &probe);
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(*static_cast<unsigned *>(removed), c.victim);
        EXPECT_EQ(walk_order(table.get()), c.left) << "removing " << c.victim;
        EXPECT_EQ(hash_used_bucket_count(table.get()), 1u);
        EXPECT_TRUE(hash_check(table.get()));
    }
}

TEST(hash_iteration, walk_get_next_and_collect_agree)
{
    table_ptr table = make_table(0);
    unsigned values[] = {3, 14, 1, 25, 9};  // 3, 14, 25 share bucket 3
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    // Buckets come in ascending order. In bucket 3 the first arrival, 3, keeps the bucket's own
    // place, and 25 goes in front of the older overflow entry 14.
    std::vector<unsigned> expected{1, 3, 25, 14, 9};
    EXPECT_EQ(walk_order(table.get()), expected);

    void *collected[8];
    ASSERT_EQ(hash_collect(table.get(), collected, 8), 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(*static_cast<unsigned *>(collected[i]), expected[i]);
    // The capacity is a hard limit: with room for 2 the call stores the first two entries of the
    // walk and returns 2.
    ASSERT_EQ(hash_collect(table.get(), collected, 2), 2u);
    EXPECT_EQ(*static_cast<unsigned *>(collected[1]), 3u);

    struct walk_state {
        std::vector<unsigned> seen;
        size_t stop_at;
    } state{{}, 3};
    auto processor = [](void *entry, void *context) {
        auto *s = static_cast<walk_state *>(context);
        s->seen.push_back(*static_cast<unsigned *>(entry));
        return s->seen.size() < s->stop_at;
    };
    // The return value counts the calls that answered true. The third call sees 25 and answers
    // false, so three entries are seen but only two counted.
    EXPECT_EQ(hash_walk(table.get(), processor, &state), 2u);
    EXPECT_EQ(state.seen, (std::vector<unsigned>{1, 3, 25}));
    state = {{}, 100};
    EXPECT_EQ(hash_walk(table.get(), processor, &state), 5u);
}

TEST(hash_empty, frees_each_entry_and_recycles_nodes)
{
    // Static, because the freer must convert to a plain function pointer and so cannot capture a
    // local. It is set to 0 at each start in case the test runs more than once in a process.
    static int freed;
    freed = 0;
    auto freer = [](void *entry) {
        freed++;
        std::free(entry);
    };
    // Held as a raw pointer because the test destroys the table itself and then looks at the count
    // of freed entries.
    hash_table *table = hash_create(0, nullptr, constant_hash, same_value, freer);
    ASSERT_TRUE(table);
    for (unsigned i = 0; i < 6; i++) {
        auto *v = static_cast<unsigned *>(std::malloc(sizeof(unsigned)));
        *v = i;
        ASSERT_EQ(hash_insert(table, v), v);
    }
    EXPECT_EQ(hash_longest_chain(table), 6u);
    hash_empty(table);
    EXPECT_EQ(freed, 6);
    EXPECT_EQ(hash_entry_count(table), 0u);
    EXPECT_EQ(hash_used_bucket_count(table), 0u);
    EXPECT_EQ(hash_get_first(table), nullptr);

    // The five overflow nodes are on the free list now: refilling takes
    // them back (in last-freed-first order) instead of allocating.
    std::set<hash_bucket *> pooled;
    for (hash_bucket *n = table->free_entry_list; n; n = n->next)
        pooled.insert(n);
    EXPECT_EQ(pooled.size(), 5u);
    for (unsigned i = 0; i < 6; i++) {
        auto *v = static_cast<unsigned *>(std::malloc(sizeof(unsigned)));
        *v = i + 100;
        ASSERT_EQ(hash_insert(table, v), v);
    }
    // Six entries in one bucket need five overflow nodes, exactly what the list held, so the
    // refill leaves it empty.
    EXPECT_EQ(table->free_entry_list, nullptr);
    for (hash_bucket *n = table->bucket[0].next; n; n = n->next)
        EXPECT_EQ(pooled.count(n), 1u);
    hash_destroy(table);
    EXPECT_EQ(freed, 12);
}

TEST(hash_remove, removed_nodes_are_reused_by_the_next_insertion)
{
    table_ptr table = make_table(0, nullptr, constant_hash);
    unsigned a = 1, b = 2, c = 3;
    ASSERT_TRUE(hash_insert(table.get(), &a));
    ASSERT_TRUE(hash_insert(table.get(), &b));
    // a occupies the bucket itself, so b is in the first overflow node. The node's address is
    // noted to recognise it on the free list and again under c.
    hash_bucket *node = table->bucket[0].next;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(hash_remove(table.get(), &b), &b);
    EXPECT_EQ(table->free_entry_list, node);
    ASSERT_TRUE(hash_insert(table.get(), &c));
    EXPECT_EQ(table->bucket[0].next, node);
    EXPECT_EQ(table->free_entry_list, nullptr);
}

TEST(hash_table, many_entries_survive_growth_and_removal)
{
    // The vector is filled completely before any address goes into the table, since push_back may
    // move the strings. The largest product, 19999 * 7919, fits in an int, so the names are
    // distinct.
    std::vector<std::string> names;
    for (int i = 0; i < 20000; i++)
        names.push_back("dir/file" + std::to_string(i * 7919));
    auto hasher = [](const void *e, size_t n) {
        return hash_text(static_cast<const std::string *>(e)->c_str(), n);
    };
    auto equal = [](const void *a, const void *b) {
        return *static_cast<const std::string *>(a) == *static_cast<const std::string *>(b);
    };
    hash_table *table = hash_create(0, nullptr, hasher, equal, nullptr);
    ASSERT_TRUE(table);
    for (auto &name : names)
        ASSERT_EQ(hash_insert(table, &name), &name);
    EXPECT_EQ(hash_entry_count(table), names.size());
    EXPECT_TRUE(hash_check(table));
    for (size_t i = 0; i < names.size(); i += 2) {
        std::string probe = names[i];
        ASSERT_EQ(hash_remove(table, &probe), &names[i]);
    }
    EXPECT_EQ(hash_entry_count(table), names.size() / 2);
    EXPECT_TRUE(hash_check(table));
    size_t walked = 0;
    for (void *e = hash_get_first(table); e; e = hash_get_next(table, e))
        walked++;
    EXPECT_EQ(walked, names.size() / 2);
    for (size_t i = 0; i < names.size(); i++) {
        std::string probe = names[i];
        // Names at even indices were removed and must be absent; those at odd indices must be
        // found at their original address, though the probe is a copy.
        EXPECT_EQ(hash_lookup(table, &probe), i % 2 ? &names[i] : nullptr) << names[i];
    }
    hash_destroy(table);
}

TEST(hash_rehash, keeps_every_entry_and_the_counts)
{
    table_ptr table = make_table(0);
    auto values = values_upto(8);
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    // The argument is a number of entries, as at creation under the default tuning, so it is
    // divided by 0.8 before the search for a prime.
    ASSERT_TRUE(hash_rehash(table.get(), 1000));
    EXPECT_EQ(hash_bucket_count(table.get()), 1259u);  // 1250 -> 1251 = 9 * 139 -> ... 1259
    EXPECT_EQ(hash_entry_count(table.get()), 8u);
    EXPECT_TRUE(hash_check(table.get()));
    // Back to 11 buckets: eight values below 11 use eight buckets.
    ASSERT_TRUE(hash_rehash(table.get(), 0));
    EXPECT_EQ(hash_bucket_count(table.get()), 11u);
    EXPECT_EQ(hash_used_bucket_count(table.get()), 8u);
    EXPECT_EQ(walk_order(table.get()), values);
}

TEST(hash_rehash, an_impossible_size_fails_before_moving_anything)
{
    table_ptr table = make_table(0);
    auto values = values_upto(5);
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    // The call reports failure by its result and the table stays usable with its old buckets, so a
    // caller may simply carry on.
    EXPECT_FALSE(hash_rehash(table.get(), SIZE_MAX));
    EXPECT_EQ(hash_bucket_count(table.get()), 11u);
    EXPECT_TRUE(hash_check(table.get()));
    EXPECT_EQ(walk_order(table.get()), values);
}

TEST(hash_print_stats, prints_the_four_lines)
{
    table_ptr table = make_table(0);
    unsigned values[] = {0, 11, 2, 5};  // buckets 0 (twice), 2, 5
    for (auto &v : values)
        ASSERT_TRUE(hash_insert(table.get(), &v));
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    ASSERT_TRUE(stream);
    hash_print_stats(table.get(), stream);
    // open_memstream sets text and length reliably only after a flush or close, so the stream is
    // closed before the text is read. The buffer then belongs to the test, which frees it.
    std::fclose(stream);
    EXPECT_STREQ(text,
                 "# entries:         4\n"
                 "# buckets:         11\n"
                 "# buckets used:    3 (27.27%)\n"
                 "max bucket length: 2\n");
    std::free(text);
}

TEST(hash_strings, known_answers)
{
    // The plain hash of "abc" is (97 * 31 + 98) * 31 + 99 = 96354, which leaves 5 modulo 11. For
    // the last row it is (255 * 31 + 128) * 31 + 122 = 249145, hence 145: the plain hash reads
    // bytes as unsigned, while the folding hash reads them as signed.
    struct text_case {
        const char *text;
        size_t buckets;
        size_t plain;
        size_t folding;
    } cases[] = {
        {"", 11, 0, 0},
        {"abc", 11, 5, 0},                 // 97*256 + 98*16 + 99 = 26499 = 11 * 2409
        {"abcdefghi", 1000003, 459093, 244739},  // the folding hash folds its top nibble
        {"\xff", 7, 3, 6},                 // -1 as 32 bits is 4294967295
        {"\xff\x80z", 1000, 145, 106},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hash_text(c.text, c.buckets), c.plain) << c.text;
        EXPECT_EQ(hash_text_folding(c.text, c.buckets), c.folding) << c.text;
    }
}

TEST(hash_death, misuse_stops_the_program)
{
    table_ptr table = make_table(0);
    EXPECT_DEATH(hash_insert(table.get(), nullptr), "entry");
    // Returns the bucket count itself, the smallest index that is out of range. EXPECT_DEATH runs
    // each statement in a child process and matches the failed condition's text, so the checks
    // must be compiled in.
    auto wild = [](const void *, size_t buckets) { return buckets; };
    table_ptr broken = make_table(0, nullptr, wild);
    unsigned v = 1;
    EXPECT_DEATH(hash_insert(broken.get(), &v), "bucket < table->bucket_limit");
    EXPECT_DEATH(hash_lookup(broken.get(), &v), "bucket < table->bucket_limit");
}

}  // namespace
