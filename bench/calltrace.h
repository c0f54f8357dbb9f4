// SPDX-License-Identifier: MIT
// Noting a benchmarked program's system calls on its files, below the file-access table, and
// making them again as bare calls: the floor of a workload, the least it could have cost with
// the calls it made.
//
// The calls are noted where the program is linked: -Wl,--wrap=pread,--wrap=pwrite,--wrap=fcntl,
// --wrap=fstat sends the references to them in the program and the static libraries linked into
// it to calltrace_wrap.cpp (and --wrap=open,--wrap=close,--wrap=fclose,--wrap=fdatasync,
// --wrap=fsync,--wrap=ftruncate to calltrace_files.cpp, for a program that notes its files and
// its syncs too), so that the default file-access functions stay installed and the engine runs
// as it does anywhere: it reads a shared file's header from its mapping and writes the journal
// through its own, which are no calls. Each wrapper hands what it saw to the sink and makes the
// call.
#pragma once

#include <cstdint>

namespace calltrace {

enum class Kind : unsigned char {
  kRead,      // pread
  kReadBlk,   // pread of one whole block at a block boundary: a block read of the pool
  kWrite,     // pwrite
  kLock,      // fcntl F_SETLK with a read or write lock, or F_GETLK (a test)
  kUnlock,    // fcntl F_SETLK with F_UNLCK
  kSize,      // fstat
  kSync,      // fdatasync, or fsync when `sync_all`
  kTruncate,  // ftruncate to `at`
};

struct Call {
  Kind kind;
  bool test = false;      // kLock: the call asked (F_GETLK) instead of setting
  bool sync_all = false;  // kSync: fsync
  short lock_type = 0;    // kLock: F_RDLCK or F_WRLCK (a test: the type asked about)
  int32_t fd = -1;        // the descriptor it was made on
  int32_t len = 0;        // bytes, or a lock's length
  int64_t at = 0;         // byte offset, a lock's start, or a truncation's size
};

// Receives every call noted, before it is made; `data` holds a write's bytes (len of them),
// null for every other kind. None is installed at first: the calls are only passed on.
using Sink = void (*)(const Call &call, const void *data);
void set_sink(Sink sink);
Sink sink();

// Told of each descriptor just opened (open) and of each about to be closed (close, fclose), in
// a program linked with calltrace_files.cpp. None at first.
using FileHook = void (*)(int fd, bool opened);
void set_file_hook(FileHook hook);
FileHook file_hook();

// The size of a block read (4096 at first).
void set_block_size(int32_t size);
int32_t block_size();

// Makes the call again as the bare system call on fd: a read into scratch (len bytes), a write
// of data (len bytes). False when it fails.
bool redo(const Call &call, int fd, char *scratch, const char *data);

}  // namespace calltrace
