// SPDX-License-Identifier: MIT
// Counts the fdatasync calls the process makes: the test binary's own fdatasync, which the
// library's calls reach before the C library's, notes the path of each descriptor synced (in
// call order) and passes the call on. Include it in one source file of a test binary only.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// The files synced since the last clear, in order, by path.
inline std::vector<std::string> &synced() {
  static std::vector<std::string> paths;
  return paths;
}

// How many of them end with `suffix`.
inline long synced_ending(const std::string &suffix) {
  return std::count_if(synced().begin(), synced().end(), [&](const std::string &p) {
    return p.size() >= suffix.size() &&
           p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

}  // namespace testsupport

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t n = readlink(link, path, sizeof path);
  testsupport::synced().emplace_back(path, n > 0 ? static_cast<size_t>(n) : 0);
  return real(fd);
}
