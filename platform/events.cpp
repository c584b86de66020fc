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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr uint32_t kEventsMagic = 0x5a455654;  // "ZEVT"
constexpr uint32_t kEventsVersion = 1;
constexpr int kEventSlots = 256;

struct EventSlot {
  char name[kEventNameMax + 1];
  uint32_t state;  // 1 set, 0 not set; atomic_ref
  uint32_t used;   // 1 once the name is valid; atomic_ref, release on create
};

struct EventsFile {
  uint32_t magic;
  uint32_t version;
  uint32_t size;      // bytes of the file, a layout check
  uint32_t count;     // slots in use; atomic_ref
  uint32_t doorbell;  // bumped by every set; futex word
  uint32_t reserved[11];
  EventSlot slots[kEventSlots];
};

std::mutex gEventsMutex;       // process-local: the file lock is per open file
EventsFile* gEvents = nullptr;  // mapping of the current run directory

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

// Maps the events file, creating it when missing. Caller holds gEventsMutex.
EventsFile* mapEvents() {
  if (gEvents) return gEvents;
  if (platformEnsureHome() != 0) return nullptr;
  std::string path = platformPath("events");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platformFileMode());
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, sizeof(EventsFile)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  if (!fresh && static_cast<size_t>(st.st_size) != sizeof(EventsFile)) {
    fprintf(stderr, "%s: events file of another layout (%lld bytes); refused\n", path.c_str(),
            static_cast<long long>(st.st_size));
    close(fd);
    errno = EPROTO;
    return nullptr;
  }
  void* map = mmap(nullptr, sizeof(EventsFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  EventsFile* file = static_cast<EventsFile*>(map);
  if (fresh) {
    file->magic = kEventsMagic;
    file->version = kEventsVersion;
    file->size = sizeof(EventsFile);
  } else if (file->magic != kEventsMagic || file->version != kEventsVersion ||
             file->size != sizeof(EventsFile)) {
    fprintf(stderr, "%s: events file of another version; refused\n", path.c_str());
    munmap(map, sizeof(EventsFile));
    close(fd);
    errno = EPROTO;
    return nullptr;
  }
  flock(fd, LOCK_UN);
  close(fd);  // the mapping stays
  gEvents = file;
  return gEvents;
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

int eventCreate(const char* name) {
  if (!validName(name)) return -1;
  std::lock_guard<std::mutex> lock(gEventsMutex);
  EventsFile* file = mapEvents();
  if (file == nullptr) return -1;
  int found = findSlot(file, name);
  if (found >= 0) return found;
  // Creation is serialised between processes with the file lock.
  std::string path = platformPath("events");
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  flock(fd, LOCK_EX);
  found = findSlot(file, name);
  if (found < 0) {
    uint32_t count = word(file->count).load(std::memory_order_acquire);
    if (count >= kEventSlots) {
      flock(fd, LOCK_UN);
      close(fd);
      errno = ENOSPC;
      return -1;
    }
    EventSlot& slot = file->slots[count];
    memset(slot.name, 0, sizeof slot.name);
    memcpy(slot.name, name, strlen(name));
    word(slot.state).store(0, std::memory_order_relaxed);
    word(slot.used).store(1, std::memory_order_release);
    word(file->count).store(count + 1, std::memory_order_release);
    found = static_cast<int>(count);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return found;
}

int eventOpen(const char* name) {
  if (!validName(name)) return -1;
  std::lock_guard<std::mutex> lock(gEventsMutex);
  if (gEvents == nullptr) {
    struct stat st;
    if (stat(platformPath("events").c_str(), &st) != 0) return -1;
  }
  EventsFile* file = mapEvents();
  if (file == nullptr) return -1;
  int found = findSlot(file, name);
  if (found < 0) errno = ENOENT;
  return found;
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
  std::lock_guard<std::mutex> lock(gEventsMutex);
  if (gEvents) munmap(gEvents, sizeof(EventsFile));
  gEvents = nullptr;
}
