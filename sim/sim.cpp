// sim/sim.cpp: the simulated crate behind the driver port: device names,
// control codes, the FPGA and module register files, the block cycle and
// the record of everything each board received.
#include "sim/sim.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "sim/simgen.h"

namespace {

using simgen::BoardConfig;
using simgen::Tally;

// Bounds the fpga array. simControl refuses register numbers from 256 up, and fpgaRead and
// fpgaWrite index without a check of their own.
constexpr uint32_t kFpgaRegisters = 256;
constexpr uint32_t kModuleRegisters = 0x10000;
// A handle is kFirstHandle + generation * kMaxHandles + slot: every
// configuration is a new generation, so a handle of an earlier crate is
// refused (EBADF) instead of reaching a board of the new one.
constexpr int kMaxHandles = 1024;
constexpr DeviceHandle kFirstHandle = 3;  // handles look like descriptors
// Keeps every handle within a signed 32-bit int. The limit works out at 2097150, so the largest
// handle is 3 + 2097150 * 1024 + 1023 = 2147482626.
constexpr int kMaxGeneration = (0x7FFFFFFF - kFirstHandle) / kMaxHandles - 1;
constexpr uint32_t kFirmwareRevision = 1;
constexpr uint32_t kFpgaArm = 0x1C;
constexpr uint32_t kFpgaWritePort = 0x70;
constexpr uint32_t kFpgaReadPort = 0x74;
constexpr uint32_t kModTrace = 0x30;
constexpr uint32_t kModStatus = 0x32;
constexpr uint32_t kModControl = 0x39;
constexpr uint32_t kModChannels = 0x82;
constexpr uint16_t kControlRearm = 1u << 0;
constexpr uint16_t kControlArm = 1u << 2;
constexpr uint16_t kControlClockReset = 1u << 9;
constexpr uint16_t kStatusReady = 1u << 0;
constexpr uint16_t kStatusArmed = 1u << 1;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The clock of the rate model (a test may put its own in).
std::atomic<SimClock> gClock{steadyNs};

int64_t nowNs() { return gClock.load(std::memory_order_relaxed)(); }

/* ------------------------------------------------------------------------ */
/* One board                                                                 */
/* ------------------------------------------------------------------------ */

// The lock of one board. Every control and read takes it for well under a
// microsecond, and at most two threads ever want it (the board's reader and
// the main thread's register sequences), so a spin lock that yields when it
// has to wait costs one atomic exchange where a mutex costs two.
class BoardLock {
 public:
  // The inner loop only loads the flag, so a waiting thread does not keep writing to it; the
  // exchange is retried once the flag looks free. The lock is not recursive: a thread that takes
  // it twice spins forever, which is why the helpers below expect their caller to hold it.
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};
using BoardGuard = std::lock_guard<BoardLock>;

struct Board {
  BoardLock mutex;                   // guards everything below
  int device = 0;
  BoardConfig cfg;
  simgen::BlockMaker maker;
  uint32_t fpga[kFpgaRegisters] = {};
  std::vector<uint16_t> module;      // kModuleRegisters values
  uint32_t selected = 0;             // module address selected through 0x74
  bool armStep = false;              // 0x1C written 8, waiting for 9
  bool fpgaArmed = false;            // 0x1C written 8 then 9
  bool ready = false;                // a block is ready (0x32 bit 0)
  bool waitRearm = false;            // block read in full, no re-arm yet
  bool exhausted = false;            // the board makes no more blocks
  const uint8_t* block = nullptr;    // the ready block
  uint32_t position = 0;             // bytes of it already read
  Tally tally;                       // what the ready block holds
  int64_t lengthWords = -1;          // last RTDEX_SET_LENGTH, -1: none
  uint32_t rxOverrun = 0;
  uint32_t txUnderrun = 0;
  int64_t armedAtNs = 0;             // for the rate model
  uint64_t adcAtArm = 0;
  SimCounts counts{};
  std::vector<SimRecord> records;
  uint32_t recordCap = 0;
  uint64_t dropped = 0;
  // Wake-ups of a reader waiting for this board alone (simWait): bumped
  // and woken by a control that may make a block ready sooner.
  std::atomic<uint32_t> bell{0};
  std::atomic<int32_t> waiters{0};   // readers in simWait on bell

  // Indexes module, so the vector must have its full size before the first call; simConfigure
  // sizes it before the board goes into the crate.
  bool armed() const { return fpgaArmed && (module[kModControl] & kControlArm) != 0; }
};

struct Crate {
  std::mutex configMutex;  // configure, reset, open log
  std::unique_ptr<Board> boards[kSimMaxDevices];
  std::atomic<int32_t> handleDevice[kMaxHandles];
  std::atomic<int32_t> handles{0};     // slots given out in this generation
  std::atomic<int32_t> generation{0};
  std::vector<std::string> openLog;
  // Wake-ups of readers waiting for several boards at once (simWait).
  std::atomic<uint32_t> bell{0};
  std::atomic<int32_t> waiters{0};
};

Crate gCrate;

// Takes no config lock; the acquire load of handles pairs with the release store in simOpen, so a
// slot below the count has its device number in place. In generation 2, slot 5 is handle 3 + 2048
// + 5 = 2056; taking off 3 leaves 2053, which divides by 1024 into 2 with remainder 5.
Board* boardOfHandle(DeviceHandle h) {
  if (h < kFirstHandle) return nullptr;
  int gen = (h - kFirstHandle) / kMaxHandles, slot = (h - kFirstHandle) % kMaxHandles;
  if (gen != gCrate.generation.load(std::memory_order_relaxed) ||
      slot >= gCrate.handles.load(std::memory_order_acquire))
    return nullptr;
  int dev = gCrate.handleDevice[slot].load(std::memory_order_acquire);
  return dev >= 0 ? gCrate.boards[dev].get() : nullptr;
}

Board* boardOfDevice(int dev) {
  return dev >= 0 && dev < kSimMaxDevices ? gCrate.boards[dev].get() : nullptr;
}

// The caller holds the board's lock. A full store keeps the oldest records and only counts later
// ones; with a cap of 0 everything is counted as dropped.
void record(Board* b, uint32_t op, uint32_t reg, uint32_t value, uint32_t length, int result,
            int error) {
  if (b->records.size() >= b->recordCap) {
    ++b->dropped;
    return;
  }
  b->records.push_back(SimRecord{op, reg, value, length, result, error});
}

// The jumps array is indexed by size class, 1 small to 3 large, so index 0 is not added to any
// count.
void addMade(SimCounts* c, const Tally& t) {
  c->blocksMade++;
  c->noheaderBlocks += t.noheader;
  c->cutTraces += t.cut;
  c->adcHits += t.adc;
  c->sync16 += t.sync16;
  c->special17 += t.special17;
  c->special18 += t.special18;
  c->jumpsSmall += t.jumps[1];
  c->jumpsMedium += t.jumps[2];
  c->jumpsLarge += t.jumps[3];
  c->badTrailers += t.badTrailers;
}

void addDelivered(SimCounts* c, const Tally& t) {
  c->blocksDelivered++;
  c->adcHitsDelivered += t.adc;
  c->sync16Delivered += t.sync16;
  c->special17Delivered += t.special17;
  c->special18Delivered += t.special18;
}

/* ------------------------------------------------------------------------ */
/* Waiting for a block                                                       */
/* ------------------------------------------------------------------------ */
//
// A reader with nothing to read sleeps on a futex word (the board's bell
// when it waits for one board, the crate's for several) until the time the
// rate model makes the next block ready, or until a control that may make
// one ready sooner (an arm, a re-arm) rings the bell. Ringing costs two
// loads when nobody waits; the loads are made under the board's lock, and
// a waiter counts itself in before it reads the bell and the board, so no
// wake-up is lost between its look at the board and its sleep.

void futexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// Sleeps while word holds seen, until the steady (CLOCK_MONOTONIC) time
// untilNs at the latest.
void futexWaitUntil(std::atomic<uint32_t>& word, uint32_t seen, int64_t untilNs) {
  struct timespec at;
  at.tv_sec = static_cast<time_t>(untilNs / 1000000000);
  at.tv_nsec = static_cast<long>(untilNs % 1000000000);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word),
          FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// A control of b may have made a block ready sooner. Board lock held.
void ring(Board* b) {
  if (b->waiters.load() > 0) {
    b->bell.fetch_add(1);
    futexWake(b->bell);
  }
  if (gCrate.waiters.load() > 0) {
    gCrate.bell.fetch_add(1);
    futexWake(gCrate.bell);
  }
}

/* ------------------------------------------------------------------------ */
/* Block cycle                                                               */
/* ------------------------------------------------------------------------ */

// The steady time at which b will have a block ready: 0 now (or as soon as
// it is asked), LLONG_MAX not without a control first. Board lock held.
int64_t readyAtNs(const Board* b) {
  if (b->ready) return 0;
  if (b->waitRearm || b->exhausted || !b->armed()) return LLONG_MAX;
  if (b->cfg.rate <= 0) return 0;
  double wanted = static_cast<double>(b->counts.adcHits - b->adcAtArm + b->maker.slotsPerBlock());
  return b->armedAtNs + static_cast<int64_t>(wanted / b->cfg.rate * 1e9);
}

// Lets an armed board that waits for nothing make its next block.
void maybeMakeReady(Board* b) {
  // Each condition blocks for its own reason: a ready block must not be replaced before it is
  // read, a block read in full needs a re-arm first, and exhausted is final. The caller holds the
  // board's lock.
  if (b->ready || b->waitRearm || b->exhausted || !b->armed()) return;
  if (b->cfg.rate > 0) {
    double seconds = static_cast<double>(nowNs() - b->armedAtNs) * 1e-9;
    double allowed = seconds * b->cfg.rate;
    // Hits made since arming plus a whole further block must fit the time elapsed. At rate 1000
    // and 64 slots per block, the first block comes 64 ms after arming and the second no earlier
    // than 128 ms. Time the reader loses stays in the allowance, so later blocks may follow
    // without a wait.
    double wanted = static_cast<double>(b->counts.adcHits - b->adcAtArm + b->maker.slotsPerBlock());
    if (wanted > allowed) return;
  }
  Tally t;
  const uint8_t* block = b->maker.make(&t, nullptr, 0);
  if (block == nullptr) {
    // Neither a reset nor a re-arm clears this flag; only a new configuration, which builds a new
    // Board, does.
    b->exhausted = true;
    return;
  }
  b->block = block;
  b->position = 0;
  b->ready = true;
  // Kept until the block has been read in full, when simRead adds the same tally to the delivered
  // counts.
  b->tally = t;
  addMade(&b->counts, t);
}

void onArmChange(Board* b, bool wasArmed) {
  if (!wasArmed && b->armed()) {
    b->armedAtNs = nowNs();
    b->adcAtArm = b->counts.adcHits;
    ring(b);
  }
}

// A partly read block counts as discarded, while one read in full has already dropped ready and
// does not. Clearing waitRearm lets a board that is still armed make its next block without a
// re-arm.
void discardBlock(Board* b) {
  if (b->ready) b->counts.blocksDiscarded++;
  b->ready = false;
  b->waitRearm = false;
  b->position = 0;
}

/* ------------------------------------------------------------------------ */
/* Registers                                                                 */
/* ------------------------------------------------------------------------ */

uint16_t moduleRead(Board* b, uint32_t address) {
  // The status word is computed, not stored, and reading it has a side effect: polling this
  // register is one of the ways a block gets made.
  if (address == kModStatus) {
    maybeMakeReady(b);
    return static_cast<uint16_t>((b->ready ? kStatusReady : 0) | (b->armed() ? kStatusArmed : 0));
  }
  return b->module[address];
}

void moduleWrite(Board* b, uint32_t address, uint16_t value) {
  if (address == kModTrace || address == kModChannels || address == kModStatus) return;
  if (address != kModControl) {
    b->module[address] = value;
    return;
  }
  bool wasArmed = b->armed();
  uint16_t old = b->module[kModControl];
  b->module[kModControl] = value;
  uint16_t rising = static_cast<uint16_t>(value & ~old);
  if (rising & kControlClockReset) b->maker.resetClock();
  if ((rising & kControlRearm) && b->armed()) {
    if (b->waitRearm) {
      b->waitRearm = false;  // the next block may be made
      ring(b);
    } else if (b->ready) {
      b->position = 0;  // not read in full: serve it again
    }
  }
  onArmChange(b, wasArmed);
}

uint32_t fpgaRead(Board* b, uint32_t reg) {
  if (reg == kFpgaReadPort) {
    uint32_t a = b->selected;
    // The XOR covers the address half as well as the value. With address 0x82 selected, width 4,
    // 16 channels and no XOR, the word is 0x00824010.
    return ((a << 16) | moduleRead(b, a)) ^ b->cfg.echoXor;
  }
  return b->fpga[reg];
}

void fpgaWrite(Board* b, uint32_t reg, uint32_t value) {
  // Every register keeps its last written word, including the ports, so reading 0x70 back returns
  // the whole address and value word.
  b->fpga[reg] = value;
  if (reg == kFpgaReadPort) {
    b->selected = value >> 16;
  } else if (reg == kFpgaWritePort) {
    // The cast keeps the low half: 0x00390005 writes 0x0005 to module register 0x39.
    moduleWrite(b, value >> 16, static_cast<uint16_t>(value));
  } else if (reg == kFpgaArm) {
    bool wasArmed = b->armed();
    if (value == 8) {
      // Arming needs 8 and then 9 in this register. Writes to other registers in between do not
      // break the sequence, and writing 8 to an armed board leaves it armed.
      b->armStep = true;
    } else if (value == 9 && b->armStep) {
      b->armStep = false;
      b->fpgaArmed = true;
    } else {
      // Any other value, or a 9 without its 8, cancels a half-done sequence; only 0 disarms.
      b->armStep = false;
      if (value == 0) b->fpgaArmed = false;
    }
    onArmChange(b, wasArmed);
  }
}

/* ------------------------------------------------------------------------ */
/* Driver port                                                               */
/* ------------------------------------------------------------------------ */

DeviceHandle simOpen(const char* name) {
  std::lock_guard<std::mutex> hold(gCrate.configMutex);
  // Logged before any check, so names that fail to open are kept too; a null name is logged as an
  // empty string.
  gCrate.openLog.push_back(name ? name : "");
  static const char kPrefix[] = "\\\\.\\VHSADAC_";
  size_t prefix = sizeof kPrefix - 1;
  if (name == nullptr || strncmp(name, kPrefix, prefix) != 0) {
    errno = ENOENT;
    return -1;
  }
  const char* digits = name + prefix;
  int dev = 0;
  size_t n = strlen(digits);
  // One to three digits without a leading zero, so each device has exactly one name: "7" is
  // accepted and "07" is not. The length limit also keeps dev at 999 or less, and boardOfDevice
  // then checks the range.
  if (n == 0 || n > 3 || (n > 1 && digits[0] == '0')) {
    errno = ENOENT;
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') {
      errno = ENOENT;
      return -1;
    }
    dev = dev * 10 + (digits[i] - '0');
  }
  if (boardOfDevice(dev) == nullptr) {
    errno = ENOENT;
    return -1;
  }
  int slot = gCrate.handles.load(std::memory_order_relaxed);
  // Slots are not reused within a generation: opening the same device twice takes two, and only a
  // new configuration starts again from slot 0.
  if (slot >= kMaxHandles) {
    errno = EMFILE;
    return -1;
  }
  // The device number must be stored before the count is raised with release order, or a thread in
  // boardOfHandle could accept the slot and read its old content.
  gCrate.handleDevice[slot].store(dev, std::memory_order_relaxed);
  gCrate.handles.store(slot + 1, std::memory_order_release);
  return kFirstHandle + gCrate.generation.load(std::memory_order_relaxed) * kMaxHandles + slot;
}

// Input of exactly want bytes and output of at least have bytes.
int checkSizes(const void* in, uint32_t inLen, uint32_t inWant, const void* out, uint32_t outLen,
               uint32_t outWant) {
  // Returns an errno value without setting errno. The null check comes first, so a null buffer
  // with a nonzero length gives EFAULT even when its size is wrong as well; null with length 0
  // passes.
  if ((inLen != 0 && in == nullptr) || (outLen != 0 && out == nullptr)) return EFAULT;
  if (inLen != inWant || outLen < outWant) return EINVAL;
  return 0;
}

// Errors are collected in a local variable instead of returning at once, so that failed controls
// reach the record too. Only a bad handle leaves early, as there is no board to record it on.
int simControl(DeviceHandle device, uint32_t code, const void* in, uint32_t inLen, void* out,
               uint32_t outLen, uint32_t* returned) {
  uint32_t dummy = 0;
  if (returned == nullptr) returned = &dummy;
  *returned = 0;
  Board* b = boardOfHandle(device);
  if (b == nullptr) {
    errno = EBADF;
    return -1;
  }
  BoardGuard hold(b->mutex);
  const uint8_t* ib = static_cast<const uint8_t*>(in);
  uint8_t* ob = static_cast<uint8_t*>(out);
  uint32_t reg = 0, value = 0;
  int error = 0;
  // Checked before the switch, so an injected failure changes no board state; its record shows reg
  // and value as 0.
  for (uint32_t failing : b->cfg.failControls) {
    if (failing == code) error = EIO;
  }
  if (error == 0) {
    switch (code) {
      case IOCTL_GET_BOARD_ID:
        error = checkSizes(in, inLen, 0, out, outLen, 6);
        if (error) break;
        putLE32(ob, static_cast<uint32_t>(b->device));
        ob[4] = kFirmwareRevision;
        ob[5] = static_cast<uint8_t>(b->cfg.boardId);
        value = b->cfg.boardId;
        *returned = 6;
        break;
      case IOCTL_GET_HSREG:
        error = checkSizes(in, inLen, 4, out, outLen, 4);
        if (error) break;
        reg = getLE32(ib);
        if (reg >= kFpgaRegisters) {
          error = EINVAL;
          break;
        }
        value = fpgaRead(b, reg);
        putLE32(ob, value);
        *returned = 4;
        break;
      case IOCTL_WRITE_SET_HSREG:
        error = checkSizes(in, inLen, 8, out, outLen, 4);
        if (error) break;
        // Both are decoded before the range check, so the record of a refused write still shows
        // the register and value asked for.
        reg = getLE32(ib);
        value = getLE32(ib + 4);
        if (reg >= kFpgaRegisters) {
          error = EINVAL;
          break;
        }
        fpgaWrite(b, reg, value);
        putLE32(ob, value);
        *returned = 4;
        break;
      case IOCTL_GET_RTDEX_ERROR:
        error = checkSizes(in, inLen, 0, out, outLen, 8);
        if (error) break;
        putLE32(ob, b->rxOverrun);
        putLE32(ob + 4, b->txUnderrun);
        *returned = 8;
        break;
      case IOCTL_RTDEX_RESET:
        error = checkSizes(in, inLen, 2, out, outLen, 0);
        if (error) break;
        // The two bytes are only recorded; whatever they hold, the steps below are the same.
        value = static_cast<uint32_t>(ib[0]) | static_cast<uint32_t>(ib[1]) << 8;
        discardBlock(b);
        b->rxOverrun = b->txUnderrun = 0;
        // A length set before the reset no longer counts, so the next read needs a new one.
        b->lengthWords = -1;
        break;
      case IOCTL_RTDEX_SET_LENGTH:
        error = checkSizes(in, inLen, 4, out, outLen, 0);
        if (error) break;
        value = getLE32(ib);
        b->lengthWords = value;
        break;
      default:
        error = ENOTTY;
        break;
    }
  }
  record(b, code, reg, value, 0, error ? -1 : 0, error);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int simRead(DeviceHandle device, void* buffer, uint32_t count, uint32_t* transferred) {
  uint32_t dummy = 0;
  if (transferred == nullptr) transferred = &dummy;
  *transferred = 0;
  Board* b = boardOfHandle(device);
  if (b == nullptr) {
    errno = EBADF;
    return -1;
  }
  BoardGuard hold(b->mutex);
  // Counted before the checks, so refused reads also advance the numbering that failEvery and
  // shortEvery go by.
  b->counts.reads++;
  int error = 0;
  uint32_t moved = 0;
  int64_t words = b->lengthWords;
  // Used up even when this read fails, so a retry must set the length again.
  b->lengthWords = -1;  // every read needs a length of its own
  if (count != 0 && buffer == nullptr) {
    error = EFAULT;
  } else if (words < 0 || static_cast<uint64_t>(words) * 4 != count) {
    // The byte count is formed in 64 bits: 0x40000000 words make 2^32 bytes, which would wrap to 0
    // in 32 bits and match a count of 0.
    error = EINVAL;
  } else if (b->cfg.failEvery != 0 && b->counts.reads % b->cfg.failEvery == 0) {
    // Fails before the block is touched, so position stays put and the data can still be read.
    // When both faults fall on the same read, this one wins and the read is not shortened.
    error = EIO;
    b->rxOverrun++;
    b->counts.readsFailed++;
  } else {
    maybeMakeReady(b);
    if (!b->ready) {
      // Otherwise error stays 0 and the read succeeds with 0 bytes moved.
      if (b->cfg.notReady == simgen::kNotReadyFail) error = ETIMEDOUT;
    } else {
      moved = kSimBlockBytes - b->position;
      if (moved > count) moved = count & ~3u;
      if (b->cfg.shortEvery != 0 && b->counts.reads % b->cfg.shortEvery == 0 && moved >= 8) {
        // Rounds down to whole words: 4096 becomes 2048, and 12 becomes 6 and then 4. The block
        // stays ready, and the next read goes on from where this one stopped.
        moved = (moved / 2) & ~3u;
        b->txUnderrun++;
        b->counts.readsShort++;
      }
      memcpy(buffer, b->block + b->position, moved);
      b->position += moved;
      // Only the read that takes the last byte ends the block and counts it as delivered. Until
      // then a re-arm sets position back to 0 and the block is served again.
      if (b->position == kSimBlockBytes) {
        b->ready = false;
        b->waitRearm = true;
        addDelivered(&b->counts, b->tally);
      }
    }
  }
  record(b, kSimOpRead, 0, count, moved, error ? -1 : 0, error);
  *transferred = moved;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int simWait(const DeviceHandle* devices, uint32_t count, uint32_t timeoutUs) {
  if (devices == nullptr || count < 1 || count > kWaitMaxDevices || timeoutUs > kWaitMaxUs) {
    errno = EINVAL;
    return -1;
  }
  Board* boards[kWaitMaxDevices];
  for (uint32_t i = 0; i < count; ++i) {
    boards[i] = boardOfHandle(devices[i]);
    if (boards[i] == nullptr) {
      errno = EBADF;
      return -1;
    }
  }
  std::atomic<uint32_t>& bell = count == 1 ? boards[0]->bell : gCrate.bell;
  std::atomic<int32_t>& waiters = count == 1 ? boards[0]->waiters : gCrate.waiters;
  const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutUs) * 1000;
  waiters.fetch_add(1);
  int result = 0;
  for (;;) {
    const uint32_t seen = bell.load();
    int64_t at = LLONG_MAX;
    for (uint32_t i = 0; i < count; ++i) {
      BoardGuard hold(boards[i]->mutex);
      int64_t t = readyAtNs(boards[i]);
      if (t < at) at = t;
    }
    const int64_t now = nowNs();
    if (at <= now) {
      result = 1;
      break;
    }
    if (now >= deadline) break;
    // The futex sleeps by the steady clock; a test clock is only ever
    // asked with a timeout of 0.
    futexWaitUntil(bell, seen, at < deadline ? at : deadline);
  }
  waiters.fetch_sub(1);
  return result;
}

const DriverPort kSimPort = {simOpen, simControl, simRead, simWait};

// The caller holds configMutex. Board locks are not taken before the boards are destroyed, so no
// other thread may be using one.
void clearCrate() {
  for (auto& b : gCrate.boards) b.reset();
  gCrate.handles.store(0, std::memory_order_release);
  int gen = gCrate.generation.load(std::memory_order_relaxed);
  // The new number makes boardOfHandle refuse the handles of the crate just cleared.
  gCrate.generation.store(gen >= kMaxGeneration ? 0 : gen + 1, std::memory_order_relaxed);
  for (auto& h : gCrate.handleDevice) h.store(-1, std::memory_order_relaxed);
  gCrate.openLog.clear();
}

// A replay says so, and where its trace length and readout width come from.
void sayReplay(const simgen::BoardConfig& c) {
  const std::string record = c.replay + ".json";
  if (c.traceFromRecord && c.widthFromRecord) {
    printf("Replaying %s (trace length %u and readout width %u from %s)\n", c.replay.c_str(),
           c.traceReg, c.width, record.c_str());
  } else {
    printf("Replaying %s (trace length %u from %s and readout width %u from %s)\n",
           c.replay.c_str(), c.traceReg, c.traceFromRecord ? record.c_str() : "ZIVIDA_SIM",
           c.width, c.widthFromRecord ? record.c_str() : "ZIVIDA_SIM");
  }
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Interface                                                                 */
/* ------------------------------------------------------------------------ */

int simConfigure(const char* text) {
  auto config = std::make_unique<simgen::CrateConfig>();
  int rc = simgen::parseConfig(text, config.get());
  std::lock_guard<std::mutex> hold(gCrate.configMutex);
  clearCrate();
  if (rc != 0) return -1;
  for (int i = 0; i < config->deviceCount; ++i) {
    const simgen::BoardConfig& c = config->board[config->devices[i]];
    if (!c.replay.empty()) sayReplay(c);
  }
  for (int i = 0; i < config->deviceCount; ++i) {
    int dev = config->devices[i];
    auto b = std::make_unique<Board>();
    b->device = dev;
    b->cfg = config->board[dev];
    if (b->maker.init(b->cfg, dev) != 0) {
      clearCrate();
      return -1;
    }
    b->module.assign(kModuleRegisters, 0);
    b->module[kModTrace] = static_cast<uint16_t>(b->cfg.traceReg);
    b->module[kModChannels] = static_cast<uint16_t>(b->cfg.width << 12 | b->cfg.channels);
    b->recordCap = config->recordCap;
    b->records.reserve(config->recordCap);
    gCrate.boards[dev] = std::move(b);
  }
  return 0;
}

const DriverPort* simPort() { return &kSimPort; }

void simResetForTest() {
  std::lock_guard<std::mutex> hold(gCrate.configMutex);
  clearCrate();
}

// Takes no board lock: device is set before the board is installed and does not change afterwards.
int simDeviceOfHandle(DeviceHandle handle) {
  Board* b = boardOfHandle(handle);
  return b ? b->device : -1;
}

std::vector<std::string> simOpenLog() {
  std::lock_guard<std::mutex> hold(gCrate.configMutex);
  return gCrate.openLog;
}

std::vector<SimRecord> simRecords(int dev) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr) return {};
  BoardGuard hold(b->mutex);
  return b->records;
}

uint64_t simRecordsDropped(int dev) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr) return 0;
  BoardGuard hold(b->mutex);
  return b->dropped;
}

// Boards are locked one after another, so records arriving meanwhile on a board already cleared
// are kept. The SimCounts totals are not reset.
void simClearRecords() {
  for (auto& b : gCrate.boards) {
    if (!b) continue;
    BoardGuard hold(b->mutex);
    b->records.clear();
    b->dropped = 0;
  }
}

int simCounts(int dev, SimCounts* counts) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr) return -1;
  BoardGuard hold(b->mutex);
  *counts = b->counts;
  return 0;
}

// Builds a configuration and a maker of its own but goes through the same parseConfig, init and
// make as a live board, which is what makes the result comparable with what the port serves.
int simGenerate(const char* text, int dev, uint32_t maxBlocks, std::vector<uint8_t>* blocks,
                std::vector<SimHit>* hits) {
  auto config = std::make_unique<simgen::CrateConfig>();
  if (simgen::parseConfig(text, config.get()) != 0) return -1;
  if (dev < 0 || dev >= kSimMaxDevices || !config->present[dev]) {
    fprintf(stderr, "ZIVIDA_SIM: device %d is not in the crate\n", dev);
    return -1;
  }
  auto maker = std::make_unique<simgen::BlockMaker>();
  if (maker->init(config->board[dev], dev) != 0) return -1;
  uint32_t n = 0;
  while (n < maxBlocks) {
    Tally t;
    // n becomes the block index of the hits made here.
    const uint8_t* block = maker->make(&t, hits, n);
    if (block == nullptr) break;
    if (blocks) blocks->insert(blocks->end(), block, block + kSimBlockBytes);
    ++n;
  }
  return static_cast<int>(n);
}

// Returns the stored value, so address 0x32 does not give the live status and no block is made.
// The wider return type keeps -1 apart from 0xFFFF. An address out of range also gives -1.
int32_t simModuleRegister(int dev, uint32_t address) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr || address >= kModuleRegisters) return -1;
  BoardGuard hold(b->mutex);
  return b->module[address];
}

int simSetModuleRegister(int dev, uint32_t address, uint16_t value) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr || address >= kModuleRegisters) return -1;
  BoardGuard hold(b->mutex);
  // Storing to 0x39 here can change armed() without restarting the rate model or acting on rising
  // bits; the next write through the port finds its rising bits against this value.
  b->module[address] = value;
  return 0;
}

int simBlockReady(int dev) {
  Board* b = boardOfDevice(dev);
  if (b == nullptr) return -1;
  BoardGuard hold(b->mutex);
  maybeMakeReady(b);
  return b->ready ? 1 : 0;
}

void simSetClockForTest(SimClock clock) {
  gClock.store(clock != nullptr ? clock : steadyNs, std::memory_order_relaxed);
}
