// SPDX-License-Identifier: MIT
// Fuzz target: the configuration readers. One input is one bbscfg.dat: read_bbs_config must take
// exactly a file that holds a whole record, and user_file_path must build the account file's
// path from the record's data_path exactly when that text is terminated inside the record and
// the path fits, and then be data_path followed by "users.dat".
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup/account.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string path = fuzz::scratch_dir() + "/bbscfg.dat";
  fuzz::write_file(path, data, size);
  std::vector<char> record(CFG_RECORD_SIZE, '\x77');
  int r = read_bbs_config(path.c_str(), record.data());
  if (r != (size >= CFG_RECORD_SIZE ? CFG_READ : CFG_SHORT)) fuzz::fail("wrong read result");
  if (r != CFG_READ) return 0;
  if (memcmp(record.data(), data, CFG_RECORD_SIZE) != 0) fuzz::fail("record not read as stored");

  cfg = record.data();
  char out[USER_PATH_SIZE];
  int built = user_file_path(out, sizeof out);
  const char *data_path = record.data() + CFG_DATA_PATH_OFFSET;
  const void *nul = memchr(data_path, '\0', CFG_RECORD_SIZE - CFG_DATA_PATH_OFFSET);
  bool fits = nul != nullptr && strlen(data_path) + strlen("users.dat") < USER_PATH_SIZE;
  if (built != (fits ? 1 : 0)) fuzz::fail("path built when it should not be, or not built");
  if (fits && std::string(out) != std::string(data_path) + "users.dat")
    fuzz::fail("wrong account file path");
  if (!fits && out[0] != '\0') fuzz::fail("a refused path left text behind");
  // A short buffer is refused, never overrun.
  char small[8];
  if (user_file_path(small, sizeof small) != (fits && strlen(out) < sizeof small ? 1 : 0))
    fuzz::fail("short buffer");
  cfg = nullptr;
  return 0;
}

void fuzz_make_seeds(const std::string &dir) {
  auto record = [](const std::string &data_path) {
    std::string r(CFG_RECORD_SIZE, '\x5a');
    r.replace(CFG_DATA_PATH_OFFSET, data_path.size() + 1, data_path.c_str(), data_path.size() + 1);
    return r;
  };
  const std::string seeds[] = {
      record("data/"),
      record("/bbs/data/"),
      record(std::string(90, 'd')),                     // the longest that fits
      std::string(CFG_RECORD_SIZE, 'x'),                // data_path not terminated
      record("data/") + "more bytes after the record",  // only the first record counts
      std::string(CFG_RECORD_SIZE - 1, '\0'),           // one byte short
  };
  int n = 0;
  for (const std::string &s : seeds) {
    std::string path = dir + "/seed" + std::to_string(n++);
    fuzz::write_file(path, s.data(), s.size());
  }
}
