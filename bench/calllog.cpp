// SPDX-License-Identifier: MIT
// Reading a call log and making its calls again (calllog.h).
#include "bench/calllog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "bench/calltrace.h"

namespace calllog {
namespace {

// Replays a log in alternating phases: an untimed one parses records into a chunk and copies write
// bytes into one buffer, then a timed one hands the chunk to calltrace::redo in log order. File
// records met on the way map the log's file numbers to descriptors opened up front, so a file
// record must precede the calls that use its number. Parsing the log thus stays out of the
// reported seconds.
constexpr size_t kChunkCalls = 4096;              // calls read before a timed stretch
// Checked before each record is read, so a single write can carry the chunk past this size.
constexpr size_t kChunkBytes = size_t(16) << 20;  // or bytes of writes

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// The descriptors opened for the replay, closed on every path out.
class Files {
 public:
  ~Files() {
    for (auto &[path, fd] : fds_) close(fd);
  }
  bool open_all(const std::vector<std::string> &paths, std::string *error) {
    for (const std::string &p : paths) {
      int fd = ::open(p.c_str(), O_RDWR);
      if (fd < 0) {
        *error = "cannot open " + p + ": " + strerror(errno);
        return false;
      }
      fds_[p] = fd;
    }
    return true;
  }
  // Matches the exact string, so a file has to be spelled here as the log spells it; -1 marks one
  // not asked for.
  int fd_of(const std::string &path) const {
    auto it = fds_.find(path);
    return it == fds_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, int> fds_;
};

struct Pending {
  calltrace::Call call;
  int fd;
  // An offset and not a pointer, because the buffer may reallocate as later writes are appended.
  size_t data;  // a write's bytes: their place in the chunk's data
};

}  // namespace

bool replay(const std::string &log, const std::vector<std::string> &files, Replayed *out,
            std::string *error) {
  *out = Replayed{};
  std::unique_ptr<FILE, FileCloser> in(fopen(log.c_str(), "rb"));
  char magic[sizeof kMagic];
  if (in == nullptr || fread(magic, 1, sizeof magic, in.get()) != sizeof magic ||
      memcmp(magic, kMagic, sizeof magic) != 0) {
    *error = "cannot read the call log " + log;
    return false;
  }
  Files open_files;
  if (!open_files.open_all(files, error)) return false;
  std::vector<int> fd_of_file;  // by file number: the descriptor here, -1 when left out
  std::vector<Pending> chunk;
  std::vector<char> data, scratch;
  bool more = true;
  while (more) {
    chunk.clear();
    data.clear();
    while (chunk.size() < kChunkCalls && data.size() < kChunkBytes) {
      int tag = fgetc(in.get());
      if (tag == EOF) {
        more = false;
        break;
      }
      if (tag == kFileTag) {
        uint32_t number = 0, len = 0;
        if (fread(&number, sizeof number, 1, in.get()) != 1 ||
            fread(&len, sizeof len, 1, in.get()) != 1 || len > 4096) {
          *error = "a damaged file record in " + log;
          return false;
        }
        std::string path(len, '\0');
        if (fread(path.data(), 1, len, in.get()) != len) {
          *error = "a damaged file record in " + log;
          return false;
        }
        // Numbers skipped over stay at -1: if 3 arrives while the table holds one entry, it grows
        // to four and 1 and 2 are left out.
        if (fd_of_file.size() <= number) fd_of_file.resize(number + 1, -1);
        fd_of_file[number] = open_files.fd_of(path);
        continue;
      }
      calltrace::Call c{};
      if (tag != kCallTag || fread(&c, sizeof c, 1, in.get()) != 1 || c.fd < 0 ||
          static_cast<size_t>(c.fd) >= fd_of_file.size() || c.len < 0) {
        *error = "a damaged call record in " + log;
        return false;
      }
      Pending p{c, fd_of_file[static_cast<size_t>(c.fd)], data.size()};
      if (c.kind == calltrace::Kind::kWrite) {
        // The bytes are consumed even when the file is left out, since the next tag follows them.
        data.resize(p.data + static_cast<size_t>(c.len));
        if (fread(data.data() + p.data, 1, static_cast<size_t>(c.len), in.get()) !=
            static_cast<size_t>(c.len)) {
          *error = "a write's bytes are missing from " + log;
          return false;
        }
      } else if (static_cast<size_t>(c.len) > scratch.size() &&
                 (c.kind == calltrace::Kind::kRead || c.kind == calltrace::Kind::kReadBlk)) {
        // Grown while parsing, so that the timed loop never allocates; reads overwrite each other
        // here.
        scratch.resize(static_cast<size_t>(c.len));
      }
      if (p.fd < 0) {
        ++out->left_out;
        continue;
      }
      chunk.push_back(p);
    }
    // Only the redo loop lies between the two clock readings. After the end of the log the last
    // chunk may be empty and adds no calls.
    auto t0 = std::chrono::steady_clock::now();
    for (const Pending &p : chunk) {
      if (!calltrace::redo(p.call, p.fd, scratch.data(), data.data() + p.data)) {
        *error = std::string("a replayed call failed: ") + strerror(errno);
        return false;
      }
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    out->seconds += d.count();
    out->calls += static_cast<long>(chunk.size());
  }
  return true;
}

}  // namespace calllog
