// The archiver's command line: option bundles, STOWA_OPTIONS, the option
// scan into run_settings and the checks after it; the usage and version
// texts; who owns standard input.
#pragma once

#include <string>
#include <vector>

// Fills run_settings from the command line (and STOWA_OPTIONS) and checks
// the combination. Name arguments are queued with the name list. Misuse
// ends the process with status 2; --help and --version end it with 0.
// REQUIRES: names_init has run.
void parse_command_line(int argc, char **argv);

// Status 0: the help text on standard output. Otherwise the hint
// "Try `PROGRAM --help' for more information." on standard error.
// Then exits with status.
[[noreturn]] void show_usage(int status);

// Gives standard input to option_letter (archiver/base/stdin_claim.h);
// when another option already reads it, reports "Options `-X'
// and `-Y' both want standard input" and ends with the usage hint (status
// 2). The first claimant keeps it.
void claim_standard_input(char option_letter);

// The words of a STOWA_OPTIONS value: white space separates words; a
// backslash makes the next character part of the word; a backslash that
// ends the value stays a backslash.
std::vector<std::string> split_option_words(const char *value);
