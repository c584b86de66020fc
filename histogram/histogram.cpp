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
// Leaving needs no locked instruction: the board's thread is the guard's
// only writer, and a release store orders the call's fills before it.
inline void leaveFills(int board) {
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
  uint32_t patternLow, patternHigh;  // counted cells lie in [low, high]
  bool patternHeld;
  DeltaSlot slot[kDeltaSlots];
  int slotsUsed;
  bool passPending;                  // seen holds the snapshot needsPass slots wait for
  uint32_t seen[kBoardSlots];
  int64_t lastFlushNs;
  uint32_t ticks;
  bool entered;  // the guard is held from one call to the next (see enterOnce)
};

FillDeltas gDeltas[kBoardSlots];

inline bool deltasHeld(const FillDeltas& d) { return d.patternHeld || d.slotsUsed != 0; }

bool fillsPassed(const uint32_t seen[kBoardSlots], int self, bool writersOnly = false);
void takeSnapshot(uint32_t seen[kBoardSlots]);

// Adds the held pattern counts to the pattern's cells (or drops them when
// its mapping changed). Inside a call of the board's guard.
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

// A count for a cell that several threads fill. When the table is full
// the deltas are flushed first; when the full table waits for a pass, this
// waits for the calls in progress (a call lasts one staged event).
void addDelta(int board, SpectrumEntry* entry, uint32_t generation, uint32_t index,
              uint32_t count, bool needsPass) {
  FillDeltas& d = gDeltas[board];
  if (addToSlot(d, entry, generation, index, count, needsPass)) return;
  for (int round = 0;; ++round) {
    flushSlots(d, board);
    if (addToSlot(d, entry, generation, index, count, needsPass)) break;
    gGuards[board].waiting.store(1, std::memory_order_seq_cst);
    if (round < 64) platformYield();
    else platformSleepUs(20);
  }
  gGuards[board].waiting.store(0, std::memory_order_seq_cst);
}

// One value's count (count of them) into cell index of an entry loaded in
// this call. The entry's single writer stores; anyone else counts a delta.
inline void countCell(int board, SpectrumEntry& e, const MappedEntry& m, uint32_t index,
                      uint32_t count = 1) {
  int32_t w = e.writer.load(std::memory_order_seq_cst);
  if (w == board ||
      (w == kWriterNone && e.writer.compare_exchange_strong(w, board, std::memory_order_seq_cst))) {
    std::atomic_ref<uint32_t> cell(m.cells[index]);
    cell.store(cell.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    return;
  }
  if (w > 0 && e.writer.compare_exchange_strong(w, kWriterLeaving, std::memory_order_seq_cst))
    w = kWriterLeaving;
  addDelta(board, &e, m.generation, index, count, w != kWriterShared);
}

// A count in the HitPatternSpectrum at cell index (loaded in this call).
inline void countPatternCell(int board, const MappedEntry& pattern, uint32_t index,
                             uint32_t count = 1) {
  FillDeltas& d = gDeltas[board];
  if (index >= kPatternDeltaCells) {
    countCell(board, HitPatternSpectrum(), pattern, index, count);
    return;
  }
  if (!d.patternHeld || d.patternGeneration != pattern.generation) {
    flushPattern(d);
    d.patternHeld = true;
    d.patternGeneration = pattern.generation;
    d.patternLow = d.patternHigh = index;
  }
  if (index < d.patternLow) d.patternLow = index;
  if (index > d.patternHigh) d.patternHigh = index;
  d.pattern[index] += count;
}

inline void storeCell(uint32_t* cell, uint32_t value) {
  std::atomic_ref<uint32_t>(*cell).store(value, std::memory_order_relaxed);
}

bool traceOn() { return netGet(gLive.trace) == 1; }

/* ------------------------------------------------------------------------ */
/* Fills shared by both formats                                              */
/* ------------------------------------------------------------------------ */

// What one call counts with: the fill guard it holds, and its counts,
// added to StatsCounters[3] and [10] once at its end.
struct Tally {
  int board = 0;
  int32_t fills = 0;
  int32_t outOfRange = 0;
  // The HitPatternSpectrum as the call loaded it at its first pattern
  // count: every value counts in it, so it is looked up once a call (the
  // fill guard keeps the mapping for the length of the call).
  int patternState = 0;  // 0 not loaded yet, 1 mapped, -1 not mapped
  MappedEntry pattern;
};

void flushTally(const Tally& tally) {
  if (tally.fills != 0) statsAdd(kStatFills, tally.fills);
  if (tally.outOfRange != 0) statsAdd(kStatOutOfRange, tally.outOfRange);
}

inline bool inTable(int64_t group, int64_t item) {
  return group >= 0 && group < kSpectrumGroups && item >= 0 && item < kSpectrumItems;
}

// The HitPatternSpectrum's cell of (group, item): group * 64 + item through
// its offset and shift. False when the spectrum is not mapped or the index
// lies outside it.
inline bool patternCell(Tally* t, int64_t group, int64_t item, uint32_t* index) {
  if (t->patternState == 0) t->patternState = loadEntry(HitPatternSpectrum(), &t->pattern) ? 1 : -1;
  if (t->patternState < 0) return false;
  uint32_t address = static_cast<uint32_t>(group * kSpectrumItems + item);
  *index = cellIndex(address, t->pattern.offset, t->pattern.shift);
  return *index < t->pattern.channels;
}

// One count in the HitPatternSpectrum at (group, item); an index outside it
// is passed over.
inline void countPattern(Tally* t, int64_t group, int64_t item) {
  uint32_t index;
  if (patternCell(t, group, item, &index)) countPatternCell(t->board, t->pattern, index);
}

// One value into entry (group, item); the caller has checked the address.
// An index outside the spectrum goes to cell 0 (format 3) or to the last
// cell (format 4) and is counted in StatsCounters[10].
enum class Fold { FirstCell, LastCell };

// The cell of value in entry (group, item), counted in the tally as a
// fill; false when the entry has no cells.
inline bool valueCell(int group, int item, uint32_t value, Fold fold, Tally* tally,
                      MappedEntry* entry, uint32_t* cell) {
  if (!loadEntry(gHistogram.SpectrumTable[group][item], entry) || entry->channels == 0)
    return false;
  uint32_t index = cellIndex(value, entry->offset, entry->shift);
  if (index >= entry->channels) {
    ++tally->outOfRange;
    index = fold == Fold::FirstCell ? 0u : entry->channels - 1;
  }
  ++tally->fills;
  *cell = index;
  return true;
}

inline void fillValue(int group, int item, uint32_t value, Fold fold, Tally* tally) {
  MappedEntry entry;
  uint32_t cell;
  if (valueCell(group, item, value, fold, tally, &entry, &cell))
    countCell(tally->board, gHistogram.SpectrumTable[group][item], entry, cell);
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
  MappedEntry entry;
  if (!loadEntry(gHistogram.SpectrumTable[group][0], &entry)) return;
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
        int group = format3::group(w);
        int item = format3::item(w);
        countPattern(tally, group, item);
        fillValue(group, item, getLE16(data + 2 * (pos + 1)), Fold::FirstCell, tally);
        pos += 2;
        break;
      }
      case format3::kGroupWord: {
        int group = format3::group(w);
        int n = format3::count(w);
        int32_t length = format3::groupLength(n);
        if (remaining < length) return reportBadData(w);
        for (int i = 0; i < n; ++i) {
          countPattern(tally, group, i);
          fillValue(group, i, getLE16(data + 2 * (pos + 1 + i)), Fold::FirstCell, tally);
        }
        pos += length;
        break;
      }
      case format3::kTraceWord: {
        uint32_t n = format3::traceCount(w);
        if (static_cast<int64_t>(remaining) < static_cast<int64_t>(n) + 2) return reportBadData(w);
        int group = getLE16(data + 2 * (pos + 1));
        countPattern(tally, group, 0);
        if (group < kSpectrumGroups) traceFormat3(group, data + 2 * (pos + 2), n, tally);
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
constexpr int64_t kChannelTraceGroups = 256;
constexpr int64_t kRawBlockGroups = 384;
constexpr int kItemTimestampLow = 2;  // items 2, 3, 4: timestamp bits 0-15, 16-31, 32-47

// Base group of an ADC or sample item: module * 16 + channel - 15 * GroupBase.
// Computed wide so that no setting overflows it.
inline int64_t baseGroup(uint32_t a) {
  int64_t module = format4::itemModule(a);
  int64_t channel = format4::itemChannel(a);
  return module * 16 + channel - 15 * static_cast<int64_t>(readoutGroupBase());
}

// The timestamp parts of an ADC item go to the same six cells (three
// spectra and their hit-pattern cells) for every ADC item of one group with
// one timestamp, and a hit carries two such items (its two trailer values).
// They are held here and added once, with the number of items, when an item
// of another group or timestamp comes or the call ends: the counts are the
// same, with half the atomic adds on cells that a run's data puts at the
// same place in their pages (cell 0 of the top part, the last cell of an
// overflowing one), where they evict one another from the first-level cache.
struct StampTarget {
  SpectrumEntry* entry;  // null: the HitPatternSpectrum's delta
  MappedEntry mapped;
  uint32_t index;
};

struct StampFills {
  int64_t group = 0;
  uint64_t timestamp = 0;
  StampTarget cells[6];  // the first cellCount are set (left uninitialised: no block clear per call)
  int cellCount = 0;
  uint32_t items = 0;  // ADC items owed to every cell; 0: nothing held
  Tally round;         // what one item adds to the call's tally
};

void addStampFills(int board, StampFills* held) {
  if (held->items == 0) return;
  for (int i = 0; i < held->cellCount; ++i) {
    const StampTarget& c = held->cells[i];
    if (c.entry == nullptr)
      countPatternCell(board, c.mapped, c.index, held->items);
    else
      countCell(board, *c.entry, c.mapped, c.index, held->items);
  }
  held->items = 0;
}

void adcFormat4(uint32_t a, uint64_t timestamp, Tally* tally, StampFills* held) {
  int64_t group = baseGroup(a);
  int range = static_cast<int>(format4::itemFlag(a));
  countPattern(tally, group, range);
  if (!inTable(group, 0)) return;
  int g = static_cast<int>(group);
  fillValue(g, range, format4::adcValue(a), Fold::LastCell, tally);
  if (held->items != 0 && held->group == group && held->timestamp == timestamp) {
    ++held->items;
  } else {
    addStampFills(tally->board, held);
    held->group = group;
    held->timestamp = timestamp;
    held->cellCount = 0;
    held->round = Tally{};
    for (int part = 0; part < 3; ++part) {
      const int item = kItemTimestampLow + part;
      StampTarget& p = held->cells[held->cellCount];
      if (patternCell(tally, group, item, &p.index)) {
        p.entry = nullptr;
        p.mapped = tally->pattern;
        ++held->cellCount;
      }
      const uint32_t value = static_cast<uint32_t>((timestamp >> (16 * part)) & 0xffff);
      StampTarget& v = held->cells[held->cellCount];
      if (valueCell(g, item, value, Fold::LastCell, &held->round, &v.mapped, &v.index)) {
        v.entry = &gHistogram.SpectrumTable[g][item];
        ++held->cellCount;
      }
    }
    held->items = 1;
  }
  tally->fills += held->round.fills;
  tally->outOfRange += held->round.outOfRange;
}

// A sample item: word j fills cells 2j (upper half) and 2j + 1 (lower half)
// when the spectrum has both cells.
void samplesFormat4(uint32_t a, const uint8_t* words, uint32_t count, Tally* tally) {
  int64_t group = baseGroup(a) + (format4::itemFlag(a) ? kRawBlockGroups : kChannelTraceGroups);
  if (!inTable(group, 0)) return;
  MappedEntry entry;
  if (!loadEntry(gHistogram.SpectrumTable[group][0], &entry)) return;
  for (uint32_t j = 0; j < count && entry.channels > 2 * j + 1; ++j) {
    uint32_t word = getLE32(words + 4 * j);
    storeCell(&entry.cells[2 * j], word >> 16);
    storeCell(&entry.cells[2 * j + 1], word & 0xffff);
  }
  ++tally->fills;
}

void walkFormat4(const uint8_t* data, int32_t words, Tally* tally, StampFills* held) {
  uint64_t timestamp = 0;  // extended timestamp of this call
  int32_t pos = 0;
  while (pos < words) {
    if (words - pos < 2) return reportBadData4(getLE32(data + 4 * pos));
    const format4::ItemWords item = itemAt(data, pos, readoutWordOrderReversed());
    uint32_t a = item.first;
    pos += 2;
    switch (format4::kind(a)) {
      case format4::kKindAdc:
        adcFormat4(a, timestamp, tally, held);
        break;
      case format4::kKindInfo: {
        uint32_t subkind = format4::infoCode(a);
        uint32_t payload = format4::infoField(a);
        if (subkind == format4::kInfoAdcTime) {
          timestamp = format4::fullTimestamp(a, item.second);
        } else if (subkind == format4::kInfoJump) {
          int group = kTimestampJumpGroup + static_cast<int>(format4::infoModule(a));
          countPattern(tally, group, 0);
          fillValue(group, 0, payload, Fold::LastCell, tally);
        }
        break;
      }
      case format4::kKindSamples: {
        uint32_t n = format4::sampleCount(a);
        uint32_t count = format4::packedWords(n);
        if (static_cast<uint32_t>(words - pos) < count) return reportBadData4(a);
        samplesFormat4(a, data + 4 * pos, count, tally);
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
    if (e.writer.compare_exchange_weak(w, to, std::memory_order_seq_cst)) return;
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
}

inline void leaveHeld(int board) {
  FillDeltas& d = gDeltas[board];
  if (!d.entered) return;
  leaveFills(board);
  d.entered = false;
}

// Inside the board's guard: flushes and leaves the guard when the interval
// has passed (the clock is read on every kTicksPerClockRead-th tick only).
void flushWhenDue(int board) {
  FillDeltas& d = gDeltas[board];
  if ((!deltasHeld(d) && !d.entered) || (++d.ticks % kTicksPerClockRead) != 0) return;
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
  tally.board = board;
  enterOnce(board);
  walkFormat3(data, 2 * units, &tally);
  flushWhenDue(board);
  flushTally(tally);
}

void histogramBuffer4(int board, const uint8_t* data, int32_t units) {
  if (netGet(gLive.histEnable) == 0 || !validBoard(board) || units <= 0) return;
  Tally tally;
  tally.board = board;
  StampFills held;
  enterOnce(board);
  walkFormat4(data, units, &tally, &held);
  addStampFills(board, &held);  // also after bad data: what came before it counts
  flushWhenDue(board);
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
