// SPDX-License-Identifier: MIT
// A power loss, simulated through the file-access table. A PowerLossIO passes every call on and
// keeps, per descriptor, what each write (write, block write, truncation) since that file's last
// commit changed: the bytes it overwrote, the file's size before, and what it wrote. A commit
// makes a file's writes durable (they are forgotten), except one that the default commit leaves
// to the end of a journal session (cb_commits_held), which makes none. At the crash point, the nth
// write call of any file, before that call is made, it leaves the files as a power loss could:
// everything committed, and of the writes since none (kDropAll), a random subset (kRandomSubset),
// or all but the last, which is torn (kTornLast: only a random part of its bytes, from its start,
// arrived); then the process kills itself. Install it after cbinit, in the process that is to
// crash.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blockio/commits.h"
#include "blockio/fileio.h"

namespace testsupport {

class PowerLossIO {
 public:
  enum Mode { kDropAll, kRandomSubset, kTornLast };

  PowerLossIO(int crash_at, Mode mode, unsigned seed)
      : saved_{_cb_read, _cb_write, _cb_writeblk, _cb_truncate, _cb_commitblk, _cb_filesize},
        crash_at_(crash_at),
        mode_(mode),
        rng_(seed) {
    self() = this;
    _cb_write = w_write;
    _cb_writeblk = w_writeblk;
    _cb_truncate = w_truncate;
    _cb_commitblk = w_commit;
  }
  ~PowerLossIO() {
    _cb_write = saved_.write;
    _cb_writeblk = saved_.writeblk;
    _cb_truncate = saved_.truncate;
    _cb_commitblk = saved_.commit;
    self() = nullptr;
  }
  PowerLossIO(const PowerLossIO &) = delete;
  PowerLossIO &operator=(const PowerLossIO &) = delete;

  int writes() const { return writes_; }  // write calls so far

 private:
  struct Table {
    cb_read_fn read;
    cb_write_fn write;
    cb_writeblk_fn writeblk;
    cb_truncate_fn truncate;
    cb_commitblk_fn commit;
    cb_filesize_fn filesize;
  };
  // One write since its file's last commit.
  struct Volatile {
    int fd;
    int64_t offset;
    int32_t size_before;
    std::string before;  // the bytes it overwrote (those the file held)
    std::string data;    // what it wrote; for a truncation, empty
    bool truncation;
    int32_t new_size;  // a truncation's
  };

  static PowerLossIO *&self() {
    static PowerLossIO *p = nullptr;
    return p;
  }
  int32_t size_of(int fd) {
    int32_t s = 0;
    saved_.filesize(fd, &s);
    return s;
  }
  std::string bytes(int fd, int64_t off, int64_t len) {
    std::string s;
    int32_t size = size_of(fd);
    if (off >= size) return s;
    int64_t n = std::min<int64_t>(len, size - off);
    s.resize(static_cast<size_t>(n));
    if (n > 0 && saved_.read(fd, static_cast<int32_t>(off), static_cast<int>(n), s.data()) != 1)
      s.clear();
    return s;
  }
  void set_size(int fd, int32_t size) { saved_.truncate(fd, size); }
  void put(int fd, int64_t off, const std::string &b) {
    if (!b.empty())
      saved_.write(fd, static_cast<int32_t>(off), static_cast<int>(b.size()), b.data());
  }

  // Makes the files what the power loss leaves, then dies.
  [[noreturn]] void crash() {
    // Back to the state of the last commits: every volatile write undone, last first.
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (it->truncation) {
        set_size(it->fd, it->size_before);
        put(it->fd, it->new_size, it->before);
      } else {
        put(it->fd, it->offset, it->before);
        set_size(it->fd, it->size_before);
      }
    }
    // Then what of them arrived.
    for (size_t i = 0; i < log_.size(); ++i) {
      const Volatile &v = log_[i];
      bool keep = mode_ == kTornLast || (mode_ == kRandomSubset && rng_() % 2 == 0);
      if (!keep) continue;
      if (v.truncation) {
        set_size(v.fd, v.new_size);
        continue;
      }
      std::string d = v.data;
      if (mode_ == kTornLast && i + 1 == log_.size() && d.size() > 1)
        d.resize(1 + rng_() % (d.size() - 1));
      if (v.offset > size_of(v.fd)) set_size(v.fd, static_cast<int32_t>(v.offset));
      put(v.fd, v.offset, d);
    }
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }

  // Counts a write call; at the crash point, crashes instead of making it.
  void arrive() {
    if (++writes_ == crash_at_) crash();
  }
  void note(int fd, int64_t off, const void *data, int len) {
    Volatile v{fd,
               off,
               size_of(fd),
               bytes(fd, off, len),
               std::string(static_cast<const char *>(data), static_cast<size_t>(len)),
               false,
               0};
    log_.push_back(std::move(v));
  }

  static int w_write(int fd, int32_t off, int len, const void *data) {
    PowerLossIO *p = self();
    p->arrive();
    p->note(fd, off, data, len);
    return p->saved_.write(fd, off, len, data);
  }
  static int w_writeblk(int fd, int32_t blk, int size, const void *data) {
    PowerLossIO *p = self();
    p->arrive();
    p->note(fd, int64_t{blk} * size, data, size);
    return p->saved_.writeblk(fd, blk, size, data);
  }
  static int w_truncate(int fd, int32_t size) {
    PowerLossIO *p = self();
    p->arrive();
    int32_t before = p->size_of(fd);
    Volatile v{fd,
               0,
               before,
               size < before ? p->bytes(fd, size, before - size) : std::string(),
               std::string(),
               true,
               size};
    p->log_.push_back(std::move(v));
    return p->saved_.truncate(fd, size);
  }
  // What was written to the file is durable from here on (the simulation needs no real sync),
  // unless the default commit would leave it to a journal session's end.
  static int w_commit(int fd) {
    if (cb_commits_held(fd)) return 1;
    PowerLossIO *p = self();
    std::erase_if(p->log_, [&](const Volatile &v) { return v.fd == fd; });
    return 1;
  }

  Table saved_{};
  int crash_at_;
  Mode mode_;
  std::mt19937 rng_;
  int writes_ = 0;
  std::vector<Volatile> log_;
};

}  // namespace testsupport
