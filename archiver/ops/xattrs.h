// A file's extended attributes and POSIX ACLs: what the options in force
// cover, reading them for creation, restoring them at extraction and
// comparing them for -d. The keys of the records that carry them are the
// format layer's (format/extended.h), which reads them into member_info.
// The ACLs' text form is acl_text's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archiver/format/extended.h"
#include "archiver/format/member.h"

// A member's extended attributes and ACLs, as its records carry them.
struct attribute_records {
    std::vector<family_value> xattrs;  // full names ("user.comment"), in archive order
    bool has_access_acl = false;
    std::string access_acl;  // the text as archived
    bool has_default_acl = false;
    std::string default_acl;
    bool empty() const
    {
        return xattrs.empty() && !has_access_acl && !has_default_acl;
    }
    void clear();
};

// Those of a member read from an archive.
attribute_records member_attribute_records(const member_info &member);

// Appends the records of *records to *out: SCHILY.xattr.NAME for each
// attribute in order, then SCHILY.acl.access, then SCHILY.acl.default.
void append_attribute_records(const attribute_records &records, std::string *out);

// The names of the two ACLs among a file's extended attributes: the
// kernel's form of each, which the ACL records carry in text form instead.
constexpr const char ACCESS_ACL_XATTR[] = "system.posix_acl_access";
constexpr const char DEFAULT_ACL_XATTR[] = "system.posix_acl_default";
// The security label, under --selinux rather than --xattrs.
constexpr const char SELINUX_XATTR[] = "security.selinux";
// Set only after the owner: changing the owner clears it.
constexpr const char CAPABILITY_XATTR[] = "security.capability";

// What the options in force cover for this run's operation. With neither
// the option nor its --no- form, creation (-c, -r, -u) stores all three
// only with --format=extended; extraction and comparison take what the
// archive carries when running as root, and an ordinary user the user.*
// attributes and the ACLs.
struct attribute_policy {
    bool xattrs = false;     // attributes other than the label and the ACLs
    bool user_only = false;  // of those, the user.* namespace alone
    bool selinux = false;    // security.selinux
    bool acls = false;       // the access and default ACLs
    // -d compares what was asked for by name always, the defaults only for
    // members whose archive records carry some.
    bool xattrs_given = false;
    bool acls_given = false;
    bool any() const
    {
        return xattrs || selinux || acls;
    }
};

// The policy of this run, worked out from run_settings once.
const attribute_policy &attributes_in_force();

// True when the attribute `name` is covered: by its namespace and option,
// then by --xattrs-include (when any is given, one must match) and
// --xattrs-exclude (none may match). The two ACL names are never covered
// here: the ACL records carry them.
bool xattr_name_selected(const attribute_policy &policy, const char *name);

// ---------------------------------------------------------------------------
// Creation

// Reads what the policy covers of the file's attributes into *records
// (cleared first). `fd` is a descriptor already open on the file, or -1:
// the name is then used, never following a symbolic link. A file without
// attributes costs one list call and nothing more. A file whose attributes
// cannot be read gets one warning and false; *records is then empty.
bool read_file_attributes(int fd, const char *name, const struct stat &status,
                          attribute_records *records);

// read_file_attributes for the member about to be begun: its records are
// appended to member_being_written.extra_extended, which header_begin
// writes in front of the member. Nothing is read when the policy covers
// nothing.
void add_file_attribute_records(int fd, const char *name, const struct stat &status);

// ---------------------------------------------------------------------------
// Extraction

// The steps of restoring, in the order restoring takes them: the ACLs
// after the mode (a chmod after them would change the mask), the
// attributes after the owner (changing the owner clears a capability).
// Each does nothing for a member without such records. `fd` is a
// descriptor open on the file or -1 (the name is then used, and a symbolic
// link gets its own attributes). Messages name the file `shown`, the
// member's name, which the name the calls take need not be. A refusal by
// the file system or for lack of privilege gives one warning per attribute
// name per run; any other failure is an error, exit status 2.
void restore_file_acls(int fd, const char *name, const char *shown,
                       const attribute_records &records, char typeflag);
void restore_file_xattrs(int fd, const char *name, const char *shown,
                         const attribute_records &records, char typeflag);

// ---------------------------------------------------------------------------
// Comparison

// For -d: notes "Extended attributes differ" and "ACL differs" when what
// the member carries differs from the file `name` (looked up from dir_fd,
// not following a final symbolic link), for what the policy covers.
void compare_file_attributes(int dir_fd, const char *name, const member_info &member,
                             char typeflag);

// Forgets the once-per-run warnings and the policy, which the next use
// works out again from run_settings (for tests).
void xattrs_reset_for_tests();
