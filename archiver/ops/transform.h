// Rewriting member names: --transform expressions (sed-like substitutions
// over POSIX extended regular expressions) and --strip-components.
//
// Creation rewrites the stored name of every member and its link target;
// reading (list, extract, compare) rewrites the name and link target of
// every selected member before its handler sees it. Selection by name
// arguments and exclusions still looks at the names as stored.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

// What an expression applies to (its r, s and h flags); all by default.
enum name_kind : unsigned {
    NAME_REGULAR = 1,   // member names
    NAME_SYMLINK = 2,   // symbolic link targets
    NAME_HARDLINK = 4,  // hard link targets
    NAME_ALL = 7,
};

// A piece of the replacement: literal text, or a group of the match
// (0 is the whole match, written `&`; 1-9 are `\1`-`\9`).
struct replacement_piece {
    std::string text;
    int group = -1;  // -1: the piece is `text`
};

struct name_transform {
    regex_t regex;
    bool compiled = false;
    std::vector<replacement_piece> replacement;
    bool global = false;      // g: every match (from the Nth on)
    unsigned occurrence = 1;  // a number flag: the Nth match
    unsigned scope = NAME_ALL;
};

// Compiles "sDELIMregexDELIMreplacementDELIMflags" into *out. On failure
// returns false with *problem saying what is wrong, and *out holds nothing
// to free.
bool parse_transform(const char *expression, name_transform *out, std::string *problem);

// Compiles one or more expressions separated by ";" (a last ";" may end
// the text) and appends them to *out in order. On failure returns false
// with *problem saying what is wrong, and *out is left as it was.
bool parse_transform_list(const char *text, std::vector<name_transform> *out, std::string *problem);

// Releases the compiled regular expression.
void free_transform(name_transform *transform);

// The name with one expression applied.
std::string apply_transform(const name_transform &transform, const std::string &name);

// Adds the expressions of one --transform (see parse_transform_list) to
// the run's list; false with *problem when one does not compile.
bool add_name_transform(const char *expression, std::string *problem);

// The name with every expression of the run that applies to `kind`
// applied in the order given.
std::string transform_name(const std::string &name, name_kind kind);

// Drops `count` leading components ("/"-separated, empty ones not
// counted) from *name. Returns false, leaving *name alone, when the name
// has no more than `count` components.
bool strip_leading_components(std::string *name, unsigned count);

// Reading: rewrites current_member's name and link target. Returns false
// when the member is to be skipped: its name has too few components, or
// (reported) the expressions emptied its name or link target, or its hard
// link target has too few components (status 2 unless listing).
bool rewrite_member_names();

// The name the current member has in the archive when `name` is what
// rewrite_member_names made of it, else `name`: a member continued on the
// next volume is found there by its stored name.
const char *name_as_stored(const char *name);

// Creation: whether the file of this name, stored under `stored` (its name
// as header_begin would store it), may have a member. A name that the
// expressions empty is reported and has none.
bool stored_name_survives(const char *stored);

// "NAME: Link target is empty after --transform; member skipped".
void report_emptied_link_target(const char *name);

// Creation: a link target as it is stored; an empty one means the member
// is skipped (see report_emptied_link_target).
std::string stored_link_target(const char *target, name_kind kind);

// Creation: the name header_begin stores for `stored`, rewritten by the
// expressions (and then without leading slashes unless -P); unchanged when
// no expression was given. The header writer's stored_name hook.
std::string rewrite_stored_name(const char *stored);

// True when any --transform or --strip-components was given.
bool names_are_rewritten();
