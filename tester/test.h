// The conditional-expression evaluator behind `test` and `[`.
//
// The program entry (tester/main.cpp) fills the parser state once and calls
// eval_by_operand_count(); every parsing routine reads and advances
// arg_cursor. Syntax errors never return: they print one line and end the
// process with status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct parser_state {
    char **operand_vector = nullptr;  // the argument vector; element 0 is the name as invoked
    int operand_count = 0;            // elements in use, counting element 0; a closing "]" is not counted
    int arg_cursor = 1;               // next argument to consume; must equal operand_count at the end
};

extern parser_state parser;

// Writes "NAME: " (element 0 as invoked) and the format with its one
// argument to standard error, flushes it and exits with status 2, which
// scripts tell apart from false (1).
// The format is looked up in the message catalogue first.
[[noreturn]] void report_syntax_error(const char *format, const char *argument = nullptr);

// An integer of any length, kept as its decimal digits so that comparisons
// are exact: no leading zeros (zero is "0"), and zero is never negative.
// The digits are a view into the operand they were read from (or into the
// caller's buffer for a length), so a syntax error that ends the program
// half-way through an expression leaves nothing allocated behind.
struct exact_integer {
    bool negative = false;
    std::string_view digits = "0";
};

// Room for the digits of any length.
using length_digits = char[24];

// Reads a decimal integer: blanks and tabs around it, an optional sign that
// must be followed by a digit, then digits, as many as there are.
// Returns true and stores the value when the whole text is such a number;
// returns false and leaves *value_out alone otherwise.
bool read_integer_operand(const char *text, exact_integer *value_out);

// The integer that "-l STRING" stands for; its digits live in `text`.
exact_integer integer_from_length(std::size_t length, length_digits &text);

// -1, 0 or 1 as left is smaller than, equal to or greater than right.
int compare_exact_integers(const exact_integer &left, const exact_integer &right);

// Access check against the effective user and group ids.
// Returns 0 when access is allowed, -1 with errno set otherwise.
// The process's credentials are never changed.
int check_access_effective(const char *path, int mode);

// Stores the modification time of path (following links), to the
// nanosecond. Returns 0 on success, -1 when the status call fails.
int modification_time_of(const char *path, struct timespec *time_out);

// True for exactly one of "=", "!=", "<", ">", "-nt", "-ot", "-ef", "-eq",
// "-ne", "-lt", "-le", "-gt", "-ge". ("-a" and "-o" are binary only in the
// three-operand form and are not counted here.)
bool is_binary_op_token(const char *token);

// True when letter is non-zero and one of the unary operator letters.
bool is_unary_op_letter(char letter);

// Evaluates the whole expression held in `parser`; returns 1 (true) or 0.
// REQUIRES: parser.operand_count >= 2 and parser.arg_cursor == 1.
// On return arg_cursor tells how far the expression reached; the caller
// checks it against operand_count.
int eval_by_operand_count();

// The single-operand rule: true exactly when the word is not empty,
// whatever it looks like ("-t" and "--help" included).
int eval_single(const char *token);
