// SPDX-License-Identifier: MIT
// Shared mappings (shmap.h).
#include "blockio/shmap.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "blockio/fileio.h"

namespace {

#if defined(__linux__)
// File systems whose file data is this host's page cache and whose shared mappings are its pages.
constexpr uint32_t kCoherentFileSystems[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                             F2FS_SUPER_MAGIC, TMPFS_MAGIC};
#endif

// The guarded copy in progress (cb_map_read): the mapping it reads, and whether a page of it
// faulted. One thread uses the library, and the handler runs in it, between the two signal
// fences that enclose the copy.
struct Guard {
  const char *lo = nullptr;  // null when no copy is in progress
  const char *hi = nullptr;
  volatile sig_atomic_t faulted = 0;
  void *zeros = nullptr;  // the page of zeros put in place of a faulting page of the mapping
};
Guard g_guard;
struct sigaction g_previous;  // the SIGBUS disposition before the guard's handler
bool g_installed = false;
uintptr_t g_page = 0;

// A SIGBUS of something else: handled as it would have been without the guard. A handler of the
// program's is called; for the default action (or an ignored SIGBUS, which the kernel does not
// ignore for a fault) the disposition is put back and the faulting load, run again on return,
// raises it once more.
void pass_on(int sig, siginfo_t *info, void *context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  sigaction(sig, &g_previous, nullptr);
  g_installed = false;
}

// A fault inside the guarded mapping: the page is replaced by one of zeros (mmap is a plain
// system call on this platform, safe here), so that the copy runs on to its end.
void on_sigbus(int sig, siginfo_t *info, void *context) {
  const char *at = static_cast<const char *>(info->si_addr);
  if (g_guard.lo != nullptr && at >= g_guard.lo && at < g_guard.hi) {
    void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(at) & ~(g_page - 1));
    // In place of the file's page: part of the mapping now, which cb_unmap releases whole.
    g_guard.zeros = mmap(page, g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (g_guard.zeros != MAP_FAILED) {
      g_guard.faulted = 1;
      return;
    }
  }
  pass_on(sig, info, context);
}

bool install_guard() {
  if (g_installed) return true;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  g_page = static_cast<uintptr_t>(page);
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, &g_previous) != 0) return false;
  g_installed = true;
  return true;
}

}  // namespace

bool cb_io_is_default() {
  return _cb_read == cb_read && _cb_write == cb_write;
}

bool cb_map_coherent(int fd) {
#if defined(__linux__)
  struct statfs st {};
  if (fstatfs(fd, &st) != 0) return false;
  uint32_t type = static_cast<uint32_t>(st.f_type);
  for (uint32_t t : kCoherentFileSystems)
    if (type == t) return true;
#else
  (void)fd;
#endif
  return false;
}

bool cb_map(int fd, size_t len, bool writable, cb_mapping *m) {
  cb_unmap(m);
  if (len == 0 || !cb_io_is_default() || !cb_map_coherent(fd)) return false;
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void *p = mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  m->addr = static_cast<char *>(p);
  m->len = len;
  m->writable = writable;
  return true;
}

void cb_unmap(cb_mapping *m) {
  if (m->addr != nullptr) munmap(m->addr, m->len);
  m->addr = nullptr;
  m->len = 0;
  m->writable = false;
}

bool cb_map_read(cb_mapping *m, size_t off, size_t len, void *buf) {
  if (m->addr == nullptr || off > m->len || len > m->len - off || !cb_io_is_default() ||
      !install_guard())
    return false;
  g_guard.faulted = 0;
  g_guard.lo = m->addr;
  g_guard.hi = m->addr + m->len;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(buf, m->addr + off, len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_guard.lo = g_guard.hi = nullptr;
  if (g_guard.faulted == 0) return true;
  cb_unmap(m);  // the zero page too
  return false;
}
