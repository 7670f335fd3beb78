#include "archiver/ops/dirscan.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/sysio.h"
#include "support/version.h"

namespace {

// The folders and files the common version-control systems keep beside
// the files they track.
constexpr const char *VCS_NAMES[] = {
    ".git",      ".gitignore", ".gitattributes", ".gitmodules",              // git
    ".hg",       ".hgignore",  ".hgtags",                                    // Mercurial
    ".svn",                                                                  // Subversion
    "CVS",       ".cvsignore",                                               // CVS
    "RCS",       "SCCS",                                                     // RCS, SCCS
    ".bzr",      ".bzrignore", ".bzrtags",                                   // Bazaar
    "_darcs",                                                                // Darcs
    ".arch-ids", "{arch}",     "=RELEASE-ID",    "=meta-update", "=update",  // Arch
};

// Every cache directory tag begins with these bytes.
constexpr char CACHE_SIGNATURE[] = "Signature: 8a477f597d28d172789f06886806bc55";

}  // namespace

void sort_entry_names(char *entries)
{
    // The names are copied out first because the loop at the end overwrites the block they came
    // from.
    std::vector<std::string> names;
    for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1)
        names.emplace_back(entry);
    // std::string compares as unsigned bytes (char_traits<char>::compare
    // is memcmp), which is the order wanted whatever the locale.
    std::sort(names.begin(), names.end());
    // Sorting keeps the total size, so the names refill the same bytes and the block's final zero
    // stays in place: "b\0a\0\0" becomes "a\0b\0\0".
    char *out = entries;
    for (const std::string &name : names) {
        std::memcpy(out, name.c_str(), name.size() + 1);
        out += name.size() + 1;
    }
}

bool is_vcs_entry(const char *name, std::size_t length)
{
    // Equal lengths are required first, so memcmp stays inside both strings and `name` needs no
    // zero byte after it.
    for (const char *vcs : VCS_NAMES)
        if (std::strlen(vcs) == length && std::memcmp(vcs, name, length) == 0)
            return true;
    return false;
}

bool has_vcs_component(const char *path)
{
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != '/')
            ++p;
        // After a trailing slash the component is empty and is skipped; "a//.git/x" yields "a",
        // then ".git", which matches.
        if (p > start && is_vcs_entry(start, static_cast<std::size_t>(p - start)))
            return true;
    }
    return false;
}

bool has_cache_tag(const char *directory)
{
    std::string tag = directory;
    if (tag.empty() || tag.back() != '/')
        tag += '/';
    tag += "CACHEDIR.TAG";
    // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer appears; the
    // S_ISREG check then turns it away.
    int fd = deep_open(AT_FDCWD, tag.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return false;
    }
    // Without the terminating zero, which the file need not contain.
    constexpr std::size_t length = sizeof CACHE_SIGNATURE - 1;
    char start[length];
    ssize_t got = read_fully(fd, start, length);
    close(fd);
    return got == static_cast<ssize_t>(length) && std::memcmp(start, CACHE_SIGNATURE, length) == 0;
}

void sort_entries_by_inode(const char *directory, char *entries)
{
    std::vector<std::pair<ino_t, std::string>> named;
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    std::size_t stem = path.size();
    for (const char *entry = entries; *entry != '\0'; entry += std::strlen(entry) + 1) {
        path.resize(stem);
        path += entry;
        struct stat status;
        ino_t inode = deep_stat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                          ? status.st_ino
                          : static_cast<ino_t>(-1);
        named.emplace_back(inode, entry);
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    char *out = entries;
    for (const auto &[inode, name] : named) {
        std::memcpy(out, name.c_str(), name.size() + 1);
        out += name.size() + 1;
    }
}

bool is_backup_name(const char *name)
{
    const char *slash = std::strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    // Editors' backups ("name~", "#name#") and lock links (".#name").
    static const char *const patterns[] = {"*~", "#*#", ".#*"};
    for (const char *pattern : patterns)
        if (fnmatch(pattern, base, 0) == 0)
            return true;
    return false;
}

const exclude_tag_rule *find_exclude_tag(const char *directory)
{
    const exclude_tag_rule *strongest = nullptr;
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    std::size_t stem = path.size();
    for (const exclude_tag_rule &rule : run_settings.exclude_tags) {
        // A kind already found, or a stronger one, needs no look.
        if (strongest != nullptr && strongest->kind >= rule.kind)
            continue;
        path.resize(stem);
        path += rule.file_name;
        struct stat status;
        if (deep_stat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            strongest = &rule;
    }
    return strongest;
}

// ---------------------------------------------------------------------------
// Ignore files

namespace {

// How a pattern of an ignore file meets a name below its directory, taken
// relative to that directory.
enum ignore_match {
    match_any_tail,  // as --exclude does: the whole relative name or any part after a '/'
    match_final,     // the final component only
    match_whole,     // the whole relative name, '*' not crossing '/'
};

struct ignore_rule {
    std::string pattern;
    ignore_match how;
    bool recursive;       // also below the directory's own entries
    bool directory_only;  // a trailing '/' in the file: directories only
};

struct ignore_scope {
    std::string directory;  // ends in '/'
    std::vector<ignore_rule> rules;
};

std::vector<ignore_scope> &ignore_scopes = *new std::vector<ignore_scope>;

// The whole of `path`, or false (with a warning unless it is missing).
bool read_small_file(const std::string &path, std::string *text)
{
    int fd = deep_open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            error(0, errno, _("%s: Cannot read ignore file"), quote_colon(path.c_str()));
        return false;
    }
    char chunk[4096];
    ssize_t got;
    while ((got = read_retrying(fd, chunk, sizeof chunk)) > 0)
        text->append(chunk, static_cast<std::size_t>(got));
    if (got < 0)
        error(0, errno, _("%s: Cannot read ignore file"), quote_colon(path.c_str()));
    close(fd);
    return got == 0;
}

std::vector<std::string> file_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// --exclude-ignore files: one pattern a line, as --exclude takes it.
void add_plain_patterns(const std::string &text, bool recursive, std::vector<ignore_rule> *rules)
{
    for (const std::string &line : file_lines(text))
        if (!line.empty())
            rules->push_back({line, match_any_tail, recursive, false});
}

// The rules git and Bazaar share: '#' comments, trailing blanks dropped,
// a trailing '/' for directories only, a pattern with a '/' in it bound to
// this directory, one without matching a final component anywhere below.
// A '!' line (re-inclusion) is not taken, nor Bazaar's "RE:" lines.
void add_git_line(std::string line, std::vector<ignore_rule> *rules)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '!' || line.compare(0, 3, "RE:") == 0)
        return;
    if (line[0] == '\\' && (line[1] == '#' || line[1] == '!'))
        line.erase(0, 1);
    bool directory_only = line.size() > 1 && line.back() == '/';
    if (directory_only)
        line.pop_back();
    if (line.find('/') == std::string::npos) {
        rules->push_back({line, match_final, true, directory_only});
        return;
    }
    if (line[0] == '/')
        line.erase(0, 1);
    rules->push_back({line, match_whole, true, directory_only});
}

// Mercurial: only the glob sections ("syntax: glob"); the default syntax,
// regular expressions, is not taken.  A glob matches anywhere below.
void add_hg_patterns(const std::string &text, std::vector<ignore_rule> *rules)
{
    bool glob = false;
    for (std::string line : file_lines(text)) {
        if (line.compare(0, 7, "syntax:") == 0) {
            std::size_t at = line.find_first_not_of(" \t", 7);
            glob = at != std::string::npos && line.compare(at, 4, "glob") == 0;
            continue;
        }
        std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (glob && !line.empty())
            rules->push_back({line, match_any_tail, true, false});
    }
}

// CVS: blank-separated patterns for this directory's entries only; a "!"
// empties the list read so far.
void add_cvs_patterns(const std::string &text, std::vector<ignore_rule> *rules)
{
    std::size_t first = rules->size();
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        std::size_t end = text.find_first_of(" \t\r\n", at);
        std::string word = text.substr(at, end == std::string::npos ? end : end - at);
        at = end;
        if (word == "!")
            rules->resize(first);
        else
            rules->push_back({word, match_final, false, false});
    }
}

bool rule_matches(const ignore_rule &rule, const char *relative)
{
    int flags = (run_settings.exclude_flags & EXCLUDE_FLAG_IGNORE_CASE) ? FNM_CASEFOLD : 0;
    const char *pattern = rule.pattern.c_str();
    switch (rule.how) {
    case match_whole: return fnmatch(pattern, relative, flags | FNM_PATHNAME) == 0;
    case match_final: {
        const char *slash = std::strrchr(relative, '/');
        return fnmatch(pattern, slash ? slash + 1 : relative, flags) == 0;
    }
    case match_any_tail:
        if (run_settings.exclude_flags & EXCLUDE_FLAG_NO_SLASH_WILDCARDS)
            flags |= FNM_PATHNAME;
        for (const char *p = relative; p != nullptr; p = std::strchr(p, '/')) {
            if (*p == '/')
                ++p;
            if (fnmatch(pattern, p, flags) == 0)
                return true;
        }
        return false;
    }
    return false;
}

// Without ignore files to read the scopes are not kept at all.
bool ignore_files_wanted()
{
    return run_settings.exclude_vcs_ignores || !run_settings.exclude_ignore_files.empty() ||
           !run_settings.exclude_ignore_recursive_files.empty();
}

bool is_directory(const char *path)
{
    struct stat status;
    return deep_stat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void ignore_scope_enter(const std::string &directory)
{
    if (!ignore_files_wanted())
        return;
    ignore_scope scope;
    scope.directory = directory;
    std::string text;
    auto read = [&](const char *name) {
        text.clear();
        return read_small_file(directory + name, &text);
    };
    for (const char *name : run_settings.exclude_ignore_files)
        if (read(name))
            add_plain_patterns(text, false, &scope.rules);
    for (const char *name : run_settings.exclude_ignore_recursive_files)
        if (read(name))
            add_plain_patterns(text, true, &scope.rules);
    if (run_settings.exclude_vcs_ignores) {
        for (const char *name : {".gitignore", ".bzrignore"})
            if (read(name))
                for (const std::string &line : file_lines(text))
                    add_git_line(line, &scope.rules);
        if (read(".hgignore"))
            add_hg_patterns(text, &scope.rules);
        if (read(".cvsignore"))
            add_cvs_patterns(text, &scope.rules);
    }
    ignore_scopes.push_back(std::move(scope));
}

void ignore_scope_enter_nested(const std::string &directory)
{
    if (!ignore_files_wanted())
        return;
    while (!ignore_scopes.empty() && directory.compare(0, ignore_scopes.back().directory.size(),
                                                       ignore_scopes.back().directory) != 0)
        ignore_scopes.pop_back();
    ignore_scope_enter(directory);
}

void ignore_scope_leave()
{
    if (ignore_files_wanted())
        ignore_scopes.pop_back();
}

bool ignored_by_scopes(const char *path)
{
    std::size_t length = std::strlen(path);
    for (const ignore_scope &scope : ignore_scopes) {
        if (scope.rules.empty() || length <= scope.directory.size() ||
            std::memcmp(path, scope.directory.data(), scope.directory.size()) != 0)
            continue;
        const char *relative = path + scope.directory.size();
        bool own_entry = std::strchr(relative, '/') == nullptr;
        for (const ignore_rule &rule : scope.rules) {
            if ((!rule.recursive && !own_entry) || !rule_matches(rule, relative))
                continue;
            if (!rule.directory_only || is_directory(path))
                return true;
        }
    }
    return false;
}
