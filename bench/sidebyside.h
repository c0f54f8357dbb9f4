// SPDX-License-Identifier: MIT
// The side-by-side benchmark: one interface per workload, implemented by this project's
// libraries and by each peer engine whose development package was found at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sidebyside {

constexpr int kBodyLen = 5116;  // a matchmaker entry's raw body
constexpr int kSmallKeyLen = 16;

// Reports a failed step in words and ends the process (status 1).
[[noreturn]] void die(const std::string &engine, const std::string &what);

// Matchmaker-shaped entries: a handle (compared without regard to letter case, unique) and a
// body of kBodyLen bytes. Every operation is its own transaction; bodies read are copied into
// the caller's buffer.
class MatchStore {
 public:
  virtual ~MatchStore() = default;
  virtual void insert(const std::string &handle, const char *body) = 0;
  // Finds the entry of `handle` (in any letter case) and copies its body; dies when missing.
  virtual void find(const std::string &handle, char *body_out) = 0;
  // Reads every entry in handle order; the number read.
  virtual long scan(char *body_out) = 0;
  // The same under one read lock that the caller takes for the whole scan, where the engine
  // has such a lock; an engine whose scan is one read transaction already scans as scan() does.
  virtual long scan_locked(char *body_out) { return scan(body_out); }
  // Walks the entries in handle order, reading every one, as an application that decides by
  // what it reads, and deleting the first, third, fifth ... one; the handles deleted, in that
  // order.
  virtual std::vector<std::string> walk_delete(char *body_out) = 0;
};

// Small pairs: a key of kSmallKeyLen arbitrary bytes (compared as bytes, unique) and a 4-byte
// item.
class SmallStore {
 public:
  virtual ~SmallStore() = default;
  virtual void insert(const std::string &key, int32_t item) = 0;
  virtual int32_t find(const std::string &key) = 0;  // dies when missing
  virtual long scan() = 0;                           // pairs visited in key order
  // The same under one read lock the caller holds for the whole scan (as MatchStore's).
  virtual long scan_locked() { return scan(); }
  virtual void remove(const std::string &key, int32_t item) = 0;  // the pair inserted
};

// Time an engine spent in one kind of file call (the --calls report): how many were made and
// their wall-clock time in all.
struct CallTime {
  const char *kind;
  long calls;
  double ns;
};

// The floor of a phase (the --floors report): the engine's file calls of that phase made again
// as bare system calls on the same files, microseconds in all; `no_block_us` the same without
// the block reads of its buffer pool.
struct Floor {
  double all_us = -1;
  double no_block_us = -1;
};

// One engine. `path` names the store without extension (each engine adds its own); `shared`
// asks for the mode in which other processes may use the store at the same time. create()
// makes an empty store and returns it open; open() opens an existing one (in a child process
// of the four-process run). make_* return null when the engine was not built in.
struct Engine {
  const char *name;
  std::unique_ptr<MatchStore> (*create_match)(const std::string &path, bool shared);
  std::unique_ptr<MatchStore> (*open_match)(const std::string &path, bool shared);
  std::unique_ptr<SmallStore> (*create_small)(const std::string &path, bool shared);
  void (*start)();           // once per process before the first store (may be null)
  std::string (*version)();  // the engine's version, for the report
  // Optional (null when the engine cannot): time_calls() starts timing the engine's file calls
  // in this process; take_calls() hands over what was timed since its last call, every kind in
  // a fixed order, and starts afresh.
  void (*time_calls)();
  std::vector<CallTime> (*take_calls)();
  // Optional: trace_calls(true) starts recording the engine's file calls in this process
  // afresh, trace_calls(false) stops and forgets them; replay_calls() makes the calls recorded
  // since the start (or its last call) again as bare system calls on the same (still open)
  // files, leaving their contents as they are, times them and starts afresh.
  void (*trace_calls)(bool on);
  Floor (*replay_calls)();
};

// Each returns false when its engine is not built in.
bool ours_engine(Engine *e);
bool sqlite_engine(Engine *e);
bool lmdb_engine(Engine *e);

// The journal's figures. This project without its journal (the files as before journals
// existed), and at the full durability level (a change that returned survives a power loss);
// SQLite at synchronous=FULL with its rollback journal or with WAL, and LMDB syncing every
// commit. None of them has floors or call timing.
bool ours_nojournal_engine(Engine *e);
bool ours_full_engine(Engine *e);
bool sqlite_full_engine(Engine *e, bool wal);
bool lmdb_sync_engine(Engine *e);

}  // namespace sidebyside
