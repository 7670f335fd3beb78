#include "support/hash.h"

#include <cstdint>
#include <cstdlib>

// A misbehaving caller (a hash outside the array, a null entry) must stop
// the program loudly in every build, not only in debug ones.
#undef NDEBUG
#include <cassert>

// A low_fill of 0 turns shrinking off, since no used count is below 0 * buckets.
const hash_tuning default_hash_tuning = {0.0f, 1.0f, 0.8f, 1.414f, false};

void hash_tuning_defaults(hash_tuning *tuning)
{
    *tuning = default_hash_tuning;
}

// The comparisons are written so that a NaN field makes the tuning invalid.
static bool tuning_is_valid(const hash_tuning *tuning)
{
    return tuning->high_fill > 0.0f && tuning->high_fill < 1.0f && tuning->grow_ratio > 1.0f &&
           tuning->low_fill >= 0.0f && tuning->low_fill < 1.0f &&
           tuning->low_fill < tuning->shrink_ratio && tuning->shrink_ratio <= 1.0f &&
           tuning->low_fill < tuning->high_fill;
}

// Replaces an invalid tuning by the defaults; false when it was invalid.
static bool check_tuning(hash_table *table)
{
    if (tuning_is_valid(table->tuning))
        return true;
    table->tuning = &default_hash_tuning;
    return false;
}

// Trial division by odd numbers, so candidate has to be odd; next_prime passes odd numbers from 11
// up. For 49 the divisors 3 and 5 leave a remainder, then the square of 7 is no longer below 49,
// and 49 % 7 == 0 says not prime.
static bool is_prime(size_t candidate)
{
    size_t divisor = 3;
    size_t square = divisor * divisor;
    while (square < candidate && candidate % divisor != 0) {
        divisor++;
        // Here divisor is d + 1, and (d + 2)^2 = d^2 + 4 * (d + 1): from 3 to 5 the square goes
        // from 9 to 9 + 4 * 4 = 25.
        square += 4 * divisor;
        divisor++;
    }
    return candidate % divisor != 0;
}

// No array larger than this can be allocated; refusing early also keeps
// the prime search and its squares far from overflow.
static const size_t max_bucket_count = SIZE_MAX / sizeof(hash_bucket);

// The smallest prime not below candidate (11 at least); 0 when no bucket
// array that large could exist.
static size_t next_prime(size_t candidate)
{
    if (candidate < 10)
        candidate = 10;
    candidate |= 1;
    if (candidate >= max_bucket_count)
        return 0;
    while (!is_prime(candidate))
        candidate += 2;
    return candidate;
}

// A float product or quotient truncated to a count; false when it does
// not fit (converting an out-of-range float would be undefined).
static bool float_to_size(float value, size_t *result)
{
    if (!(value >= 0.0f && value < 18446744073709551616.0f))  // 2^64; NaN fails
        return false;
    *result = static_cast<size_t>(value);
    return true;
}

// The bucket count for a requested size, or 0 when it cannot be had.
static size_t bucket_count_for(size_t candidate, const hash_tuning *tuning)
{
    if (!tuning->size_counts_buckets &&
        !float_to_size(static_cast<float>(candidate) / tuning->high_fill, &candidate))
        return 0;
    return next_prime(candidate);
}

static size_t bucket_index(const hash_table *table, const void *entry)
{
    return table->hasher(entry, table->n_buckets);
}

// The node's fields hold old or uninitialized values, so the caller has to set both. Null means
// that memory ran out.
static hash_bucket *take_node(hash_table *table)
{
    hash_bucket *node = table->free_entry_list;
    if (node) {
        table->free_entry_list = node->next;
        return node;
    }
    return static_cast<hash_bucket *>(std::malloc(sizeof(hash_bucket)));
}

// Clears data and reuses next for the free list, so a caller that still needs either has to read
// it first.
static void give_node(hash_table *table, hash_bucket *node)
{
    node->data = nullptr;
    node->next = table->free_entry_list;
    table->free_entry_list = node;
}

hash_table *hash_create(size_t candidate, const hash_tuning *tuning, hash_hasher hasher,
                        hash_comparator comparator, hash_data_freer data_freer)
{
    if (!hasher || !comparator)
        return nullptr;
    hash_table *table = static_cast<hash_table *>(std::malloc(sizeof(hash_table)));
    if (!table)
        return nullptr;
    table->tuning = tuning ? tuning : &default_hash_tuning;
    if (!check_tuning(table)) {
        std::free(table);
        return nullptr;
    }
    table->n_buckets = bucket_count_for(candidate, table->tuning);
    table->bucket = table->n_buckets ? static_cast<hash_bucket *>(
                                           std::calloc(table->n_buckets, sizeof(hash_bucket)))
                                     : nullptr;
    if (!table->bucket) {
        std::free(table);
        return nullptr;
    }
    table->bucket_limit = table->bucket + table->n_buckets;
    table->n_buckets_used = 0;
    table->n_entries = 0;
    table->hasher = hasher;
    table->comparator = comparator;
    table->data_freer = data_freer;
    table->free_entry_list = nullptr;
    return table;
}

// Finds the stored entry equal to entry in its bucket; with remove set it
// is also unlinked (its overflow node goes to the free list).
static void *hash_find_entry(hash_table *table, const void *entry, hash_bucket **bucket_head,
                             bool remove)
{
    hash_bucket *bucket = table->bucket + bucket_index(table, entry);
    assert(bucket < table->bucket_limit);
    *bucket_head = bucket;
    if (!bucket->data)
        return nullptr;

    if (entry == bucket->data || table->comparator(entry, bucket->data)) {
        void *found = bucket->data;
        if (remove) {
            hash_bucket *next = bucket->next;
            if (next) {
                *bucket = *next;
                give_node(table, next);
            } else {
                bucket->data = nullptr;
            }
        }
        return found;
    }
    for (hash_bucket *cursor = bucket; cursor->next; cursor = cursor->next) {
        void *data = cursor->next->data;
        if (entry == data || table->comparator(entry, data)) {
            if (remove) {
                hash_bucket *node = cursor->next;
                cursor->next = node->next;
                give_node(table, node);
            }
            return data;
        }
    }
    return nullptr;
}

void *hash_lookup(const hash_table *table, const void *entry)
{
    const hash_bucket *bucket = table->bucket + bucket_index(table, entry);
    assert(bucket < table->bucket_limit);
    if (!bucket->data)
        return nullptr;
    for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next)
        if (entry == cursor->data || table->comparator(entry, cursor->data))
            return cursor->data;
    return nullptr;
}

// The size to ask for when the table has to grow or shrink by ratio;
// false when it does not fit a count.
static bool resized_candidate(const hash_table *table, float ratio, size_t *candidate)
{
    float wanted = static_cast<float>(table->n_buckets) * ratio;
    // bucket_count_for divides by high_fill again, so buckets are turned into entries first. With
    // the defaults 11 buckets give 11 * 1.414 * 0.8 = 12.4, cut to 12; then 12 / 0.8 = 15 leads to
    // the prime 17.
    if (!table->tuning->size_counts_buckets)
        wanted *= table->tuning->high_fill;
    return float_to_size(wanted, candidate);
}

void *hash_insert(hash_table *table, void *entry)
{
    assert(entry);
    hash_bucket *bucket;
    void *stored = hash_find_entry(table, entry, &bucket, false);
    if (stored)
        return stored;

    if (bucket->data) {
        hash_bucket *node = take_node(table);
        if (!node)
            return nullptr;
        node->data = entry;
        node->next = bucket->next;
        bucket->next = node;
        table->n_entries++;
        return entry;
    }

    bucket->data = entry;
    table->n_entries++;
    table->n_buckets_used++;
    if (static_cast<float>(table->n_buckets_used) >
        table->tuning->high_fill * static_cast<float>(table->n_buckets)) {
        check_tuning(table);
        if (static_cast<float>(table->n_buckets_used) >
            table->tuning->high_fill * static_cast<float>(table->n_buckets)) {
            size_t candidate;
            if (!resized_candidate(table, table->tuning->grow_ratio, &candidate) ||
                !hash_rehash(table, candidate))
                return nullptr;
        }
    }
    return entry;
}

void *hash_remove(hash_table *table, const void *entry)
{
    hash_bucket *bucket;
    void *stored = hash_find_entry(table, entry, &bucket, true);
    if (!stored)
        return nullptr;
    table->n_entries--;
    if (!bucket->data) {
        table->n_buckets_used--;
        if (static_cast<float>(table->n_buckets_used) <
            table->tuning->low_fill * static_cast<float>(table->n_buckets)) {
            check_tuning(table);
            if (static_cast<float>(table->n_buckets_used) <
                table->tuning->low_fill * static_cast<float>(table->n_buckets)) {
                // A shrink that cannot be had only costs memory.
                size_t candidate;
                if (resized_candidate(table, table->tuning->shrink_ratio, &candidate))
                    (void)hash_rehash(table, candidate);
            }
        }
    }
    return stored;
}

// Puts entry into the new array; node is the old overflow node that
// carried it, or null when it sat in an old bucket itself.
static bool move_entry(hash_table *target, void *entry, hash_bucket *node)
{
    // Nothing is compared here, because hash_insert already kept equal entries out of the old
    // table.
    hash_bucket *bucket = target->bucket + target->hasher(entry, target->n_buckets);
    assert(bucket < target->bucket_limit);
    if (!bucket->data) {
        bucket->data = entry;
        target->n_buckets_used++;
        if (node)
            give_node(target, node);
        return true;
    }
    // A former head brings no node along, so a collision in the new array has to take one.
    if (!node) {
        node = take_node(target);
        if (!node)
            return false;
    }
    node->data = entry;
    node->next = bucket->next;
    bucket->next = node;
    return true;
}

bool hash_rehash(hash_table *table, size_t candidate)
{
    hash_table new_table;
    new_table.tuning = table->tuning;
    new_table.n_buckets = bucket_count_for(candidate, table->tuning);
    if (new_table.n_buckets == 0)
        return false;
    new_table.bucket = static_cast<hash_bucket *>(
        std::calloc(new_table.n_buckets, sizeof(hash_bucket)));
    if (!new_table.bucket)
        return false;
    new_table.bucket_limit = new_table.bucket + new_table.n_buckets;
    new_table.n_buckets_used = 0;
    // This count is neither raised nor copied back: a rehash keeps the number of entries, so
    // table's own count stays valid.
    new_table.n_entries = 0;
    new_table.hasher = table->hasher;
    new_table.comparator = table->comparator;
    new_table.data_freer = table->data_freer;
    // The free nodes move along so that move_entry can draw on them, and they return to table with
    // the new array.
    new_table.free_entry_list = table->free_entry_list;
    table->free_entry_list = nullptr;

    for (hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        hash_bucket *cursor = bucket->next;
        void *head = bucket->data;
        bucket->data = nullptr;
        bucket->next = nullptr;
        if (!move_entry(&new_table, head, nullptr))
            return false;
        while (cursor) {
            // Read before the move, since move_entry relinks or releases the node that cursor
            // points to.
            hash_bucket *next = cursor->next;
            if (!move_entry(&new_table, cursor->data, cursor))
                return false;
            cursor = next;
        }
    }

    std::free(table->bucket);
    table->bucket = new_table.bucket;
    table->bucket_limit = new_table.bucket_limit;
    table->n_buckets = new_table.n_buckets;
    table->n_buckets_used = new_table.n_buckets_used;
    table->free_entry_list = new_table.free_entry_list;
    return true;
}

// The link to the next entry is read after processor returns, so processor must not remove entries
// from the table or rehash it.
size_t hash_walk(const hash_table *table, hash_processor processor, void *context)
{
    size_t count = 0;
    for (const hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next) {
            if (!processor(cursor->data, context))
                return count;
            count++;
        }
    }
    return count;
}

void *hash_get_first(const hash_table *table)
{
    if (table->n_entries == 0)
        return nullptr;
    for (const hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++)
        if (bucket->data)
            return bucket->data;
    assert(0);
    return nullptr;
}

void *hash_get_next(const hash_table *table, const void *entry)
{
    const hash_bucket *bucket = table->bucket + bucket_index(table, entry);
    assert(bucket < table->bucket_limit);
    // The position is found by pointer identity, not by the comparator, so the stored pointer
    // itself has to be passed. After the last entry of a chain the search goes on with the next
    // used bucket.
    for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next)
        if (cursor->data == entry && cursor->next)
            return cursor->next->data;
    while (++bucket < table->bucket_limit)
        if (bucket->data)
            return bucket->data;
    return nullptr;
}

size_t hash_collect(const hash_table *table, void **buffer, size_t capacity)
{
    size_t count = 0;
    for (const hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next) {
            // Tested before the write, so a capacity of 0 leaves buffer untouched. A result equal
            // to capacity does not tell whether more entries remain.
            if (count >= capacity)
                return count;
            buffer[count++] = cursor->data;
        }
    }
    return count;
}

void hash_empty(hash_table *table)
{
    for (hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        hash_bucket *cursor = bucket->next;
        while (cursor) {
            // Both next and data have to be used before give_node overwrites them.
            hash_bucket *next = cursor->next;
            if (table->data_freer)
                table->data_freer(cursor->data);
            give_node(table, cursor);
            cursor = next;
        }
        if (table->data_freer)
            table->data_freer(bucket->data);
        bucket->data = nullptr;
        bucket->next = nullptr;
    }
    // The bucket array keeps its size and the nodes wait on the free list, so the table can be
    // filled again at once.
    table->n_buckets_used = 0;
    table->n_entries = 0;
}

void hash_destroy(hash_table *table)
{
    if (!table)
        return;
    // Emptying frees the entries and puts every overflow node on the free
    // list, which then goes with the buckets.
    hash_empty(table);
    hash_bucket *node = table->free_entry_list;
    while (node) {
        hash_bucket *next = node->next;
        std::free(node);
        node = next;
    }
    std::free(table->bucket);
    std::free(table);
}

size_t hash_entry_count(const hash_table *table)
{
    return table->n_entries;
}

size_t hash_bucket_count(const hash_table *table)
{
    return table->n_buckets;
}

size_t hash_used_bucket_count(const hash_table *table)
{
    return table->n_buckets_used;
}

size_t hash_longest_chain(const hash_table *table)
{
    size_t longest = 0;
    for (const hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        size_t length = 0;
        for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next)
            length++;
        if (length > longest)
            longest = length;
    }
    return longest;
}

// Compares counts only; whether an entry sits in the bucket its hash names is not tested.
bool hash_check(const hash_table *table)
{
    size_t used = 0;
    size_t entries = 0;
    for (const hash_bucket *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
        if (!bucket->data)
            continue;
        used++;
        for (const hash_bucket *cursor = bucket; cursor; cursor = cursor->next)
            entries++;
    }
    return used == table->n_buckets_used && entries == table->n_entries;
}

void hash_print_stats(const hash_table *table, FILE *stream)
{
    size_t used = hash_used_bucket_count(table);
    size_t buckets = hash_bucket_count(table);
    std::fprintf(stream, "# entries:         %zu\n", hash_entry_count(table));
    std::fprintf(stream, "# buckets:         %zu\n", buckets);
    std::fprintf(stream, "# buckets used:    %zu (%.2f%%)\n", used,
                 100.0 * static_cast<double>(used) / static_cast<double>(buckets));
    std::fprintf(stream, "max bucket length: %zu\n", hash_longest_chain(table));
}

size_t hash_text(const char *text, size_t bucket_count)
{
    // Reducing at each byte keeps value below bucket_count, which must not be 0. For "ab" and 11
    // buckets, 97 % 11 = 9, then (9 * 31 + 98) % 11 = 3. An empty text gives 0.
    size_t value = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        value = (value * 31 + *p) % bucket_count;
    return value;
}

size_t hash_text_folding(const char *text, size_t bucket_count)
{
    uint32_t h = 0;
    for (const char *p = text; *p; p++) {
        // Bytes from 0x80 up count as negative even where plain char is unsigned, so the result
        // does not depend on that choice: 0xE9 is -23 and adds 0xFFFFFFE9 modulo 2^32.
        int byte = static_cast<signed char>(*p);
        h = h * 16 + static_cast<uint32_t>(byte);
        // The top four bits are folded into bits 4 to 7 and then cleared, so the next
        // multiplication by 16 shifts nothing out. 0xFFFFFFE9 becomes 0xFFFFFF19, then 0x0FFFFF19.
        uint32_t top = h & 0xF0000000u;
        if (top) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    return h % bucket_count;
}
