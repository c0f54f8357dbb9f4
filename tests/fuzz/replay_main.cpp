// SPDX-License-Identifier: MIT
// The replay side of a fuzz target, built with the project's compiler like every other test:
//   fuzz_replay_<name>                     runs every file under tests/fuzz/regress/<name>/
//                                          (reproducers of what the fuzzer once found) and the
//                                          target's seeds through the target
//   fuzz_replay_<name> --make-seeds DIR [SCRATCH...]
//                                          empties every directory named and writes the target's
//                                          seeds into DIR, for the fuzzer
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"

// A target without seeds.
__attribute__((weak)) void fuzz_make_seeds(const std::string &) {}

namespace {

namespace fs = std::filesystem;

// Every regular file of `dir` but the hidden ones and the README, in name order.
std::vector<fs::path> inputs(const fs::path &dir) {
  std::vector<fs::path> v;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name[0] != '.' && name.rfind("README", 0) != 0)
      v.push_back(e.path());
  }
  std::sort(v.begin(), v.end());
  return v;
}

void replay(const fs::path &file) {
  SCOPED_TRACE(file.string());
  std::string bytes = fuzz::read_file(file.string());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

TEST(Replay, EveryStoredReproducerRunsClean) {
  for (const fs::path &f : inputs(FUZZ_REGRESS_DIR)) replay(f);
}

TEST(Replay, EverySeedRunsClean) {
  fs::path dir = fs::path(fuzz::scratch_dir()) / "seeds";
  fs::create_directories(dir);
  fuzz_make_seeds(dir.string());
  for (const fs::path &f : inputs(dir)) replay(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::string(argv[1]) == "--make-seeds") {
    // Every directory named is emptied first; the seeds go into the first.
    for (int i = 2; i < argc; ++i) {
      std::error_code ec;
      fs::remove_all(argv[i], ec);
      fs::create_directories(argv[i], ec);
    }
    fuzz_make_seeds(argv[2]);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
