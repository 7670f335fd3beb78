#include "archiver/ops/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/buffer.h"
#include "archiver/format/layout.h"
#include "archiver/ops/dirscan.h"
#include "archiver/ops/fsutil.h"
#include "archiver/ops/options.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

names_incremental_hooks incremental_hooks;

namespace {

// The list seen from the member's side: each literal text with the first
// entry (in list order) that holds it, and the patterns in list order, each
// with its place in the list.  A member can only match a literal entry
// whose text is the whole member name or the part before one of its '/',
// so a lookup of each such part replaces a walk over every name.  Built
// when first needed after the list changed.
struct placed_entry {
    name_entry *entry;
    size_t place;
};

// Open addressing over a power-of-two table at most half full: one probe
// touches one slot, and a miss (most parts of most names) ends at the first
// empty one.
// Eight bytes a slot keep the table small: the top half of the hash, and
// the literal's number in `placed` plus one (0: the slot is empty).
struct literal_slot {
    uint32_t hash = 0;
    uint32_t number = 0;
};

// Lengths up to this are recorded as present among the literal texts or
// not: a part of a name whose length no literal has needs no probe.
constexpr size_t KNOWN_LENGTHS = 1024;

struct list_index {
    bool current = false;
    std::vector<literal_slot> literals;
    std::vector<placed_entry> placed;  // the literals, first of each text
    // The literal after the last whole name found: names given in archive
    // order are found there without a probe of the table.
    size_t expected = 0;
    std::vector<bool> length_present = std::vector<bool>(KNOWN_LENGTHS);
    std::vector<placed_entry> patterns;
};

// The module's state. Never destroyed: the exclusion patterns point into
// buffers that live until exit, and the record keeps them reachable to the
// very end.
struct names_state {
    // Name arguments and the list file
    std::vector<const char *> queued_args;  // the argument texts themselves
    size_t queue_position = 0;
    std::string name_buffer;  // the name names_read_next returns
    FILE *list_file = nullptr;
    bool list_is_stdin = false;
    // Whether the name just read came from the -T list (not the command line).
    bool last_name_from_list = false;
    // The list is a pipe or terminal: whoever writes it may be waiting for the
    // lines about names already given, so they go out before the next is read.
    bool list_may_wait = false;

    // The member-name list
    name_entry *list_head = nullptr;
    name_entry **list_tail = &list_head;
    name_entry *unvisited_cursor = nullptr;
    bool unvisited_started = false;
    int collect_dir_index = 0;  // -C directory in force while collecting
    list_index index_of_list;

    // Update mode: the newest modification time archived under each
    // stored name.
    std::unordered_map<std::string, time_t> archived_mtimes;
    std::vector<std::pair<const char *, int>> exclusions;
};

names_state &names = *new names_state;

// ---------------------------------------------------------------------------
// Name arguments and the list file

// Reads the next raw name into name_buffer; false when there is none.
bool read_raw_name()
{
    if (names.queue_position < names.queued_args.size()) {
        names.name_buffer = names.queued_args[names.queue_position++];
        names.last_name_from_list = false;
        return true;
    }
    if (!names.list_file)
        return false;
    names.name_buffer.clear();
    if (names.list_may_wait)
        std::fflush(stdout);
    int c;
    bool any = false;
    const int terminator = static_cast<unsigned char>(run_settings.name_terminator);
    while ((c = getc_unlocked(names.list_file)) != EOF) {
        any = true;
        if (c == terminator)
            break;
        names.name_buffer.push_back(static_cast<char>(c));
    }
    if (std::ferror(names.list_file))
        read_fatal(run_settings.files_from);
    names.last_name_from_list = true;
    return any;
}

// a// becomes a; / and // become /.
void strip_trailing_slashes(std::string &name)
{
    size_t length = name.size();
    while (length > 1 && name[length - 1] == '/')
        --length;
    name.resize(length);
}

// Whether a "-C" just read changes directory: one on the command line
// always does, one in the list file unless the list is read under --null
// or --verbatim-files-from.
bool chdir_word_counts()
{
    return !names.last_name_from_list ||
           (run_settings.name_terminator != '\0' && !run_settings.verbatim_files_from);
}

[[noreturn]] void missing_chdir_name()
{
    error(0, 0, _("Missing file name after -C"));
    exit_unrecoverable();
}

// ---------------------------------------------------------------------------
// The member-name list

// FNV-1a, taken a byte at a time so that the hash of every leading part of
// a name comes out of one pass over it.
constexpr uint64_t HASH_START = 14695981039346656037ull;
inline uint64_t hash_step(uint64_t hash, char c)
{
    return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
}

const placed_entry *find_literal(const list_index &index, uint64_t hash, std::string_view text)
{
    size_t mask = index.literals.size() - 1;
    uint32_t check = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const literal_slot &slot = index.literals[i];
        if (slot.number == 0)
            return nullptr;
        if (slot.hash == check && index.placed[slot.number - 1].entry->text == text)
            return &index.placed[slot.number - 1];
    }
}

void list_changed()
{
    names.index_of_list.current = false;
}

void clear_list()
{
    name_entry *entry = names.list_head;
    while (entry) {
        name_entry *next = entry->next;
        delete entry;
        entry = next;
    }
    names.list_head = nullptr;
    names.list_tail = &names.list_head;
    list_changed();
    names.unvisited_cursor = nullptr;
    names.unvisited_started = false;
}

void set_entry_text(name_entry *entry, const char *text)
{
    list_changed();
    entry->text = text ? text : "";
    entry->length = entry->text.size();
    entry->is_placeholder = text == nullptr;
    entry->first_char_exact = true;
    entry->is_pattern = false;
    if (text && std::strpbrk(text, "*[?")) {
        entry->is_pattern = true;
        if (text[0] == '*' || text[0] == '?' || text[0] == '[')
            entry->first_char_exact = false;
    }
}

// The directory name after a "-C" read while collecting.
void collect_chdir()
{
    const char *directory = names_read_next(false);
    if (!directory)
        missing_chdir_name();
    names.collect_dir_index = work_dir_add(directory);
}

// With same_order: the next name replaces the single entry.
void collect_one()
{
    const char *name;
    while ((name = names_read_next(false)) != nullptr) {
        if (std::strcmp(name, "-C") == 0 && chdir_word_counts()) {
            collect_chdir();
            continue;
        }
        name_entry *entry = names.list_head ? names.list_head
                                            : names_add_entry(name, names.collect_dir_index);
        set_entry_text(entry, name);
        // Names in archive order are compared literally.
        entry->first_char_exact = false;
        entry->is_pattern = false;
        entry->found = false;
        entry->dir_index = names.collect_dir_index;
        return;
    }
}

bool entry_matches(const name_entry *entry, const char *member)
{
    if (entry->is_placeholder)
        return false;
    if (entry->first_char_exact && entry->text[0] != member[0])
        return false;
    if (entry->is_pattern) {
        locale_needed();
        return fnmatch(entry->text.c_str(), member, run_settings.recursion) == 0;
    }
    return std::strncmp(member, entry->text.c_str(), entry->length) == 0 &&
           (member[entry->length] == '\0' || member[entry->length] == '/');
}

void build_list_index()
{
    list_index &index = names.index_of_list;
    index.patterns.clear();
    size_t literal_count = 0;
    for (name_entry *entry = names.list_head; entry; entry = entry->next)
        literal_count += !entry->is_placeholder && !entry->is_pattern;
    size_t size = 16;
    while (size < 2 * literal_count)
        size *= 2;
    index.literals.assign(size, literal_slot{});
    index.placed.clear();
    index.placed.reserve(literal_count);
    index.expected = 0;
    index.length_present.assign(KNOWN_LENGTHS, false);
    // The slots of a few entries ahead are fetched while earlier ones are
    // placed: with many names nearly every slot is a cache miss.  hashes
    // holds the hash of entry k at k % AHEAD, for place <= k < hashed.
    constexpr size_t AHEAD = 8;
    uint64_t hashes[AHEAD];
    name_entry *ahead = names.list_head;
    size_t hashed = 0;
    size_t place = 0;
    for (name_entry *entry = names.list_head; entry; entry = entry->next, ++place) {
        for (; ahead && hashed < place + AHEAD; ++hashed, ahead = ahead->next) {
            uint64_t hash = HASH_START;
            for (char c : ahead->text)
                hash = hash_step(hash, c);
            hashes[hashed % AHEAD] = hash;
            __builtin_prefetch(&index.literals[hash & (size - 1)]);
        }
        uint64_t hash = hashes[place % AHEAD];
        if (entry->is_placeholder)
            continue;
        if (entry->is_pattern) {
            index.patterns.push_back({entry, place});
            continue;
        }
        // The first entry with a text is the one a walk would find.
        if (find_literal(index, hash, entry->text))
            continue;
        size_t mask = size - 1;
        size_t i = hash & mask;
        while (index.literals[i].number != 0)
            i = (i + 1) & mask;
        index.placed.push_back({entry, place});
        index.literals[i] = literal_slot{static_cast<uint32_t>(hash >> 32),
                                         static_cast<uint32_t>(index.placed.size())};
        if (entry->text.size() < KNOWN_LENGTHS)
            index.length_present[entry->text.size()] = true;
    }
    index.current = true;
}

name_entry *match_list(const char *member)
{
    // Names taken one at a time in archive order are few and compared as
    // they come.
    if (run_settings.same_order) {
        for (name_entry *entry = names.list_head; entry; entry = entry->next)
            if (entry_matches(entry, member))
                return entry;
        return nullptr;
    }
    if (!names.index_of_list.current)
        build_list_index();
    list_index &index = names.index_of_list;
    const placed_entry *best = nullptr;
    if (!index.placed.empty()) {
        auto length_known = [&index](size_t length) {
            return length >= KNOWN_LENGTHS || index.length_present[length];
        };
        auto hash_of = [](const char *text, size_t length) {
            uint64_t hash = HASH_START;
            for (size_t k = 0; k < length; ++k)
                hash = hash_step(hash, text[k]);
            return hash;
        };
        // The whole name: where names come in archive order it is the
        // literal after the last one found, and no probe is needed.
        std::string_view whole(member);
        if (length_known(whole.size())) {
            if (index.expected < index.placed.size() &&
                index.placed[index.expected].entry->text == whole)
                best = &index.placed[index.expected];
            else
                best = find_literal(index, hash_of(member, whole.size()), whole);
            if (best)
                index.expected = static_cast<size_t>(best - index.placed.data()) + 1;
        }
        // Each part before a '/'.  A literal entry's text starts with the
        // member's first byte, so the empty part before a leading '/'
        // never matches (an empty text matches "" only).
        for (size_t i = whole.find('/', 1); i != std::string_view::npos;
             i = whole.find('/', i + 1)) {
            if (!length_known(i))
                continue;
            const placed_entry *hit = find_literal(index, hash_of(member, i), whole.substr(0, i));
            if (hit && (!best || hit->place < best->place))
                best = hit;
        }
    }
    for (const placed_entry &pattern : index.patterns) {
        if (best && pattern.place > best->place)
            break;
        if (entry_matches(pattern.entry, member))
            return pattern.entry;
    }
    return best ? best->entry : nullptr;
}

// ---------------------------------------------------------------------------
// The expanded list of incremental creation

void expand_directory(name_entry *entry, uint64_t device)
{
    const char *contents = incremental_hooks.scan_directory
                               ? incremental_hooks.scan_directory(entry->text.c_str(), device)
                               : nullptr;
    if (!contents) {
        entry->dir_contents = "";
        return;
    }
    entry->dir_contents = contents;
    std::string base = entry->text;
    if (base.empty() || base.back() != '/')
        base += '/';
    for (const char *item = contents; *item; item += std::strlen(item) + 1) {
        if (item[0] != 'D')
            continue;
        name_entry *child = names_add_entry((base + (item + 1)).c_str(), entry->dir_index);
        child->found = true;
        expand_directory(child, device);
    }
}

// Directories (found) first, then byte-wise by name.
int compare_entries(const name_entry *a, const name_entry *b)
{
    if (a->found != b->found)
        return a->found ? -1 : 1;
    return std::strcmp(a->text.c_str(), b->text.c_str());
}

// Merge sort of `length` entries from `list`; the result ends in null.
name_entry *sort_entries(name_entry *list, size_t length)
{
    if (length < 2) {
        if (list)
            list->next = nullptr;
        return list;
    }
    if (length == 2) {
        name_entry *first = list, *second = list->next;
        if (compare_entries(first, second) > 0) {
            second->next = first;
            first->next = nullptr;
            return second;
        }
        second->next = nullptr;
        return first;
    }
    size_t half = length / 2;
    name_entry *last_of_first = list;
    for (size_t i = 1; i < half; ++i)
        last_of_first = last_of_first->next;
    name_entry *second_half = last_of_first->next;
    last_of_first->next = nullptr;
    name_entry *first = sort_entries(list, half);
    name_entry *second = sort_entries(second_half, length - half);
    // Among equal keys the element of the second half comes first.
    name_entry *head = nullptr;
    name_entry **tail = &head;
    while (first && second) {
        name_entry **from = compare_entries(first, second) < 0 ? &first : &second;
        *tail = *from;
        *from = (*from)->next;
        tail = &(*tail)->next;
    }
    *tail = first ? first : second;
    return head;
}

void report_not_found(const char *name)
{
    error(0, 0, _("%s: Not found in archive"), quote_colon(name));
    raise_exit_status(2);
}

// ---------------------------------------------------------------------------
// Exclusions

// Bits of the options word the platform matcher understands. The others
// are ours; in particular 0x20 means "anchored" here, not extended patterns.
constexpr int MATCHER_FLAGS = FNM_PATHNAME | FNM_LEADING_DIR | FNM_CASEFOLD;

bool pattern_matches(const char *pattern, int options, const char *candidate)
{
    locale_needed();
    if (options & XF_WILDCARDS)
        return fnmatch(pattern, candidate, options & MATCHER_FLAGS) == 0;
    size_t length = std::strlen(pattern);
    bool fold = (options & FNM_CASEFOLD) != 0;
    if (!(options & FNM_LEADING_DIR))
        return fold ? strcasecmp(pattern, candidate) == 0 : std::strcmp(pattern, candidate) == 0;
    int differs = fold ? strncasecmp(pattern, candidate, length)
                       : std::strncmp(pattern, candidate, length);
    return differs == 0 && (candidate[length] == '\0' || candidate[length] == '/');
}

bool excluded_by(const char *pattern, int options, const char *name)
{
    if (pattern_matches(pattern, options, name))
        return true;
    if (options & XF_ANCHORED)
        return false;
    for (const char *p = name; *p; ++p)
        if (p[0] == '/' && p[1] != '/' && pattern_matches(pattern, options, p + 1))
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Name arguments and the list file

void names_init()
{
    names.queued_args.clear();
    names.queued_args.reserve(10);
    names.queue_position = 0;
}

void names_queue_arg(const char *text)
{
    names.queued_args.push_back(text);
}

void names_open_list()
{
    names.name_buffer.reserve(102);
    const char *file = run_settings.files_from;
    if (!file)
        return;
    if (std::strcmp(file, "-") == 0) {
        claim_standard_input('T');
        names.list_file = stdin;
        names.list_is_stdin = true;
    } else {
        names.list_file = std::fopen(file, "r");
        if (!names.list_file)
            open_fatal(file);
    }
    struct stat status;
    names.list_may_wait = fstat(fileno(names.list_file), &status) != 0 || !S_ISREG(status.st_mode);
}

const char *names_read_next(bool perform_chdir)
{
    if (run_settings.name_terminator == '\0')
        perform_chdir = false;
    bool change_pending = false;
    for (;;) {
        if (!read_raw_name()) {
            if (names.list_file && change_pending)
                missing_chdir_name();
            return nullptr;
        }
        strip_trailing_slashes(names.name_buffer);
        if (change_pending) {
            if (deep_chdir(names.name_buffer.c_str()) != 0)
                chdir_fatal(names.name_buffer.c_str());
            change_pending = false;
            continue;
        }
        if (perform_chdir && names.name_buffer == "-C" && chdir_word_counts()) {
            change_pending = true;
            continue;
        }
        // A verbatim list's names keep their backslashes.
        if (names.last_name_from_list && run_settings.verbatim_files_from)
            return names.name_buffer.c_str();
        unescape_in_place(names.name_buffer.data());
        names.name_buffer.resize(std::strlen(names.name_buffer.c_str()));
        return names.name_buffer.c_str();
    }
}

void names_close_list()
{
    if (!names.list_file)
        return;
    if (!names.list_is_stdin && std::fclose(names.list_file) != 0)
        close_error(run_settings.files_from);
    names.list_file = nullptr;
    names.list_is_stdin = false;
}

void names_release()
{
    std::string().swap(names.name_buffer);
    std::vector<const char *>().swap(names.queued_args);
    names.queue_position = 0;
}

// ---------------------------------------------------------------------------
// The member-name list

name_entry *names_add_entry(const char *text, int dir_index)
{
    name_entry *entry = new name_entry;
    set_entry_text(entry, text);
    list_changed();
    entry->dir_index = dir_index;
    *names.list_tail = entry;
    names.list_tail = &entry->next;
    return entry;
}

void names_collect()
{
    if (run_settings.same_order) {
        collect_one();
        return;
    }
    int last_entry_index = 0;
    const char *name;
    while ((name = names_read_next(false)) != nullptr) {
        if (std::strcmp(name, "-C") == 0 && chdir_word_counts()) {
            collect_chdir();
            continue;
        }
        names_add_entry(name, names.collect_dir_index);
        last_entry_index = names.collect_dir_index;
    }
    if (names.collect_dir_index != last_entry_index)
        names_add_entry(nullptr, names.collect_dir_index);
}

// --occurrence=N: counts a match of entry; true when it is the Nth (or
// always without the option).
static bool occurrence_wanted(name_entry *entry)
{
    return !run_settings.occurrence || ++entry->matches == run_settings.occurrence;
}

bool names_match_member(const char *member_name)
{
    for (;;) {
        if (!names.list_head)
            return run_settings.files_from == nullptr;
        if (names.list_head->is_placeholder) {
            work_dir_enter(names.list_head->dir_index);
            clear_list();
            return run_settings.files_from == nullptr;
        }
        name_entry *entry = match_list(member_name);
        if (entry && !occurrence_wanted(entry))
            return false;
        if (entry) {
            entry->found = true;
            int dir_index = entry->dir_index;
            if (run_settings.starting_file)
                clear_list();
            work_dir_enter(dir_index);
            return true;
        }
        if (!(run_settings.same_order && names.list_head->found))
            return false;
        names_collect();
        if (names.list_head->found)
            return false;
    }
}

name_entry *names_find_selecting(const char *member_name)
{
    name_entry *entry = names_find(member_name);
    return entry && occurrence_wanted(entry) ? entry : nullptr;
}

bool names_all_occurrences_met()
{
    if (!run_settings.occurrence || run_settings.same_order || run_settings.starting_file)
        return false;
    bool any = false;
    for (name_entry *entry = names.list_head; entry; entry = entry->next) {
        if (entry->is_placeholder)
            continue;
        if (!entry->found)
            return false;
        any = true;
    }
    return any;
}

name_entry *names_find(const char *member_name)
{
    for (;;) {
        name_entry *entry = match_list(member_name);
        if (entry || !run_settings.same_order || !names.list_head || !names.list_head->found)
            return entry;
        names_collect();
        if (names.list_head->found)
            return nullptr;
    }
}

void names_report_unmatched()
{
    // After a failed decompressor the archive was not read to its end: the
    // names may well be in it.
    bool reported = !archive_buffer.filter_failed;
    for (name_entry *entry = names.list_head; entry; entry = entry->next)
        if (!entry->found && !entry->is_placeholder && reported)
            report_not_found(entry->text.c_str());
    clear_list();
    if (run_settings.same_order) {
        const char *name;
        while ((name = names_read_next(true)) != nullptr)
            if (reported)
                report_not_found(name);
    }
}

void names_expand_dirs()
{
    names_collect();
    if (run_settings.listed_incremental && incremental_hooks.load_state)
        incremental_hooks.load_state();
    if (!names.list_head)
        names_add_entry(".", 0);
    // Entries appended by an expansion carry their contents list and are
    // passed over.
    for (name_entry *entry = names.list_head; entry; entry = entry->next) {
        if (entry->found || entry->dir_contents || entry->is_pattern)
            continue;
        work_dir_enter(entry->dir_index);
        if (entry->is_placeholder)
            continue;
        struct stat status;
        if (file_status(run_settings.dereference, entry->text.c_str(), &status) != 0) {
            if (run_settings.ignore_failed_read)
                stat_warning(entry->text.c_str());
            else
                stat_error(entry->text.c_str());
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            entry->found = true;
            expand_directory(entry, static_cast<uint64_t>(status.st_dev));
        }
    }
    size_t length = 0;
    for (name_entry *entry = names.list_head; entry; entry = entry->next)
        ++length;
    names.list_head = sort_entries(names.list_head, length);
    list_changed();
    names.list_tail = &names.list_head;
    for (name_entry *entry = names.list_head; entry; entry = entry->next) {
        entry->found = false;
        names.list_tail = &entry->next;
    }
    names.unvisited_cursor = nullptr;
    names.unvisited_started = false;
}

const char *names_next_unvisited()
{
    if (!names.unvisited_started) {
        names.unvisited_cursor = names.list_head;
        names.unvisited_started = true;
    }
    for (; names.unvisited_cursor; names.unvisited_cursor = names.unvisited_cursor->next) {
        name_entry *entry = names.unvisited_cursor;
        if (entry->found || entry->is_placeholder)
            continue;
        entry->found = true;
        names.unvisited_cursor = entry->next;
        work_dir_enter(entry->dir_index);
        return entry->text.c_str();
    }
    return nullptr;
}

name_entry *names_list_head()
{
    return names.list_head;
}

std::string path_join(const char *directory, const char *name)
{
    std::string result = directory;
    if (!result.empty() && result.back() != '/')
        result += '/';
    result += name;
    return result;
}

void note_archived_copy(const char *stored_name, time_t mtime)
{
    auto [found, fresh] = names.archived_mtimes.try_emplace(stored_name, mtime);
    if (!fresh && found->second < mtime)
        found->second = mtime;
}

bool is_up_to_date(const std::string &stored_name, const struct stat &status)
{
    auto found = names.archived_mtimes.find(stored_name);
    return found != names.archived_mtimes.end() && found->second >= status.st_mtime;
}

// ---------------------------------------------------------------------------
// Exclusions

void add_exclusion(const char *pattern, int options)
{
    names.exclusions.emplace_back(pattern, options);
}

int add_exclusions_from_file(const char *file_name, int options, char terminator)
{
    bool from_stdin = std::strcmp(file_name, "-") == 0;
    FILE *stream = from_stdin ? stdin : std::fopen(file_name, "r");
    if (!stream)
        return -1;
    size_t capacity = 1024;
    size_t used = 0;
    char *buffer = static_cast<char *>(alloc_or_die(capacity));
    int saved_errno = 0;
    for (;;) {
        if (used == capacity) {
            if (capacity > SIZE_MAX / 2)
                memory_exhausted();
            capacity *= 2;
            buffer = static_cast<char *>(realloc_or_die(buffer, capacity));
        }
        size_t got = std::fread(buffer + used, 1, capacity - used, stream);
        used += got;
        if (got == 0) {
            if (std::ferror(stream))
                saved_errno = errno ? errno : EIO;
            break;
        }
    }
    if (!from_stdin && std::fclose(stream) != 0 && saved_errno == 0)
        saved_errno = errno;
    // The buffer holds the patterns for the rest of the run.
    buffer = static_cast<char *>(realloc_or_die(buffer, used + 1));
    buffer[used] = terminator;
    char *start = buffer;
    for (char *p = buffer; p < buffer + used; ++p) {
        if (*p == terminator) {
            *p = '\0';
            add_exclusion(start, options);
            start = p + 1;
        }
    }
    if (start < buffer + used) {
        buffer[used] = '\0';
        add_exclusion(start, options);
    }
    if (saved_errno) {
        errno = saved_errno;
        return -1;
    }
    return 0;
}

bool is_excluded(const char *name)
{
    if (run_settings.exclude_vcs && has_vcs_component(name))
        return true;
    if (run_settings.exclude_backups && is_backup_name(name))
        return true;
    for (const auto &[pattern, options] : names.exclusions)
        if (excluded_by(pattern, options, name))
            return true;
    return false;
}
