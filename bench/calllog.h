// SPDX-License-Identifier: MIT
// A call log: the system calls a benchmarked program made on its files (calltrace.h), written
// by the program as it runs and made again by the benchmark on fresh copies of the same files.
//
// Layout: the 8 bytes "BBSCALL1", then records, each led by a one-byte tag:
//   'F'  uint32 file number, uint32 path length, the path: a file the calls below name by that
//        number (its absolute path, as /proc/self/fd named the descriptor);
//   'C'  a calltrace::Call as this build lays it out, its fd the file number, and for a write
//        the len bytes it wrote.
// The program and the benchmark that reads its log are built together, from the same header.
// Calls on what is no file by a path (a pipe, a terminal) are not logged.
#pragma once

#include <string>
#include <vector>

namespace calllog {

constexpr char kMagic[8] = {'B', 'B', 'S', 'C', 'A', 'L', 'L', '1'};
constexpr char kFileTag = 'F';
constexpr char kCallTag = 'C';
// The environment variable that names the log a program linked with calllog_writer.cpp writes.
constexpr const char *kLogEnv = "BBSMATCH_CALL_LOG";

struct Replayed {
  double seconds = 0;  // the calls made again, timed alone
  long calls = 0;      // calls made again
  long left_out = 0;   // calls on files not asked for
};

// Makes the calls of the log at `log` again, as bare system calls in the order they were made,
// on the files among `files` (absolute paths, each opened here for reading and writing), a write
// with the bytes it wrote; the calls on other files are left out. The log is read a chunk at a
// time between the timed stretches. False, with the reason in *error, when the log cannot be
// read or a call fails.
bool replay(const std::string &log, const std::vector<std::string> &files, Replayed *out,
            std::string *error);

}  // namespace calllog
