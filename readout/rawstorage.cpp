// readout/rawstorage.cpp: the raw data storage file, every block read in
// full appended as received.
//
// The main thread opens and closes the file (USR2 8 and 9) while the
// acquisition threads append blocks. One mutex serialises the appends, the
// open and the close: a close waits for the block being written, and a
// writer that finds the file closed writes nothing, so no block ever goes
// into a closed (or reused) descriptor. Writers append at an offset of our
// own (pwrite at the end of the last whole block), which lets a failed or
// short write be undone by cutting the file back to that end: the file holds
// whole blocks only, even on a full disk. An atomic flag keeps the hot path
// to one load while no file is open.
//
// The blocks are appended in the order the threads take the mutex; with
// several boards the file interleaves their blocks (each block carries its
// own headers).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "readout/readout.h"

namespace {

struct RawStorage {
  std::atomic<bool> open{false};  // a file is open (fast path for writers)
  std::mutex mutex;               // guards everything below
  int fd = -1;
  off_t end = 0;                  // bytes of whole blocks in the file
  bool failureReported = false;   // the first failed write of the file was reported
  std::atomic<int64_t> dropped{0};
};

RawStorage gRaw;

// Installs fd (or none) as the storage file; returns the descriptor it
// replaces for the caller to close outside the lock.
int installFile(int fd) {
  std::lock_guard<std::mutex> lock(gRaw.mutex);
  const int old = gRaw.fd;
  gRaw.fd = fd;
  gRaw.end = 0;
  gRaw.failureReported = false;
  gRaw.open.store(fd >= 0, std::memory_order_release);
  return old;
}

}  // namespace

int rawStorageOpen(const char* path) {
  int fd = -1;
  int error = ENOENT;
  if (path != nullptr && path[0] != '\0') {
    // O_NONBLOCK and no O_TRUNC: a FIFO or a device is refused before
    // anything is done to it; a regular file is emptied once it is known
    // to be one.
    do {
      fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    error = errno;
    if (fd < 0 && error == ENXIO) {  // a FIFO that nobody reads
      fprintf(stderr, "Raw data storage %s is a FIFO, not a regular file; refused\n", path);
    } else if (fd < 0 && error == EISDIR) {
      fprintf(stderr, "Raw data storage %s is a directory, not a regular file; refused\n", path);
    } else if (fd >= 0 && !platformCheckRegularFile(fd, "Raw data storage", path)) {
      fprintf(stderr, "%s\n", platformProblemText());
      ::close(fd);
      fd = -1;
      error = EINVAL;
    } else if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (ftruncate(fd, 0) != 0) {
        error = errno;
        ::close(fd);
        fd = -1;
      }
    }
  }
  const int old = installFile(fd);
  if (old >= 0) ::close(old);
  errno = error;
  return fd >= 0 ? 1 : 0;
}

void rawStorageClose() {
  const int old = installFile(-1);
  if (old >= 0) ::close(old);
}

bool rawStorageIsOpen() { return gRaw.open.load(std::memory_order_acquire); }

int rawStorageWrite(const uint8_t* block, uint32_t bytes) {
  if (!gRaw.open.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(gRaw.mutex);
  if (gRaw.fd < 0) return 0;
  size_t done = 0;
  int error = 0;
  while (done < bytes) {
    const ssize_t w = ::pwrite(gRaw.fd, block + done, bytes - done, gRaw.end + static_cast<off_t>(done));
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      error = w < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == bytes) {
    gRaw.end += static_cast<off_t>(bytes);
    return 1;
  }
  // Drop the partial block so the file ends on a whole block.
  if (done > 0) {
    while (::ftruncate(gRaw.fd, gRaw.end) != 0 && errno == EINTR) {
    }
  }
  gRaw.dropped.fetch_add(1, std::memory_order_relaxed);
  if (!gRaw.failureReported) {
    gRaw.failureReported = true;
    errno = error;
    reportSystemError("Raw data storage write");
  }
  return 0;
}

int64_t rawStorageDroppedBlocks() { return gRaw.dropped.load(std::memory_order_relaxed); }
