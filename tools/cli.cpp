// SPDX-License-Identifier: MIT
// The programs' common voice (see cli.h).
#include "tools/cli.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "bbsmatch/version.h"

namespace cli {

namespace {

const char *g_program = "bbsmatch";

// The long options that the name typed after "--" stands for: itself when it is one, else every
// option it abbreviates.
std::vector<const option *> matches(const std::string &typed, const option *longopts) {
  std::vector<const option *> found;
  for (const option *o = longopts; o->name != nullptr; ++o) {
    if (typed == o->name) return {o};
    if (std::strncmp(o->name, typed.c_str(), typed.size()) == 0) found.push_back(o);
  }
  return found;
}

}  // namespace

void set_program(const char *name) {
  g_program = name;
}

const char *program() {
  return g_program;
}

void error(const std::string &text) {
  std::fflush(stdout);  // what was said before comes first when both streams are one
  std::fprintf(stderr, "%s: %s\n", g_program, text.c_str());
}

int usage_error(const std::string &text) {
  error(text);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", g_program);
  return kUsage;
}

void print_version() {
  std::printf("%s (bbsmatch) %s\n", g_program, BBSMATCH_VERSION);
}

std::string option_problem(char *const argv[], int ch, const option *longopts) {
  const char *word = optind > 0 ? argv[optind - 1] : "";
  if (std::strncmp(word, "--", 2) == 0 && word[2] != '\0') {
    const char *eq = std::strchr(word, '=');
    std::string typed(word + 2, eq ? static_cast<size_t>(eq - word - 2) : std::strlen(word + 2));
    std::vector<const option *> found = matches(typed, longopts);
    // A refusal of a short option in a cluster after this word sets optopt to its letter,
    // which no long option found here has as its value (see cli.h).
    bool is_long = optopt == 0 || (found.size() == 1 && found[0]->val == optopt);
    if (is_long) {
      if (found.size() > 1) {
        std::string names;
        for (const option *o : found)
          names += std::string(names.empty() ? "" : ", ") + "--" + o->name;
        return "option --" + typed + " is ambiguous (" + names + ")";
      }
      if (found.empty() || optopt == 0) return "unknown option --" + typed;
      const std::string name = std::string("--") + found[0]->name;
      if (ch == ':' || found[0]->has_arg == required_argument)
        return "option " + name + " needs a value";
      return "option " + name + " takes no value";
    }
  }
  const char letter[2] = {static_cast<char>(optopt), '\0'};
  if (ch == ':') return std::string("option -") + letter + " needs a value";
  return std::string("unknown option -") + letter;
}

std::string counted(long long n, const char *one, const char *many) {
  std::string noun = n == 1 ? one : many ? many : std::string(one) + "s";
  return std::to_string(n) + " " + noun;
}

}  // namespace cli
