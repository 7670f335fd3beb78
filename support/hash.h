// Chained hash table of caller-owned entries.
//
// The table stores pointers; the caller supplies the hash function, the
// equality test and, optionally, a routine that frees an entry. The first
// entry of each chain lives in the bucket array itself, further entries in
// overflow nodes that are recycled through a per-table free list. The
// bucket count is always prime and is kept, by growing (and, with a
// suitable tuning, shrinking), between the tuning's fill thresholds.
#pragma once

#include <cstddef>
#include <cstdio>

struct hash_tuning {
    float low_fill;            // shrink when used buckets < low_fill * buckets (0.0)
    float shrink_ratio;        // bucket count factor when shrinking (1.0)
    float high_fill;           // grow when used buckets > high_fill * buckets (0.8)
    float grow_ratio;          // bucket count factor when growing (1.414)
    bool size_counts_buckets;  // a requested size counts buckets, not entries (false)
};

// Index of the entry's bucket; must be below bucket_count.
typedef size_t (*hash_hasher)(const void *entry, size_t bucket_count);
// True when the two entries are equal.
typedef bool (*hash_comparator)(const void *a, const void *b);
// Releases one entry the table hands back on hash_empty / hash_destroy.
typedef void (*hash_data_freer)(void *entry);
// Called by hash_walk; returning false stops the walk.
typedef bool (*hash_processor)(void *entry, void *context);

struct hash_bucket {
    void *data;         // null when the bucket (or free node) is empty
    hash_bucket *next;  // next overflow node of the chain
};

struct hash_table {
    hash_bucket *bucket;              // the bucket array
    const hash_bucket *bucket_limit;  // one past its last bucket
    size_t n_buckets;
    size_t n_buckets_used;
    size_t n_entries;
    const hash_tuning *tuning;  // replaced by the defaults when found invalid
    hash_hasher hasher;
    hash_comparator comparator;
    hash_data_freer data_freer;    // may be null
    hash_bucket *free_entry_list;  // unused overflow nodes
};

// The read-only default tuning: 0.0, 1.0, 0.8, 1.414, false.
extern const hash_tuning default_hash_tuning;

// Fills *tuning with the default values.
void hash_tuning_defaults(hash_tuning *tuning);

// Creates a table sized for candidate entries (or buckets, see the tuning).
// tuning may be null for the defaults; a non-null tuning must outlive the
// table. data_freer may be null.
// Returns null when hasher or comparator is null, the tuning is invalid
// (it is then replaced by the defaults) or memory runs out.
hash_table *hash_create(size_t candidate, const hash_tuning *tuning, hash_hasher hasher,
                        hash_comparator comparator, hash_data_freer data_freer);

// The stored entry equal to entry, or null.
void *hash_lookup(const hash_table *table, const void *entry);

// REQUIRES: entry != null.
// Returns entry when it was added, the stored equal entry when there was
// one (entry is then not added), or null when memory ran out.
void *hash_insert(hash_table *table, void *entry);

// Removes and returns (without freeing) the stored entry equal to entry;
// null when there is none.
void *hash_remove(hash_table *table, const void *entry);

// Moves every entry into a new bucket array sized for candidate.
// Returns false when memory ran out; the table must then not be used again.
bool hash_rehash(hash_table *table, size_t candidate);

// Calls processor(entry, context) in bucket and chain order, stopping after
// the first call that returns false. Returns the number of calls that
// returned true.
size_t hash_walk(const hash_table *table, hash_processor processor, void *context);

// First entry in bucket order, or null for an empty table.
void *hash_get_first(const hash_table *table);
// REQUIRES: entry is stored in table. The entry after it, or null.
void *hash_get_next(const hash_table *table, const void *entry);

// Stores up to capacity entry pointers in bucket order; returns how many.
size_t hash_collect(const hash_table *table, void **buffer, size_t capacity);

// Removes all entries, handing each to the data freer when there is one.
void hash_empty(hash_table *table);
// Hands every entry to the data freer (when set) and frees the table.
// table may be null.
void hash_destroy(hash_table *table);

size_t hash_entry_count(const hash_table *table);
size_t hash_bucket_count(const hash_table *table);
size_t hash_used_bucket_count(const hash_table *table);
size_t hash_longest_chain(const hash_table *table);
// True when counting the buckets and chains gives the stored counts.
bool hash_check(const hash_table *table);
// Four lines of statistics: entries, buckets, used buckets, longest chain.
void hash_print_stats(const hash_table *table, FILE *stream);

// String hashes for zero-terminated texts; both return an index below
// bucket_count. hash_text: value * 31 + byte. hash_text_folding: the
// nibble-folding hash over signed bytes.
size_t hash_text(const char *text, size_t bucket_count);
size_t hash_text_folding(const char *text, size_t bucket_count);
