// SPDX-License-Identifier: MIT
// Fixture BBS files for the clean-up tests: bbscfg.dat and users.dat records built field by
// field. The bytes the lookup does not interpret are filled with a non-zero pattern, so that no
// test passes by relying on zeroed filler.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/account.h"

namespace bbsfixture {

constexpr char kFiller = '\xa5';
constexpr int32_t kLive = 0;
constexpr int32_t kRemoved = USER_STATUS_REMOVED;

struct User {
  std::string name;
  std::string handle;
  int32_t status = kLive;
};

inline void put_text(std::vector<char> &rec, size_t offset, const std::string &text) {
  memcpy(rec.data() + offset, text.c_str(), text.size() + 1);
}

inline std::vector<char> user_record(const User &u) {
  std::vector<char> rec(USER_RECORD_SIZE, kFiller);
  put_text(rec, USER_NAME_OFFSET, u.name);
  put_text(rec, USER_HANDLE_OFFSET, u.handle);
  auto s = static_cast<uint32_t>(u.status);
  for (int i = 0; i < 4; ++i) rec[USER_STATUS_OFFSET + i] = char(s >> (8 * i));
  return rec;
}

inline void write_bytes(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// users.dat with the given records, then `partial` bytes of an incomplete record.
inline void write_users(const std::string &path, const std::vector<User> &users,
                        size_t partial = 0) {
  std::vector<char> bytes;
  for (const User &u : users) {
    std::vector<char> rec = user_record(u);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  bytes.insert(bytes.end(), partial, kFiller);
  write_bytes(path, bytes);
}

// A configuration record whose data_path is the given text.
inline std::vector<char> config_record(const std::string &data_path) {
  std::vector<char> rec(CFG_RECORD_SIZE, kFiller);
  put_text(rec, CFG_DATA_PATH_OFFSET, data_path);
  return rec;
}

// Waits until a change of the file at path made now would show in its times, so that an account
// index read afterwards is proof of the file's contents: one tick of the file system's clock,
// well under 100 ms where times have nanoseconds, up to 2 s where they are whole seconds.
inline void let_times_settle(const std::string &path) {
  struct stat st;
  bool whole_seconds = stat(path.c_str(), &st) == 0 && st.st_ctim.tv_nsec == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(whole_seconds ? 2100 : 120));
}

}  // namespace bbsfixture
