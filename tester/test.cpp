// Recursive-descent evaluation of the expression given as separate words.
//
// The short forms (one to four operands) are decided by counting operands
// first, as scripts rely on: `test "$x"` must treat any word as a string,
// even one that looks like an operator, and `test "$a" = "$b"` must compare
// whatever the two words are. Longer expressions go through the general
// grammar, where "-a" binds tighter than "-o" and both sides are always
// evaluated.
#include "tester/test.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/version.h"

parser_state parser;

namespace {

const char unary_letters[] = "abcdefgkLhprsStuwxOGnz";

// Parentheses open around the word being parsed, and the most that may be.
int paren_depth = 0;
const int max_paren_depth = 500;

const char *token_at(int index)
{
    return parser.operand_vector[index];
}

const char *current_token()
{
    return token_at(parser.arg_cursor);
}

bool remaining_at_least(int count)
{
    return parser.arg_cursor + count <= parser.operand_count;
}

bool is_exactly(const char *token, const char *word)
{
    return std::strcmp(token, word) == 0;
}

// A '-' followed by exactly one character.
bool is_dash_letter(const char *token)
{
    return token[0] == '-' && token[1] != '\0' && token[2] == '\0';
}

int parse_expression();
int parse_primary();
int eval_unary_primary();
int eval_binary_primary(bool left_may_be_length);
int eval_pair();
int eval_triple();
int eval_quadruple();

[[noreturn]] void integer_expected(const char *which)
{
    report_syntax_error("integer expression expected %s\n", translate(which));
}

// Texts naming the side of an integer operator, one pair per operator, so
// that each can be translated as a whole.
struct integer_operator {
    const char *token;
    const char *before;
    const char *after;
};

const integer_operator integer_operators[] = {
    {"-eq", N_("before -eq"), N_("after -eq")},
    {"-ne", N_("before -ne"), N_("after -ne")},
    {"-lt", N_("before -lt"), N_("after -lt")},
    {"-le", N_("before -le"), N_("after -le")},
    {"-gt", N_("before -gt"), N_("after -gt")},
    {"-ge", N_("before -ge"), N_("after -ge")},
};

const integer_operator *find_integer_operator(const char *token)
{
    for (const integer_operator &op : integer_operators)
        if (is_exactly(token, op.token))
            return &op;
    return nullptr;
}

int compare_integers(const char *op, const exact_integer &left, const exact_integer &right)
{
    int order = compare_exact_integers(left, right);
    switch (op[1]) {
    case 'e': return order == 0;
    case 'n': return order != 0;
    case 'l': return op[2] == 't' ? order < 0 : order <= 0;
    default:  return op[2] == 't' ? order > 0 : order >= 0;
    }
}

// One side of an integer comparison: either a "-l" length already taken,
// or a word that must read as an integer.
exact_integer integer_side(const char *word, bool is_length, const char *failure_text,
                           length_digits &text)
{
    if (is_length)
        return integer_from_length(std::strlen(word), text);
    exact_integer value;
    if (!read_integer_operand(word, &value))
        integer_expected(failure_text);
    return value;
}

// Strings are ordered as the user's locale collates them. Only the
// collation category is loaded, and only here: most runs never need it.
int collate(const char *left, const char *right)
{
    static bool collation_loaded = false;
    if (!collation_loaded) {
        std::setlocale(LC_COLLATE, "");
        collation_loaded = true;
    }
    return std::strcoll(left, right);
}

int compare_strings(const char *op, const char *left, const char *right)
{
    switch (op[0]) {
    case '=': return std::strcmp(left, right) == 0;
    case '!': return std::strcmp(left, right) != 0;
    case '<': return collate(left, right) < 0;
    default:  return collate(left, right) > 0;  // '>'
    }
}

bool is_string_op(const char *op)
{
    return is_exactly(op, "=") || is_exactly(op, "!=") || is_exactly(op, "<")
        || is_exactly(op, ">");
}

bool later(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

int same_file(const char *left, const char *right)
{
    struct stat a, b;
    return stat(left, &a) == 0 && stat(right, &b) == 0
        && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int newer_than(const char *left, const char *right)
{
    struct timespec lt{}, rt{};
    if (modification_time_of(left, &lt) != 0)
        return 0;
    return modification_time_of(right, &rt) != 0 || later(lt, rt);
}

int older_than(const char *left, const char *right)
{
    struct timespec lt{}, rt{};
    if (modification_time_of(right, &rt) != 0)
        return 0;
    return modification_time_of(left, &lt) != 0 || later(rt, lt);
}

// left_may_be_length: the current token is a "-l" marker only when the
// grammar reached it as one ("-l STRING OP ..."). Where the word after the
// current one is already the operator (three operands, or "WORD OP WORD"
// inside a longer expression) the current word is an operand as written,
// so that `[ "$x" != y ]` works for every value of x, "-l" included.
int eval_binary_primary(bool left_may_be_length)
{
    bool left_is_length = false;
    const char *left = current_token();
    int op_index = parser.arg_cursor + 1;
    if (left_may_be_length && is_exactly(left, "-l")) {
        op_index = parser.arg_cursor + 2;
        if (op_index + 1 >= parser.operand_count || !is_binary_op_token(token_at(op_index)))
            report_syntax_error("%s: binary operator expected\n",
                                op_index < parser.operand_count ? token_at(op_index) : "");
        left = token_at(parser.arg_cursor + 1);
        left_is_length = true;
        parser.arg_cursor++;
    }
    const char *op = token_at(op_index);
    bool string_op = is_string_op(op);

    // A "-l" right of a string operator is a string like any other: lengths
    // are integers and only the integer and file operators know the marker.
    bool right_is_length = false;
    const char *right = token_at(op_index + 1);
    if (!string_op && op_index + 2 < parser.operand_count && is_exactly(right, "-l")) {
        right = token_at(op_index + 2);
        right_is_length = true;
        parser.arg_cursor++;
    }
    parser.arg_cursor += 3;

    if (string_op)
        return compare_strings(op, left, right);
    if (const integer_operator *iop = find_integer_operator(op)) {
        length_digits left_text, right_text;
        exact_integer l = integer_side(left, left_is_length, iop->before, left_text);
        exact_integer r = integer_side(right, right_is_length, iop->after, right_text);
        return compare_integers(op, l, r);
    }
    bool with_length = left_is_length || right_is_length;
    if (is_exactly(op, "-ef")) {
        if (with_length)
            report_syntax_error("-ef does not accept -l\n");
        return same_file(left, right);
    }
    if (is_exactly(op, "-nt")) {
        if (with_length)
            report_syntax_error("-nt does not accept -l\n");
        return newer_than(left, right);
    }
    if (with_length)
        report_syntax_error("-ot does not accept -l\n");
    return older_than(left, right);
}

// A descriptor number too large for any descriptor is an integer all the
// same: the test is false, not an error.
int is_terminal_descriptor(const char *text)
{
    exact_integer fd;
    if (!read_integer_operand(text, &fd))
        integer_expected("after -t");
    if (fd.negative || fd.digits.size() > 10)
        return 0;
    long long value = 0;
    for (char digit : fd.digits)
        value = value * 10 + (digit - '0');
    return value <= INT32_MAX && isatty(static_cast<int>(value));
}

int file_type_is(const char *path, mode_t type)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

int file_mode_has(const char *path, mode_t bits)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & bits) != 0;
}

int file_test(char letter, const char *path)
{
    struct stat st;
    switch (letter) {
    case 'a':
    case 'e': return stat(path, &st) == 0;
    case 'b': return file_type_is(path, S_IFBLK);
    case 'c': return file_type_is(path, S_IFCHR);
    case 'd': return file_type_is(path, S_IFDIR);
    case 'p': return file_type_is(path, S_IFIFO);
    case 'S': return file_type_is(path, S_IFSOCK);
    case 'f':
        return stat(path, &st) == 0
            && ((st.st_mode & S_IFMT) == S_IFREG || (st.st_mode & S_IFMT) == 0);
    case 'g': return file_mode_has(path, S_ISGID);
    case 'k': return file_mode_has(path, S_ISVTX);
    case 'u': return file_mode_has(path, S_ISUID);
    case 'h':
    case 'L': return path[0] != '\0' && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    case 'G': return stat(path, &st) == 0 && st.st_gid == getegid();
    case 'O': return stat(path, &st) == 0 && st.st_uid == geteuid();
    case 's': return stat(path, &st) == 0 && st.st_size > 0;
    case 'r': return check_access_effective(path, R_OK) == 0;
    case 'w': return check_access_effective(path, W_OK) == 0;
    case 'x': return check_access_effective(path, X_OK) == 0;
    case 'n': return path[0] != '\0';
    default:  return path[0] == '\0';  // 'z'
    }
}

int eval_unary_primary()
{
    char letter = current_token()[1];
    if (letter == 't') {
        // The descriptor is optional; a word after -t is always taken as one.
        if (parser.arg_cursor + 1 >= parser.operand_count) {
            parser.arg_cursor++;
            return isatty(1);
        }
        const char *fd = token_at(parser.arg_cursor + 1);
        parser.arg_cursor += 2;
        return is_terminal_descriptor(fd);
    }
    if (parser.arg_cursor + 1 >= parser.operand_count)
        report_syntax_error("argument expected\n");
    const char *operand = token_at(parser.arg_cursor + 1);
    parser.arg_cursor += 2;
    return file_test(letter, operand);
}

int parse_primary()
{
    if (!remaining_at_least(1))
        report_syntax_error("argument expected\n");
    const char *token = current_token();
    if (is_exactly(token, "!")) {
        int count = 0;
        while (remaining_at_least(1) && is_exactly(current_token(), "!")) {
            count++;
            parser.arg_cursor++;
        }
        if (!remaining_at_least(1))
            report_syntax_error("argument expected\n");
        int value = parse_primary();
        return count % 2 ? !value : value;
    }
    if (is_exactly(token, "(")) {
        parser.arg_cursor++;
        if (!remaining_at_least(1))
            report_syntax_error("argument expected\n");
        // Each level costs a few stack frames; an argument vector can hold
        // enough "(" words to exhaust any stack, so the depth is bounded.
        if (++paren_depth > max_paren_depth)
            report_syntax_error("expression nested too deeply\n");
        int value = parse_expression();
        paren_depth--;
        // Under the name "[" the closing bracket is still in the vector,
        // one past the last counted operand.
        const char *closing = current_token();
        if (closing == nullptr)
            report_syntax_error("')' expected\n");
        if (!remaining_at_least(1) || !is_exactly(closing, ")"))
            report_syntax_error("')' expected, found %s\n", closing);
        parser.arg_cursor++;
        return value;
    }
    if (remaining_at_least(3) && is_binary_op_token(token_at(parser.arg_cursor + 1)))
        return eval_binary_primary(false);
    if (remaining_at_least(4) && is_exactly(token, "-l")
        && is_binary_op_token(token_at(parser.arg_cursor + 2)))
        return eval_binary_primary(true);
    if (is_dash_letter(token)) {
        if (!is_unary_op_letter(token[1]))
            report_syntax_error("%s: unary operator expected\n", token);
        return eval_unary_primary();
    }
    parser.arg_cursor++;
    return token[0] != '\0';
}

int parse_conjunction()
{
    // A loop, not recursion: a long chain must not exhaust the stack, and
    // as both sides are always evaluated the grouping cannot show.
    int value = parse_primary();
    while (remaining_at_least(1) && is_exactly(current_token(), "-a")) {
        parser.arg_cursor++;
        int right = parse_primary();  // always evaluated: no short cut
        value = value && right;
    }
    return value;
}

int parse_disjunction()
{
    int value = parse_conjunction();
    while (remaining_at_least(1) && is_exactly(current_token(), "-o")) {
        parser.arg_cursor++;
        int right = parse_conjunction();  // always evaluated: no short cut
        value = value || right;
    }
    return value;
}

int parse_expression()
{
    if (!remaining_at_least(1))
        report_syntax_error("argument expected\n");
    return parse_disjunction();
}

int eval_pair()
{
    const char *a = current_token();
    if (is_exactly(a, "!"))
        return !eval_single(token_at(parser.arg_cursor + 1));
    if (is_dash_letter(a)) {
        if (!is_unary_op_letter(a[1]))
            report_syntax_error("%s: unary operator expected\n", a);
        return eval_unary_primary();
    }
    report_syntax_error("argument expected\n");
}

// Three words, in this order: a binary operator in the middle (so that
// `test "$x" = "$y"` holds for x = y = "!"), then a leading "!", then a
// word in parentheses. Whatever the words are, each is a string to the
// rule that takes it.
int eval_triple()
{
    const char *a = current_token();
    const char *b = token_at(parser.arg_cursor + 1);
    const char *c = token_at(parser.arg_cursor + 2);
    int value;
    if (is_binary_op_token(b)) {
        value = eval_binary_primary(false);
    } else if (is_exactly(b, "-a")) {
        value = eval_single(a) && eval_single(c);
    } else if (is_exactly(b, "-o")) {
        value = eval_single(a) || eval_single(c);
    } else if (is_exactly(a, "!")) {
        parser.arg_cursor++;
        value = !eval_pair();
    } else if (is_exactly(a, "(") && is_exactly(c, ")")) {
        value = eval_single(b);
    } else if (a[0] == '(') {
        return parse_expression();
    } else {
        report_syntax_error("%s: binary operator expected\n", b);
    }
    parser.arg_cursor = parser.operand_count;
    return value;
}

// Four words: a leading "!" negates the three after it; "(" and ")"
// around two words give the two-word rule; anything else is an expression.
int eval_quadruple()
{
    if (is_exactly(current_token(), "!")) {
        parser.arg_cursor++;
        return !eval_triple();
    }
    if (is_exactly(current_token(), "(") && is_exactly(token_at(parser.arg_cursor + 3), ")")) {
        parser.arg_cursor++;
        // The closing ")" is not an operand of the two-word rule.
        parser.operand_count--;
        int value = eval_pair();
        parser.operand_count++;
        parser.arg_cursor = parser.operand_count;
        return value;
    }
    return parse_expression();
}

}  // namespace

void report_syntax_error(const char *format, const char *argument)
{
    const char *name = parser.operand_vector && parser.operand_vector[0]
        ? parser.operand_vector[0] : "test";
    std::fprintf(stderr, "%s: ", name);
    std::fprintf(stderr, translate(format), argument);
    std::fflush(stderr);
    std::exit(2);
}

bool read_integer_operand(const char *text, exact_integer *value_out)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    while (p[0] == '0' && p[1] >= '0' && p[1] <= '9')
        p++;
    const char *digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    const char *digits_end = p;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return false;
    value_out->digits = std::string_view(digits, static_cast<std::size_t>(digits_end - digits));
    value_out->negative = negative && value_out->digits != "0";
    return true;
}

exact_integer integer_from_length(std::size_t length, length_digits &text)
{
    int written = std::snprintf(text, sizeof text, "%zu", length);
    exact_integer value;
    value.digits = std::string_view(text, static_cast<std::size_t>(written));
    return value;
}

int compare_exact_integers(const exact_integer &left, const exact_integer &right)
{
    if (left.negative != right.negative)
        return left.negative ? -1 : 1;
    // Without leading zeros the longer magnitude is the larger one, and of
    // two as long the digits decide in text order.
    int magnitude = left.digits.size() != right.digits.size()
        ? (left.digits.size() < right.digits.size() ? -1 : 1)
        : left.digits.compare(right.digits);
    magnitude = magnitude < 0 ? -1 : magnitude > 0 ? 1 : 0;
    return left.negative ? -magnitude : magnitude;
}

int check_access_effective(const char *path, int mode)
{
    // The kernel checks against the effective ids itself; nothing is
    // swapped, so no failure can leave the process with other credentials.
    return faccessat(AT_FDCWD, path, mode, AT_EACCESS);
}

int modification_time_of(const char *path, struct timespec *time_out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    *time_out = st.st_mtim;
    return 0;
}

bool is_binary_op_token(const char *token)
{
    static const char *const tokens[] = {
        "=", "!=", "<", ">", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge",
    };
    for (const char *t : tokens)
        if (is_exactly(token, t))
            return true;
    return false;
}

bool is_unary_op_letter(char letter)
{
    return letter != '\0' && std::strchr(unary_letters, letter) != nullptr;
}

int eval_single(const char *token)
{
    return token[0] != '\0';
}

int eval_by_operand_count()
{
    int operands = parser.operand_count - 1;
    int value;
    switch (operands) {
    case 1:
        value = eval_single(token_at(1));
        parser.arg_cursor = parser.operand_count;
        return value;
    case 2:
        value = eval_pair();
        parser.arg_cursor = parser.operand_count;
        return value;
    case 3:
        return eval_triple();
    case 4:
        return eval_quadruple();
    default:
        return parse_expression();
    }
}
