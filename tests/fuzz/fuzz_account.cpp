// SPDX-License-Identifier: MIT
// Fuzz target: the account file readers. One input is one users.dat; the account index is built
// from it and every probe (each record's name and handle as stored and in another case, record
// numbers around the file's, texts from the input) must get the answer find_user_name gives on
// the same file. The record and partial-record counts must be the file's, and a regular file is
// never unreadable.
//
// Input: the first byte chooses the form of the rest.
//   even: the rest is users.dat as it stands (1228-byte records, any tail);
//   odd:  the rest describes records compactly, so that mutations reach the fields the lookup
//         reads: per record a status byte (0 mod 4 live, 1 removed, 2 status 7, 3 the next four
//         bytes as the status), the name up to a NUL (at most 30 bytes: past its 24-byte width
//         it is unterminated), the handle up to a NUL (at most 40 bytes); every other byte of a
//         record is filler. A last status byte with nothing after it gives a partial record of
//         that many times 5 bytes. At most 64 records.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cleanup/account.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxInput = 96 * 1024;

struct Parsed {
  std::vector<char> file;
  std::vector<std::string> texts;  // probes beyond the records' own fields
};

// One text field from p (up to a NUL, at most max bytes), advancing p.
std::string take_text(const uint8_t *&p, const uint8_t *end, size_t max) {
  std::string t;
  while (p < end && *p != 0 && t.size() < max) t.push_back(char(*p++));
  if (p < end && *p == 0) ++p;
  return t;
}

Parsed parse(const uint8_t *data, size_t size) {
  Parsed out;
  if (size == 0) return out;
  const uint8_t *p = data + 1, *end = data + size;
  if (data[0] % 2 == 0) {
    out.file.assign(p, end);
    return out;
  }
  while (p < end && out.file.size() / USER_RECORD_SIZE < kMaxRecords) {
    uint8_t s = *p++;
    if (p == end) {  // a partial record
      out.file.insert(out.file.end(), size_t(s) * 5 % USER_RECORD_SIZE, '\x5a');
      break;
    }
    uint32_t status = s % 4 == 0 ? 0 : s % 4 == 1 ? USER_STATUS_REMOVED : 7;
    if (s % 4 == 3 && end - p >= 4) {
      memcpy(&status, p, 4);
      p += 4;
    }
    std::string name = take_text(p, end, 30), handle = take_text(p, end, 40);
    std::vector<char> rec(USER_RECORD_SIZE, '\x5a');
    memcpy(rec.data() + USER_NAME_OFFSET, name.data(), name.size());
    if (name.size() < USER_NAME_WIDTH) rec[USER_NAME_OFFSET + name.size()] = '\0';
    memcpy(rec.data() + USER_HANDLE_OFFSET, handle.data(), handle.size());
    if (handle.size() < USER_HANDLE_WIDTH) rec[USER_HANDLE_OFFSET + handle.size()] = '\0';
    for (int b = 0; b < 4; ++b) rec[USER_STATUS_OFFSET + b] = char(status >> (8 * b));
    out.file.insert(out.file.end(), rec.begin(), rec.end());
    out.texts.push_back(name);
    out.texts.push_back(handle);
  }
  return out;
}

std::string flip_case(std::string t) {
  for (char &c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 128) c = char(isupper(u) ? tolower(u) : toupper(u));
  }
  return t;
}

// The texts to ask about: fields as the lookup reads them, numbers, and the parsed texts.
std::vector<std::string> probes(const Parsed &in) {
  std::vector<std::string> out = {"", "0", "-1", " 1", "+2", "1x", "99999999999999999999"};
  size_t records = in.file.size() / USER_RECORD_SIZE;
  for (size_t n = 0; n <= std::min(records, kMaxRecords) + 1; ++n) out.push_back(std::to_string(n));
  for (size_t r = 0; r < std::min(records, kMaxRecords); ++r) {
    const char *rec = in.file.data() + r * USER_RECORD_SIZE;
    out.emplace_back(rec + USER_NAME_OFFSET, strnlen(rec + USER_NAME_OFFSET, USER_NAME_WIDTH));
    out.emplace_back(rec + USER_HANDLE_OFFSET,
                     strnlen(rec + USER_HANDLE_OFFSET, USER_HANDLE_WIDTH));
  }
  out.insert(out.end(), in.texts.begin(), in.texts.end());
  size_t n = out.size();
  for (size_t i = 0; i < n; ++i) out.push_back(flip_case(out[i]));
  // A C string ends at its first NUL, as the lookup sees it.
  for (std::string &t : out) t = t.c_str();
  return out;
}

struct IndexFree {
  void operator()(account_index *ix) const { account_index_free(ix); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  Parsed in = parse(data, size);
  const std::string &dir = fuzz::scratch_dir();
  fuzz::write_file(dir + "/users.dat", in.file.data(), in.file.size());
  std::vector<char> record(CFG_RECORD_SIZE, '\0');
  snprintf(record.data() + CFG_DATA_PATH_OFFSET, CFG_RECORD_SIZE - CFG_DATA_PATH_OFFSET, "%s/",
           dir.c_str());
  cfg = record.data();

  std::unique_ptr<account_index, IndexFree> ix(account_index_new());
  if (ix == nullptr) fuzz::fail("no index");
  if (account_index_build(ix.get()) != 1) fuzz::fail("a regular account file did not build");
  if (account_index_records(ix.get()) != long(in.file.size() / USER_RECORD_SIZE))
    fuzz::fail("record count differs from the file's");
  if (account_index_partial(ix.get()) != long(in.file.size() % USER_RECORD_SIZE))
    fuzz::fail("partial record differs from the file's");
  for (const std::string &t : probes(in))
    if (account_index_find(ix.get(), t.c_str()) != find_user_name(t.c_str()))
      fuzz::fail("the index and find_user_name disagree");
  int current = account_index_current(ix.get());
  if (current != 0 && current != 1) fuzz::fail("an unchanged regular file counted as unreadable");
  cfg = nullptr;
  return 0;
}

void fuzz_make_seeds(const std::string &dir) {
  // One compact record: status byte (0 live, 1 removed, 2 status 7), name, handle.
  auto rec = [](char status, const std::string &name, const std::string &handle) {
    return std::string(1, status) + name + '\0' + handle + '\0';
  };
  const std::string seeds[] = {
      "\1" + rec(0, "Ann", "annie") + rec(1, "Bert", "bertie") + rec(2, "Cleo", "12abc"),
      "\1" + rec(0, "p", "q1") + rec(0, "s", "Zed") + rec(0, "Zed", "z9") + rec(1, "Bob", "bob") +
          rec(0, "BOB", "x") + "\7",
      "\1" + rec(0, std::string(30, 'n'), std::string(40, 'h')),
      std::string(1, '\0') + std::string(3 * USER_RECORD_SIZE + 100, '\0'),
  };
  int n = 0;
  for (const std::string &s : seeds) {
    std::string path = dir + "/seed" + std::to_string(n++);
    fuzz::write_file(path, s.data(), s.size());
  }
}
