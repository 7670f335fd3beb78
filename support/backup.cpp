/*
 * Works out what name a file's backup should get; no file is renamed or copied here. A control
 * word goes through decide_backup_type, which uses the keyword matcher and its two tables to
 * settle on a backup_type. make_backup_name then scans the file's directory for numbered backups
 * when that type calls for it, and appends a suffix to the last component. The suffix text is
 * shared through backup_suffix, so choose_backup_suffix must run before make_backup_name for its
 * choice to count.
 */
#include "support/backup.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

const char *backup_suffix = "~";

// The word at index i has its value at backup_vals[i], so the two tables must be changed together.
// The closing null ends the matcher's loop and has no value of its own.
const char *const backup_args[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};

const backup_type backup_vals[] = {
    backup_type::none,
    backup_type::none,
    backup_type::simple,
    backup_type::simple,
    backup_type::numbered_existing,
    backup_type::numbered_existing,
    backup_type::numbered,
    backup_type::numbered,
};

static bool usable_suffix(const char *suffix)
{
    return suffix && *suffix && !std::strchr(suffix, '/');
}

// The copy choose_backup_suffix made last, released when it chooses again.
static char *chosen_suffix;

void choose_backup_suffix(const char *option_suffix)
{
    const char *from_environment = std::getenv("SIMPLE_BACKUP_SUFFIX");
    char *copy = nullptr;
    if (usable_suffix(option_suffix))
        copy = strdup_or_die(option_suffix);
    else if (usable_suffix(from_environment))
        copy = strdup_or_die(from_environment);
    // The new copy is made before the old one is freed, so option_suffix may itself point at the
    // earlier choice. Pointers kept from an earlier backup_suffix die here.
    std::free(chosen_suffix);
    chosen_suffix = copy;
    backup_suffix = copy ? copy : "~";
}

static void exit_after_bad_argument()
{
    std::exit(EXIT_FAILURE);
}

void (*argument_failure_routine)() = exit_after_bad_argument;

// ---- Last components ------------------------------------------------

const char *final_component(const char *name)
{
    const char *base = name;
    bool after_slash = false;
    bool only_slashes = true;
    // A component starts at the first other character after a slash, so trailing slashes never
    // move base. In "a/b/" base moves to the b and stays there, giving "b/". An empty name is
    // returned as it is.
    for (const char *p = name; *p; p++) {
        if (*p == '/') {
            after_slash = true;
            continue;
        }
        if (after_slash)
            base = p;
        after_slash = false;
        only_slashes = false;
    }
    // A name of slashes: its last slash stands for the root.
    if (only_slashes && *name)
        return name + std::strlen(name) - 1;
    return base;
}

char *final_component(char *name)
{
    return const_cast<char *>(final_component(static_cast<const char *>(name)));
}

size_t component_length(const char *text)
{
    size_t length = std::strlen(text);
    // Stopping at 1 keeps the root's own slash: "b//" and "//" both give 1. Empty text gives 0.
    while (length > 1 && text[length - 1] == '/')
        length--;
    return length;
}

size_t directory_part_length(const char *name)
{
    // For "a//b" the last component starts at 3 and stripping slashes leaves 1, the "a". For "/x"
    // stripping leaves 0, which would read as no directory, so the root is put back as length 1.
    size_t length = static_cast<size_t>(final_component(name) - name);
    while (length > 0 && name[length - 1] == '/')
        length--;
    if (length == 0 && name[0] == '/')
        return 1;
    return length;
}

// Fills buffer (which has room) with the joined name.
static void join_into(char *buffer, const char *directory, size_t directory_length,
                      const char *name, size_t name_length)
{
    char *p = buffer;
    std::memcpy(p, directory, directory_length);
    p += directory_length;
    // An empty directory adds no separator; otherwise "b" would turn into the absolute name "/b".
    if (directory_length != 0) {
        bool directory_slash = directory[directory_length - 1] == '/';
        bool name_slash = name_length != 0 && name[0] == '/';
        if (!directory_slash && !name_slash)
            *p++ = '/';
        else if (directory_slash && name_slash) {
            name++;
            name_length--;
        }
    }
    std::memcpy(p, name, name_length);
    p[name_length] = '\0';
}

// The allocator decides what failure means: a null from malloc is passed on to the caller, while
// alloc_or_die does not return one.
static char *join(const char *directory, const char *name, void *(*allocate)(size_t))
{
    if (!directory) {
        size_t length = std::strlen(name);
        char *copy = static_cast<char *>(allocate(length + 1));
        if (copy)
            std::memcpy(copy, name, length + 1);
        return copy;
    }
    size_t directory_length = std::strlen(directory);
    size_t name_length = component_length(name);
    // The 2 extra bytes are for the separator and the terminating null.
    char *joined = static_cast<char *>(allocate(directory_length + name_length + 2));
    if (joined)
        join_into(joined, directory, directory_length, name, name_length);
    return joined;
}

char *join_path(const char *directory, const char *name)
{
    return join(directory, name, std::malloc);
}

char *join_path_or_die(const char *directory, const char *name)
{
    return join(directory, name, alloc_or_die);
}

// ---- Argument matching ----------------------------------------------

static const char *value_at(const void *values, size_t value_size, ptrdiff_t index)
{
    return static_cast<const char *>(values) + static_cast<size_t>(index) * value_size;
}

ptrdiff_t match_argument(const char *arg, const char *const *words, const void *values,
                         size_t value_size)
{
    size_t arg_length = std::strlen(arg);
    ptrdiff_t found = -1;
    bool ambiguous = false;
    // An exact match wins at once, even after an ambiguity was noted, so a word that begins
    // another word stays usable. Abbreviations are compared by value with the first one found. In
    // the backup tables "n" meets "none" and then "never", whose values differ, so the result is
    // -2, while "ni" fits only "nil".
    for (ptrdiff_t i = 0; words[i]; i++) {
        if (std::strncmp(words[i], arg, arg_length) != 0)
            continue;
        if (std::strlen(words[i]) == arg_length)
            return i;
        if (found == -1)
            found = i;
        else if (!values || std::memcmp(value_at(values, value_size, found),
                                        value_at(values, value_size, i), value_size) != 0)
            ambiguous = true;
    }
    return ambiguous ? -2 : found;
}

void report_bad_argument(const char *context, const char *arg, ptrdiff_t problem)
{
    const char *format = problem == -1 ? _("invalid argument %s for %s")
                                       : _("ambiguous argument %s for %s");
    // Status 0 makes error return, so the list of valid words can follow the message.
    error(0, 0, format, quote_name_style(0, QS_LOCALE, arg),
          quote_name_style(1, QS_LOCALE, context));
}

void list_valid_arguments(const char *const *words, const void *values, size_t value_size)
{
    std::fputs(_("Valid arguments are:"), stderr);
    ptrdiff_t line_start = -1;
    for (ptrdiff_t i = 0; words[i]; i++) {
        // Each word is compared only with the one that began the current line, so words of equal
        // value share a line only when they are neighbours in the table. Without values every word
        // gets its own line.
        bool same_value = line_start >= 0 && values &&
                          std::memcmp(value_at(values, value_size, line_start),
                                      value_at(values, value_size, i), value_size) == 0;
        if (same_value) {
            std::fprintf(stderr, ", `%s'", words[i]);
        } else {
            std::fprintf(stderr, "\n  - `%s'", words[i]);
            line_start = i;
        }
    }
    std::putc('\n', stderr);
}

ptrdiff_t match_argument_or_die(const char *context, const char *arg, const char *const *words,
                                const void *values, size_t value_size, void (*failure)())
{
    ptrdiff_t index = match_argument(arg, words, values, value_size);
    if (index >= 0)
        return index;
    report_bad_argument(context, arg, index);
    list_valid_arguments(words, values, value_size);
    failure();
    // A failure routine must not return; never go on with a bad value.
    std::exit(EXIT_FAILURE);
}

backup_type decide_backup_type(const char *context, const char *text)
{
    if (!text || !*text) {
        text = std::getenv("VERSION_CONTROL");
        // The caller's context is replaced so that a bad word is reported against the variable it
        // came from.
        context = "$VERSION_CONTROL";
        if (!text || !*text)
            return backup_type::numbered_existing;
    }
    ptrdiff_t index = match_argument_or_die(context, text, backup_args, backup_vals,
                                            sizeof backup_vals[0], argument_failure_routine);
    return backup_vals[index];
}

// ---- Backup names ---------------------------------------------------

// The number of a backup entry name.~N~ of base (base_length bytes), or 0
// when the entry is not one. Numbers too large to be followed by another
// are not counted, so that the next backup never wraps around.
static int backup_number(const char *entry, const char *base, size_t base_length)
{
    // With base "file", the entry "file.~12~" gives 12, while "file.~~" and "file.~12~x" give 0.
    // The tests run left to right and stop at the first mismatch, so none reads past the entry's
    // end.
    if (std::strncmp(entry, base, base_length) != 0)
        return 0;
    const char *p = entry + base_length;
    if (p[0] != '.' || p[1] != '~')
        return 0;
    p += 2;
    if (*p < '0' || *p > '9')
        return 0;
    long long number = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        number = number * 10 + (*p - '0');
        // Testing after every digit keeps number below INT_MAX before the next multiplication, so
        // a long run of digits cannot overflow the long long.
        if (number >= INT_MAX)
            return 0;
    }
    if (p[0] != '~' || p[1] != '\0')
        return 0;
    return static_cast<int>(number);
}

// The highest N of the entries base.~N~ in directory; 0 when there are
// none or the directory cannot be read.
static int highest_backup_number(const char *directory, const char *base, size_t base_length)
{
    DIR *stream = deep_opendir(directory);
    if (!stream)
        return 0;
    int highest = 0;
    while (const dirent *entry = readdir(stream)) {
        // The shortest numbered suffix, such as ".~1~", has 4 characters.
        if (entry->d_ino == 0 || std::strlen(entry->d_name) < base_length + 4)
            continue;
        // Entries come in no particular order, so the maximum is tracked over all of them. Gaps
        // are not refilled: after 1 and 7 the next backup is 8.
        int number = backup_number(entry->d_name, base, base_length);
        if (number > highest)
            highest = number;
    }
    if (closedir(stream) != 0)
        return 0;
    return highest;
}

// The longest last component the file system takes next to name's last
// component base (a pointer into name, which is modified and restored).
static long name_limit(char *name, char *base)
{
    // pathconf returns -1 both on failure and when there is no limit, and only errno tells them
    // apart. It must therefore be cleared first; below, a failure becomes 255 and no limit becomes
    // LONG_MAX.
    errno = 0;
    long limit;
    if (base == name) {
        limit = pathconf(".", _PC_NAME_MAX);
    } else if (*base == '/') {
        limit = pathconf(name, _PC_NAME_MAX);
    } else {
        // Ending the name at base leaves just its directory, so "dir/file" is asked about as
        // "dir/". The buffer must be writable for this.
        char saved = *base;
        *base = '\0';
        limit = pathconf(name, _PC_NAME_MAX);
        *base = saved;
    }
    if (limit < 0)
        return errno != 0 ? 255 : LONG_MAX;
    // At least 1, because add_suffix subtracts 1 from the limit to find the cut position.
    return limit > 0 ? limit : 1;
}

// Puts suffix after the last component of name (in place of any trailing
// slashes, so that the backup of "dir/" is "dir~" next to it, not inside
// it). When that exceeds the name limit the component is cut instead and
// ends in replacement.
static void add_suffix(char *name, const char *suffix, char replacement)
{
    char *base = final_component(name);
    size_t length = component_length(base);
    size_t suffix_length = std::strlen(suffix);
    // Short results skip the pathconf call, since POSIX systems accept at least 14 bytes in a
    // component.
    long limit = length + suffix_length <= 14 ? 255 : name_limit(name, base);
    if (length + suffix_length <= static_cast<unsigned long>(limit)) {
        std::memcpy(base + length, suffix, suffix_length + 1);
        return;
    }
    // With a limit of 255, a component of 252 bytes and ".~10~" would need 257, so the whole
    // component is kept and only '~' follows it. A component of 255 bytes loses its last byte to
    // the '~' at position 254.
    size_t position = length < static_cast<unsigned long>(limit) ? length
                                                                 : static_cast<size_t>(limit - 1);
    base[position] = replacement;
    base[position + 1] = '\0';
}

// True when backup is file itself, trailing slashes aside.
static bool names_same_file(const char *backup, const char *file)
{
    size_t length = std::strlen(backup);
    if (std::strncmp(backup, file, length) != 0)
        return false;
    for (const char *p = file + length; *p; p++)
        if (*p != '/')
            return false;
    return true;
}

char *make_backup_name(const char *file, backup_type type)
{
    size_t file_length = std::strlen(file);
    // An empty suffix would name the file itself: the "backup" would then
    // be lost when the file is replaced.
    const char *simple_suffix = *backup_suffix ? backup_suffix : "~";
    size_t suffix_length = std::strlen(simple_suffix);
    size_t room = suffix_length + 1 > 15 ? suffix_length + 1 : 15;
    // The size is fixed before the suffix is known, so it must hold either kind. The longest
    // numbered one, ".~2147483647~", takes 14 bytes with its null.
    char *name = static_cast<char *>(std::malloc(file_length + room + 16));
    if (!name)
        return nullptr;

    const char *suffix = simple_suffix;
    char numbered_suffix[16];
    if (type != backup_type::simple) {
        size_t directory_length = directory_part_length(file);
        // A name without a directory part lives in the current directory, hence ".".
        char *directory = directory_length ? strndup(file, directory_length) : strdup(".");
        if (!directory) {
            std::free(name);
            return nullptr;
        }
        const char *base = final_component(file);
        // base may still carry trailing slashes, which directory entries never do, so only its
        // component length is compared: 3 for "dir/".
        int highest = highest_backup_number(directory, base, component_length(base));
        std::free(directory);
        if (type == backup_type::numbered ||
            (type == backup_type::numbered_existing && highest > 0)) {
            // After a highest number of 3 this gives ".~4~". When there are none, numbered starts
            // at ".~1~" and numbered_existing keeps the simple suffix. The sum cannot overflow, as
            // backup_number ignores INT_MAX and above.
            std::snprintf(numbered_suffix, sizeof numbered_suffix, ".~%d~", highest + 1);
            suffix = numbered_suffix;
        }
    }
    std::memcpy(name, file, file_length + 1);
    add_suffix(name, suffix, '~');
    if (names_same_file(name, file)) {
        std::free(name);
        // Set after free, so that the caller sees this value.
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return name;
}
