// readout/rawstorage.cpp: the raw data storage file, every block read in
// full appended as received.
//
// The file is always a new one (see rawStorageOpen in readout.h for why):
// created exclusively, without following a link, in a directory descriptor
// that is kept with it, so that the run record beside it is written into
// the same directory whatever happens to the path meanwhile.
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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "readout/readout.h"

namespace {

struct RawStorage {
  std::atomic<bool> open{false};  // a file is open (fast path for writers)
  std::mutex mutex;               // guards fd, end and failureReported
  int fd = -1;
  off_t end = 0;                  // bytes of whole blocks in the file
  bool failureReported = false;   // the first failed write of the file was reported
  std::atomic<int64_t> dropped{0};
  // Main thread only: the directory the file was created in and its name.
  int dirFd = -1;
  std::string leaf;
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

// Installs fd with its directory, closing what was open before.
void installWithDirectory(int fd, int dirFd, const std::string& leaf) {
  const int old = installFile(fd);
  if (old >= 0) ::close(old);
  if (gRaw.dirFd >= 0) ::close(gRaw.dirFd);
  gRaw.dirFd = dirFd;
  gRaw.leaf = fd >= 0 ? leaf : "";
}

// A refusal: on stderr (capitalised) and in the outcome.
[[gnu::format(printf, 3, 4)]] void refuse(ActionOutcome* outcome, int32_t result,
                                          const char* format, ...) {
  char text[kOutcomeTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  outcomeSay(outcome, result, "%s", text);
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  fprintf(stderr, "%s\n", text);
}

// What an existing name in dirFd is, for the refusal.
const char* existingKind(int dirFd, const char* leaf) {
  struct stat st;
  if (fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return "it exists";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISREG(st.st_mode)) return "the file exists; remove it first to write a new one";
  return "it exists and is not a regular file";
}

// True when the directory dirFd is the run directory or lies below it
// (whatever path reached it): its ancestors are walked up to the root.
bool insideRunDirectory(int dirFd) {
  struct stat home;
  if (stat(platformHome().c_str(), &home) != 0) return false;
  struct stat here;
  if (fstat(dirFd, &here) != 0) return false;
  int fd = ::dup(dirFd);
  bool inside = false;
  for (int level = 0; fd >= 0 && level < 4096; ++level) {
    if (here.st_dev == home.st_dev && here.st_ino == home.st_ino) {
      inside = true;
      break;
    }
    int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    struct stat up;
    if (fd < 0 || fstat(fd, &up) != 0) break;
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) break;  // the root
    here = up;
  }
  if (fd >= 0) ::close(fd);
  return inside;
}

// Creates path as a new regular file. Returns its descriptor and the
// directory's in *dirOut (and the name in it in *leafOut), or -1 after a
// refusal.
int createNew(const char* path, ActionOutcome* outcome, int* dirOut, std::string* leafOut) {
  std::string all = path;
  size_t slash = all.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : all.substr(0, slash);
  std::string leaf = slash == std::string::npos ? all : all.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    refuse(outcome, kResultBadParameter, "raw data storage %s refused: it is a directory", path);
    return -1;
  }
  int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    int failure = errno;
    refuse(outcome, failure == ENOENT || failure == ENOTDIR ? kResultBadParameter : kResultFailed,
           "raw data storage %s refused: its directory %s cannot be opened: %s", path,
           dir.c_str(), strerror(failure));
    return -1;
  }
  std::string record = leaf + ".json";
  struct stat st;
  int fd = -1;
  if (insideRunDirectory(dirFd)) {
    refuse(outcome, kResultBadParameter,
           "raw data storage %s refused: it is inside the run directory %s", path,
           platformHome().c_str());
  } else if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Said before the record: an existing file is the reason a person looks for.
    refuse(outcome, kResultBadParameter, "raw data storage %s refused: %s", path,
           existingKind(dirFd, leaf.c_str()));
  } else if (fstatat(dirFd, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    refuse(outcome, kResultBadParameter,
           "raw data storage %s refused: its run record %s.json exists; remove it first", path,
           path);
  } else {
    do {
      fd = ::openat(dirFd, leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    } while (fd < 0 && errno == EINTR);
    int failure = errno;
    if (fd < 0 && failure == EEXIST) {
      refuse(outcome, kResultBadParameter, "raw data storage %s refused: %s", path,
             existingKind(dirFd, leaf.c_str()));
    } else if (fd < 0) {
      refuse(outcome, kResultFailed, "raw data storage %s cannot be created: %s", path,
             strerror(failure));
    } else {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (fd < 0) {
    ::close(dirFd);
    return -1;
  }
  *dirOut = dirFd;
  *leafOut = leaf;
  return fd;
}

}  // namespace

int rawStorageOpen(const char* path, ActionOutcome* outcome) {
  int fd = -1, dirFd = -1;
  std::string leaf;
  int error = ENOENT;
  if (path == nullptr || path[0] == '\0') {
    outcomeSay(outcome, kResultBadParameter,
               "raw data storage: no file named (RawDataStorage is empty)");
  } else {
    fd = createNew(path, outcome, &dirFd, &leaf);
    error = fd < 0 ? EINVAL : 0;
  }
  installWithDirectory(fd, dirFd, leaf);
  errno = error;
  return fd >= 0 ? 1 : 0;
}

void rawStorageClose() { installWithDirectory(-1, -1, ""); }

int rawStorageDirectory() { return gRaw.dirFd; }
const char* rawStorageLeaf() { return gRaw.leaf.c_str(); }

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
