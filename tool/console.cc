// The console and the process's standard descriptors.
#include "tool/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kivsig_tool {

// say writes `line` and a line feed to standard output and flushes, so that the lines keep their
// order with what the library prints itself.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void say_error(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool unique_fd::close_checked() {
  const int fd = fd_;
  fd_ = -1;
  return fd < 0 || close(fd) == 0;
}

// hold_standard_descriptors opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed,
// so that no file the tool opens takes one of their numbers: a sig file opened as descriptor 1
// would receive the console lines after the sig. open() returns the lowest free number, so
// /dev/null is opened until it lands above 2; that last one is closed again, the others stay open
// for the life of the process. Returns false when a closed one cannot be held.
bool hold_standard_descriptors() {
  for (;;) {
    const int fd = open("/dev/null", O_RDWR);
    if (fd > 2) {
      close(fd);
      return true;
    }
    if (fd < 0) {
      for (int standard = 0; standard <= 2; ++standard) {
        if (fcntl(standard, F_GETFD) == -1) return false;
      }
      return true;
    }
  }
}

}  // namespace kivsig_tool
