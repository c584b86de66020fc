// device/driverwatch.cpp: the watch over the driver's calls (see the
// "Driver watch" part of device.h): guarded buffers for what a call
// writes, the call slots the watch thread reads, and the refusal of a
// driver that broke its contract.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "counters/counters.h"
#include "device/device.h"
#include "device/driverwatch.h"
#include "platform/platform.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Refusal                                                                   */
/* ------------------------------------------------------------------------ */

std::once_flag gRefusalOnce;
char gRefusal[320];                  // why, written once before gRefused
std::atomic<bool> gRefused{false};

/* ------------------------------------------------------------------------ */
/* Guarded buffers                                                           */
/* ------------------------------------------------------------------------ */
//
// A thread's guarded buffers (DriverGuardedBuffer in device.h) are mapped
// on its first call: the buffer, then a guard filled with a fixed pattern,
// then a page without access. After every call the whole guard is compared
// with the pattern; a damaged guard is scanned for the size of the overrun
// and filled again. Each buffer is a mapping of its own, so what a driver
// writes into the guard touches nothing of the program; a driver that
// writes beyond the guard meets the page without access and the program
// ends with SIGSEGV before any memory of it is written.

constexpr size_t kPage = DriverGuardedBuffer::kPageBytes;

uint8_t gPattern[kMaxGuardBytes];  // the guard's content, made once
std::once_flag gPatternOnce;

void makePattern() {
  for (size_t i = 0; i < sizeof gPattern; ++i)
    gPattern[i] = static_cast<uint8_t>((i * 167 + 0x5B) ^ (i >> 8));
}

thread_local DriverGuardedBuffer tControlArea;
thread_local DriverGuardedBuffer tReadArea;

/* ------------------------------------------------------------------------ */
/* Call slots                                                                */
/* ------------------------------------------------------------------------ */
//
// Each thread that calls the driver owns a slot. Its sequence number is odd
// while a call is in progress; the watch thread samples it and takes a call
// whose odd number it has seen for the deadline as stuck. Who decides the
// fate of a call is settled by one compare-and-swap on seq: the owner ends
// its call by moving seq from its odd value to the next even one, the
// watch thread gives the call up by moving the same odd value to
// kGivenUp. Exactly one of them succeeds: a call that returns just as its
// deadline passes is either finished (the watch thread's swap fails and
// nothing is refused) or given up (the owner's swap fails and the owner
// parks), never both. Per call the owner makes two stores and one
// uncontended swap: no clock is read on the data path.

constexpr int kCallSlots = 32;
// The owner counts in the low 31 bits (kSeqMask), wrapping; kGivenUp has
// the top bit, which counting never sets.
constexpr uint32_t kSeqMask = 0x7FFFFFFFu;
constexpr uint32_t kGivenUp = 0x80000001u;

struct CallSlot {
  std::atomic<bool> used{false};
  std::atomic<uint32_t> seq{0};       // odd: in a call; the owner counts, the watch may set kGivenUp
  std::atomic<uint32_t> op{0};        // the call's control code, or kWatchRead/kWatchWait/kWatchOpen
  std::atomic<int32_t> device{-1};
  uint32_t seenSeq = 0;               // watch thread only
  int64_t seenSinceNs = 0;            // watch thread only
};

CallSlot gSlots[kCallSlots];

// A thread that ends gives its slot back, unless it was given up (it never
// ends then: it parks in ~WatchedCall).
struct SlotHolder {
  int index = -1;
  ~SlotHolder() {
    if (index >= 0) gSlots[index].used.store(false, std::memory_order_release);
  }
};
thread_local SlotHolder tSlot;

CallSlot* mySlot() {
  if (tSlot.index < 0) {
    for (int i = 0; i < kCallSlots; ++i) {
      bool expected = false;
      if (gSlots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        gSlots[i].seq.store(0, std::memory_order_relaxed);
        tSlot.index = i;
        break;
      }
    }
    if (tSlot.index < 0) return nullptr;  // more calling threads than slots: unwatched
  }
  return &gSlots[tSlot.index];
}

const char* opName(uint32_t op, char* buffer, size_t size) {
  switch (op) {
    case kWatchRead: return "read";
    case kWatchWait: return "wait";
    case kWatchOpen: return "open";
    default:
      if (const char* name = deviceControlName(op)) return name;
      snprintf(buffer, size, "control 0x%08X", op);
      return buffer;
  }
}

/* ------------------------------------------------------------------------ */
/* Watch thread                                                              */
/* ------------------------------------------------------------------------ */

std::atomic<DriverStuckHandler> gStuckHandler{nullptr};
std::once_flag gWatchOnce;
std::atomic<int> gMainSlot{-1};

void watchStep(int64_t now) {
  const int64_t deadline = kCallDeadlineMs * 1000000;
  for (int i = 0; i < kCallSlots; ++i) {
    CallSlot& s = gSlots[i];
    if (!s.used.load(std::memory_order_acquire)) continue;
    uint32_t seq = s.seq.load(std::memory_order_acquire);
    if (seq == kGivenUp) continue;
    if ((seq & 1) == 0 || seq != s.seenSeq) {
      s.seenSeq = seq;
      s.seenSinceNs = now;
      continue;
    }
    if (now - s.seenSinceNs < deadline) continue;
    // The call has been in the driver past its deadline: give it up,
    // unless it returns this very moment.
    if (!s.seq.compare_exchange_strong(seq, kGivenUp, std::memory_order_acq_rel)) continue;
    statsAdd(kStatDriverCallsStuck);
    char name[32];
    char why[200];
    boundedFormat(why, sizeof why,
                  "the board driver's %s on device %d has not returned for %lld ms",
                  opName(s.op.load(std::memory_order_relaxed), name, sizeof name),
                  s.device.load(std::memory_order_relaxed),
                  static_cast<long long>((now - s.seenSinceNs) / 1000000));
    deviceRefuseDriver(why);
    DriverStuckHandler handler = gStuckHandler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(i == gMainSlot.load(std::memory_order_relaxed));
  }
}

void watchThread() {
  for (;;) {
    platformSleepMs(kWatchIntervalMs);
    watchStep(platformNowNs());
  }
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Guarded buffers (device.h)                                                */
/* ------------------------------------------------------------------------ */

uint8_t* DriverGuardedBuffer::take(size_t n, size_t guard) {
  if (guard > kMaxGuardBytes) return nullptr;
  if (map_ != nullptr && n <= room_ && guard == guardBytes_) {
    return guardStart() - n;
  }
  release();
  std::call_once(gPatternOnce, makePattern);
  const size_t used = (n + guard + kPage - 1) / kPage * kPage;
  void* m = mmap(nullptr, used + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  map_ = static_cast<uint8_t*>(m);
  mapBytes_ = used + kPage;
  if (mprotect(map_ + used, kPage, PROT_NONE) != 0) {
    release();
    return nullptr;
  }
  guardBytes_ = guard;
  room_ = used - guard;
  memcpy(guardStart(), gPattern, guard);
  return guardStart() - n;
}

size_t DriverGuardedBuffer::overrun() {
  if (map_ == nullptr) return 0;
  // The whole guard is compared (memcmp: some 50 ns for a control's 4032
  // bytes, 100 ns for a read's 8192), so that a write anywhere in it shows.
  const uint8_t* gd = guardStart();
  if (memcmp(gd, gPattern, guardBytes_) == 0) return 0;
  size_t last = guardBytes_;
  while (last > 0 && gd[last - 1] == gPattern[last - 1]) --last;
  memcpy(guardStart(), gPattern, guardBytes_);
  return last;
}

void DriverGuardedBuffer::release() {
  if (map_ != nullptr) munmap(map_, mapBytes_);
  map_ = nullptr;
  mapBytes_ = room_ = guardBytes_ = 0;
}

DriverGuardedBuffer::~DriverGuardedBuffer() { release(); }

/* ------------------------------------------------------------------------ */
/* Interface (device/driverwatch.h)                                          */
/* ------------------------------------------------------------------------ */

WatchedCall::WatchedCall(uint32_t op, DeviceHandle device) : slot_(mySlot()) {
  if (slot_ == nullptr) return;
  CallSlot* s = static_cast<CallSlot*>(slot_);
  s->op.store(op, std::memory_order_relaxed);
  s->device.store(device, std::memory_order_relaxed);
  // Even here: only the owner changes an even seq.
  s->seq.store((s->seq.load(std::memory_order_relaxed) + 1) & kSeqMask, std::memory_order_release);
}

WatchedCall::~WatchedCall() {
  if (slot_ == nullptr) return;
  CallSlot* s = static_cast<CallSlot*>(slot_);
  uint32_t inCall = s->seq.load(std::memory_order_relaxed);
  if (s->seq.compare_exchange_strong(inCall, (inCall + 1) & kSeqMask,
                                     std::memory_order_acq_rel))
    return;
  // Given up while it was in the driver: the program has gone on without
  // this thread (its run ended, its board's output was dropped), so it
  // never comes back into the program. It stays here, holding nothing,
  // until the process ends.
  for (;;) pause();
}

uint8_t* watchControlBuffer(uint32_t outLen) { return tControlArea.take(outLen, kControlGuardBytes); }

uint8_t* watchReadBuffer(uint32_t count) { return tReadArea.take(count, kReadGuardBytes); }

size_t watchControlOverrun() { return tControlArea.overrun(); }

size_t watchReadOverrun() { return tReadArea.overrun(); }

void watchOverrun(const char* what, DeviceHandle device, size_t bytes, uint32_t size) {
  statsAdd(kStatDriverOverruns);
  char why[200];
  boundedFormat(why, sizeof why,
                "the board driver's %s on device %d wrote %zu bytes past its %u-byte buffer",
                what, device, bytes, size);
  deviceRefuseDriver(why);
}

void deviceRefuseDriver(const char* why) {
  bool first = false;
  std::call_once(gRefusalOnce, [&] {
    boundedFormat(gRefusal, sizeof gRefusal, "%s", why);
    gRefused.store(true, std::memory_order_release);
    first = true;
  });
  if (!first) return;
  char line[400];
  boundedFormat(line, sizeof line,
                "[device] ERROR! %s: the board driver is refused for the rest of this "
                "process\n", why);
  fputs(line, stdout);
  fflush(stdout);
}

bool deviceDriverRefused() { return gRefused.load(std::memory_order_acquire); }

const char* deviceDriverRefusal() { return deviceDriverRefused() ? gRefusal : ""; }

void deviceWatchStart(DriverStuckHandler handler) {
  gStuckHandler.store(handler, std::memory_order_release);
  // The main thread's slot, so that the handler can tell its calls apart.
  if (CallSlot* s = mySlot()) gMainSlot.store(static_cast<int>(s - gSlots), std::memory_order_relaxed);
  std::call_once(gWatchOnce, [] { std::thread(watchThread).detach(); });
}

int deviceWatchThisThread() {
  CallSlot* s = mySlot();
  return s ? static_cast<int>(s - gSlots) : -1;
}

// A call is given up (its slot swapped to kGivenUp) a moment before the
// watch refuses the driver. The caller acts on a given-up thread by going on
// without it, calling the driver itself (the stop's register writes), so the
// slot counts as abandoned only once the refusal is seen too: until then
// those calls could reach the driver beside the stuck one.
bool deviceWatchAbandoned(int slot) {
  return slot >= 0 && slot < kCallSlots &&
         gSlots[slot].seq.load(std::memory_order_acquire) == kGivenUp && deviceDriverRefused();
}
