// An open file descriptor that is closed when its owner goes, on every way out.
//
// Threads: one object, one thread.
#pragma once

#include <unistd.h>

#include <utility>

class FileDescriptor {
 public:
  // Takes `fd` (a negative one holds nothing).
  explicit FileDescriptor(int fd) : FFd(fd) {}
  ~FileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Fd() const { return FFd; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() { return std::exchange(FFd, -1); }

 private:
  int FFd;
};
