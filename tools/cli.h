// SPDX-License-Identifier: MIT
// The one voice of the project's programs (matchclean, isamtool, cbcheck, mkdemo): how they name
// themselves in messages, report a usage problem, word what was wrong with the options the user
// typed, count things in words and print their version. C++ only.
//
//   PROG: what went wrong                       every error, one line on standard error
//   Try 'PROG --help' for more information.     once, after a usage problem; exit status 2
//
// Help texts share one layout: "Usage: PROG ...", a sentence saying what the program does, a
// blank line, then sections ("Commands:", "Options:") whose entries are indented by two
// blanks, -h, --help ("show this text and exit") and -V, --version ("show the version and exit")
// last among the options, and closing notes (exit status, the manual page).
#pragma once

#include <getopt.h>

#include <string>

namespace cli {

constexpr int kUsage = 2;  // exit status of a usage problem, in every program

// Names the program in every message: its name as the user knows it, not argv[0]'s path.
void set_program(const char *name);
const char *program();

// "PROG: text" on standard error.
void error(const std::string &text);
// "PROG: text", then "Try 'PROG --help' for more information.", on standard error; kUsage.
int usage_error(const std::string &text);
// The version line, "PROG (bbsmatch) VERSION", on standard output.
void print_version();

// What getopt_long found wrong when it returned ch ('?', or ':' when the option string starts
// with ':' after any '-' or '+', as every caller's must), in the words the user typed:
// "unknown option --bogus", "unknown option -x", "option --exit-status takes no value",
// "option --max-delete needs a value", "option -x needs a value", "option --ex is ambiguous
// (--exit-status, --exit-now)". Call it at once, with the argv and long options that
// getopt_long was given. Every long option whose value is a character must be the short option
// of that character too: within a cluster of short options ("-nq") getopt_long leaves optind on
// the cluster, so the word before it, which may be a long option, is all there is to tell the
// two kinds of refusal apart by.
std::string option_problem(char *const argv[], int ch, const option *longopts);

// n and its noun, singular or plural as n asks: "1 problem", "2 problems", "0 problems"; `many`
// for a plural that is not the noun and an s ("stretches", "entries").
std::string counted(long long n, const char *one, const char *many = nullptr);

}  // namespace cli
