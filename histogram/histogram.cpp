// histogram/histogram.cpp: the spectrum table, its definition file, and the
// histogrammers of format 3 and format 4.
#include "histogram/histogram.h"
#include "histogram/histogram_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/formats.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "services/livevars.h"
#include "services/services.h"

HistogramTables gHistogram;

namespace {

/* ------------------------------------------------------------------------ */
/* Fill guards and the hand-over of entries                                  */
/* ------------------------------------------------------------------------ */
//
// One sequence number per BoardIndex, on a cache line of its own: odd while
// a histogramming call for that board runs, even between calls. The
// acquisition thread of the board is its only writer.
//
// Changing an entry (main thread): cells = null (seq_cst), then a snapshot
// of the guards (seq_cst loads), then a release fence, then the new
// numbers, then the new cells (release). A mapping taken off an entry is
// not released at once but kept as retired, with the snapshot, until every
// call that was in progress at the snapshot has ended; only then is it
// unmapped. Nothing on the main thread waits for an acquisition thread,
// except when more mappings are retired at once than kRetiredMax.
//
// A fill (acquisition thread) enters its guard with a seq_cst add, loads
// cells (seq_cst), the numbers (relaxed), and, after an acquire fence,
// cells again; it uses the entry only when both loads gave the same
// mapping. So a call either runs wholly before the snapshot's view of it or
// sees the null; and it never combines a mapping with the numbers of
// another one: new numbers seen before the fence make the second load see
// the null or the new mapping, which differs from the old one because the
// old one is still mapped. Leaving is a release add, so everything a call
// did to a mapping happens before the main thread unmaps it.

struct alignas(64) FillGuard {
  std::atomic<uint32_t> sequence{0};
  // 1 while the call waits in addDelta for room: it is then at no plain
  // store, so deltas that wait for the writers to pass need not wait for it
  // (two full threads never wait for each other). Mappings still do.
  std::atomic<uint32_t> waiting{0};
};

FillGuard gGuards[kBoardSlots];

// A second thread histogramming the same board at the same time would break
// the odd/even rule; the assert catches such a caller in debug builds.
inline void enterFills(int board) {
  uint32_t before = gGuards[board].sequence.fetch_add(1, std::memory_order_seq_cst);
  assert((before & 1u) == 0 && "one thread at a time histograms a board");
  (void)before;
}
// The last count a single writer made, held back until its next one (or
// until it leaves its guard): the cell was prefetched when the count was
// made, so that the random cells of a run's spectra are counted without
// waiting for memory. Per board, its thread's own.
struct alignas(64) DeferredCount {
  uint32_t* cell = nullptr;
  uint32_t count = 0;
};
DeferredCount gDeferred[kBoardSlots];

inline void storeCount(uint32_t* cell, uint32_t count) {
  std::atomic_ref<uint32_t> c(*cell);
  c.store(c.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
}

inline void applyDeferred(int board) {
  DeferredCount& d = gDeferred[board];
  if (d.cell == nullptr) return;
  storeCount(d.cell, d.count);
  d.cell = nullptr;
}

// A single writer's count into cell: the one held before is made, this one
// is held (see DeferredCount).
inline void countPlain(int board, uint32_t* cell, uint32_t count) {
  DeferredCount& d = gDeferred[board];
  __builtin_prefetch(cell, 1);
  if (d.cell != nullptr) storeCount(d.cell, d.count);
  d.cell = cell;
  d.count = count;
}

// Leaving needs no locked instruction: the board's thread is the guard's
// only writer, and a release store orders the call's fills (the held-back
// count made first) before it.
inline void leaveFills(int board) {
  applyDeferred(board);
  std::atomic<uint32_t>& sequence = gGuards[board].sequence;
  sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The fields a fill needs, consistent with one another.
struct MappedEntry {
  uint32_t* cells;
  uint32_t channels;
  int32_t offset;
  int32_t shift;
  uint32_t generation;  // of this mapping (read after cells: a newer one shows)
};

inline bool loadEntry(const SpectrumEntry& entry, MappedEntry* out) {
  uint32_t* cells = entry.cells.load(std::memory_order_seq_cst);
  if (cells == nullptr) return false;
  int32_t channels = entry.channels.load(std::memory_order_relaxed);
  out->offset = entry.offset.load(std::memory_order_relaxed);
  out->shift = entry.shift.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (entry.cells.load(std::memory_order_relaxed) != cells) return false;  // changed meanwhile
  out->cells = cells;
  out->channels = channels > 0 ? static_cast<uint32_t>(channels) : 0u;
  out->generation = entry.generation.load(std::memory_order_relaxed);
  return true;
}

inline void addToCell(uint32_t* cell, uint32_t count = 1) {
  std::atomic_ref<uint32_t>(*cell).fetch_add(count, std::memory_order_relaxed);
}

/* ------------------------------------------------------------------------ */
/* Deltas of the filling threads                                             */
/* ------------------------------------------------------------------------ */
//
// Per fill guard (the thread that histograms board B), touched only by that
// thread: the HitPatternSpectrum's counts by cell, for the cells a pattern
// address can reach (group * 64 + item, below kPatternDeltaCells), and a
// small open-addressed table of (entry, cell) counts for every other cell
// that several threads fill. A flush adds them with one atomic add per
// cell that was counted, through loadEntry: a delta of a mapping that has
// been released or replaced since (another generation) is dropped, like a
// count into it would have been.
//
// An entry that had a single writer W and becomes shared (kWriterLeaving)
// may still be written the plain way by W until W's current call ends. Its
// deltas are therefore flushed only once every call in progress when the
// thread first counted one has ended (a snapshot of the guards, as for a
// retired mapping); the flush then marks the entry kWriterShared.

constexpr uint32_t kPatternDeltaCells = kSpectrumGroups * kSpectrumItems;
constexpr int kDeltaSlots = 1024;  // power of two
constexpr int kDeltaProbes = 16;
constexpr int64_t kNsPerMs = 1000000;
constexpr uint32_t kTicksPerClockRead = 256;

struct DeltaSlot {
  SpectrumEntry* entry;  // null: free
  uint32_t generation;
  uint32_t index;
  uint32_t count;
  bool needsPass;        // the entry was leaving when counted
};

struct alignas(64) FillDeltas {
  uint32_t pattern[kPatternDeltaCells];
  uint32_t patternGeneration;
  uint32_t patternLow, patternHigh;  // counted cells lie in [low, high] while held
  bool patternHeld;
  DeltaSlot slot[kDeltaSlots];
  int slotsUsed;
  bool passPending;                  // seen holds the snapshot needsPass slots wait for
  uint32_t seen[kBoardSlots];
  int64_t lastFlushNs;
  uint32_t ticks;
  bool entered;  // the guard is held from one call to the next (see enterOnce)
  // The thread's reading of the table (see "Entries as a thread read
  // them"): key marks the CachedEntry values read under it; version is
  // gTableVersion when key was taken; renew asks for a new key at the next
  // call; keyPattern is the HitPatternSpectrum as read with key.
  uint32_t key;
  uint32_t version;
  bool renew;
  bool patternMapped;
  MappedEntry keyPattern;
};

FillDeltas gDeltas[kBoardSlots];

inline bool deltasHeld(const FillDeltas& d) { return d.patternHeld || d.slotsUsed != 0; }

bool fillsPassed(const uint32_t seen[kBoardSlots], int self, bool writersOnly = false);
void takeSnapshot(uint32_t seen[kBoardSlots]);

// Adds the held pattern counts to the pattern's cells (or drops them when
// its mapping changed). Inside a call of the board's guard. The entries
// read under the thread's key widened the range they count in; the range
// is emptied here, so the thread reads its entries again (a new key)
// before it counts again.
void flushPattern(FillDeltas& d) {
  if (!d.patternHeld) return;
  MappedEntry pattern;
  const bool same = loadEntry(HitPatternSpectrum(), &pattern) &&
                    pattern.generation == d.patternGeneration;
  for (uint32_t i = d.patternLow; i <= d.patternHigh; ++i) {
    if (d.pattern[i] == 0) continue;
    if (same && i < pattern.channels) addToCell(&pattern.cells[i], d.pattern[i]);
    d.pattern[i] = 0;
  }
  d.patternHeld = false;
  d.renew = true;
}

inline void holdPatternCell(FillDeltas& d, uint32_t index) {
  if (!d.patternHeld) {
    d.patternHeld = true;
    d.patternLow = d.patternHigh = index;
  }
  if (index < d.patternLow) d.patternLow = index;
  if (index > d.patternHigh) d.patternHigh = index;
}

// Adds the table's deltas; those that must wait for a pass stay (rehashed
// into the emptied table). Inside a call of the board's guard.
void insertSlot(FillDeltas& d, const DeltaSlot& slot);
void flushSlots(FillDeltas& d, int self) {
  if (d.slotsUsed == 0) return;
  const bool passed = !d.passPending || fillsPassed(d.seen, self, true);
  DeltaSlot kept[kDeltaSlots];
  int keptCount = 0;
  for (DeltaSlot& slot : d.slot) {
    if (slot.entry == nullptr) continue;
    if (slot.needsPass && !passed) {
      kept[keptCount++] = slot;
    } else {
      MappedEntry m;
      if (loadEntry(*slot.entry, &m) && m.generation == slot.generation && slot.index < m.channels)
        addToCell(&m.cells[slot.index], slot.count);
      if (slot.needsPass) {
        int32_t leaving = kWriterLeaving;
        slot.entry->writer.compare_exchange_strong(leaving, kWriterShared);
      }
    }
    slot.entry = nullptr;
  }
  d.slotsUsed = 0;
  if (passed) d.passPending = false;
  for (int i = 0; i < keptCount; ++i) insertSlot(d, kept[i]);
}

void flushHeld(FillDeltas& d, int self) {
  flushPattern(d);
  flushSlots(d, self);
}

// The slot of (entry, generation, index), or the free slot where it goes,
// or null when the probe path is full.
DeltaSlot* findSlot(FillDeltas& d, const SpectrumEntry* entry, uint32_t generation,
                    uint32_t index) {
  const uint64_t key = (reinterpret_cast<uintptr_t>(entry) / sizeof(SpectrumEntry)) * 65537u + index;
  uint32_t at = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 40);
  for (int probe = 0; probe < kDeltaProbes; ++probe, ++at) {
    DeltaSlot& slot = d.slot[at & (kDeltaSlots - 1)];
    if (slot.entry == nullptr ||
        (slot.entry == entry && slot.index == index && slot.generation == generation))
      return &slot;
  }
  return nullptr;
}

// Returns false when the table has no free slot on the probe path.
bool addToSlot(FillDeltas& d, SpectrumEntry* entry, uint32_t generation, uint32_t index,
               uint32_t count, bool needsPass) {
  DeltaSlot* slot = findSlot(d, entry, generation, index);
  if (slot == nullptr) return false;
  if (slot->entry != nullptr) {
    slot->count += count;
    return true;
  }
  *slot = DeltaSlot{entry, generation, index, count, needsPass};
  ++d.slotsUsed;
  if (needsPass) {
    // Taken after the entry was seen leaving: once these calls have ended,
    // its former writer takes the plain way no more.
    takeSnapshot(d.seen);
    d.passPending = true;
  }
  return true;
}

// Puts back a slot kept by a flush (its snapshot is still in seen).
void insertSlot(FillDeltas& d, const DeltaSlot& kept) {
  DeltaSlot* slot = findSlot(d, kept.entry, kept.generation, kept.index);
  assert(slot != nullptr && slot->entry == nullptr);  // fewer slots than before the flush
  if (slot == nullptr) return;
  *slot = kept;
  ++d.slotsUsed;
  d.passPending = true;
}

void renewKey(int board);

// A count for a cell that several threads fill. When the table is full
// the deltas are flushed first; when the full table waits for a pass, this
// waits for the calls in progress (a call lasts one staged event).
void addDelta(int board, SpectrumEntry* entry, uint32_t generation, uint32_t index,
              uint32_t count, bool needsPass) {
  FillDeltas& d = gDeltas[board];
  if (addToSlot(d, entry, generation, index, count, needsPass)) return;
  // The thread may count as passed while it waits: its held-back count is
  // made before.
  applyDeferred(board);
  for (int round = 0;; ++round) {
    flushSlots(d, board);
    if (addToSlot(d, entry, generation, index, count, needsPass)) break;
    gGuards[board].waiting.store(1, std::memory_order_seq_cst);
    if (round < 64) platformYield();
    else platformSleepUs(20);
  }
  gGuards[board].waiting.store(0, std::memory_order_seq_cst);
  // While it waited the thread counted as passed, so an entry it wrote the
  // plain way may have been handed to deltas meanwhile: it reads them all
  // again before its next count.
  renewKey(board);
}

// One value's count (count of them) into cell index of an entry loaded in
// this call. The entry's single writer stores; anyone else counts a delta.
inline void countCell(int board, SpectrumEntry& e, const MappedEntry& m, uint32_t index,
                      uint32_t count = 1) {
  int32_t w = e.writer.load(std::memory_order_seq_cst);
  if (w == board ||
      (w == kWriterNone && e.writer.compare_exchange_strong(w, board, std::memory_order_seq_cst))) {
    storeCount(&m.cells[index], count);
    return;
  }
  if (w > 0 && e.writer.compare_exchange_strong(w, kWriterLeaving, std::memory_order_seq_cst))
    w = kWriterLeaving;
  addDelta(board, &e, m.generation, index, count, w != kWriterShared);
}

/* ------------------------------------------------------------------------ */
/* Entries as a thread read them                                             */
/* ------------------------------------------------------------------------ */
//
// A thread does not read an entry's mapping, numbers and fill mode for
// every value: it keeps what it read, per (group, item), marked with its
// key, and reads an entry again only under a new key. The key changes when
// the thread enters its guard, when the table changed (gTableVersion, which
// the main thread raises after every change of a mapping or fill mode),
// after every flush of its pattern counts and after a wait in addDelta. A
// value is then a lookup, a compare and a plain store (or a delta).
//
// Why what was read stays usable until the key changes: it was read inside
// the current stretch of the thread's guard, and a mapping taken off an
// entry is released only once every guard busy at that moment has been
// left (the guard is left only at a flush, and entering it takes a new
// key). A single writer keeps its plain way until its key changes; a thread
// that takes such an entry over counts deltas that wait for that writer's
// guard to pass, as before (and a writer that waited in addDelta, when it
// counts as passed, takes a new key at once). A table change is seen at the
// next call, as if it had been made just after the call in progress.

std::atomic<uint32_t> gTableVersion{1};

// Main thread, after every change of an entry's mapping or fill mode.
void noteTableChange() { gTableVersion.fetch_add(1, std::memory_order_seq_cst); }

enum : uint8_t {
  kFillNone,   // not mapped: nothing to count
  kFillClaim,  // mapped; fill mode to be settled at the first count
  kFillPlain,  // this thread is the entry's single writer
  kFillDelta,  // counted as deltas
};
enum : uint8_t { kPatternNone, kPatternDelta, kPatternCell };

struct CachedEntry {
  uint32_t* cells;      // the mapping; null: not mapped
  uint32_t key;         // the thread's key when read; 0: never read
  uint32_t channels;    // 0 when not mapped
  int32_t offset;
  int32_t shift;
  uint32_t generation;
  uint32_t pattern;     // the HitPatternSpectrum's cell of (group, item)
  uint8_t mode;         // kFill...
  uint8_t patternMode;  // kPatternDelta: a delta of the thread; kPatternCell: through countCell
  bool needsPass;       // kFillDelta: the entry was leaving when it was settled
};

// Per BoardIndex (the thread histogramming that board), per table entry.
// Only pages of entries a thread uses are ever touched.
CachedEntry gCache[kBoardSlots][kSpectrumGroups][kSpectrumItems];

// A new key (inside the board's guard): the pattern counts held so far go
// in, and every entry is read again at its next use.
void renewKey(int board) {
  FillDeltas& d = gDeltas[board];
  flushPattern(d);
  if (++d.key == 0) {  // after 2^32 keys the marks could repeat: forget them
    memset(gCache[board], 0, sizeof gCache[board]);
    d.key = 1;
  }
  d.renew = false;
  d.patternMapped = loadEntry(HitPatternSpectrum(), &d.keyPattern);
  if (d.patternMapped) d.patternGeneration = d.keyPattern.generation;
}

// Where the count of address (group, item) goes in the HitPatternSpectrum as
// the thread read it under its key: kPatternDelta (index into its deltas,
// now held for the flush), kPatternCell (index into the cells, counted
// through countCell) or kPatternNone (outside the pattern, or no pattern).
uint8_t patternPlace(FillDeltas& d, int64_t group, int64_t item, uint32_t* index) {
  if (!d.patternMapped) return kPatternNone;
  const uint32_t address = static_cast<uint32_t>(group * kSpectrumItems + item);
  *index = cellIndex(address, d.keyPattern.offset, d.keyPattern.shift);
  if (*index >= d.keyPattern.channels) return kPatternNone;
  if (*index >= kPatternDeltaCells) return kPatternCell;
  holdPatternCell(d, *index);
  return kPatternDelta;
}

// Reads entry (group, item) under the thread's key.
[[gnu::noinline]] void readEntry(int board, int group, int item, CachedEntry& e) {
  FillDeltas& d = gDeltas[board];
  MappedEntry m;
  e.key = d.key;
  if (loadEntry(gHistogram.SpectrumTable[group][item], &m)) {
    e.cells = m.cells;
    e.channels = m.channels;
    e.offset = m.offset;
    e.shift = m.shift;
    e.generation = m.generation;
    e.mode = kFillClaim;
  } else {
    e.cells = nullptr;
    e.channels = 0;
    e.mode = kFillNone;
  }
  e.needsPass = false;
  e.patternMode = patternPlace(d, group, item, &e.pattern);
}

// What a thread needs of a whole group on every value, on one cache line:
// which of its entries are mapped (only those are read as CachedEntry),
// where their HitPatternSpectrum cells are, and whether the two trace
// groups of its channel (group + 256 and + 384, item 0) are mapped. Read
// under the thread's key like the entries. A hit then touches this line,
// the cells it counts, and the CachedEntry of a mapped entry only.
struct alignas(64) GroupView {
  uint32_t key;
  uint32_t patternBase;   // pattern cell of item i: patternBase + i, for the items of patternItems
  uint64_t mapped;        // bit i: entry (group, i) was mapped
  uint64_t patternItems;  // bit i: its pattern cell is a delta of the thread at patternBase + i
  uint64_t patternOther;  // bit i: its pattern cell is found through its CachedEntry
  uint8_t traces;         // bit 0: (group + 256, 0) mapped; bit 1: (group + 384, 0)
};

GroupView gViews[kBoardSlots][kSpectrumGroups];

// Format 4's trace groups: a channel's traces (item flag 0) and raw blocks (1).
constexpr int64_t kChannelTraceGroups = 256;
constexpr int64_t kRawBlockGroups = 384;
constexpr int64_t kTraceGroupOffset[2] = {kChannelTraceGroups, kRawBlockGroups};

[[gnu::noinline]] void readGroup(int board, int group, GroupView& v) {
  FillDeltas& d = gDeltas[board];
  v.key = d.key;
  v.mapped = 0;
  v.patternItems = 0;
  v.patternOther = 0;
  v.traces = 0;
  // A hint only: an entry is used through its CachedEntry, read (and
  // checked) under the same key.
  for (int item = 0; item < kSpectrumItems; ++item)
    if (gHistogram.SpectrumTable[group][item].cells.load(std::memory_order_relaxed) != nullptr)
      v.mapped |= uint64_t{1} << item;
  for (int k = 0; k < 2; ++k) {
    const int64_t traces = group + kTraceGroupOffset[k];
    if (traces < kSpectrumGroups &&
        gHistogram.SpectrumTable[traces][0].cells.load(std::memory_order_relaxed) != nullptr)
      v.traces |= static_cast<uint8_t>(1u << k);
  }
  if (!d.patternMapped) return;
  if ((static_cast<uint32_t>(d.keyPattern.shift) & 31u) != 0) {
    v.patternOther = ~uint64_t{0};  // cells of a shifted pattern: item by item
    return;
  }
  v.patternBase = static_cast<uint32_t>(group * kSpectrumItems) -
                  static_cast<uint32_t>(d.keyPattern.offset);
  for (int item = 0; item < kSpectrumItems; ++item) {
    const uint32_t index = v.patternBase + static_cast<uint32_t>(item);
    if (index >= d.keyPattern.channels) continue;
    if (index < kPatternDeltaCells) {
      v.patternItems |= uint64_t{1} << item;
      holdPatternCell(d, index);
    } else {
      v.patternOther |= uint64_t{1} << item;
    }
  }
}

// What one call counts with, and what it counts: the thread's key and
// tables (the key held wide, so that a store into a cell is never taken for
// a change of it), its fills and out-of-range values, added to
// StatsCounters[3] and [10] once at its end.
struct Tally {
  int board = 0;
  int32_t fills = 0;
  int32_t outOfRange = 0;
  uint64_t key = 0;
  uint32_t* pattern = nullptr;
  GroupView* views = nullptr;
  CachedEntry (*cache)[kSpectrumItems] = nullptr;
};

inline GroupView& groupView(Tally* t, int group) {
  GroupView& v = t->views[group];
  if (__builtin_expect(v.key != t->key, 0)) readGroup(t->board, group, v);
  return v;
}

inline CachedEntry& cachedEntry(Tally* t, int group, int item) {
  CachedEntry& e = t->cache[group][item];
  if (__builtin_expect(e.key != t->key, 0)) readEntry(t->board, group, item, e);
  return e;
}

// count values into cell index of entry (group, item) as the thread read
// it (mapped, index below its channels).
void countSettled(Tally* t, int group, int item, CachedEntry& e, uint32_t index,
                  uint32_t count);
inline void countValue(Tally* t, int group, int item, CachedEntry& e, uint32_t index,
                       uint32_t count = 1) {
  if (e.mode == kFillPlain) {
    countPlain(t->board, &e.cells[index], count);
    return;
  }
  countSettled(t, group, item, e, index, count);
}

// The first count of an entry under a key settles its fill mode: the first
// thread that counts into a new mapping becomes its single writer, anyone
// else counts deltas (and takes a single writer's entry over: leaving).
[[gnu::noinline]] void countSettled(Tally* t, int group, int item, CachedEntry& e,
                                    uint32_t index, uint32_t count) {
  const int board = t->board;
  SpectrumEntry& s = gHistogram.SpectrumTable[group][item];
  if (e.mode == kFillClaim) {
    int32_t w = s.writer.load(std::memory_order_seq_cst);
    if (w == board ||
        (w == kWriterNone && s.writer.compare_exchange_strong(w, board, std::memory_order_seq_cst))) {
      e.mode = kFillPlain;
      countValue(t, group, item, e, index, count);
      return;
    }
    if (w > 0 && s.writer.compare_exchange_strong(w, kWriterLeaving, std::memory_order_seq_cst))
      w = kWriterLeaving;
    e.mode = kFillDelta;
    e.needsPass = w != kWriterShared;
  }
  addDelta(board, &s, e.generation, index, count, e.needsPass);
  t->key = gDeltas[board].key;  // a new one after a wait
}

[[gnu::noinline]] void countPatternCell(int board, uint32_t index, uint32_t count) {
  countCell(board, HitPatternSpectrum(), gDeltas[board].keyPattern, index, count);
}

// count values in the HitPatternSpectrum at the cell of (group, item).
inline void countPatternOf(Tally* t, const CachedEntry& e, uint32_t count = 1) {
  if (e.patternMode == kPatternDelta)
    t->pattern[e.pattern] += count;
  else if (e.patternMode == kPatternCell)
    countPatternCell(t->board, e.pattern, count);
}

// count values in the HitPatternSpectrum at the cell of (group, item).
inline void countPatternItem(Tally* t, const GroupView& v, int group, int item,
                             uint32_t count = 1) {
  const uint64_t bit = uint64_t{1} << item;
  if (v.patternItems & bit)
    t->pattern[v.patternBase + static_cast<uint32_t>(item)] += count;
  else if (v.patternOther & bit)
    countPatternOf(t, cachedEntry(t, group, item), count);
}

// A pattern count at an address outside the table (group wide, as the
// data give it): group * 64 + item through the pattern's offset and shift,
// passed over when it lies outside the pattern.
void countPatternAt(int board, int64_t group, int64_t item) {
  FillDeltas& d = gDeltas[board];
  uint32_t index = 0;
  switch (patternPlace(d, group, item, &index)) {
    case kPatternDelta:
      d.pattern[index] += 1;
      break;
    case kPatternCell:
      countCell(board, HitPatternSpectrum(), d.keyPattern, index);
      break;
    default:
      break;
  }
}

inline void storeCell(uint32_t* cell, uint32_t value) {
  std::atomic_ref<uint32_t>(*cell).store(value, std::memory_order_relaxed);
}

bool traceOn() { return netGet(gLive.trace) == 1; }

/* ------------------------------------------------------------------------ */
/* Fills shared by both formats                                              */
/* ------------------------------------------------------------------------ */


void flushTally(const Tally& tally) {
  if (tally.fills != 0) statsAdd(kStatFills, tally.fills);
  if (tally.outOfRange != 0) statsAdd(kStatOutOfRange, tally.outOfRange);
}

inline bool inTable(int64_t group, int64_t item) {
  return group >= 0 && group < kSpectrumGroups && item >= 0 && item < kSpectrumItems;
}

// One value into entry (group, item); the caller has checked the address.
// An index outside the spectrum goes to cell 0 (format 3) or to the last
// cell (format 4) and is counted in StatsCounters[10]. count values of it
// (count is more than 1 only for held timestamp parts).
enum class Fold { FirstCell, LastCell };

[[gnu::always_inline]] inline void fillCached(Tally* t, int group, int item, CachedEntry& e, uint32_t value, Fold fold,
                       uint32_t count = 1) {
  if (e.channels == 0) return;
  uint32_t index = cellIndex(value, e.offset, e.shift);
  if (index >= e.channels) {
    t->outOfRange += static_cast<int32_t>(count);
    index = fold == Fold::FirstCell ? 0u : e.channels - 1;
  }
  t->fills += static_cast<int32_t>(count);
  countValue(t, group, item, e, index, count);
}

// A value of entry (group, item) with its count in the HitPatternSpectrum.
[[gnu::always_inline]] inline void fillItem(Tally* t, const GroupView& v, int group, int item,
                                            uint32_t value, Fold fold, uint32_t count = 1) {
  if ((v.mapped & (uint64_t{1} << item)) == 0) return;
  fillCached(t, group, item, cachedEntry(t, group, item), value, fold, count);
}

[[gnu::always_inline]] inline void fillValue(Tally* t, int group, int item, uint32_t value,
                                             Fold fold) {
  const GroupView& v = groupView(t, group);
  countPatternItem(t, v, group, item);
  fillItem(t, v, group, item, value, fold);
}

void reportBadData(uint32_t word) {
  printf("bad event data - histogramming aborted (%x)\n", static_cast<unsigned>(word));
}

void reportBadData4(uint32_t word) {
  printf("bad event data - histogramming aborted (%lx)\n", static_cast<unsigned long>(word));
}

// Staged units of a board, bounded by the EventBuffer.
int32_t stagedUnits(int board) {
  int32_t units = readoutEventUnits(board);
  return units > kEventBufferUnits ? kEventBufferUnits : units;
}

bool validBoard(int board) { return board >= 1 && board < kBoardSlots; }

/* ------------------------------------------------------------------------ */
/* Format 3                                                                  */
/* ------------------------------------------------------------------------ */

// A format-3 trace: samples into cells 0 to n - 1 when the spectrum holds
// them all, then cells 0 to offset - 1 preset to the shift field.
void traceFormat3(int group, const uint8_t* samples, uint32_t n, Tally* tally) {
  const CachedEntry& entry = cachedEntry(tally, group, 0);
  if (entry.cells == nullptr) return;
  applyDeferred(tally->board);  // a count made before lands before the trace
  if (entry.channels >= n) {
    for (uint32_t i = 0; i < n; ++i) storeCell(&entry.cells[i], getLE16(samples + 2 * i));
  }
  ++tally->fills;
  if (entry.offset > 0) {
    uint32_t preset = static_cast<uint32_t>(entry.offset);
    if (preset > entry.channels) preset = entry.channels;
    for (uint32_t i = 0; i < preset; ++i) storeCell(&entry.cells[i], static_cast<uint32_t>(entry.shift));
  }
}

// Walks the words once. A record that would run past the staged words is
// bad data like a marker word: the walk stops with the message.
void walkFormat3(const uint8_t* data, int32_t words, Tally* tally) {
  int32_t pos = 0;
  while (pos < words) {
    uint16_t w = getLE16(data + 2 * pos);
    int32_t remaining = words - pos;
    switch (format3::kind(w)) {
      case format3::kAddressWord: {
        if (remaining < 2) return reportBadData(w);
        fillValue(tally, format3::group(w), format3::item(w), getLE16(data + 2 * (pos + 1)),
                  Fold::FirstCell);
        pos += 2;
        break;
      }
      case format3::kGroupWord: {
        int group = format3::group(w);
        int n = format3::count(w);
        int32_t length = format3::groupLength(n);
        if (remaining < length) return reportBadData(w);
        for (int i = 0; i < n; ++i)
          fillValue(tally, group, i, getLE16(data + 2 * (pos + 1 + i)), Fold::FirstCell);
        pos += length;
        break;
      }
      case format3::kTraceWord: {
        uint32_t n = format3::traceCount(w);
        if (static_cast<int64_t>(remaining) < static_cast<int64_t>(n) + 2) return reportBadData(w);
        int group = getLE16(data + 2 * (pos + 1));
        if (group < kSpectrumGroups) {
          const GroupView& v = groupView(tally, group);
          countPatternItem(tally, v, group, 0);
          if (v.mapped & 1u) traceFormat3(group, data + 2 * (pos + 2), n, tally);
        } else {
          countPatternAt(tally->board, group, 0);
        }
        pos += static_cast<int32_t>(n) + 2;
        break;
      }
      default:
        return reportBadData(w);
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Format 4                                                                  */
/* ------------------------------------------------------------------------ */

constexpr int kTimestampJumpGroup = 128;
constexpr int kItemTimestampLow = 2;  // items 2, 3, 4: timestamp bits 0-15, 16-31, 32-47

// What a call of format 4 reads once: the settings that place its items.
struct Walk4 {
  bool reversed;      // DACQ_KORVEWordOrder
  int64_t groupBase;  // 15 * GroupBase, computed wide so that no setting overflows it
};

// Base group of an ADC or sample item: module * 16 + channel - 15 * GroupBase.
inline int64_t baseGroup(uint32_t a, const Walk4& walk) {
  int64_t module = format4::itemModule(a);
  int64_t channel = format4::itemChannel(a);
  return module * 16 + channel - walk.groupBase;
}

// The timestamp parts of an ADC item go to the same three entries (and
// their hit-pattern cells) for every ADC item of one group with one
// timestamp, and a hit carries two such items (its two trailer values).
// They are held here and counted once, with the number of items, when an
// item of another group or timestamp comes or the call ends: the counts
// are the same, with half the lookups.
struct StampFills {
  int group = 0;
  uint64_t timestamp = 0;
  uint32_t items = 0;  // ADC items owed to the three parts; 0: nothing held
};

constexpr uint64_t kStampParts = uint64_t{7} << kItemTimestampLow;

[[gnu::noinline]] void countStampsItemByItem(Tally* tally, const GroupView& v, int group,
                                             uint64_t timestamp, uint32_t items) {
  for (int part = 0; part < 3; ++part) {
    const int item = kItemTimestampLow + part;
    countPatternItem(tally, v, group, item, items);
    const uint32_t value = static_cast<uint32_t>((timestamp >> (16 * part)) & 0xffff);
    fillItem(tally, v, group, item, value, Fold::LastCell, items);
  }
}

// The three timestamp parts of items ADC items of group, through its view.
inline void countStamps(Tally* tally, const GroupView& v, int group, uint64_t timestamp,
                        uint32_t items) {
  if ((v.patternItems & kStampParts) == kStampParts && (v.mapped & kStampParts) == 0) {
    // The usual case: the three pattern cells side by side, no spectrum of
    // the timestamp parts.
    uint32_t* cells = tally->pattern + v.patternBase + kItemTimestampLow;
    cells[0] += items;
    cells[1] += items;
    cells[2] += items;
  } else {
    countStampsItemByItem(tally, v, group, timestamp, items);
  }
}

void addStampFills(Tally* tally, StampFills* held) {
  if (held->items == 0) return;
  countStamps(tally, groupView(tally, held->group), held->group, held->timestamp, held->items);
  held->items = 0;
}

// items more ADC items of group at timestamp owe the timestamp parts: added
// to what is held when that is the same group and time, else what is held
// is counted and these are held instead.
void holdStamps(Tally* tally, StampFills* held, int group, uint64_t timestamp, uint32_t items) {
  if (held->items != 0 && held->group == group && held->timestamp == timestamp) {
    held->items += items;
    return;
  }
  addStampFills(tally, held);
  held->group = group;
  held->timestamp = timestamp;
  held->items = items;
}

void adcFormat4(uint32_t a, uint64_t timestamp, const Walk4& walk, Tally* tally,
                StampFills* held) {
  const int64_t group = baseGroup(a, walk);
  const int range = static_cast<int>(format4::itemFlag(a));
  if (!inTable(group, 0)) {
    countPatternAt(tally->board, group, range);
    return;
  }
  const int g = static_cast<int>(group);
  fillValue(tally, g, range, format4::adcValue(a), Fold::LastCell);
  holdStamps(tally, held, g, timestamp, 1);
}

// The packed sample words of an item into the trace spectrum at (group, 0),
// which its channel's group says is mapped.
void storeSamples(Tally* tally, int group, const uint8_t* words, uint32_t count) {
  const CachedEntry& entry = cachedEntry(tally, group, 0);
  if (entry.cells == nullptr) return;
  applyDeferred(tally->board);  // a count made before lands before the trace
  for (uint32_t j = 0; j < count && entry.channels > 2 * j + 1; ++j) {
    uint32_t word = getLE32(words + 4 * j);
    storeCell(&entry.cells[2 * j], word >> 16);
    storeCell(&entry.cells[2 * j + 1], word & 0xffff);
  }
  ++tally->fills;
}

// An ADC hit as the encoder writes it: after its timestamp item, the event
// count and the hit's two trailer values, of one module and channel, side
// by side, and where traces are kept the channel's sample item. They are
// counted here as adcFormat4 and samplesFormat4 count them one by one (the
// event count fills nothing), with the group's view read once. pos is the
// word after the timestamp item. Returns the words used, 0 when the items
// that follow are not such a hit (the walk then takes them one by one); a
// sample item that runs past the words is left to the walk, which reports
// it.
constexpr uint32_t kAdcPairMask = 0xFFEF0000u;  // kind, module, channel: all but the value flag
constexpr uint32_t kSameChannel = 0x3FEF0000u;  // module (and the bits above it), channel

int32_t adcPairFormat4(const uint8_t* data, int32_t pos, int32_t words, uint64_t timestamp,
                       const Walk4& walk, Tally* tally, StampFills* held) {
  if (words - pos < 6) return 0;
  const uint32_t eventCount = itemAt(data, static_cast<size_t>(pos), walk.reversed).first;
  const uint32_t a0 = itemAt(data, static_cast<size_t>(pos) + 2, walk.reversed).first;
  const uint32_t a1 = itemAt(data, static_cast<size_t>(pos) + 4, walk.reversed).first;
  if (format4::kind(eventCount) != format4::kKindInfo ||
      format4::infoCode(eventCount) != format4::kInfoEventCount ||
      format4::kind(a0) != format4::kKindAdc || format4::itemFlag(a0) != 0 ||
      format4::itemFlag(a1) != 1 || ((a0 ^ a1) & kAdcPairMask) != 0)
    return 0;
  const int64_t group = baseGroup(a0, walk);
  if (!inTable(group, 0)) return 0;
  const int g = static_cast<int>(group);
  const GroupView* v = &groupView(tally, g);
  countPatternItem(tally, *v, g, 0);
  fillItem(tally, *v, g, 0, format4::adcValue(a0), Fold::LastCell);
  if (v->key != tally->key) v = &groupView(tally, g);  // a wait in addDelta renewed the key
  countPatternItem(tally, *v, g, 1);
  fillItem(tally, *v, g, 1, format4::adcValue(a1), Fold::LastCell);
  holdStamps(tally, held, g, timestamp, 2);
  int32_t used = 6;
  const uint32_t t =
      words - pos >= 8 ? itemAt(data, static_cast<size_t>(pos) + 6, walk.reversed).first : 0;
  if (format4::kind(t) == format4::kKindSamples && format4::itemFlag(t) == 0 &&
      ((t ^ a0) & kSameChannel) == 0) {
    const uint32_t count = format4::packedWords(format4::sampleCount(t));
    if (static_cast<uint32_t>(words - pos - 8) >= count) {
      if (v->key != tally->key) v = &groupView(tally, g);
      if ((v->traces & 1u) != 0 && inTable(group + kChannelTraceGroups, 0))
        storeSamples(tally, g + static_cast<int>(kChannelTraceGroups), data + 4 * (pos + 8),
                     count);
      used = 8 + static_cast<int32_t>(count);
    }
  }
  if (pos + used == words) {
    // The call's last hit: its timestamp parts are counted now, as the end
    // of the call would count them.
    if (v->key != tally->key) v = &groupView(tally, g);
    countStamps(tally, *v, g, held->timestamp, held->items);
    held->items = 0;
  }
  return used;
}

// A sample item: word j fills cells 2j (upper half) and 2j + 1 (lower half)
// when the spectrum has both cells.
void samplesFormat4(uint32_t a, const uint8_t* words, uint32_t count, const Walk4& walk,
                    Tally* tally) {
  const int64_t base = baseGroup(a, walk);
  const uint32_t raw = format4::itemFlag(a);
  const int64_t group = base + (raw ? kRawBlockGroups : kChannelTraceGroups);
  if (!inTable(group, 0)) return;
  // The channel's own group says whether its trace groups are mapped (one
  // line a hit reads anyway); from elsewhere, the trace group itself.
  const bool mapped = inTable(base, 0)
                          ? (groupView(tally, static_cast<int>(base)).traces >> raw) & 1u
                          : groupView(tally, static_cast<int>(group)).mapped & 1u;
  if (mapped) storeSamples(tally, static_cast<int>(group), words, count);
}

void walkFormat4(const uint8_t* data, int32_t words, Tally* tally, StampFills* held) {
  const Walk4 walk{readoutWordOrderReversed(), 15 * static_cast<int64_t>(readoutGroupBase())};
  uint64_t timestamp = 0;  // extended timestamp of this call
  int32_t pos = 0;
  while (pos < words) {
    if (words - pos < 2) return reportBadData4(getLE32(data + 4 * pos));
    const format4::ItemWords item = itemAt(data, pos, walk.reversed);
    uint32_t a = item.first;
    pos += 2;
    switch (format4::kind(a)) {
      case format4::kKindAdc:
        adcFormat4(a, timestamp, walk, tally, held);
        break;
      case format4::kKindInfo: {
        uint32_t subkind = format4::infoCode(a);
        uint32_t payload = format4::infoField(a);
        if (subkind == format4::kInfoAdcTime) {
          timestamp = format4::fullTimestamp(a, item.second);
          pos += adcPairFormat4(data, pos, words, timestamp, walk, tally, held);
        } else if (subkind == format4::kInfoJump) {
          int group = kTimestampJumpGroup + static_cast<int>(format4::infoModule(a));
          fillValue(tally, group, 0, payload, Fold::LastCell);
        }
        break;
      }
      case format4::kKindSamples: {
        uint32_t n = format4::sampleCount(a);
        uint32_t count = format4::packedWords(n);
        if (static_cast<uint32_t>(words - pos) < count) return reportBadData4(a);
        samplesFormat4(a, data + 4 * pos, count, walk, tally);
        pos += static_cast<int32_t>(count);
        break;
      }
      default:
        return reportBadData4(a);
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Table helpers (main thread)                                               */
/* ------------------------------------------------------------------------ */

// Mappings taken off the table whose release waits for the fills that may
// still use them. Main thread only.
constexpr int kRetiredMax = 4096;

struct RetiredMapping {
  uint32_t* cells;
  char name[kSpectrumNameSize];
  uint32_t seen[kBoardSlots];  // guard sequences when it was taken off
};

struct Retired {
  RetiredMapping list[kRetiredMax];
  int count;
};

Retired gRetired;

// True when no call that was in progress at the snapshot still runs (the
// caller's own, self, left aside; 0 for none). writersOnly: a call that
// waits in addDelta counts as passed (it stores nothing the plain way).
bool fillsPassed(const uint32_t seen[kBoardSlots], int self, bool writersOnly) {
  for (int board = 1; board < kBoardSlots; ++board) {
    if (board != self && (seen[board] & 1u) != 0 &&
        gGuards[board].sequence.load(std::memory_order_seq_cst) == seen[board] &&
        !(writersOnly && gGuards[board].waiting.load(std::memory_order_seq_cst) != 0))
      return false;
  }
  return true;
}

void takeSnapshot(uint32_t seen[kBoardSlots]) {
  for (int board = 1; board < kBoardSlots; ++board)
    seen[board] = gGuards[board].sequence.load(std::memory_order_seq_cst);
}

// Releases every retired mapping that no fill can use any more.
void releasePassed() {
  int kept = 0;
  for (int i = 0; i < gRetired.count; ++i) {
    RetiredMapping& r = gRetired.list[i];
    if (fillsPassed(r.seen, 0)) {
      sasReleaseSpecMem(r.name, r.cells);
    } else {
      gRetired.list[kept++] = r;
    }
  }
  gRetired.count = kept;
}

// Waits until every call in progress has ended. Used only when the retired
// list is full; a call lasts one staged event, so this yields
// at first and sleeps briefly when the thread was preempted in a call.
void waitForFills() {
  for (int board = 1; board < kBoardSlots; ++board) {
    uint32_t seen = gGuards[board].sequence.load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) continue;
    for (int spins = 0; gGuards[board].sequence.load(std::memory_order_seq_cst) == seen; ++spins) {
      if (spins < 64) {
        platformYield();
      } else {
        struct timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
      }
    }
  }
}

// The mapped entries of each spectrum name: a name mapped at several
// entries is one file filled through several mappings, so those entries
// are filled by deltas. Main thread only.
std::unordered_map<std::string, std::vector<SpectrumEntry*>> gMappedByName;

// An entry filled the plain way by one writer from now on goes by deltas.
void makeShared(SpectrumEntry& e) {
  int32_t w = e.writer.load(std::memory_order_seq_cst);
  while (w != kWriterShared && w != kWriterLeaving) {
    const int32_t to = w == kWriterNone ? kWriterShared : kWriterLeaving;
    if (e.writer.compare_exchange_weak(w, to, std::memory_order_seq_cst)) {
      noteTableChange();  // its single writer turns to deltas at its next call
      return;
    }
  }
}

// The fill mode of an entry about to be mapped at name (it is not mapped
// yet): the HitPatternSpectrum and a name mapped elsewhere too go by
// deltas (the other entries of the name with it), anything else waits for
// its first writer.
int32_t writerOfNewMapping(SpectrumEntry& entry, const char* name) {
  std::vector<SpectrumEntry*>& same = gMappedByName[name];
  same.push_back(&entry);
  if (same.size() > 1) {
    for (SpectrumEntry* e : same)
      if (e != &entry) makeShared(*e);
    return kWriterLeaving;
  }
  return &entry == &HitPatternSpectrum() ? kWriterShared : kWriterNone;
}

void forgetMapping(SpectrumEntry& entry) {
  auto it = gMappedByName.find(entry.name);
  if (it == gMappedByName.end()) return;
  std::erase(it->second, &entry);
  if (it->second.empty()) gMappedByName.erase(it);
}

// Takes the mapping off an entry (fills see null from now on) and keeps it
// for release. Returns whether the entry was mapped.
bool retireEntry(SpectrumEntry& entry) {
  uint32_t* old = entry.cells.load(std::memory_order_relaxed);
  if (old == nullptr) return false;
  forgetMapping(entry);
  entry.cells.store(nullptr, std::memory_order_seq_cst);
  noteTableChange();
  if (gRetired.count == kRetiredMax) {
    waitForFills();
    releasePassed();
  }
  RetiredMapping& r = gRetired.list[gRetired.count++];
  r.cells = old;
  memcpy(r.name, entry.name, sizeof r.name);
  takeSnapshot(r.seen);
  return true;
}

// New numbers of an unmapped entry; the fence orders them after the null
// of cells for any fill that reads them.
void setNumbers(SpectrumEntry& entry, int32_t channels, int32_t offset, int32_t shift) {
  std::atomic_thread_fence(std::memory_order_release);
  entry.channels.store(channels, std::memory_order_relaxed);
  entry.offset.store(offset, std::memory_order_relaxed);
  entry.shift.store(shift, std::memory_order_relaxed);
}

void retireAllEntries() {
  for (auto& group : gHistogram.SpectrumTable)
    for (auto& entry : group) retireEntry(entry);
}

void emptyAllEntries() {
  retireAllEntries();
  for (auto& group : gHistogram.SpectrumTable) {
    for (auto& entry : group) {
      setNumbers(entry, 0, 0, 0);
      entry.name[0] = '\0';
    }
  }
}

// Copies the first run of non-blank characters of text into name (at most
// kSpectrumNameSize - 1 characters) and returns the text after the whole
// run; *tooLong tells whether the run was longer than a name may be.
const char* takeName(const char* text, char name[kSpectrumNameSize], bool* tooLong) {
  static const char kBlanks[] = " \t\n\v\f\r";
  text += strspn(text, kBlanks);
  size_t length = strcspn(text, kBlanks);
  *tooLong = length > static_cast<size_t>(kSpectrumNameMax);
  size_t kept = *tooLong ? static_cast<size_t>(kSpectrumNameMax) : length;
  memcpy(name, text, kept);
  name[kept] = '\0';
  return text + length;
}

void reportNameTooLong(const char* name) {
  printf("Spectrum %s... not defined: a spectrum name has at most %d characters\n", name,
         kSpectrumNameMax);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Table operations                                                          */
/* ------------------------------------------------------------------------ */

namespace {

// Where the messages of defining go. A definition file may hold any number
// of bad lines: its messages are bounded (the first kFileMessages in full,
// the rest counted into one line at the end of the file). A single
// definition reports everything.
constexpr int kFileMessages = 10;

struct DefinitionReport {
  bool bounded = false;  // a definition file
  int shown = 0;         // messages printed
  int64_t held = 0;      // messages counted instead
  ActionOutcome* outcome = nullptr;  // every refusal, whether printed or not
};

// Whether the next message is to be printed.
bool admitMessage(DefinitionReport* r) {
  if (!r->bounded || r->shown < kFileMessages) {
    ++r->shown;
    return true;
  }
  ++r->held;
  return false;
}

void reportNameTooLong(const char* name, DefinitionReport* r) {
  if (admitMessage(r)) reportNameTooLong(name);
  outcomeSay(r->outcome, kResultBadParameter,
             "spectrum %s... not defined: a spectrum name has at most %d characters", name,
             kSpectrumNameMax);
}

int setUpEntry(const char* name, int group, int item, int offset, int shift, DefinitionReport* r);

}  // namespace

int setUpSpectrumEntry(const char* name, int group, int item, int offset, int shift,
                       ActionOutcome* outcome) {
  DefinitionReport single;  // a single definition reports everything
  single.outcome = outcome;
  return setUpEntry(name, group, item, offset, shift, &single);
}

namespace {

int setUpEntry(const char* name, int group, int item, int offset, int shift, DefinitionReport* r) {
  if (strlen(name) > static_cast<size_t>(kSpectrumNameMax)) {
    char shown[kSpectrumNameSize];
    memcpy(shown, name, kSpectrumNameMax);
    shown[kSpectrumNameMax] = '\0';
    reportNameTooLong(shown, r);
    return -1;
  }
  if (!inTable(group, item)) {
    if (admitMessage(r))
      printf("Spectrum %s not defined: group %d item %d outside the table (groups 0 to %d, items 0 to %d)\n",
             name, group, item, kSpectrumGroups - 1, kSpectrumItems - 1);
    outcomeSay(r->outcome, kResultBadParameter,
               "spectrum %s not defined: group %d item %d outside the table (groups 0 to %d, "
               "items 0 to %d)",
               name, group, item, kSpectrumGroups - 1, kSpectrumItems - 1);
    return -1;
  }
  SpectrumEntry& entry = gHistogram.SpectrumTable[group][item];
  // A mapping held before is given back once no fill can use it: a run of
  // days redefines spectra at every set-up, and forgotten mappings would
  // pile up until the process can map no more.
  retireEntry(entry);
  uint32_t* cells = sasGetSpecMem(name);
  if (cells == nullptr) {
    if (admitMessage(r)) printf("%s Failed to allocate space for spectrum %s\n", "ZIVIDA", name);
    if (name[0] == '\0')
      outcomeSay(r->outcome, kResultBadParameter, "define spectrum: no spectrum name given");
    else if (!sasValidName(name))
      outcomeSay(r->outcome, kResultBadParameter,
                 "spectrum %s not defined: a spectrum name is a plain file name (no '/', not "
                 "starting with '.')",
                 name);
    else if (sasGetSpecLen(name) == 0)
      outcomeSay(r->outcome, kResultBadParameter, "spectrum %s does not exist", name);
    else
      outcomeSay(r->outcome, kResultFailed, "spectrum %s cannot be mapped", name);
    releasePassed();
    return -1;
  }
  snprintf(entry.name, sizeof entry.name, "%s", name);
  int32_t channels = static_cast<int32_t>(sasGetSpecLen(name) >> 2);
  setNumbers(entry, channels, offset, shift);
  for (int32_t i = 0; i < channels; ++i) storeCell(&cells[i], 0);
  entry.generation.store(entry.generation.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  entry.writer.store(writerOfNewMapping(entry, name), std::memory_order_relaxed);
  entry.cells.store(cells, std::memory_order_release);
  noteTableChange();
  releasePassed();

  if (traceOn()) {
    printf("Spectrum %s 0x%" PRIxPTR " %d (group=%d item=%d offset=%d shift=%d) setup and zeroed\n",
           name, reinterpret_cast<uintptr_t>(cells), channels, group, item, offset, shift);
  }
  return 0;
}

}  // namespace

void initSpectrumTable() {
  emptyAllEntries();
  releasePassed();
  if (traceOn()) printf("Spectra table initialised\n");
}

void defineSpectrum(const char* text, ActionOutcome* outcome) {
  char name[kSpectrumNameSize];
  bool tooLong = false;
  const char* rest = takeName(text, name, &tooLong);
  if (tooLong) {
    DefinitionReport single;
    single.outcome = outcome;
    reportNameTooLong(name, &single);
    return;
  }
  int group = 0, item = 0, offset = 0, shift = 0;
  sscanf(rest, "%d %d %d %d", &group, &item, &offset, &shift);
  setUpSpectrumEntry(name, group, item, offset, shift, outcome);
}

namespace {

// Opens a definition file for reading without waiting on it: a FIFO, a
// device or a file larger than kDefinitionFileMax is refused (the message
// says why) and -1 returned. Links are followed: what is read is only
// checked to be a regular file. Returns the descriptor and its size.
int openDefinitionFile(const char* path, off_t* size, ActionOutcome* outcome) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int failure = errno;
    printf("Unable to open spectrum definition file %s\n", path);
    if (path[0] == '\0')
      outcomeSay(outcome, kResultBadParameter,
                 "read spectrum definitions: no file named (EXEC_Parameter is empty)");
    else
      outcomeSay(outcome, kResultFailed, "spectrum definition file %s cannot be opened: %s",
                 path, strerror(failure));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    printf("Unable to open spectrum definition file %s: not a regular file\n", path);
    outcomeSay(outcome, kResultBadParameter,
               "spectrum definition file %s refused: not a regular file", path);
    close(fd);
    return -1;
  }
  if (st.st_size > kDefinitionFileMax) {
    printf("Unable to open spectrum definition file %s: %lld bytes, more than the %lld a "
           "definition file may hold\n",
           path, static_cast<long long>(st.st_size), static_cast<long long>(kDefinitionFileMax));
    outcomeSay(outcome, kResultBadParameter,
               "spectrum definition file %s refused: %lld bytes, more than the %lld a "
               "definition file may hold",
               path, static_cast<long long>(st.st_size), static_cast<long long>(kDefinitionFileMax));
    close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

// The whole file, read at once (it is bounded), or false after a failed
// read or a file that grew past its bound while being read.
bool readDefinitionFile(int fd, off_t size, std::vector<char>* text) {
  text->resize(static_cast<size_t>(size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text->size()) {
      if (text->size() > static_cast<size_t>(kDefinitionFileMax)) return false;
      text->resize(std::min(text->size() * 2, static_cast<size_t>(kDefinitionFileMax) + 1));
    }
    const ssize_t n = read(fd, text->data() + used, text->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(kDefinitionFileMax)) return false;
  text->resize(used);
  return true;
}

}  // namespace

void readSpectrumDefinitions(const char* path, ActionOutcome* outcome) {
  off_t size = 0;
  const int fd = openDefinitionFile(path, &size, outcome);
  if (fd < 0) return;
  std::vector<char> text;
  const bool whole = readDefinitionFile(fd, size, &text);
  close(fd);
  if (!whole) {
    printf("Unable to read spectrum definition file %s\n", path);
    outcomeSay(outcome, kResultFailed, "spectrum definition file %s cannot be read", path);
    return;
  }
  // The definitions are read from the copy in memory with the file's own
  // scanf forms, so reading them costs no further wait on the file.
  FILE* file = text.empty() ? nullptr : fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) {  // an empty file defines nothing
    outcomeSay(outcome, kResultBadParameter, "spectrum definition file %s holds no definition",
               path);
    return;
  }
  ActionOutcome first;  // the first refusal of the file, and how many there were
  DefinitionReport report;
  report.bounded = true;
  report.outcome = &first;
  int definitions = 0;
  // The numbers persist from one definition to the next on purpose: those a
  // definition does not supply keep the values of the previous one.
  int group = 0, item = 0, offset = 0, shift = 0, ignored = 0;
  for (;;) {
    // One more character than a name may have tells a long name apart; the
    // rest of a long name is skipped so that it is not read as numbers.
    char name[kSpectrumNameSize + 1];
    if (fscanf(file, "%32s", name) != 1) break;
    if (++definitions > kDefinitionsMax) {
      printf("Spectrum definition file %s: only its first %d definitions are read\n", path,
             kDefinitionsMax);
      outcomeSay(&first, kResultBadParameter, "only its first %d definitions are read",
                 kDefinitionsMax);
      definitions = kDefinitionsMax;
      break;
    }
    bool tooLong = strlen(name) > static_cast<size_t>(kSpectrumNameMax);
    if (tooLong) {
      (void)fscanf(file, "%*[^ \t\n\v\f\r]");
      name[kSpectrumNameMax] = '\0';
    }
    (void)fscanf(file, "%i %i %i %i %i", &group, &item, &offset, &shift, &ignored);
    if (tooLong) {
      reportNameTooLong(name, &report);
      continue;
    }
    setUpEntry(name, group, item, offset, shift, &report);
  }
  fclose(file);
  if (report.held > 0)
    printf("Spectrum definition file %s: %lld more messages like these not shown\n", path,
           static_cast<long long>(report.held));
  if (first.refusals > 0)
    outcomeSay(outcome, first.result, "%d of %d definitions of %s refused; the first: %s",
               first.refusals, definitions, path, first.text);
  else if (definitions == 0)
    outcomeSay(outcome, kResultBadParameter, "spectrum definition file %s holds no definition",
               path);
  else
    outcomeSay(outcome, kResultDone, "%d spectr%s defined from %s", definitions,
               definitions == 1 ? "um" : "a", path);
}

void releaseSpectrum(const char* text, ActionOutcome* outcome) {
  if (text[0] == '\0')
    outcomeSay(outcome, kResultBadParameter, "release spectrum: no spectrum name given");
  for (auto& group : gHistogram.SpectrumTable) {
    for (auto& entry : group) {
      if (strcmp(entry.name, text) != 0) continue;
      if (retireEntry(entry)) {
        releasePassed();
        if (traceOn()) printf("Spectrum %s now released\n", text);
      } else {
        if (traceOn()) printf("Spectrum %s not released because not allocated\n", text);
        outcomeSay(outcome, kResultDone, "spectrum %s was not mapped", text);
      }
      return;
    }
  }
  outcomeSay(outcome, kResultBadParameter, "spectrum %s is not defined", text);
}

void releaseAllSpectra() {
  retireAllEntries();
  releasePassed();
  if (traceOn()) printf("All spectra now released\n");
}

int releaseSpectrumMapping(const uint32_t* cells) {
  int released = 0;
  for (auto& group : gHistogram.SpectrumTable)
    for (auto& entry : group)
      if (cells != nullptr && entry.cells.load(std::memory_order_relaxed) == cells)
        released += retireEntry(entry) ? 1 : 0;
  if (released > 0) releasePassed();
  return released;
}

void releaseRetiredSpectra() {
  if (gRetired.count > 0) releasePassed();
}

/* ------------------------------------------------------------------------ */
/* Histogrammers                                                             */
/* ------------------------------------------------------------------------ */

namespace {

// The fill guard is entered by the first histogramming call and held from
// call to call, so that a call costs no locked instruction; it is left at
// every flush (at most kFlushIntervalMs later, at once when the thread is
// idle, pauses or ends). A mapping taken off the table is therefore
// released up to that much later, and a leaving entry's deltas wait as
// long; nothing else changes.
inline void enterOnce(int board) {
  FillDeltas& d = gDeltas[board];
  if (d.entered) return;
  enterFills(board);
  d.entered = true;
  d.renew = true;  // what the thread read before is not covered by this stretch
}

inline void leaveHeld(int board) {
  FillDeltas& d = gDeltas[board];
  if (!d.entered) return;
  leaveFills(board);
  d.entered = false;
}

// The start of a histogramming call: the guard held, the thread's key new
// when the table changed since it was taken, and the call's tally set up.
inline void beginFills(int board, Tally* t) {
  enterOnce(board);
  FillDeltas& d = gDeltas[board];
  const uint32_t version = gTableVersion.load(std::memory_order_acquire);
  if (d.renew || version != d.version) {
    d.version = version;
    renewKey(board);
  }
  t->board = board;
  t->key = d.key;
  t->pattern = d.pattern;
  t->views = gViews[board];
  t->cache = gCache[board];
}

// Inside the board's guard: flushes and leaves the guard when the interval
// has passed (the clock is read on every kTicksPerClockRead-th tick only).
void flushNowIfDue(int board);
inline void flushWhenDue(int board) {
  FillDeltas& d = gDeltas[board];
  if ((!deltasHeld(d) && !d.entered) || (++d.ticks % kTicksPerClockRead) != 0) return;
  flushNowIfDue(board);
}

// The same at the end of a histogramming call (the guard is held then).
inline void tickInCall(FillDeltas& d, int board) {
  if ((++d.ticks % kTicksPerClockRead) == 0) flushNowIfDue(board);
}

[[gnu::noinline]] void flushNowIfDue(int board) {
  FillDeltas& d = gDeltas[board];
  const int64_t now = platformNowNs();
  if (now - d.lastFlushNs < kFlushIntervalMs * kNsPerMs) return;
  enterOnce(board);
  flushHeld(d, board);
  leaveHeld(board);
  d.lastFlushNs = now;
}

}  // namespace

void histogramFlush(int board) {
  if (!validBoard(board)) return;
  if (!deltasHeld(gDeltas[board])) {
    leaveHeld(board);
    return;
  }
  enterOnce(board);
  flushHeld(gDeltas[board], board);
  // Deltas waiting for other threads' calls to end: those calls are short.
  for (int round = 0; gDeltas[board].slotsUsed != 0; ++round) {
    leaveFills(board);
    if (round < 64) platformYield();
    else platformSleepUs(20);
    enterFills(board);
    flushHeld(gDeltas[board], board);
  }
  gDeltas[board].lastFlushNs = platformNowNs();
  leaveHeld(board);
}

void histogramFlushDue(int board) {
  if (!validBoard(board)) return;
  flushWhenDue(board);
}

void histogramBuffer3(int board, const uint8_t* data, int32_t units) {
  if (netGet(gLive.histEnable) == 0 || !validBoard(board) || units <= 0) return;
  Tally tally;
  beginFills(board, &tally);
  walkFormat3(data, 2 * units, &tally);
  tickInCall(gDeltas[board], board);
  flushTally(tally);
}

void histogramBuffer4(int board, const uint8_t* data, int32_t units) {
  if (netGet(gLive.histEnable) == 0 || !validBoard(board) || units <= 0) return;
  Tally tally;
  StampFills held;
  beginFills(board, &tally);
  walkFormat4(data, units, &tally, &held);
  addStampFills(&tally, &held);  // also after bad data: what came before it counts
  tickInCall(gDeltas[board], board);
  flushTally(tally);
}

void histogramFormat3(int board) {
  if (!validBoard(board)) return;
  histogramBuffer3(board, eventUnit(board, 0), stagedUnits(board));
}

void histogramFormat4(int board) {
  if (!validBoard(board)) return;
  histogramBuffer4(board, eventUnit(board, 0), stagedUnits(board));
}
