/*
 * Parses owner and group map files into two tables and looks up which id and name replace a given
 * pair. load_owner_map splits each line into words, has parse_new turn the second into an id and
 * name, and files the result by number or by name according to the first. map_owner only reads
 * those tables, so the maps must be loaded before the first lookup.
 */
#include "archiver/format/owner_map.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "archiver/format/owners.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"
#include "support/xstrtol.h"

namespace {

struct mapped_to {
    std::uint32_t id = 0;
    std::string name;
};

struct owner_map {
    bool active = false;
    std::map<std::uint32_t, mapped_to> by_id;
    std::map<std::string, mapped_to> by_name;
};

owner_map owner_mapping;
owner_map group_mapping;

owner_map &map_of(bool group)
{
    return group ? group_mapping : owner_mapping;
}

// "#ID" or "+ID" with ID a decimal number that fits 32 bits.
bool id_word(const std::string &word, std::uint32_t *id)
{
    if (word.size() < 2 || (word[0] != '#' && word[0] != '+'))
        return false;
    std::uintmax_t number;
    // The digit test refuses a sign or blank after the prefix: "#+5" is no id, while "#5" gives 5.
    // The value 4294967296 fails the range test instead of wrapping to 0 in the cast below.
    if (xstrtoumax(word.c_str() + 1, nullptr, 10, &number, "") != CONV_OK || number > UINT32_MAX ||
        !(word[1] >= '0' && word[1] <= '9'))
        return false;
    *id = static_cast<std::uint32_t>(number);
    return true;
}

// NEW[:ID] into *to; false with *problem set when it says nothing usable.
bool parse_new(const std::string &word, bool group, mapped_to *to, const char **problem)
{
    std::uint32_t id;
    if (id_word(word, &id)) {
        to->id = id;
        to->name = group ? group_name_of(id) : user_name_of(id);
        return true;
    }
    // The last colon splits the word, so "a:b:7" gives the name "a:b" with id 7. The system is not
    // asked on this path, so the name need not exist on this machine.
    size_t colon = word.rfind(':');
    if (colon != std::string::npos) {
        std::uintmax_t number;
        std::string digits = word.substr(colon + 1);
        if (colon == 0 || digits.empty() || !(digits[0] >= '0' && digits[0] <= '9') ||
            xstrtoumax(digits.c_str(), nullptr, 10, &number, "") != CONV_OK ||
            number > UINT32_MAX) {
            *problem = _("NEW must be NAME, NAME:ID or #ID");
            return false;
        }
        to->name = word.substr(0, colon);
        to->id = static_cast<std::uint32_t>(number);
        return true;
    }
    to->name = word;
    bool known;
    if (group) {
        gid_t gid;
        known = group_id_of(word, &gid);
        to->id = gid;
    } else {
        uid_t uid;
        known = user_id_of(word, &uid);
        to->id = uid;
    }
    if (!known) {
        *problem = group ? _("no such group: give its id as NAME:ID")
                         : _("no such user: give its id as NAME:ID");
        return false;
    }
    return true;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        // A carriage return counts as a blank, so a line ending in CR LF leaves nothing extra on
        // its last word.
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

}  // namespace

bool load_owner_map(const char *file_name, bool group)
{
    FILE *file = std::fopen(file_name, "r");
    if (!file) {
        error(0, errno, _("%s: Cannot open"), quote_colon(file_name));
        return false;
    }
    owner_map &map = map_of(group);
    // Set before any line is read, so a file holding only comments still makes the map active.
    map.active = true;
    bool good = true;
    std::string line;
    unsigned long number = 0;
    int c;
    do {
        c = std::getc(file);
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        // A final newline yields no extra line, while a last line without one is still handled:
        // continue jumps to the loop's test of c, which then stops.
        if (c == EOF && line.empty())
            break;
        ++number;
        std::vector<std::string> words = words_of(line);
        line.clear();
        std::uint32_t old_id = 0;
        // "#5 bob:7" goes on as a mapping for id 5, while "#note" is skipped. A first word "+x" is
        // no comment and maps that literal name.
        if (words.empty() || (words[0][0] == '#' && !id_word(words[0], &old_id)))
            continue;
        const char *problem = nullptr;
        mapped_to to;
        if (words.size() != 2)
            problem = _("a mapping is OLD NEW[:ID]");
        else
            parse_new(words[1], group, &to, &problem);
        if (problem) {
            error_at_line(0, 0, file_name, number, "%s", problem);
            good = false;
            continue;
        }
        // Parsed again because the comment test calls id_word only after '#', so "+5" has not set
        // old_id yet. A repeated OLD replaces its earlier entry.
        if (id_word(words[0], &old_id))
            map.by_id[old_id] = to;
        else
            map.by_name[words[0]] = to;
    } while (c != EOF);
    if (std::ferror(file)) {
        error(0, errno, _("%s: Read error"), quote_colon(file_name));
        good = false;
    }
    std::fclose(file);
    return good;
}

bool owner_map_active(bool group)
{
    return map_of(group).active;
}

bool map_owner(bool group, std::uint32_t *id, const std::string &name, std::string *mapped_name)
{
    const owner_map &map = map_of(group);
    const mapped_to *to = nullptr;
    // The id wins over the name: with "+100 ann:5" and "bob carl:6", id 100 named bob becomes ann
    // with id 5.
    auto by_id = map.by_id.find(*id);
    if (by_id != map.by_id.end()) {
        to = &by_id->second;
    } else if (!name.empty()) {
        auto by_name = map.by_name.find(name);
        if (by_name != map.by_name.end())
            to = &by_name->second;
    }
    if (!to)
        return false;
    *id = to->id;
    *mapped_name = to->name;
    return true;
}
