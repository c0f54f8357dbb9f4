// SPDX-License-Identifier: MIT
// The programs' common voice: what getopt_long refused, worded as the user typed it, for long
// options, abbreviations, values, short options alone and in clusters; counts with their nouns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli.h"

namespace {

// Feeds argument lists to getopt_long until it refuses a word, then compares the message
// option_problem builds with the expected text. problem() turns one word list into a message, or
// "(accepted)" at the end of the list, and the first test runs a table of lists through it; the
// second test calls counted directly. getopt_long keeps its position in globals, so problem()
// resets them before each scan. The long names overlap: --exit fits two of them, while --dry and
// --max fit one each.
const option kLongs[] = {{"dry-run", no_argument, nullptr, 'n'},
                         {"exit-status", no_argument, nullptr, 300},
                         {"exit-now", no_argument, nullptr, 301},
                         {"max-delete", required_argument, nullptr, 302},
                         {nullptr, 0, nullptr, 0}};

// Runs getopt_long over "prog" and the words until it refuses one; what option_problem says.
std::string problem(std::vector<std::string> words, const char *shorts = ":no:") {
  // getopt_long starts at index 1, so a program name has to fill index 0. The insert comes before
  // the pointers are taken, because it may move the strings they point into.
  words.insert(words.begin(), "prog");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Zero, not 1, makes glibc start its scanner afresh. A refused -xn leaves the n unread, and the
  // next list would otherwise begin inside that old cluster.
  optind = 0;
  opterr = 0;
  for (int ch; (ch = getopt_long(static_cast<int>(words.size()), argv.data(), shorts, kLongs,
                                 nullptr)) != -1;)
    if (ch == '?' || ch == ':') return cli::option_problem(argv.data(), ch, kLongs);
  return "(accepted)";
}

TEST(Cli, OptionProblemsAreWordedAsTheUserTypedThem) {
  const struct {
    std::vector<std::string> words;
    const char *says;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=3"}, "unknown option --bogus"},
      {{"--exit-status=yes"}, "option --exit-status takes no value"},
      {{"--dry=1"}, "option --dry-run takes no value"},
      {{"--exit"}, "option --exit is ambiguous (--exit-status, --exit-now)"},
      {{"--max-delete"}, "option --max-delete needs a value"},
      {{"--max"}, "option --max-delete needs a value"},
      {{"-x"}, "unknown option -x"},
      {{"-nx"}, "unknown option -x"},
      {{"--dry-run", "-xn"}, "unknown option -x"},
      {{"--exit-now", "-xn"}, "unknown option -x"},
      {{"-o"}, "option -o needs a value"},
      {{"-no"}, "option -o needs a value"},
      {{"file", "--bogus"}, "unknown option --bogus"},
      {{"--dry-run", "-n", "-o", "v", "--max-delete=3"}, "(accepted)"},
  };
  for (const auto &c : cases) EXPECT_EQ(problem(c.words), c.says) << c.words.back();
}

TEST(Cli, CountsTakeTheirNounInTheNumberTheyAsk) {
  EXPECT_EQ(cli::counted(0, "problem"), "0 problems");
  EXPECT_EQ(cli::counted(1, "problem"), "1 problem");
  EXPECT_EQ(cli::counted(2, "problem"), "2 problems");
  EXPECT_EQ(cli::counted(1, "level"), "1 level");
  EXPECT_EQ(cli::counted(1, "damaged stretch", "damaged stretches"), "1 damaged stretch");
  EXPECT_EQ(cli::counted(3, "damaged stretch", "damaged stretches"), "3 damaged stretches");
  EXPECT_EQ(cli::counted(1, "leaf", "leaves"), "1 leaf");
  EXPECT_EQ(cli::counted(4096, "byte"), "4096 bytes");
}

}  // namespace
