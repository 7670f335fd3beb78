#include "archiver/ops/xattrs.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/header_writer.h"
#include "archiver/format/layout.h"
#include "archiver/ops/acl_text.h"
#include "archiver/ops/compare.h"
#include "support/deepname.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// ---------------------------------------------------------------------------
// What is covered

bool creating()
{
    operation_kind operation = run_settings.operation;
    return operation == op_create || operation == op_append || operation == op_update;
}

bool decide(int setting, bool default_on)
{
    return setting > 0 || (setting == 0 && default_on);
}

attribute_policy settle_policy()
{
    const archiver_settings &s = run_settings;
    attribute_policy policy;
    // A filter on the names asks for the attributes it filters.
    int xattrs = s.xattrs;
    if (xattrs == 0 && (!s.xattrs_include.empty() || !s.xattrs_exclude.empty()))
        xattrs = 1;
    bool root = geteuid() == 0;
    bool format_default = s.write_format == fmt_extended;
    if (creating()) {
        policy.xattrs = decide(xattrs, format_default);
        policy.selinux = decide(s.selinux, format_default);
        policy.acls = decide(s.acls, format_default);
    } else {
        // What an ordinary user may set: the user.* namespace, and the
        // ACLs of the files the user owns (those extraction makes).
        policy.xattrs = decide(xattrs, true);
        policy.user_only = !root && xattrs == 0;
        policy.selinux = decide(s.selinux, root);
        policy.acls = decide(s.acls, true);
    }
    policy.xattrs_given = xattrs > 0 || s.selinux > 0;
    policy.acls_given = s.acls > 0;
    return policy;
}

bool matches_any(const std::vector<const char *> &patterns, const char *name)
{
    for (const char *pattern : patterns)
        if (fnmatch(pattern, name, 0) == 0)
            return true;
    return false;
}

bool is_acl_name(const char *name)
{
    return std::strcmp(name, ACCESS_ACL_XATTR) == 0 || std::strcmp(name, DEFAULT_ACL_XATTR) == 0;
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---------------------------------------------------------------------------
// Names of any length

// The attribute calls have no *at forms: a name too long for them is
// reached as /proc/self/fd/N/LAST, N a descriptor of its directory.
struct reachable_name {
    held_dir dir;
    std::string path;
    const char *name = nullptr;  // what the calls take; null when unreachable
};

// Fills *out for `name`; a name that fits the calls is taken as it is.
void reach(const char *name, reachable_name *out)
{
    out->name = name;
    size_t length = strnlen(name, PATH_MAX);
    if (length < PATH_MAX)
        return;
    std::string whole = name;
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    size_t slash = whole.rfind('/');
    std::string parent = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    out->dir.replace(deep_open(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out->dir.fd < 0) {
        out->name = nullptr;
        return;
    }
    out->path = "/proc/self/fd/" + std::to_string(out->dir.fd) + "/" +
                whole.substr(slash == std::string::npos ? 0 : slash + 1);
    out->name = out->path.c_str();
}

// ---------------------------------------------------------------------------
// Reading a file's attributes

// What the member's other records may take of its extended header: a
// path and a link target of any length the kernel takes, and the numbers.
constexpr size_t ATTRIBUTE_RECORDS_ROOM = 3 * 4096 + 1024;

// Where a list of names or a value is read from: the descriptor (fd not
// -1), else the name, following a final symbolic link or not.
struct xattr_source {
    int fd;
    const char *file;
    bool follow;
};

ssize_t list_names(const xattr_source &from, char *buffer, size_t size)
{
    return from.fd >= 0  ? flistxattr(from.fd, buffer, size)
           : from.follow ? listxattr(from.file, buffer, size)
                         : llistxattr(from.file, buffer, size);
}

ssize_t get_value(const xattr_source &from, const char *name, char *buffer, size_t size)
{
    return from.fd >= 0  ? fgetxattr(from.fd, name, buffer, size)
           : from.follow ? getxattr(from.file, name, buffer, size)
                         : lgetxattr(from.file, name, buffer, size);
}

// The first size offered for a list or a value. The kernel sets aside as
// much as the caller offers for each call, so a large buffer would cost
// every file; most lists and values fit this, and a longer one is asked
// for its size and read again.
constexpr size_t FIRST_TRY = 256;

// Reads what `call` (taking a buffer and its size, and with size 0 giving
// the size needed) returns into *out. False with errno set on failure.
template <typename Call> bool fetch(Call call, std::string *out)
{
    size_t size = FIRST_TRY;
    // The attribute may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        out->resize(size);
        ssize_t got = call(out->data(), size);
        if (got >= 0) {
            out->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
        ssize_t needed = call(nullptr, 0);
        if (needed < 0)
            return false;
        size = static_cast<size_t>(needed) + FIRST_TRY;
    }
    errno = ERANGE;
    return false;
}

bool no_attributes_here(int error_number)
{
    return error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// A value gone since the list was taken is no attribute of the file.
enum value_result { VALUE_READ, VALUE_GONE, VALUE_FAILED };

value_result read_value(const xattr_source &from, const char *name, std::string *value)
{
    if (fetch([&](char *buffer, size_t size) { return get_value(from, name, buffer, size); },
              value))
        return VALUE_READ;
    return errno == ENODATA ? VALUE_GONE : VALUE_FAILED;
}

bool read_acl_text(int fd, const char *file, bool default_acl, std::string *text)
{
    acl_holder acl(fd >= 0 && !default_acl
                       ? acl_get_fd(fd)
                       : acl_get_file(file, default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS));
    if (!acl.acl)
        return false;
    return acl_archive_text(acl.acl, text);
}

void read_attributes_warning(const char *file)
{
    int saved = errno;
    error(0, saved, _("%s: Warning: Cannot read extended attributes; archived without them"),
          quote_colon(file));
}

// ---------------------------------------------------------------------------
// Restoring

// The names already warned about this run.
std::unordered_set<std::string> refused_names;

bool is_refusal(int error_number)
{
    return error_number == ENOTSUP || error_number == EOPNOTSUPP || error_number == EPERM ||
           error_number == EACCES;
}

// A refusal is warned about once per name; anything else is an error.
void report_set_failure(const char *file, const char *what, int error_number)
{
    if (is_refusal(error_number)) {
        if (!refused_names.insert(what).second)
            return;
        error(0, error_number, _("%s: Warning: Cannot set %s"), quote_colon(file),
              quote_locale_n(1, what));
        return;
    }
    error(0, error_number, _("%s: Cannot set %s"), quote_colon(file), quote_locale_n(1, what));
    raise_exit_status(2);
}

int set_one_xattr(int fd, const char *file, const family_value &xattr)
{
    return fd >= 0 ? fsetxattr(fd, xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0)
                   : lsetxattr(file, xattr.name.c_str(), xattr.value.data(), xattr.value.size(), 0);
}

// A user.* attribute needs write permission on the file even from its
// owner: an ordinary user restoring a read-only file lends it the owner's
// write bit for the call.
int set_xattr_lending_write(int fd, const char *file, const family_value &xattr)
{
    struct stat status;
    int found = fd >= 0 ? fstat(fd, &status) : lstat(file, &status);
    if (found != 0 || status.st_uid != geteuid() || S_ISLNK(status.st_mode) ||
        (status.st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    mode_t mode = status.st_mode & 07777;
    int lent = fd >= 0 ? fchmod(fd, mode | S_IWUSR) : chmod(file, mode | S_IWUSR);
    if (lent != 0) {
        errno = EACCES;
        return -1;
    }
    int result = set_one_xattr(fd, file, xattr);
    int saved = errno;
    if (fd >= 0)
        fchmod(fd, mode);
    else
        chmod(file, mode);
    errno = saved;
    return result;
}

// The namespaces the kernel takes on a symbolic link itself.
bool allowed_on_symlink(const char *name)
{
    return starts_with(name, "trusted.") || starts_with(name, "security.");
}

// ---------------------------------------------------------------------------
// Comparing

// The name of `name` from dir_fd, for the calls that take no directory.
std::string path_from(int dir_fd, const char *name)
{
    if (dir_fd == AT_FDCWD || name[0] == '/')
        return name;
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

// The covered attributes of the file, sorted by name; false when they
// cannot be read (reported).
bool file_xattrs_for_compare(const char *path, const char *shown, std::vector<family_value> *xattrs)
{
    const attribute_policy &policy = attributes_in_force();
    xattrs->clear();
    xattr_source from{-1, path, false};
    std::string names;
    if (!fetch([&](char *buffer, size_t size) { return list_names(from, buffer, size); }, &names)) {
        if (no_attributes_here(errno))
            return true;
        int saved = errno;
        error(0, saved, _("%s: Cannot read extended attributes"), quote_colon(shown));
        raise_exit_status(2);
        return false;
    }
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char *name = names.c_str() + at;
        if (!xattr_name_selected(policy, name))
            continue;
        family_value xattr{name, std::string()};
        value_result result = read_value(from, name, &xattr.value);
        if (result == VALUE_GONE)
            continue;
        if (result == VALUE_FAILED) {
            int saved = errno;
            error(0, saved, _("%s: Cannot read extended attributes"), quote_colon(shown));
            raise_exit_status(2);
            return false;
        }
        xattrs->push_back(std::move(xattr));
    }
    return true;
}

void sort_by_name(std::vector<family_value> *xattrs)
{
    std::sort(xattrs->begin(), xattrs->end(),
              [](const family_value &a, const family_value &b) { return a.name < b.name; });
}

// The archived attributes the policy covers (for a symbolic link, those
// the kernel takes on one), sorted by name. The reader keeps one value of
// each name.
std::vector<family_value> archived_xattrs_for_compare(const std::vector<family_value> &xattrs,
                                                      bool symlink)
{
    const attribute_policy &policy = attributes_in_force();
    std::vector<family_value> kept;
    for (const family_value &xattr : xattrs)
        if (xattr_name_selected(policy, xattr.name.c_str()) &&
            (!symlink || allowed_on_symlink(xattr.name.c_str())))
            kept.push_back(xattr);
    sort_by_name(&kept);
    return kept;
}

bool same_xattrs(const std::vector<family_value> &a, const std::vector<family_value> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].value != b[i].value)
            return false;
    return true;
}

// Whether the file's ACL of this kind matches the archived one (absent
// when `archived` is null). Quiet: an archived text that cannot be read
// counts as different.
bool same_acl(const char *path, bool default_acl, const std::string *archived)
{
    acl_holder file(acl_get_file(path, default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS));
    if (!file.acl)
        return archived == nullptr && no_attributes_here(errno);
    if (!archived) {
        // Without an archived ACL the file matches when it has none beyond
        // its mode bits.
        return default_acl ? acl_entries(file.acl) == 0 : acl_equiv_mode(file.acl, nullptr) == 0;
    }
    acl_holder expected(acl_from_archive_text_quietly(*archived));
    return expected.acl && acl_cmp(file.acl, expected.acl) == 0;
}

}  // namespace

namespace {
// Worked out at the first use, when the checks have settled the settings.
attribute_policy run_policy;
bool policy_settled = false;
}  // namespace

void attribute_records::clear()
{
    xattrs.clear();
    has_access_acl = has_default_acl = false;
    access_acl.clear();
    default_acl.clear();
}

attribute_records member_attribute_records(const member_info &member)
{
    attribute_records records;
    records.xattrs = member.xattrs;
    records.has_access_acl = member.has_access_acl;
    records.access_acl = member.access_acl;
    records.has_default_acl = member.has_default_acl;
    records.default_acl = member.default_acl;
    return records;
}

void append_attribute_records(const attribute_records &records, std::string *out)
{
    std::string key;
    for (const family_value &xattr : records.xattrs) {
        key.assign(XATTR_KEY_PREFIX);
        key += xattr.name;
        append_extended_record(out, key, xattr.value);
    }
    if (records.has_access_acl)
        append_extended_record(out, ACL_ACCESS_KEY, records.access_acl);
    if (records.has_default_acl)
        append_extended_record(out, ACL_DEFAULT_KEY, records.default_acl);
}

const attribute_policy &attributes_in_force()
{
    if (!policy_settled) {
        run_policy = settle_policy();
        policy_settled = true;
    }
    return run_policy;
}

bool xattr_name_selected(const attribute_policy &policy, const char *name)
{
    if (is_acl_name(name))
        return false;
    if (std::strcmp(name, SELINUX_XATTR) == 0) {
        if (!policy.selinux)
            return false;
    } else if (!policy.xattrs || (policy.user_only && !starts_with(name, "user."))) {
        return false;
    }
    const archiver_settings &s = run_settings;
    if (!s.xattrs_include.empty() && !matches_any(s.xattrs_include, name))
        return false;
    return !matches_any(s.xattrs_exclude, name);
}

bool read_file_attributes(int fd, const char *name, const struct stat &status,
                          attribute_records *records)
{
    records->clear();
    const attribute_policy &policy = attributes_in_force();
    if (!policy.any())
        return true;
    // With -h the status is the target's, and so are the attributes.
    reachable_name reached;
    if (fd < 0) {
        reach(name, &reached);
        if (!reached.name) {
            read_attributes_warning(name);
            return false;
        }
    }
    const char *path = fd < 0 ? reached.name : name;
    xattr_source from{fd, path, run_settings.dereference && !S_ISLNK(status.st_mode)};
    // Kept from file to file, so that its storage is reused.
    static std::string list;
    if (!fetch([&](char *buffer, size_t size) { return list_names(from, buffer, size); }, &list)) {
        if (no_attributes_here(errno))
            return true;
        read_attributes_warning(name);
        return false;
    }
    bool symlink = S_ISLNK(status.st_mode);
    for (size_t at = 0; at < list.size(); at += std::strlen(list.c_str() + at) + 1) {
        const char *xattr = list.c_str() + at;
        if (is_acl_name(xattr)) {
            if (!policy.acls || symlink)
                continue;
            bool default_acl = std::strcmp(xattr, DEFAULT_ACL_XATTR) == 0;
            if (default_acl && !S_ISDIR(status.st_mode))
                continue;
            std::string &text = default_acl ? records->default_acl : records->access_acl;
            if (!read_acl_text(fd, path, default_acl, &text)) {
                if (errno == ENODATA)
                    continue;
                read_attributes_warning(name);
                records->clear();
                return false;
            }
            (default_acl ? records->has_default_acl : records->has_access_acl) = true;
            continue;
        }
        if (!xattr_name_selected(policy, xattr))
            continue;
        family_value entry{xattr, std::string()};
        switch (read_value(from, xattr, &entry.value)) {
        case VALUE_READ: records->xattrs.push_back(std::move(entry)); break;
        case VALUE_GONE: break;
        case VALUE_FAILED:
            read_attributes_warning(name);
            records->clear();
            return false;
        }
    }
    return true;
}

void add_file_attribute_records(int fd, const char *name, const struct stat &status)
{
    if (!attributes_in_force().any())
        return;
    // Kept from file to file, so that its storage is reused.
    static attribute_records records;
    static std::string text;
    if (!read_file_attributes(fd, name, status, &records))
        return;
    text.clear();
    append_attribute_records(records, &text);
    // No reader takes an extended header over its limit: what would not
    // fit in one, beside the member's own records, is left out whole.
    if (text.size() > EXTENDED_HEADER_MAX - ATTRIBUTE_RECORDS_ROOM) {
        error(0, 0,
              _("%s: Warning: Extended attributes of %s bytes do not fit an extended header; "
                "archived without them"),
              quote_colon(name), std::to_string(text.size()).c_str());
        return;
    }
    member_being_written.extra_extended += text;
}

void restore_file_acls(int fd, const char *name, const char *shown,
                       const attribute_records &records, char typeflag)
{
    if (!attributes_in_force().acls || typeflag == TYPE_SYMLINK ||
        !(records.has_access_acl || records.has_default_acl))
        return;
    reachable_name reached;
    reach(name, &reached);
    if (!reached.name) {
        report_set_failure(shown, ACCESS_ACL_XATTR, errno);
        return;
    }
    if (records.has_access_acl) {
        acl_holder acl(acl_from_archive_text(records.access_acl, shown, false));
        if (acl.acl) {
            int result = fd >= 0 ? acl_set_fd(fd, acl.acl)
                                 : acl_set_file(reached.name, ACL_TYPE_ACCESS, acl.acl);
            if (result != 0)
                report_set_failure(shown, ACCESS_ACL_XATTR, errno);
        }
    }
    bool directory = typeflag == TYPE_DIRECTORY || typeflag == TYPE_DUMPDIR;
    if (records.has_default_acl && directory) {
        acl_holder acl(acl_from_archive_text(records.default_acl, shown, true));
        if (acl.acl && acl_set_file(reached.name, ACL_TYPE_DEFAULT, acl.acl) != 0)
            report_set_failure(shown, DEFAULT_ACL_XATTR, errno);
    }
}

void restore_file_xattrs(int fd, const char *name, const char *shown,
                         const attribute_records &records, char typeflag)
{
    const attribute_policy &policy = attributes_in_force();
    bool symlink = typeflag == TYPE_SYMLINK;
    static const bool root = geteuid() == 0;
    if (records.xattrs.empty())
        return;
    reachable_name reached;
    if (fd < 0) {
        reach(name, &reached);
        if (!reached.name) {
            report_set_failure(shown, records.xattrs.front().name.c_str(), errno);
            return;
        }
    }
    const char *path = fd < 0 ? reached.name : name;
    // The capability goes last of all, so that nothing set after the owner
    // can come after it.
    const family_value *capability = nullptr;
    for (const family_value &xattr : records.xattrs) {
        const char *xname = xattr.name.c_str();
        if (!xattr_name_selected(policy, xname) || (symlink && !allowed_on_symlink(xname)))
            continue;
        if (xattr.name == CAPABILITY_XATTR) {
            capability = &xattr;
            continue;
        }
        int result = set_one_xattr(fd, path, xattr);
        if (result != 0 && errno == EACCES && !root && starts_with(xname, "user."))
            result = set_xattr_lending_write(fd, path, xattr);
        if (result != 0)
            report_set_failure(shown, xname, errno);
    }
    if (capability && set_one_xattr(fd, path, *capability) != 0)
        report_set_failure(shown, CAPABILITY_XATTR, errno);
}

void compare_file_attributes(int dir_fd, const char *name, const member_info &records,
                             char typeflag)
{
    const attribute_policy &policy = attributes_in_force();
    reachable_name reached;
    std::string path = path_from(dir_fd, name);
    if (dir_fd == AT_FDCWD) {
        reach(name, &reached);
        if (reached.name)
            path = reached.name;
    }
    bool symlink = typeflag == TYPE_SYMLINK;
    if ((policy.xattrs || policy.selinux) && (policy.xattrs_given || !records.xattrs.empty())) {
        std::vector<family_value> on_file;
        if (file_xattrs_for_compare(path.c_str(), name, &on_file)) {
            sort_by_name(&on_file);
            std::vector<family_value> archived = archived_xattrs_for_compare(records.xattrs,
                                                                             symlink);
            if (!same_xattrs(on_file, archived))
                note_difference(_("Extended attributes differ"));
        }
    }
    bool carries_acl = records.has_access_acl || records.has_default_acl;
    if (!policy.acls || symlink || !(policy.acls_given || carries_acl))
        return;
    bool same = same_acl(path.c_str(), false,
                         records.has_access_acl ? &records.access_acl : nullptr);
    bool directory = typeflag == TYPE_DIRECTORY || typeflag == TYPE_DUMPDIR;
    if (same && directory)
        same = same_acl(path.c_str(), true,
                        records.has_default_acl ? &records.default_acl : nullptr);
    if (!same)
        note_difference(_("ACL differs"));
}

void xattrs_reset_for_tests()
{
    refused_names.clear();
    policy_settled = false;
}
