// SPDX-License-Identifier: MIT
// Fault injection through the replaceable file-access table. A FaultIO wraps every table entry
// that is installed when it is made (install it after cbinit, which stores the defaults again),
// counts and logs the calls, fails the ones a test chooses, kills the process at a chosen call
// (a crash), and records lock-retry delays instead of sleeping through them. Its destructor puts
// the previous entries back.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "blockio/fileio.h"

namespace testsupport {

enum class Op {
  Open,
  Create,
  Close,
  Read,
  ReadBlk,
  Write,
  WriteBlk,
  Remove,
  Lock,
  Unlock,
  Commit,
  Rename,
  Truncate,
  LockTest
};
constexpr int kOpCount = 14;

// One logged call: for Read/Write `where` is the byte offset, for ReadBlk/WriteBlk the block
// number, for Lock/Unlock the start; `len` is the byte count (block size, lock length).
struct IoCall {
  Op op;
  int fd;
  int32_t where;
  int len;
};

class FaultIO {
 public:
  FaultIO() : saved_(Table::current()) {
    self() = this;
    Table::wrappers().install();
  }
  ~FaultIO() {
    saved_.install();
    self() = nullptr;
  }
  FaultIO(const FaultIO &) = delete;
  FaultIO &operator=(const FaultIO &) = delete;

  // Fails calls nth .. nth + count - 1 of `op`, counted from now (1 = the next call); count -1
  // fails every call from the nth on.
  void fail(Op op, int nth, int count = 1) {
    auto &r = rule(op);
    r.from = calls(op) + nth;
    r.count = count;
  }
  // Fails calls nth .. nth + count - 1 of all the given ops together, counted from now in the
  // order they are made (count -1: every one from the nth on), e.g. every write of any kind once
  // a device has gone.
  void fail_group(std::vector<Op> ops, int nth, int count = 1) {
    group_ = Group{std::move(ops), nth, count};
    group_calls_ = 0;
  }
  // Kills this process with SIGKILL at the nth call of any of `ops` counted from now, before
  // the call is made or (after) once it has been made; on_kill runs first.
  void kill_at(std::vector<Op> ops, int nth, bool after = false) {
    kill_ = Group{std::move(ops), nth, after ? 1 : 0};
    kill_calls_ = 0;
  }
  int kill_calls() const { return kill_calls_; }
  // Fails every call of `op` for which pred(where, len) is true (in addition to fail()).
  void fail_if(Op op, std::function<bool(int32_t where, int len)> pred) { rule(op).pred = pred; }
  void heal() {
    for (auto &r : rules_) r = Rule{};
    group_ = Group{};
  }
  int calls(Op op) const { return counts_[static_cast<int>(op)]; }
  // Calls of `op` logged so far with the given where/len (len -1 matches any).
  int count(Op op, int32_t where, int len = -1) const {
    int n = 0;
    for (const IoCall &c : log)
      if (c.op == op && c.where == where && (len < 0 || c.len == len)) ++n;
    return n;
  }

  std::vector<IoCall> log;            // every call, in order
  std::vector<int> delays;            // ms of every _cb_delay call; nothing is slept
  std::function<void(int)> on_delay;  // runs on each _cb_delay call, after it is recorded
  std::function<void()> on_kill;      // runs just before kill_at kills the process

 private:
  struct Rule {
    int from = 0;
    int count = 0;
    std::function<bool(int32_t, int)> pred;
  };
  struct Group {
    std::vector<Op> ops;
    int from = 0;
    int count = 0;
  };
  struct Table {
    cb_openfile_fn openfile;
    cb_create_fn create;
    cb_closefile_fn closefile;
    cb_read_fn read;
    cb_readblk_fn readblk;
    cb_write_fn write;
    cb_writeblk_fn writeblk;
    cb_remove_fn remove;
    cb_lock_area_fn lock_area;
    cb_unlock_area_fn unlock_area;
    cb_commitblk_fn commitblk;
    cb_delay_fn delay;
    cb_rename_fn rename;
    cb_truncate_fn truncate;
    cb_lock_test_fn lock_test;
    static Table current() {
      return {_cb_openfile,  _cb_create,   _cb_closefile, _cb_read,      _cb_readblk,
              _cb_write,     _cb_writeblk, _cb_remove,    _cb_lock_area, _cb_unlock_area,
              _cb_commitblk, _cb_delay,    _cb_rename,    _cb_truncate,  _cb_lock_test};
    }
    void install() const {
      _cb_openfile = openfile;
      _cb_create = create;
      _cb_closefile = closefile;
      _cb_read = read;
      _cb_readblk = readblk;
      _cb_write = write;
      _cb_writeblk = writeblk;
      _cb_remove = remove;
      _cb_lock_area = lock_area;
      _cb_unlock_area = unlock_area;
      _cb_commitblk = commitblk;
      _cb_delay = delay;
      _cb_rename = rename;
      _cb_truncate = truncate;
      _cb_lock_test = lock_test;
    }
    static const Table &wrappers() {
      static const Table t{w_open,   w_create,   w_close,  w_read,     w_readblk,
                           w_write,  w_writeblk, w_remove, w_lock,     w_unlock,
                           w_commit, w_delay,    w_rename, w_truncate, w_lock_test};
      return t;
    }
  };

  static FaultIO *&self() {
    static FaultIO *p = nullptr;
    return p;
  }
  Rule &rule(Op op) { return rules_[static_cast<int>(op)]; }

  // Counts and logs a call; true when it is to fail.
  static bool hit(Op op, int fd, int32_t where, int len) {
    FaultIO *f = self();
    int n = ++f->counts_[static_cast<int>(op)];
    f->log.push_back({op, fd, where, len});
    const Rule &r = f->rule(op);
    bool by_count = r.count != 0 && n >= r.from && (r.count < 0 || n < r.from + r.count);
    bool by_pred = r.pred && r.pred(where, len);
    bool by_group = false;
    for (Op g : f->group_.ops) {
      if (g != op) continue;
      int m = ++f->group_calls_;
      const Group &gr = f->group_;
      by_group = gr.count != 0 && m >= gr.from && (gr.count < 0 || m < gr.from + gr.count);
    }
    for (Op k : f->kill_.ops) {
      if (k != op || ++f->kill_calls_ != f->kill_.from) continue;
      if (f->kill_.count == 0) die();
      f->die_after_ = true;
    }
    if (by_count || by_pred || by_group) {
      _cbt_doserrno = EIO;
      return true;
    }
    return false;
  }
  [[noreturn]] static void die() {
    if (self()->on_kill) self()->on_kill();
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  // The result of a call that was made, unless the process is to die after it.
  static int made(int r) {
    if (self()->die_after_) die();
    return r;
  }
  static const Table &prev() { return self()->saved_; }

  static int w_open(const char *p, int rw, int sh) {
    return hit(Op::Open, -1, rw, sh) ? -1 : made(prev().openfile(p, rw, sh));
  }
  static int w_create(const char *p) {
    return hit(Op::Create, -1, 0, 0) ? -1 : made(prev().create(p));
  }
  static int w_close(int fd) { return hit(Op::Close, fd, 0, 0) ? -1 : made(prev().closefile(fd)); }
  static int w_read(int fd, int32_t off, int len, void *buf) {
    return hit(Op::Read, fd, off, len) ? -1 : made(prev().read(fd, off, len, buf));
  }
  static int w_readblk(int fd, int32_t blk, int size, void *buf) {
    return hit(Op::ReadBlk, fd, blk, size) ? -1 : made(prev().readblk(fd, blk, size, buf));
  }
  static int w_write(int fd, int32_t off, int len, const void *data) {
    return hit(Op::Write, fd, off, len) ? -1 : made(prev().write(fd, off, len, data));
  }
  static int w_writeblk(int fd, int32_t blk, int size, const void *data) {
    return hit(Op::WriteBlk, fd, blk, size) ? -1 : made(prev().writeblk(fd, blk, size, data));
  }
  static int w_remove(const char *p) {
    return hit(Op::Remove, -1, 0, 0) ? -1 : made(prev().remove(p));
  }
  static int w_lock(int fd, int32_t start, int32_t len, int tries, int delay, int timeout) {
    return hit(Op::Lock, fd, start, len)
               ? -1
               : made(prev().lock_area(fd, start, len, tries, delay, timeout));
  }
  static int w_unlock(int fd, int32_t start, int32_t len) {
    return hit(Op::Unlock, fd, start, len) ? -1 : made(prev().unlock_area(fd, start, len));
  }
  static int w_commit(int fd) {
    return hit(Op::Commit, fd, 0, 0) ? -1 : made(prev().commitblk(fd));
  }
  static int w_rename(const char *from, const char *to) {
    return hit(Op::Rename, -1, 0, 0) ? -1 : made(prev().rename(from, to));
  }
  static int w_truncate(int fd, int32_t size) {
    return hit(Op::Truncate, fd, size, 0) ? -1 : made(prev().truncate(fd, size));
  }
  static int w_lock_test(int fd, int32_t start, int32_t len) {
    return hit(Op::LockTest, fd, start, len) ? -1 : prev().lock_test(fd, start, len);
  }
  static int w_delay(int ms) {
    FaultIO *f = self();
    f->delays.push_back(ms);
    if (f->on_delay) f->on_delay(ms);
    return 1;
  }

  Table saved_{};
  Rule rules_[kOpCount];
  Group group_;
  int group_calls_ = 0;  // calls of the group's ops so far
  Group kill_;           // from: the call that kills; count 1: after it is made
  int kill_calls_ = 0;
  bool die_after_ = false;
  int counts_[kOpCount] = {};
};

}  // namespace testsupport
