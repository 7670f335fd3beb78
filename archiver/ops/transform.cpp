#include "archiver/ops/transform.h"

#include <cstring>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/format/header_writer.h"
#include "archiver/ops/reader.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

// The module's state.
struct transform_state {
    // The run's expressions, in command-line order; they live until exit.
    std::vector<name_transform> run_transforms;
    // The current member's names before and after rewrite_member_names.
    std::string member_stored_name;
    std::string member_rewritten_name;
};

transform_state transforming;

// The text up to the next unescaped `delimiter`, starting at *at; *at is
// left on that delimiter. An escaped delimiter stands for itself; every
// other escape is kept for the next stage. False when the text ends first.
bool take_part(const char **at, char delimiter, std::string *part)
{
    const char *p = *at;
    while (*p != '\0' && *p != delimiter) {
        if (p[0] == '\\' && p[1] == delimiter) {
            *part += delimiter;
            p += 2;
            continue;
        }
        if (p[0] == '\\' && p[1] != '\0')
            *part += *p++;
        *part += *p++;
    }
    *at = p;
    return *p == delimiter;
}

void add_literal(std::vector<replacement_piece> *pieces, char c)
{
    if (pieces->empty() || pieces->back().group >= 0)
        pieces->push_back(replacement_piece{});
    pieces->back().text += c;
}

// `&` is the whole match, `\1`-`\9` a group, `\&` and `\\` themselves,
// `\n` a newline; any other escaped character stands for itself.
bool parse_replacement(const std::string &text, unsigned groups,
                       std::vector<replacement_piece> *pieces, std::string *problem)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            pieces->push_back(replacement_piece{"", 0});
            continue;
        }
        if (c != '\\' || i + 1 == text.size()) {
            add_literal(pieces, c);
            continue;
        }
        char next = text[++i];
        if (next >= '1' && next <= '9') {
            unsigned group = static_cast<unsigned>(next - '0');
            if (group > groups) {
                *problem = _("invalid reference \\") + std::string(1, next) +
                           _(" on the replacement side");
                return false;
            }
            pieces->push_back(replacement_piece{"", static_cast<int>(group)});
        } else {
            add_literal(pieces, next == 'n' ? '\n' : next);
        }
    }
    return true;
}

// The largest number flag: no name has more matches than bytes.
constexpr unsigned long MAX_OCCURRENCE = 4294967295UL;

// Lowercase r, s, h name what the expression applies to; uppercase ones
// take a kind away from everything.  The flags end at the end of the text,
// or at a ";" when `*flags` ends one expression of several; *flags is left
// where they ended.
bool parse_flags(const char **flags, bool in_list, name_transform *out, int *compile_flags,
                 std::string *problem)
{
    unsigned chosen = 0;
    unsigned removed = 0;
    bool number_seen = false;
    const char *p = *flags;
    for (; *p != '\0' && !(in_list && *p == ';'); ++p) {
        switch (*p) {
        case 'g': out->global = true; break;
        case 'i': *compile_flags |= REG_ICASE; break;
        case 'x': break;  // the expressions are extended already
        case 'r': chosen |= NAME_REGULAR; break;
        case 's': chosen |= NAME_SYMLINK; break;
        case 'h': chosen |= NAME_HARDLINK; break;
        case 'R': removed |= NAME_REGULAR; break;
        case 'S': removed |= NAME_SYMLINK; break;
        case 'H': removed |= NAME_HARDLINK; break;
        default:
            if (*p >= '0' && *p <= '9' && !number_seen) {
                const char *digits = p;
                unsigned long n = 0;
                bool too_large = false;
                for (; *p >= '0' && *p <= '9'; ++p) {
                    n = n * 10 + static_cast<unsigned long>(*p - '0');
                    too_large = too_large || n > MAX_OCCURRENCE;
                    if (too_large)
                        n = 0;
                }
                if (too_large) {
                    *problem = _("invalid number flag ") + std::string(digits, p);
                    return false;
                }
                --p;
                if (n == 0) {
                    *problem = _("the number flag must not be 0");
                    return false;
                }
                out->occurrence = static_cast<unsigned>(n);
                number_seen = true;
                break;
            }
            *problem = _("unknown flag ") + std::string(1, *p);
            return false;
        }
    }
    out->scope = (chosen != 0 ? chosen : static_cast<unsigned>(NAME_ALL)) & ~removed;
    *flags = p;
    return true;
}

// Appends the replacement for the match in `regs`.
void append_replacement(const name_transform &transform, const char *subject,
                        const regmatch_t *regs, std::string *out)
{
    for (const replacement_piece &piece : transform.replacement) {
        if (piece.group < 0) {
            *out += piece.text;
            continue;
        }
        const regmatch_t &m = regs[piece.group];
        if (m.rm_so >= 0)
            out->append(subject + m.rm_so, static_cast<std::size_t>(m.rm_eo - m.rm_so));
    }
}

unsigned strip_count()
{
    return run_settings.strip_components;
}

void report_emptied(const char *name)
{
    error(0, 0, _("%s: Name is empty after --transform; member skipped"), quote_colon(name));
}

// A hard link whose target loses every component would point at the
// extraction directory itself, or at a member that no longer exists under
// any name: it cannot be made. Reading for listing only shows this; work
// on the file system fails for the member.
void report_unstrippable_target(const char *name, const char *target)
{
    error(0, 0, _("%s: Hard link target %s has no more than %u components; member skipped"),
          quote_colon(name), quote_name_n(1, target), strip_count());
    if (run_settings.operation != op_list)
        raise_exit_status(2);
}

}  // namespace

namespace {

// One expression from *at on; with `in_list` a ";" ends it too, and *at is
// left on that ";" (or the end).
bool parse_one_transform(const char **at, bool in_list, name_transform *out, std::string *problem)
{
    *out = name_transform{};
    const char *p = *at;
    if (p[0] != 's') {
        *problem = _("only the s command is supported");
        return false;
    }
    char delimiter = p[1];
    if (delimiter == '\0' || delimiter == '\\' || delimiter == '\n') {
        *problem = _("missing or invalid delimiter");
        return false;
    }
    p += 2;
    std::string pattern;
    std::string replacement;
    if (!take_part(&p, delimiter, &pattern)) {
        *problem = _("unterminated regular expression");
        return false;
    }
    ++p;
    if (!take_part(&p, delimiter, &replacement)) {
        *problem = _("unterminated replacement");
        return false;
    }
    ++p;
    int compile_flags = REG_EXTENDED;
    if (!parse_flags(&p, in_list, out, &compile_flags, problem))
        return false;
    *at = p;
    if (pattern.empty()) {
        *problem = _("empty regular expression");
        return false;
    }
    // The expression is compiled for the locale's characters and collation.
    locale_needed();
    int failure = regcomp(&out->regex, pattern.c_str(), compile_flags);
    if (failure != 0) {
        char text[256];
        regerror(failure, &out->regex, text, sizeof text);
        *problem = text;
        return false;
    }
    out->compiled = true;
    if (!parse_replacement(replacement, static_cast<unsigned>(out->regex.re_nsub),
                           &out->replacement, problem)) {
        free_transform(out);
        return false;
    }
    return true;
}

}  // namespace

bool parse_transform(const char *expression, name_transform *out, std::string *problem)
{
    return parse_one_transform(&expression, false, out, problem);
}

bool parse_transform_list(const char *text, std::vector<name_transform> *out, std::string *problem)
{
    std::vector<name_transform> parsed;
    const char *p = text;
    for (;;) {
        name_transform transform;
        if (!parse_one_transform(&p, true, &transform, problem)) {
            for (name_transform &done : parsed)
                free_transform(&done);
            return false;
        }
        parsed.push_back(transform);
        // A ";" at the very end ends the last expression, as in a script.
        if (*p == '\0' || (*p == ';' && p[1] == '\0'))
            break;
        ++p;
    }
    out->insert(out->end(), parsed.begin(), parsed.end());
    return true;
}

void free_transform(name_transform *transform)
{
    if (transform->compiled)
        regfree(&transform->regex);
    transform->compiled = false;
}

std::string apply_transform(const name_transform &transform, const std::string &name)
{
    const char *subject = name.c_str();
    const std::size_t length = name.size();
    std::string out;
    regmatch_t regs[10];
    std::size_t at = 0;
    unsigned matches = 0;
    // Where the last non-empty match ended: an empty match right there is
    // not another match, as with sed.
    std::size_t after_match = std::string::npos;
    while (at <= length) {
        // The search is told where the rest of the name begins and ends, so
        // that it does not measure the rest again for every match: a name
        // with a match in every byte costs time in its length, not in the
        // square of it. The offsets it gives count from the name's start.
        regs[0].rm_so = static_cast<regoff_t>(at);
        regs[0].rm_eo = static_cast<regoff_t>(length);
        int flags = REG_STARTEND | (at > 0 ? REG_NOTBOL : 0);
        if (regexec(&transform.regex, subject, 10, regs, flags) != 0)
            break;
        std::size_t start = static_cast<std::size_t>(regs[0].rm_so);
        std::size_t end = static_cast<std::size_t>(regs[0].rm_eo);
        if (start == end && start == after_match) {
            if (at < length)
                out += subject[at];
            ++at;
            continue;
        }
        ++matches;
        out.append(subject + at, start - at);
        bool replace = transform.global ? matches >= transform.occurrence
                                        : matches == transform.occurrence;
        if (replace)
            append_replacement(transform, subject, regs, &out);
        else
            out.append(subject + start, end - start);
        at = end;
        if (start != end)
            after_match = end;
        if (replace && !transform.global)
            break;
        // An empty match moves one character on, so that the search ends.
        if (start == end) {
            if (at < length)
                out += subject[at];
            ++at;
        }
    }
    if (at < length)
        out.append(subject + at, length - at);
    return out;
}

bool add_name_transform(const char *expression, std::string *problem)
{
    return parse_transform_list(expression, &transforming.run_transforms, problem);
}

std::string transform_name(const std::string &name, name_kind kind)
{
    std::string result = name;
    for (const name_transform &transform : transforming.run_transforms)
        if (transform.scope & kind)
            result = apply_transform(transform, result);
    return result;
}

bool strip_leading_components(std::string *name, unsigned count)
{
    std::size_t at = 0;
    const std::size_t length = name->size();
    for (unsigned dropped = 0; dropped < count; ++dropped) {
        while (at < length && (*name)[at] == '/')
            ++at;
        if (at == length)
            return false;
        while (at < length && (*name)[at] != '/')
            ++at;
    }
    while (at < length && (*name)[at] == '/')
        ++at;
    if (at == length)
        return false;
    name->erase(0, at);
    return true;
}

bool names_are_rewritten()
{
    return !transforming.run_transforms.empty() || strip_count() > 0;
}

bool rewrite_member_names()
{
    if (!names_are_rewritten())
        return true;
    std::string name = transform_name(current_member.name, NAME_REGULAR);
    if (name.empty()) {
        report_emptied(current_member.name.c_str());
        return false;
    }
    if (strip_count() > 0 && !strip_leading_components(&name, strip_count()))
        return false;
    std::string link = current_member.link_target;
    switch (current_member.header->header.typeflag) {
    case TYPE_HARD_LINK:
        link = transform_name(link, NAME_HARDLINK);
        if (link.empty()) {
            report_emptied_link_target(current_member.name.c_str());
            return false;
        }
        if (strip_count() > 0 && !strip_leading_components(&link, strip_count())) {
            report_unstrippable_target(current_member.name.c_str(), link.c_str());
            return false;
        }
        break;
    case TYPE_SYMLINK:
        link = transform_name(link, NAME_SYMLINK);
        if (link.empty()) {
            report_emptied_link_target(current_member.name.c_str());
            return false;
        }
        break;
    default: break;
    }
    transforming.member_stored_name = current_member.name;
    transforming.member_rewritten_name = name;
    current_member.name = name;
    current_member.link_target = link;
    return true;
}

const char *name_as_stored(const char *name)
{
    if (!names_are_rewritten() || transforming.member_rewritten_name != name)
        return name;
    return transforming.member_stored_name.c_str();
}

void report_emptied_link_target(const char *name)
{
    error(0, 0, _("%s: Link target is empty after --transform; member skipped"), quote_colon(name));
}

bool stored_name_survives(const char *stored)
{
    if (transforming.run_transforms.empty())
        return true;
    std::string name = transform_name(stored, NAME_REGULAR);
    std::size_t slashes = run_settings.absolute_names ? 0 : name.find_first_not_of('/');
    if (slashes != std::string::npos && slashes < name.size())
        return true;
    report_emptied(stored);
    return false;
}

namespace {

// A member name rewritten, and again without leading slashes unless -P,
// since a rewriting must not make it absolute.
std::string rewrite_member_name(const char *stored, name_kind kind)
{
    std::string name = transform_name(stored, kind);
    if (!run_settings.absolute_names) {
        std::size_t first = name.find_first_not_of('/');
        name.erase(0, first == std::string::npos ? name.size() : first);
    }
    return name;
}

}  // namespace

std::string rewrite_stored_name(const char *stored)
{
    if (transforming.run_transforms.empty())
        return stored;
    return rewrite_member_name(stored, NAME_REGULAR);
}

// A hard link's target is another member's name; a symbolic link's is
// free text and may be absolute.
std::string stored_link_target(const char *target, name_kind kind)
{
    if (kind == NAME_HARDLINK)
        return rewrite_member_name(target, kind);
    return transform_name(target, kind);
}
