#include "archiver/support/getdate.h"

#include <cstdint>
#include <cstring>
#include <string>

// The text is cut into tokens by a scanner with word tables, and the tokens
// are read item by item.  Every item of the grammar begins with a token
// that tells its kind, and where one item could either end or go on (a
// number followed by a signed number, a month, a weekday, a unit), it goes
// on: the longer reading is always the one taken, and once taken, a token
// that does not fit it makes the whole text fail.  No item nests inside
// another, so reading needs no stack of its own.  The items fill a parse
// state, which is then turned into a time with mktime and corrections for
// an explicit zone and relative offsets.

namespace {

enum token_kind {
    TOKEN_END,
    TOKEN_NUMBER,     // unsigned number, or a word that stands for one
    TOKEN_SIGNED,     // number written with a leading '+' or '-'
    TOKEN_MERIDIAN,   // value: CLOCK_AM or CLOCK_PM
    TOKEN_MONTH,      // value: 1 to 12
    TOKEN_WEEKDAY,    // value: 0 (Sunday) to 6
    TOKEN_YEAR_UNIT,  // value: the unit's multiple
    TOKEN_MONTH_UNIT,
    TOKEN_DAY_UNIT,
    TOKEN_HOUR_UNIT,
    TOKEN_MINUTE_UNIT,
    TOKEN_SECOND_UNIT,
    TOKEN_AGO,
    TOKEN_DST,
    TOKEN_ZONE,           // value: minutes east of UTC
    TOKEN_DAYLIGHT_ZONE,  // value: the standard offset; an hour is added
    TOKEN_LOCAL_ZONE,     // value: the daylight flag, -1 when ambiguous
    TOKEN_CHAR,           // any other single character, in ch; '?' for
                          // an unknown word or a number out of range
};

enum clock_kind { CLOCK_AM, CLOCK_PM, CLOCK_24 };

struct token {
    token_kind kind = TOKEN_END;
    int value = 0;
    int digits = 0;  // numbers: digits written, sign excluded
    char ch = 0;
};

struct word_entry {
    const char *name;
    token_kind kind;
    int value;
};

const word_entry meridian_words[] = {
    {"AM", TOKEN_MERIDIAN, CLOCK_AM},
    {"A.M.", TOKEN_MERIDIAN, CLOCK_AM},
    {"PM", TOKEN_MERIDIAN, CLOCK_PM},
    {"P.M.", TOKEN_MERIDIAN, CLOCK_PM},
};

// Months first: a three-letter word is matched against the first three
// letters of each entry in this order.
const word_entry month_and_weekday_words[] = {
    {"JANUARY", TOKEN_MONTH, 1},   {"FEBRUARY", TOKEN_MONTH, 2},   {"MARCH", TOKEN_MONTH, 3},
    {"APRIL", TOKEN_MONTH, 4},     {"MAY", TOKEN_MONTH, 5},        {"JUNE", TOKEN_MONTH, 6},
    {"JULY", TOKEN_MONTH, 7},      {"AUGUST", TOKEN_MONTH, 8},     {"SEPTEMBER", TOKEN_MONTH, 9},
    {"SEPT", TOKEN_MONTH, 9},      {"OCTOBER", TOKEN_MONTH, 10},   {"NOVEMBER", TOKEN_MONTH, 11},
    {"DECEMBER", TOKEN_MONTH, 12}, {"SUNDAY", TOKEN_WEEKDAY, 0},   {"MONDAY", TOKEN_WEEKDAY, 1},
    {"TUESDAY", TOKEN_WEEKDAY, 2}, {"TUES", TOKEN_WEEKDAY, 2},     {"WEDNESDAY", TOKEN_WEEKDAY, 3},
    {"WEDNES", TOKEN_WEEKDAY, 3},  {"THURSDAY", TOKEN_WEEKDAY, 4}, {"THUR", TOKEN_WEEKDAY, 4},
    {"THURS", TOKEN_WEEKDAY, 4},   {"FRIDAY", TOKEN_WEEKDAY, 5},   {"SATURDAY", TOKEN_WEEKDAY, 6},
};

const word_entry unit_words[] = {
    {"YEAR", TOKEN_YEAR_UNIT, 1},      {"MONTH", TOKEN_MONTH_UNIT, 1},
    {"FORTNIGHT", TOKEN_DAY_UNIT, 14}, {"WEEK", TOKEN_DAY_UNIT, 7},
    {"DAY", TOKEN_DAY_UNIT, 1},        {"HOUR", TOKEN_HOUR_UNIT, 1},
    {"MINUTE", TOKEN_MINUTE_UNIT, 1},  {"MIN", TOKEN_MINUTE_UNIT, 1},
    {"SECOND", TOKEN_SECOND_UNIT, 1},  {"SEC", TOKEN_SECOND_UNIT, 1},
};

// "SECOND" is missing from the ordinals on purpose: it is the unit.
const word_entry relative_words[] = {
    {"TOMORROW", TOKEN_MINUTE_UNIT, 24 * 60},
    {"YESTERDAY", TOKEN_MINUTE_UNIT, -24 * 60},
    {"TODAY", TOKEN_MINUTE_UNIT, 0},
    {"NOW", TOKEN_MINUTE_UNIT, 0},
    {"LAST", TOKEN_NUMBER, -1},
    {"THIS", TOKEN_NUMBER, 0},
    {"NEXT", TOKEN_NUMBER, 1},
    {"FIRST", TOKEN_NUMBER, 1},
    {"THIRD", TOKEN_NUMBER, 3},
    {"FOURTH", TOKEN_NUMBER, 4},
    {"FIFTH", TOKEN_NUMBER, 5},
    {"SIXTH", TOKEN_NUMBER, 6},
    {"SEVENTH", TOKEN_NUMBER, 7},
    {"EIGHTH", TOKEN_NUMBER, 8},
    {"NINTH", TOKEN_NUMBER, 9},
    {"TENTH", TOKEN_NUMBER, 10},
    {"ELEVENTH", TOKEN_NUMBER, 11},
    {"TWELFTH", TOKEN_NUMBER, 12},
    {"AGO", TOKEN_AGO, 0},
};

// Daylight zones carry their standard offset; using one adds the hour.
const word_entry zone_words[] = {
    {"GMT", TOKEN_ZONE, 0},
    {"UT", TOKEN_ZONE, 0},
    {"UTC", TOKEN_ZONE, 0},
    {"WET", TOKEN_ZONE, 0},
    {"WEST", TOKEN_DAYLIGHT_ZONE, 0},
    {"BST", TOKEN_DAYLIGHT_ZONE, 0},
    {"ART", TOKEN_ZONE, -180},
    {"BRT", TOKEN_ZONE, -180},
    {"BRST", TOKEN_DAYLIGHT_ZONE, -180},
    {"NST", TOKEN_ZONE, -210},
    {"NDT", TOKEN_DAYLIGHT_ZONE, -210},
    {"AST", TOKEN_ZONE, -240},
    {"ADT", TOKEN_DAYLIGHT_ZONE, -240},
    {"CLT", TOKEN_ZONE, -240},
    {"CLST", TOKEN_DAYLIGHT_ZONE, -240},
    {"EST", TOKEN_ZONE, -300},
    {"EDT", TOKEN_DAYLIGHT_ZONE, -300},
    {"CST", TOKEN_ZONE, -360},
    {"CDT", TOKEN_DAYLIGHT_ZONE, -360},
    {"MST", TOKEN_ZONE, -420},
    {"MDT", TOKEN_DAYLIGHT_ZONE, -420},
    {"PST", TOKEN_ZONE, -480},
    {"PDT", TOKEN_DAYLIGHT_ZONE, -480},
    {"AKST", TOKEN_ZONE, -540},
    {"AKDT", TOKEN_DAYLIGHT_ZONE, -540},
    {"HST", TOKEN_ZONE, -600},
    {"HAST", TOKEN_ZONE, -600},
    {"HADT", TOKEN_DAYLIGHT_ZONE, -600},
    {"SST", TOKEN_ZONE, -720},
    {"WAT", TOKEN_ZONE, 60},
    {"CET", TOKEN_ZONE, 60},
    {"CEST", TOKEN_DAYLIGHT_ZONE, 60},
    {"MET", TOKEN_ZONE, 60},
    {"MEZ", TOKEN_ZONE, 60},
    {"MEST", TOKEN_DAYLIGHT_ZONE, 60},
    {"MESZ", TOKEN_DAYLIGHT_ZONE, 60},
    {"EET", TOKEN_ZONE, 120},
    {"EEST", TOKEN_DAYLIGHT_ZONE, 120},
    {"CAT", TOKEN_ZONE, 120},
    {"SAST", TOKEN_ZONE, 120},
    {"EAT", TOKEN_ZONE, 180},
    {"MSK", TOKEN_ZONE, 180},
    {"MSD", TOKEN_DAYLIGHT_ZONE, 180},
    {"IST", TOKEN_ZONE, 330},
    {"SGT", TOKEN_ZONE, 480},
    {"KST", TOKEN_ZONE, 540},
    {"JST", TOKEN_ZONE, 540},
    {"GST", TOKEN_ZONE, 600},
    {"NZST", TOKEN_ZONE, 720},
    {"NZDT", TOKEN_DAYLIGHT_ZONE, 720},
};

// Words longer than this are cut; no table word comes near it.
constexpr std::size_t WORD_ROOM = 19;
// Step between the probes that look for the local zone's other name.
constexpr time_t QUARTER_YEAR = 90 * 24 * 60 * 60;
constexpr int TM_YEAR_BASE = 1900;

struct local_zone_name {
    std::string name;
    int dst = 0;
};

struct numeral {
    int value = 0;
    int digits = 0;
};

struct parse_state {
    const char *input = nullptr;
    token lookahead;  // the next token, already scanned

    int ordinal = 0;
    int weekday = 0;
    int local_dst = 0;
    std::int64_t zone_minutes = 0;  // east of UTC
    int clock = CLOCK_24;
    numeral year;
    int month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::int64_t add_years = 0, add_months = 0, add_days = 0;
    std::int64_t add_hours = 0, add_minutes = 0, add_seconds = 0;
    int n_dates = 0, n_weekdays = 0, n_local_zones = 0;
    int n_relatives = 0, n_times = 0, n_zones = 0;

    local_zone_name local_zones[2];
    int n_local_names = 0;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

token char_token(char c)
{
    token t;
    t.kind = TOKEN_CHAR;
    t.ch = c;
    return t;
}

token word_token(const word_entry &entry)
{
    token t;
    t.kind = entry.kind;
    t.value = entry.value;
    return t;
}

template <std::size_t N>
const word_entry *find_exact(const word_entry (&table)[N], const std::string &word)
{
    for (const word_entry &entry : table)
        if (word == entry.name)
            return &entry;
    return nullptr;
}

const word_entry *find_month_or_weekday(const std::string &word)
{
    bool abbreviated = word.size() == 3 || (word.size() == 4 && word[3] == '.');
    for (const word_entry &entry : month_and_weekday_words) {
        if (abbreviated ? std::strncmp(word.c_str(), entry.name, 3) == 0 : word == entry.name)
            return &entry;
    }
    return nullptr;
}

bool find_zone(const parse_state &state, const std::string &word, token *out)
{
    for (int i = 0; i < state.n_local_names; ++i) {
        if (word == state.local_zones[i].name) {
            out->kind = TOKEN_LOCAL_ZONE;
            out->value = state.local_zones[i].dst;
            return true;
        }
    }
    if (const word_entry *entry = find_exact(zone_words, word)) {
        *out = word_token(*entry);
        return true;
    }
    return false;
}

// "A" to "I" are -1 to -9 hours, "K" to "M" -10 to -12, "N" to "Y" +1 to
// +12 and "Z" is UTC; there is no "J".
bool find_letter_zone(char letter, token *out)
{
    int hours;
    if (letter >= 'A' && letter <= 'I')
        hours = -(letter - 'A' + 1);
    else if (letter >= 'K' && letter <= 'M')
        hours = -(letter - 'K' + 10);
    else if (letter >= 'N' && letter <= 'Y')
        hours = letter - 'N' + 1;
    else if (letter == 'Z')
        hours = 0;
    else
        return false;
    out->kind = TOKEN_ZONE;
    out->value = hours * 60;
    return true;
}

token look_up_word(const parse_state &state, const std::string &word)
{
    token t;
    if (const word_entry *entry = find_exact(meridian_words, word))
        return word_token(*entry);
    if (const word_entry *entry = find_month_or_weekday(word))
        return word_token(*entry);
    if (find_zone(state, word, &t))
        return t;
    if (word == "DST") {
        t.kind = TOKEN_DST;
        return t;
    }
    if (const word_entry *entry = find_exact(unit_words, word))
        return word_token(*entry);
    if (word.size() > 1 && word.back() == 'S') {
        if (const word_entry *entry = find_exact(unit_words, word.substr(0, word.size() - 1)))
            return word_token(*entry);
    }
    if (const word_entry *entry = find_exact(relative_words, word))
        return word_token(*entry);
    if (word.size() == 1 && find_letter_zone(word[0], &t))
        return t;
    if (word.find('.') != std::string::npos) {
        std::string bare;
        for (char c : word)
            if (c != '.')
                bare += c;
        if (find_zone(state, bare, &t))
            return t;
    }
    return char_token('?');
}

// A number too large for 32 bits would wrap into some unrelated date, so
// it is no number at all and the text fails.
token scan_number(parse_state &state)
{
    const char *p = state.input;
    int sign = 0;
    if (*p == '-' || *p == '+')
        sign = *p++ == '-' ? -1 : 1;
    std::int64_t value = 0;
    int digits = 0;
    bool too_large = false;
    for (; is_digit(*p); ++p) {
        if (!too_large) {
            value = value * 10 + (*p - '0');
            too_large = value > INT32_MAX;
        }
        if (digits < INT32_MAX)
            ++digits;
    }
    state.input = p;
    if (too_large)
        return char_token('?');
    token t;
    t.kind = sign != 0 ? TOKEN_SIGNED : TOKEN_NUMBER;
    t.value = static_cast<int>(sign < 0 ? -value : value);
    t.digits = digits;
    return t;
}

token scan_word(parse_state &state)
{
    std::string word;
    const char *p = state.input;
    for (; is_letter(*p) || *p == '.'; ++p)
        if (word.size() < WORD_ROOM)
            word += upper(*p);
    state.input = p;
    return look_up_word(state, word);
}

// Skips a parenthesised comment, nested ones included. Returns false when
// the text ends inside it.
bool skip_comment(parse_state &state)
{
    int depth = 0;
    const char *p = state.input;
    do {
        if (*p == '\0') {
            state.input = p;
            return false;
        }
        if (*p == '(')
            ++depth;
        else if (*p == ')')
            --depth;
        ++p;
    } while (depth > 0);
    state.input = p;
    return true;
}

token scan(parse_state &state)
{
    for (;;) {
        while (is_space(*state.input))
            ++state.input;
        char c = *state.input;
        if (is_digit(c) || c == '-' || c == '+') {
            if (!is_digit(c) && !is_digit(state.input[1])) {
                ++state.input;  // a lone sign means nothing
                continue;
            }
            return scan_number(state);
        }
        if (is_letter(c))
            return scan_word(state);
        if (c == '(') {
            if (!skip_comment(state))
                return token{};
            continue;
        }
        if (c == '\0')
            return token{};
        ++state.input;
        return char_token(c);
    }
}

// ---- Reading items ----

token take(parse_state &state)
{
    token t = state.lookahead;
    state.lookahead = scan(state);
    return t;
}

bool next_is(const parse_state &state, token_kind kind)
{
    return state.lookahead.kind == kind;
}

bool next_is_char(const parse_state &state, char c)
{
    return state.lookahead.kind == TOKEN_CHAR && state.lookahead.ch == c;
}

bool take_if(parse_state &state, token_kind kind, token *out)
{
    if (!next_is(state, kind))
        return false;
    *out = take(state);
    return true;
}

bool take_if_char(parse_state &state, char c)
{
    if (!next_is_char(state, c))
        return false;
    take(state);
    return true;
}

bool is_unit(token_kind kind)
{
    return kind >= TOKEN_YEAR_UNIT && kind <= TOKEN_SECOND_UNIT;
}

numeral numeral_of(const token &t)
{
    return numeral{t.value, t.digits};
}

bool add_to(std::int64_t *total, std::int64_t amount)
{
    return !__builtin_add_overflow(*total, amount, total);
}

// count x the unit, added to the unit's offset; "ago" after it negates
// every offset gathered so far.
bool read_relative(parse_state &state, int count, const token &unit)
{
    std::int64_t amount = static_cast<std::int64_t>(count) * unit.value;
    std::int64_t *offsets[] = {&state.add_years, &state.add_months,  &state.add_days,
                               &state.add_hours, &state.add_minutes, &state.add_seconds};
    if (!add_to(offsets[unit.kind - TOKEN_YEAR_UNIT], amount))
        return false;
    ++state.n_relatives;
    token ago;
    if (take_if(state, TOKEN_AGO, &ago)) {
        for (std::int64_t *offset : offsets)
            if (__builtin_sub_overflow(0, *offset, offset))
                return false;
    }
    return true;
}

// S.v remainder 100 minutes plus S.v / 100 hours: -0500 is -300, +0530 330.
void set_numeric_zone(parse_state &state, const token &zone)
{
    state.zone_minutes = zone.value % 100 + (zone.value / 100) * 60;
    ++state.n_zones;
}

// After "N :": the minutes, maybe seconds, then a meridian or a numeric zone.
bool read_clock_time(parse_state &state, const token &hours)
{
    token minutes, seconds, tail;
    if (!take_if(state, TOKEN_NUMBER, &minutes))
        return false;
    state.hour = hours.value;
    state.minute = minutes.value;
    state.second = 0;
    if (take_if_char(state, ':')) {
        if (!take_if(state, TOKEN_NUMBER, &seconds))
            return false;
        state.second = seconds.value;
    }
    state.clock = CLOCK_24;
    if (take_if(state, TOKEN_MERIDIAN, &tail))
        state.clock = tail.value;
    else if (take_if(state, TOKEN_SIGNED, &tail))
        set_numeric_zone(state, tail);
    ++state.n_times;
    return true;
}

// After "N /": month/day, month/day/year, or year/month/day when the first
// number has four digits or more.
bool read_slash_date(parse_state &state, const token &first)
{
    token second, third;
    if (!take_if(state, TOKEN_NUMBER, &second))
        return false;
    if (!take_if_char(state, '/')) {
        state.month = first.value;
        state.day = second.value;
    } else {
        if (!take_if(state, TOKEN_NUMBER, &third))
            return false;
        if (first.digits >= 4) {
            state.year = numeral_of(first);
            state.month = second.value;
            state.day = third.value;
        } else {
            state.month = first.value;
            state.day = second.value;
            state.year = numeral_of(third);
        }
    }
    ++state.n_dates;
    return true;
}

// After "N month": nothing, a year (17 JUN 1992), or a signed year as in
// 17-JUN-1992.
void read_day_month(parse_state &state, const token &day, const token &month)
{
    token year;
    state.day = day.value;
    state.month = month.value;
    if (take_if(state, TOKEN_SIGNED, &year)) {
        state.year = numeral{-year.value, year.digits};
    } else if (take_if(state, TOKEN_NUMBER, &year)) {
        state.year = numeral_of(year);
    }
    ++state.n_dates;
}

// A number that starts no longer item: a year after a date, a date written
// as one run of digits (20010512), or a time (10, 1030).
void read_bare_number(parse_state &state, const token &n)
{
    if (state.n_dates > 0 && state.n_relatives == 0 && (state.n_times > 0 || n.digits > 2)) {
        state.year = numeral_of(n);
    } else if (n.digits > 4) {
        state.day = n.value % 100;
        state.month = (n.value / 100) % 100;
        state.year = numeral{n.value / 10000, n.digits - 4};
        ++state.n_dates;
    } else {
        if (n.digits <= 2) {
            state.hour = n.value;
            state.minute = 0;
        } else {
            state.hour = n.value / 100;
            state.minute = n.value % 100;
        }
        state.second = 0;
        state.clock = CLOCK_24;
        ++state.n_times;
    }
}

bool read_number_item(parse_state &state, const token &n)
{
    token next;
    if (take_if(state, TOKEN_MERIDIAN, &next)) {
        state.hour = n.value;
        state.minute = 0;
        state.second = 0;
        state.clock = next.value;
        ++state.n_times;
        return true;
    }
    if (take_if_char(state, ':'))
        return read_clock_time(state, n);
    if (take_if_char(state, '/'))
        return read_slash_date(state, n);
    if (take_if(state, TOKEN_SIGNED, &next)) {
        // 1997-05-12: the signs are the dashes.
        token day;
        if (!take_if(state, TOKEN_SIGNED, &day))
            return false;
        state.year = numeral_of(n);
        state.month = -next.value;
        state.day = -day.value;
        ++state.n_dates;
        return true;
    }
    if (take_if(state, TOKEN_MONTH, &next)) {
        read_day_month(state, n, next);
        return true;
    }
    if (take_if(state, TOKEN_WEEKDAY, &next)) {
        state.ordinal = n.value;
        state.weekday = next.value;
        ++state.n_weekdays;
        return true;
    }
    if (is_unit(state.lookahead.kind))
        return read_relative(state, n.value, take(state));
    read_bare_number(state, n);
    return true;
}

// "May 12" or "May 12, 2001".
bool read_month_first(parse_state &state, const token &month)
{
    token day, year;
    if (!take_if(state, TOKEN_NUMBER, &day))
        return false;
    state.month = month.value;
    state.day = day.value;
    if (take_if_char(state, ',')) {
        if (!take_if(state, TOKEN_NUMBER, &year))
            return false;
        state.year = numeral_of(year);
    }
    ++state.n_dates;
    return true;
}

void read_weekday(parse_state &state, const token &day)
{
    take_if_char(state, ',');
    state.ordinal = 1;
    state.weekday = day.value;
    ++state.n_weekdays;
}

void read_local_zone(parse_state &state, const token &zone)
{
    token dst;
    if (take_if(state, TOKEN_DST, &dst))
        state.local_dst = zone.value < 0 ? 1 : zone.value + 1;
    else
        state.local_dst = zone.value;
    ++state.n_local_zones;
}

void read_zone(parse_state &state, const token &zone)
{
    token dst;
    state.zone_minutes = zone.value;
    if (zone.kind == TOKEN_DAYLIGHT_ZONE || take_if(state, TOKEN_DST, &dst))
        state.zone_minutes += 60;
    ++state.n_zones;
}

bool read_item(parse_state &state)
{
    token t = take(state);
    switch (t.kind) {
    case TOKEN_NUMBER: return read_number_item(state, t);
    case TOKEN_SIGNED:
        if (!is_unit(state.lookahead.kind))
            return false;
        return read_relative(state, t.value, take(state));
    case TOKEN_YEAR_UNIT:
    case TOKEN_MONTH_UNIT:
    case TOKEN_DAY_UNIT:
    case TOKEN_HOUR_UNIT:
    case TOKEN_MINUTE_UNIT:
    case TOKEN_SECOND_UNIT: return read_relative(state, 1, t);
    case TOKEN_MONTH: return read_month_first(state, t);
    case TOKEN_WEEKDAY: read_weekday(state, t); return true;
    case TOKEN_LOCAL_ZONE: read_local_zone(state, t); return true;
    case TOKEN_ZONE:
    case TOKEN_DAYLIGHT_ZONE: read_zone(state, t); return true;
    default: return false;
    }
}

bool read_items(parse_state &state)
{
    state.lookahead = scan(state);
    while (!next_is(state, TOKEN_END))
        if (!read_item(state))
            return false;
    return true;
}

// ---- The local zone and the reference time ----

// The zone's name now and, when the rules switch within the year, its
// other name; one name for both makes the daylight flag ambiguous.
void find_local_zone_names(parse_state &state, time_t reference, const struct tm &now)
{
    if (now.tm_zone != nullptr && now.tm_zone[0] != '\0')
        state.local_zones[state.n_local_names++] = {now.tm_zone, now.tm_isdst};
    for (int step = 1; step <= 3; ++step) {
        time_t probe;
        struct tm later;
        if (__builtin_add_overflow(reference, step * QUARTER_YEAR, &probe) ||
            localtime_r(&probe, &later) == nullptr)
            continue;
        if (later.tm_isdst == now.tm_isdst || later.tm_zone == nullptr || later.tm_zone[0] == '\0')
            continue;
        local_zone_name other{later.tm_zone, later.tm_isdst};
        if (state.n_local_names == 1 && state.local_zones[0].name == other.name)
            state.local_zones[0].dst = -1;
        else
            state.local_zones[state.n_local_names++] = other;
        break;
    }
}

// Fails when the reference year is too large for the year's counter.
bool start_from(parse_state &state, const struct tm &now)
{
    if (now.tm_year > INT32_MAX - TM_YEAR_BASE)
        return false;
    state.year = numeral{now.tm_year + TM_YEAR_BASE, 4};
    state.month = now.tm_mon + 1;
    state.day = now.tm_mday;
    state.hour = now.tm_hour;
    state.minute = now.tm_min;
    state.second = now.tm_sec;
    return true;
}

// ---- Computing the time ----

bool fits_int(std::int64_t value, int *out)
{
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = static_cast<int>(value);
    return true;
}

// mktime's -1 is also a valid time; an untouched weekday tells failure.
bool convert(struct tm *tm, time_t *out)
{
    tm->tm_wday = -1;
    time_t t = mktime(tm);
    if (t == -1 && tm->tm_wday == -1)
        return false;
    *out = t;
    return true;
}

bool hour_of_day(int hour, int clock, int *out)
{
    switch (clock) {
    case CLOCK_AM:
        if (hour < 1 || hour > 12)
            return false;
        *out = hour % 12;
        return true;
    case CLOCK_PM:
        if (hour < 1 || hour > 12)
            return false;
        *out = hour % 12 + 12;
        return true;
    default:
        if (hour < 0 || hour > 23)
            return false;
        *out = hour;
        return true;
    }
}

bool build_broken_down(const parse_state &state, const struct tm &now, struct tm *tm)
{
    std::int64_t year = state.year.value < 0 ? -std::int64_t{state.year.value} : state.year.value;
    if (state.year.digits == 2)
        year += year >= 69 ? 1900 : 2000;
    *tm = {};
    if (!fits_int(year + state.add_years - TM_YEAR_BASE, &tm->tm_year) ||
        !fits_int(state.month + state.add_months - 1, &tm->tm_mon) ||
        !fits_int(state.day + state.add_days, &tm->tm_mday))
        return false;
    bool relative_only = state.n_relatives > 0 && state.n_dates == 0 && state.n_weekdays == 0;
    if (state.n_times > 0 || relative_only) {
        if (!hour_of_day(state.hour, state.clock, &tm->tm_hour))
            return false;
        tm->tm_min = state.minute;
        tm->tm_sec = state.second;
    }
    if (state.n_dates > 0 || state.n_weekdays > 0 || state.n_times > 0 || state.add_years != 0 ||
        state.add_months != 0 || state.add_days != 0)
        tm->tm_isdst = -1;
    else
        tm->tm_isdst = now.tm_isdst;
    if (state.n_local_zones > 0)
        tm->tm_isdst = state.local_dst;
    return true;
}

// A local time just beyond what mktime can represent may still name a
// representable instant in the given zone: try the neighbouring day in
// the direction of the epoch with the zone moved to match.
bool convert_with_zone_retry(parse_state &state, struct tm *tm, time_t *out)
{
    struct tm original = *tm;
    if (convert(tm, out))
        return true;
    if (state.n_zones == 0)
        return false;
    *tm = original;
    int step = tm->tm_year <= 1970 - TM_YEAR_BASE ? 1 : -1;
    if (__builtin_add_overflow(tm->tm_mday, step, &tm->tm_mday))
        return false;
    state.zone_minutes += step * 24 * 60;
    return convert(tm, out);
}

bool move_to_weekday(const parse_state &state, struct tm *tm, time_t *out)
{
    std::int64_t days = (state.weekday - tm->tm_wday + 7) % 7 +
                        7 * std::int64_t{state.ordinal > 0 ? state.ordinal - 1 : state.ordinal};
    if (!fits_int(tm->tm_mday + days, &tm->tm_mday))
        return false;
    tm->tm_isdst = -1;
    return convert(tm, out);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

std::int64_t leap_days_before(std::int64_t year)
{
    return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
}

// Seconds by which the broken-down time a runs ahead of b, counted on the
// proleptic Gregorian calendar.
std::int64_t tm_difference(const struct tm &a, const struct tm &b)
{
    std::int64_t ay = std::int64_t{a.tm_year} + TM_YEAR_BASE;
    std::int64_t by = std::int64_t{b.tm_year} + TM_YEAR_BASE;
    std::int64_t days = (ay - by) * 365 + leap_days_before(ay) - leap_days_before(by) +
                        (a.tm_yday - b.tm_yday);
    return ((days * 24 + (a.tm_hour - b.tm_hour)) * 60 + (a.tm_min - b.tm_min)) * 60 +
           (a.tm_sec - b.tm_sec);
}

// mktime read the time as local; move it to the zone the text named.
bool apply_zone(const parse_state &state, const struct tm &local, time_t *t)
{
    struct tm utc;
    if (gmtime_r(t, &utc) == nullptr)
        return false;
    std::int64_t correction = state.zone_minutes * 60 - tm_difference(local, utc);
    return !__builtin_sub_overflow(*t, correction, t);
}

bool add_scaled(time_t *t, std::int64_t count, std::int64_t unit)
{
    std::int64_t seconds;
    return !__builtin_mul_overflow(count, unit, &seconds) &&
           !__builtin_add_overflow(*t, seconds, t);
}

bool compute_time(parse_state &state, const struct tm &now, time_t *out)
{
    if (state.n_times > 1 || state.n_dates > 1 || state.n_weekdays > 1 ||
        state.n_local_zones + state.n_zones > 1 || (state.n_local_zones > 0 && state.local_dst > 1))
        return false;
    struct tm tm;
    time_t t;
    if (!build_broken_down(state, now, &tm) || !convert_with_zone_retry(state, &tm, &t))
        return false;
    if (state.n_weekdays > 0 && state.n_dates == 0 && !move_to_weekday(state, &tm, &t))
        return false;
    if (state.n_zones > 0 && !apply_zone(state, tm, &t))
        return false;
    if (!add_scaled(&t, state.add_hours, 60 * 60) || !add_scaled(&t, state.add_minutes, 60) ||
        !add_scaled(&t, state.add_seconds, 1))
        return false;
    *out = t;
    return true;
}

// "@SECONDS[.FRACTION]", blanks around it allowed, as parse_date_exact
// describes.  Returns false for anything else.
bool read_epoch_seconds(const char *text, struct timespec *out)
{
    const char *p = text;
    while (is_space(*p))
        ++p;
    if (*p != '@')
        return false;
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!is_digit(*p))
        return false;
    std::int64_t seconds = 0;
    for (; is_digit(*p); ++p) {
        int digit = *p - '0';
        if (seconds > (INT64_MAX - digit) / 10)
            return false;
        seconds = seconds * 10 + digit;
    }
    long nanoseconds = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        if (!is_digit(*p))
            return false;
        long scale = 100000000;
        for (; is_digit(*p); ++p) {
            nanoseconds += (*p - '0') * scale;
            scale /= 10;
        }
    }
    while (is_space(*p))
        ++p;
    if (*p != '\0')
        return false;
    // A negative time with a fraction lies below its whole second.
    if (negative) {
        seconds = -seconds;
        if (nanoseconds != 0) {
            seconds -= 1;
            nanoseconds = 1000000000 - nanoseconds;
        }
    }
    time_t t = static_cast<time_t>(seconds);
    if (static_cast<std::int64_t>(t) != seconds)
        return false;
    out->tv_sec = t;
    out->tv_nsec = nanoseconds;
    return true;
}

}  // namespace

bool parse_date_exact(const char *text, const time_t *reference, struct timespec *out)
{
    if (read_epoch_seconds(text, out))
        return true;
    time_t now = reference != nullptr ? *reference : time(nullptr);
    tzset();
    struct tm now_tm;
    if (localtime_r(&now, &now_tm) == nullptr)
        return false;
    parse_state state;
    state.input = text;
    find_local_zone_names(state, now, now_tm);
    time_t result;
    if (!start_from(state, now_tm) || !read_items(state) || !compute_time(state, now_tm, &result))
        return false;
    out->tv_sec = result;
    out->tv_nsec = 0;
    return true;
}

time_t parse_date(const char *text, const time_t *reference)
{
    struct timespec when;
    return parse_date_exact(text, reference, &when) ? when.tv_sec : -1;
}
