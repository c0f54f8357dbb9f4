// SPDX-License-Identifier: MIT
// Fixtures for the tests of B-tree files, handles and sharing: an initialised library in a fresh
// directory, raw file access, descriptor counting, and peer processes that talk to the test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/btree_int.h"
#include "support/testsupport.h"

namespace filetest {

inline int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

inline std::string read_bytes(const std::string &path, off_t off, size_t len) {
  std::string s(len, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t n = fd < 0 ? -1 : pread(fd, s.data(), len, off);
  if (fd >= 0) ::close(fd);
  s.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return s;
}

inline void write_bytes(const std::string &path, off_t off, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline int32_t file_change_cnt(const std::string &path) {
  return ld32(read_bytes(path, kHdrChangeCnt, 4).data());
}

// Bytes of [from, to) that another process holds a lock on (probed with F_GETLK, which never
// reports this process's own locks).
inline std::set<int> locked_bytes(const std::string &path, int from, int to) {
  std::set<int> held;
  int fd = ::open(path.c_str(), O_RDWR);
  for (int b = from; b < to; ++b) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = b;
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) held.insert(b);
  }
  ::close(fd);
  return held;
}

inline std::set<int> byte_range(int from, int to) {
  std::set<int> s;
  for (int b = from; b < to; ++b) s.insert(b);
  return s;
}

// Pairs of a tree in its order, as the tests compare them.
using Pairs = std::vector<std::pair<std::string, int32_t>>;

// A test key: "K" and 10000 + i, padded with dots to len bytes.
inline std::string key_of(int i, size_t len = 24) {
  std::string k = "K" + std::to_string(10000 + i);
  k.resize(len, '.');
  return k;
}

// The pairs of `base` with `add` added and `drop` removed, in the tree's order.
inline Pairs with(Pairs base, const Pairs &add, const Pairs &drop) {
  for (const auto &d : drop) std::erase(base, d);
  base.insert(base.end(), add.begin(), add.end());
  std::sort(base.begin(), base.end(), [](const auto &a, const auto &b) {
    int c = cbkeycmp(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                     static_cast<int>(b.first.size()));
    return c != 0 ? c < 0 : a.second < b.second;
  });
  return base;
}

// Every pair from the handle's cursor on (a fresh handle: all of them); *ok false when the walk
// ended on anything but the end of the tree.
inline Pairs walk_pairs(cbtree *t, bool *ok) {
  Pairs v;
  int32_t item = 0;
  int r;
  while ((r = cbnext(t, &item)) == 1) {
    int32_t len = 0;
    cbkeylen(t, &len);
    std::string k(static_cast<size_t>(len), '\0');
    cbkey(t, k.data(), len);
    v.emplace_back(k, item);
  }
  *ok = r == -3;
  return v;
}

// Pairs as text, one "key=item" line each, to pass them between processes; and back.
inline std::string serialise(const Pairs &p) {
  std::string s;
  for (const auto &[k, v] : p) s += k + "=" + std::to_string(v) + "\n";
  return s;
}
inline Pairs parse_pairs(const std::string &s) {
  Pairs p;
  for (size_t at = 0; at < s.size();) {
    size_t eq = s.find('=', at), nl = s.find('\n', at);
    p.emplace_back(s.substr(at, eq - at), std::stoi(s.substr(eq + 1, nl - eq - 1)));
    at = nl + 1;
  }
  return p;
}

// In a forked child: forgets the library state inherited from the parent (its handles, whose
// locks belong to the parent) without touching any file, and starts the library afresh.
inline void fresh_library(int nbufs = 16, unsigned bufsize = 4096) {
  valid_ctl = nullptr;
  B_valid_trees = nullptr;
  B_cbtpool = nullptr;
  valid_pools = nullptr;
  valid_bfiles = nullptr;
  B_clearbufs();
  cbinit(nbufs, bufsize);
}

// A forked process running body(peer) that exchanges ints with the test through two pipes. The
// child starts with a fresh library (fresh_library) and the lock settings of the parent.
class Peer {
 public:
  explicit Peer(const std::function<int(Peer &)> &body) {
    if (pipe(down_) != 0 || pipe(up_) != 0) std::abort();
    child_ = std::make_unique<testsupport::Child>([&] {
      in_child_ = true;
      ::close(down_[1]);
      ::close(up_[0]);
      fresh_library();
      return body(*this);
    });
    ::close(down_[0]);
    ::close(up_[1]);
  }
  ~Peer() { wait(); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  void send(int v) {
    if (::write(in_child_ ? up_[1] : down_[1], &v, sizeof v) != sizeof v) {
    }
  }
  // The next int from the other side; -999 when the other side has gone.
  int recv() {
    int v;
    return ::read(in_child_ ? down_[0] : up_[0], &v, sizeof v) == sizeof v ? v : -999;
  }
  // Parent side: lets the child see the end of input and waits for its exit status.
  int wait() {
    if (!waited_) {
      ::close(down_[1]);
      ::close(up_[0]);
      status_ = child_->wait();
      waited_ = true;
    }
    return status_;
  }

 private:
  int down_[2] = {-1, -1};  // parent -> child
  int up_[2] = {-1, -1};    // child -> parent
  bool in_child_ = false;
  bool waited_ = false;
  int status_ = -1;
  std::unique_ptr<testsupport::Child> child_;
};

// An initialised library (16 buffers of 4096 bytes unless a test says otherwise) in a fresh
// directory, with short lock retries; afterwards every handle, record and descriptor must be gone.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = open_fds();
    ASSERT_EQ(cbinit(bufs_, bufsize_), 1);
    cblock_timeout(3, 1, 0);
  }
  void TearDown() override {
    if (B_cbtpool != nullptr) {
      EXPECT_EQ(cbexit(), 1);
    }
    cblock_timeout(25, 50, 10000);
    cb_set_flush(1, 0);
    EXPECT_EQ(valid_ctl, nullptr);
    EXPECT_EQ(B_valid_trees, nullptr);
    EXPECT_EQ(valid_bfiles, nullptr);
    EXPECT_EQ(open_fds(), fds_);
  }
  std::string path(const std::string &name = "t.cbt") const { return dir_.file(name); }

  int bufs_ = 16;
  unsigned bufsize_ = 4096;
  testsupport::TempDir dir_;
  int fds_ = 0;
};

// Appends a block to a tree the way node allocation does (a new block after last_blk, written at
// once) and fills it with `fill`; the change protocol around it is the caller's. Its number.
inline int32_t add_block(cbtree *t, char fill) {
  cbctl *ctl = t->ctl;
  int32_t blk = H_last_blk(ctl) + 1;
  char *p = empty_blk(ctl->bfile, blk);
  if (p == nullptr) return -1;
  std::memset(p, fill, static_cast<size_t>(ctl->bfile->blk_size));
  H_set_last_blk(ctl, blk);
  return put_blk(ctl->bfile, p, 1) > 0 ? blk : -1;
}

// Overwrites an existing block with `fill`, leaving it dirty in the pool.
inline int set_block(cbtree *t, int32_t blk, char fill) {
  PinnedBlock b(t->ctl->bfile, blk);  // raw: these blocks hold test patterns, not nodes
  if (!b.ok()) return -1;
  std::memset(b.data(), fill, static_cast<size_t>(t->ctl->bfile->blk_size));
  return b.put(0);
}

// One change under the sharing protocol: write lock, synchronise, the work, resynchronise.
inline int change(cbtree *t, const std::function<int()> &work) {
  cbctl *ctl = t->ctl;
  if (B_write_lock(ctl) < 0) return -1;
  if (B_ctl_sync(ctl) < 0) {
    B_ctl_unlock(ctl);
    return -1;
  }
  int r = work();
  int s = B_ctl_resync(ctl, 1, 1);
  return (r < 0 || s < 0) ? -1 : 1;
}

// Reads the first byte of a block under the reading protocol; -1 on failure.
inline int peek_block(cbtree *t, int32_t blk) {
  cbctl *ctl = t->ctl;
  if (B_ctl_sync(ctl) < 0) return -1;
  int v;
  {
    PinnedBlock b(t->ctl->bfile, blk);  // raw: these blocks hold test patterns, not nodes
    v = b.ok() ? static_cast<unsigned char>(b.data()[0]) : -1;
  }
  B_ctl_unlock(ctl);
  return v;
}

}  // namespace filetest
