// platform/guard.cpp: the guard of shared file mappings against a file
// shrunk under the process.
//
// A file mapped shared and then truncated by anyone (a careless colleague,
// a group member, a full-disk cleanup) makes every access beyond its new
// end raise SIGBUS, which would end the process on the spot: a run not
// stopped, nothing flushed. A SIGBUS handler recognises a fault inside a
// guarded mapping, maps zero pages over the whole of it (so the access is
// made again harmlessly, and no other mapping is touched) and marks it;
// the owner of the mapping sees the mark on its slow path, reports it and
// ends or lets the mapping go. An owner that keeps an image of the mapping
// (the NetVar store of zivida-dacq) has it put on the zero pages instead,
// so that the orderly end works with the values it last saw. A SIGBUS anywhere else ends the process as
// it always would.
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace {

// The guarded mappings, read by the signal handler without a lock: a slot
// is filled (bytes, then start) before the mapping is handed out and
// emptied before it is unmapped. 4096 slots cover every mapping a program
// holds at once in practice; a mapping beyond them is still made, only
// without the guard. The handler scans them all: a SIGBUS is rare.
constexpr int kGuardSlots = 4096;
struct GuardSlot {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> bytes{0};
  std::atomic<int> faulted{0};  // 1: zero pages mapped over it
  std::atomic<int> taken{0};    // the fault was taken by platformTakeMappingFault
  std::atomic<const uint32_t*> image{nullptr};  // what to put on the zero pages, if any
  std::atomic<size_t> imageBytes{0};
};
GuardSlot gGuard[kGuardSlots];
std::atomic<uint64_t> gFaults{0};
struct sigaction gPreviousBus;
std::once_flag gGuardInstalled;

void busHandler(int sig, siginfo_t* info, void* context) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // raised by the kernel for a memory access
    for (GuardSlot& slot : gGuard) {
      uintptr_t start = slot.start.load(std::memory_order_acquire);
      size_t bytes = slot.bytes.load(std::memory_order_acquire);
      if (start <= 1 || addr < start || addr - start >= bytes) continue;
      // Another thread's fault replaced it already: the access is made again.
      if (slot.faulted.exchange(1, std::memory_order_acq_rel) != 0) return;
      void* zero = mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE,
                        MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (zero == MAP_FAILED) break;
      // The owner's last image of the mapping, word by word: other threads
      // reach these words with atomic loads and stores.
      const uint32_t* image = slot.image.load(std::memory_order_acquire);
      size_t words = std::min(slot.imageBytes.load(std::memory_order_acquire), bytes) / 4;
      uint32_t* to = static_cast<uint32_t*>(zero);
      for (size_t i = 0; image != nullptr && i < words; ++i)
        std::atomic_ref<uint32_t>(to[i]).store(image[i], std::memory_order_relaxed);
      gFaults.fetch_add(1, std::memory_order_acq_rel);
      return;  // the access is made again, now on a zero page
    }
  }
  // Not ours: as it would have been without the guard.
  if (gPreviousBus.sa_flags & SA_SIGINFO) {
    if (gPreviousBus.sa_sigaction) {
      gPreviousBus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN) {
    gPreviousBus.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void installGuard() {
  std::call_once(gGuardInstalled, [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = busHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &gPreviousBus);
  });
}

GuardSlot* slotOf(const void* start) {
  uintptr_t s = reinterpret_cast<uintptr_t>(start);
  if (s <= 1) return nullptr;
  for (GuardSlot& slot : gGuard)
    if (slot.start.load(std::memory_order_acquire) == s) return &slot;
  return nullptr;
}

}  // namespace

void platformGuardMapping(void* start, size_t bytes) {
  installGuard();
  for (GuardSlot& slot : gGuard) {
    uintptr_t empty = 0;
    // Reserve the slot (start 1 matches no address), then fill it.
    if (!slot.start.compare_exchange_strong(empty, 1, std::memory_order_acq_rel)) continue;
    slot.faulted.store(0, std::memory_order_release);
    slot.taken.store(0, std::memory_order_release);
    slot.image.store(nullptr, std::memory_order_release);
    slot.imageBytes.store(0, std::memory_order_release);
    slot.bytes.store(bytes, std::memory_order_release);
    slot.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    return;
  }
}

void platformUnguardMapping(const void* start) {
  if (GuardSlot* slot = slotOf(start)) {
    slot->bytes.store(0, std::memory_order_release);
    slot->faulted.store(0, std::memory_order_release);
    slot->start.store(0, std::memory_order_release);
  }
}

void platformGuardImage(const void* start, const void* image, size_t bytes) {
  if (GuardSlot* slot = slotOf(start)) {
    slot->imageBytes.store(0, std::memory_order_release);
    slot->image.store(static_cast<const uint32_t*>(image), std::memory_order_release);
    slot->imageBytes.store(bytes, std::memory_order_release);
  }
}

bool platformMappingFaulted(const void* start) {
  GuardSlot* slot = slotOf(start);
  return slot != nullptr && slot->faulted.load(std::memory_order_acquire) != 0;
}

bool platformMappingShrunk(const void* start, int fd, size_t bytes) {
  if (platformMappingFaulted(start)) return true;
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < bytes;
}

bool platformTakeMappingFault(const void* start) {
  GuardSlot* slot = slotOf(start);
  return slot != nullptr && slot->faulted.load(std::memory_order_acquire) != 0 &&
         slot->taken.exchange(1, std::memory_order_acq_rel) == 0;
}

uint64_t platformMappingFaults() { return gFaults.load(std::memory_order_acquire); }
