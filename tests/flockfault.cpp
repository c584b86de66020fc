// tests/flockfault.cpp: flock(2) that fails on demand (tests/flockfault.h).
#include "tests/flockfault.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> gOperation{-1};  // operation to fail; -1 none
std::atomic<int> gError{0};
std::atomic<int> gSkip{0};
std::atomic<bool> gTaken{false};

using FlockFn = int (*)(int, int);

FlockFn realFlock() {
  static FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  return real;
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  // The skip count drops only on calls with the matching operation. With skip 2, fetch_sub returns
  // 2, 1 and then 0, so the third such call fails.
  if (operation == gOperation.load() && gSkip.fetch_sub(1) <= 0) {
    gOperation.store(-1);
    gTaken.store(true);
    errno = gError.load();
    return -1;
  }
  return realFlock()(fd, operation);
}

void flockFailNext(int operation, int error, int skip) {
  gTaken.store(false);
  gError.store(error);
  gSkip.store(skip);
  // Stored last, because flock looks at the error and the skip count only once the operation
  // matches.
  gOperation.store(operation);
}

bool flockFaultTaken() {
  gOperation.store(-1);
  return gTaken.load();
}

bool flockFree(const char* path) {
  // A separate open has its own claim to the lock, so a lock held through another open in this
  // same process conflicts too.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Goes to the real flock, so the probe neither meets nor uses up a requested failure.
  bool free = realFlock()(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}
