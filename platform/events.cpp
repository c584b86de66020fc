// platform/events.cpp: named auto-reset events shared between processes.
//
// The file <run directory>/events holds a header with one doorbell word and
// a fixed table of slots, one per event name, each with a 32-bit state
// (1 set, 0 not set). Setting stores 1 into the slot, bumps the doorbell and
// wakes every futex waiter on it; a waiter exchanges the states it waits for
// with 0 in its order and sleeps on the doorbell when none was set. Because
// the waiter reads the doorbell before it looks at the states, a set that
// happens between the look and the sleep changes the doorbell and the futex
// wait returns at once: no wake-up is lost.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr uint32_t kEventsMagic = 0x5a455654;  // "ZEVT"
constexpr uint32_t kEventsVersion = 2;
constexpr int kEventSlots = 256;

struct EventSlot {
  char name[kEventNameMax + 1];
  uint32_t state;  // 1 set, 0 not set; atomic_ref
  uint32_t used;   // 1 once the name is valid; atomic_ref, release on create
  uint32_t owner;  // pid of the process that created it; its slot is free
                   // again once that process no longer runs
};

struct EventsFile {
  uint32_t magic;
  uint32_t version;
  uint32_t size;      // bytes of the file, a layout check
  uint32_t count;     // slots handed out so far (used or freed); atomic_ref
  uint32_t doorbell;  // bumped by every set; futex word
  uint32_t reserved[11];
  EventSlot slots[kEventSlots];
};

CheckedMutex gEventsMutex;     // process-local: the file lock is per open file
EventsFile* gEvents = nullptr;  // mapping of the current run directory
int gEventsFd = -1;             // its file, kept to take the lock and to see an unlink

std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

int futexWait(uint32_t* addr, uint32_t expected, int64_t timeoutNs) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
  ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
  return static_cast<int>(syscall(SYS_futex, addr, FUTEX_WAIT, expected, &ts, nullptr, 0));
}

int futexWakeAll(uint32_t* addr) {
  return static_cast<int>(syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0));
}

// The first fault of a mapped events file that is not its own work, or -1:
// a header of another layout is reported as such, slots as their number.
int firstDamage(EventsFile* file, bool* layout) {
  *layout = file->magic != kEventsMagic || file->version != kEventsVersion ||
            file->size != sizeof(EventsFile);
  if (*layout) return 0;
  uint32_t count = word(file->count).load(std::memory_order_acquire);
  if (count > kEventSlots) return kEventSlots;
  for (uint32_t i = 0; i < count; ++i) {
    const EventSlot& slot = file->slots[i];
    if (slot.used > 1 || slot.state > 1 || memchr(slot.name, '\0', sizeof slot.name) == nullptr)
      return static_cast<int>(i);
  }
  return -1;
}

// What opening the events file has taken so far: released in one place
// when the opening fails.
struct EventsOpening {
  int fd = -1;
  void* map = MAP_FAILED;
};

// The steps of opening the events file, creating it (with its blocks) when
// missing: 0, or at the first failure a negative errno after saying why
// (-EPROTO for a damaged file or one of another layout).
int openEventsFile(const std::string& path, EventsOpening* o) {
  o->fd = platformOpenFile("events", O_RDWR | O_CREAT);
  if (o->fd < 0) {
    int rc = negErrno();
    reportProblem("%s", platformProblemText());
    return rc;
  }
  const std::string subject = "events file " + path;
  int rc = platformFlockOrSay(o->fd, LOCK_EX, subject.c_str());
  if (rc != 0) return rc;
  struct stat st;
  if (fstat(o->fd, &st) != 0) {
    rc = negErrno();
    reportProblem("%s: cannot examine the events file: %s", path.c_str(), strerror(-rc));
    return rc;
  }
  const bool fresh = st.st_size == 0;
  if (fresh) {
    // The blocks are taken now, so that no store through the mapping can
    // fault on a full file system.
    int e = posix_fallocate(o->fd, 0, sizeof(EventsFile));
    if (e != 0) {
      reportProblem("%s: cannot create the events file: %s", path.c_str(), strerror(e));
      // Best effort: back to empty, so that the next open makes it afresh
      // (one left at a part of its size is refused for its size).
      (void)ftruncate(o->fd, 0);
      return -e;
    }
  } else if (static_cast<size_t>(st.st_size) != sizeof(EventsFile)) {
    reportProblem("%s: events file of another layout (%lld bytes); refused", path.c_str(),
                  static_cast<long long>(st.st_size));
    return -EPROTO;
  }
  o->map = mmap(nullptr, sizeof(EventsFile), PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
  // Guarded from the first read: a file shrunk meanwhile is a mark, not a SIGBUS.
  if (o->map != MAP_FAILED) platformGuardMapping(o->map, sizeof(EventsFile));
  if (o->map == MAP_FAILED) {
    rc = negErrno();
    reportProblem("%s: cannot map the events file: %s", path.c_str(), strerror(-rc));
    return rc;
  }
  EventsFile* file = static_cast<EventsFile*>(o->map);
  bool layout = false;
  int bad = -1;
  if (fresh) {
    file->magic = kEventsMagic;
    file->version = kEventsVersion;
    file->size = sizeof(EventsFile);
  } else if ((bad = firstDamage(file, &layout)) >= 0) {
    if (layout)
      reportProblem("%s: events file of another version; refused", path.c_str());
    else
      reportProblem("%s: events file is damaged (slot %d); refused. Remove it while no "
                    "zivida-dacq runs there.", path.c_str(), bad);
    return -EPROTO;
  }
  // The mapping keeps the open file it was made from: later locks are
  // taken on a descriptor of their own.
  return platformUnlockMapped(&o->fd, "events", subject.c_str());
}

// Maps the events file of the run directory unless it is mapped. Caller
// holds gEventsMutex. 0, or a negative errno (said why on stderr); a
// failure leaves nothing open, and no lock held.
int mapEvents() {
  assert(gEventsMutex.heldHere());
  if (gEvents) return 0;
  EventsOpening o;
  int rc = openEventsFile(platformPath("events"), &o);
  if (rc != 0) {
    if (o.map != MAP_FAILED) {
      platformUnguardMapping(o.map);
      munmap(o.map, sizeof(EventsFile));
    }
    if (o.fd >= 0) close(o.fd);  // and the lock with it
    return rc;
  }
  gEvents = static_cast<EventsFile*>(o.map);
  gEventsFd = o.fd;
  return 0;
}

bool processRuns(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int findSlot(EventsFile* file, const char* name) {
  uint32_t count = word(file->count).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < kEventSlots; ++i) {
    EventSlot& slot = file->slots[i];
    if (word(slot.used).load(std::memory_order_acquire) == 1 &&
        strncmp(slot.name, name, sizeof slot.name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

bool validName(const char* name) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return false;
  }
  if (strlen(name) > static_cast<size_t>(kEventNameMax)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

EventSlot* slotOf(int handle) {
  if (gEvents == nullptr || handle < 0 || handle >= kEventSlots ||
      static_cast<uint32_t>(handle) >= word(gEvents->count).load(std::memory_order_acquire)) {
    errno = EBADF;
    return nullptr;
  }
  return &gEvents->slots[handle];
}

}  // namespace

namespace {

// Takes the slot of name in file for this process, unset: the slot that
// holds the name, else the first free one (freeing those of processes that
// no longer run), else a new one. Caller holds the file lock. The slot's
// index, or -ENOSPC when every slot belongs to a running process.
int claimSlot(EventsFile* file, const char* name) {
  assert(gEventsMutex.heldHere());
  uint32_t self = static_cast<uint32_t>(getpid());
  uint32_t count = word(file->count).load(std::memory_order_acquire);
  if (count > kEventSlots) count = kEventSlots;
  // Slots of processes that no longer run are free again.
  int freeSlot = -1;
  for (uint32_t i = 0; i < count; ++i) {
    EventSlot& slot = file->slots[i];
    if (word(slot.used).load(std::memory_order_acquire) == 1 && slot.owner != self &&
        !processRuns(slot.owner) && strncmp(slot.name, name, sizeof slot.name) != 0) {
      word(slot.used).store(0, std::memory_order_release);
    }
    if (freeSlot < 0 && word(slot.used).load(std::memory_order_acquire) == 0)
      freeSlot = static_cast<int>(i);
  }
  int found = findSlot(file, name);
  if (found < 0) {
    if (freeSlot < 0) {
      if (count >= kEventSlots) return -ENOSPC;
      freeSlot = static_cast<int>(count);
    }
    EventSlot& slot = file->slots[freeSlot];
    memset(slot.name, 0, sizeof slot.name);
    memcpy(slot.name, name, strlen(name));
    word(slot.used).store(1, std::memory_order_release);
    if (static_cast<uint32_t>(freeSlot) == count)
      word(file->count).store(count + 1, std::memory_order_release);
    found = freeSlot;
  }
  assert(found >= 0 && found < kEventSlots);
  // A created event starts unset, also when the name was there before.
  EventSlot& slot = file->slots[found];
  slot.owner = self;
  word(slot.state).store(0, std::memory_order_release);
  return found;
}

}  // namespace

int eventCreate(const char* name) {
  if (!validName(name)) return -1;
  std::lock_guard<CheckedMutex> lock(gEventsMutex);
  int rc = mapEvents();
  if (rc != 0) return errnoResult(rc);
  const std::string subject = "events file " + platformPath("events");
  // Creation is serialised between processes with the file lock.
  rc = platformFlockOrSay(gEventsFd, LOCK_EX, subject.c_str());
  if (rc != 0) return errnoResult(rc);
  int handle = claimSlot(gEvents, name);
  rc = platformFlockOrSay(gEventsFd, LOCK_UN, subject.c_str());
  if (rc != 0) {
    // A lock left held would stop every other process at its next create:
    // the open file that holds it goes (no mapping holds that one), the
    // mapping stays.
    if (platformReopen(gEventsFd, "events") != 0) {
      platformUnguardMapping(gEvents);
      munmap(gEvents, sizeof(EventsFile));
      gEvents = nullptr;
      gEventsFd = -1;
      return errnoResult(rc);
    }
  }
  return errnoResult(handle);
}

int eventOpen(const char* name) {
  if (!validName(name)) return -1;
  std::lock_guard<CheckedMutex> lock(gEventsMutex);
  if (gEvents == nullptr) {
    // Only an existing file is opened: a client never creates it.
    int fd = platformOpenFile("events", O_RDONLY);
    if (fd < 0) return -1;
    close(fd);
  }
  int rc = mapEvents();
  if (rc != 0) return errnoResult(rc);
  int found = findSlot(gEvents, name);
  return errnoResult(found >= 0 ? found : -ENOENT);
}

int eventSet(int handle) {
  EventSlot* slot = slotOf(handle);
  if (slot == nullptr) return -1;
  word(slot->state).store(1, std::memory_order_release);
  word(gEvents->doorbell).fetch_add(1, std::memory_order_acq_rel);
  futexWakeAll(&gEvents->doorbell);
  return 0;
}

int eventWaitAny(const int* handles, int n, int timeoutMs) {
  EventSlot* slots[64];
  if (n <= 0 || n > 64) {
    errno = EINVAL;
    return kEventFailed;
  }
  for (int i = 0; i < n; ++i) {
    slots[i] = slotOf(handles[i]);
    if (slots[i] == nullptr) return kEventFailed;
  }
  const int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  for (;;) {
    uint32_t bell = word(gEvents->doorbell).load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (word(slots[i]->state).exchange(0, std::memory_order_acq_rel) == 1) return i;
    }
    int64_t left = deadline - platformNowNs();
    if (left <= 0) return kEventTimeout;
    if (futexWait(&gEvents->doorbell, bell, left) != 0 && errno != EAGAIN &&
        errno != ETIMEDOUT && errno != EINTR)
      return kEventFailed;
  }
}

void eventsReset() {
  std::lock_guard<CheckedMutex> lock(gEventsMutex);
  if (gEvents) {
    platformUnguardMapping(gEvents);
    munmap(gEvents, sizeof(EventsFile));
  }
  if (gEventsFd >= 0) close(gEventsFd);
  gEvents = nullptr;
  gEventsFd = -1;
}

bool eventsFileShrunk() {
  std::lock_guard<CheckedMutex> lock(gEventsMutex);
  return gEvents != nullptr && platformMappingShrunk(gEvents, gEventsFd, sizeof(EventsFile));
}

bool eventsFileUnlinked() {
  std::lock_guard<CheckedMutex> lock(gEventsMutex);
  return gEventsFd >= 0 && platformFileUnlinked(gEventsFd);
}
