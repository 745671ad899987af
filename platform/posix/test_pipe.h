#pragma once

// A pipe for tests, its ends closed with it.

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/posix/unique_fd.h"

namespace kavrel::posix::testing {

struct Pipe {
  // Without O_CLOEXEC the ends pass to a child, as a descriptor someone was given might.
  explicit Pipe(int flags = O_CLOEXEC) {
    int ends[2];
    if (::pipe2(ends, flags) != 0) throw std::runtime_error("pipe2 failed");
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  UniqueFd read, write;
};

}  // namespace kavrel::posix::testing
