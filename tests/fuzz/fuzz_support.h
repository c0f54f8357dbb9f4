/* SPDX-License-Identifier: MIT */
// Shared pieces of the fuzz targets: each target is one file fuzz_<name>.cpp that defines
// LLVMFuzzerTestOneInput and, when it has seeds, fuzz_make_seeds. The same file is built twice:
// with clang's libFuzzer (tests/fuzz/clang) and with the project's compiler into a replay test
// (replay_main.cpp) that runs every stored reproducer and every seed through it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Writes the target's seed inputs into `dir` (which exists). Optional: a target without seeds
// starts from an empty corpus.
void fuzz_make_seeds(const std::string &dir);

namespace fuzz {

// A directory private to this process, made on first use and removed at exit.
inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string d = (base / ("bbsfuzz." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(d, ec);
    static struct Remover {
      std::string path;
      ~Remover() {
        std::error_code e;
        std::filesystem::remove_all(path, e);
      }
    } remover{d};
    return d;
  }();
  return dir;
}

inline void write_file(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An oracle of a target failed: says which and stops the process, which libFuzzer records as a
// crash and the replay test as a failure.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

}  // namespace fuzz
