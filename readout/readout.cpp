// readout/readout.cpp: dacq_readout, the hot path of the acquisition.
//
// One call takes one trace of a board: it reads and unpacks a block when the
// last one is used up, finds the next trace header, checks that the trace
// lies whole in the block, routes the hit through the time ordering (held in
// a SortRing, or processed at once), checks its timestamp against the board's
// and encodes it in format 3 or format 4 straight into the EventBuffer.
//
// The common call (format 3 or 4, debug level 0, block already unpacked,
// header at DataOffset, no time ordering, no backward step, room) takes a
// fast path that writes exactly what the general path would; every other
// call takes the general path.
//
// Sections, in the order the data flows: settings of a call, room in the
// EventBuffer, encoders, hit processing and time ordering, block read, fast
// path, the call itself (general path), scanning table.
#include "readout/readout.h"
#include "readout/readout_state.h"

#include <bit>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "formats/formats.h"
#include "counters/counters.h"
#include "platform/platform.h"
#include "services/waveforms.h"

namespace readout_internal {
ReadoutStaging gStaging;
SettingCopies gCopies;
}  // namespace readout_internal
using readout_internal::gCopies;
using readout_internal::relaxed;
ReadoutState gReadout;

namespace {

constexpr uint64_t kSyncStep = 0x10000;  // id-16 records every 0x10000 ticks

/* ------------------------------------------------------------------------ */
/* Settings of one call                                                      */
/* ------------------------------------------------------------------------ */
//
// The settings the encoders use are read once per call, so the room check
// and the words written agree even when setScanTable changes the mode while
// the call runs.

struct Call {
  int board;
  int writeBoard;       // whose EventBuffer the call writes
  int format;           // Format_Option: 3, 4; any other writes nothing
  bool useGroup;        // DACQ_UseGroup
  bool reversed;        // DACQ_KORVEWordOrder not 0: TimestampWord first
  bool suppressTrace;   // DACQ_SuppressTrace
  bool reSort;          // DACQ_ReSortFlag
  bool rawItem;         // bit 0 of DACQ_DataOption, format 4
  bool positions;       // ScanTable 3 and board 1
  int32_t position[kScanPositions];
  uint32_t module;      // k = DACQ_GroupBase + b - 1
  uint32_t groupBase;   // G of id 0 = DACQ_GroupBase + 16 (b - 1)
  uint32_t syncGroup;   // S = DACQ_SYNCGroupBase + b - 1
  uint32_t eventCount;  // E
};

void loadCall(Call& c, int board) {
  c.board = board;
  c.writeBoard = relaxed(gCopies.useReadOutThreads) != 0 ? board : 1;
  c.format = relaxed(gCopies.format);
  c.useGroup = relaxed(gCopies.useGroup) != 0;
  c.reversed = relaxed(gCopies.korveWordOrder) != 0;
  c.suppressTrace = relaxed(gCopies.suppressTrace) != 0;
  c.reSort = relaxed(gCopies.reSortFlag) != 0;
  c.rawItem = c.format == 4 && (relaxed(gCopies.dataOption) & 1) != 0;
  c.positions = board == 1 && relaxed(gCopies.scanTable) == 3;
  if (c.positions)
    for (int j = 0; j < kScanPositions; ++j) c.position[j] = relaxed(gCopies.scanPositions[j]);
  const uint32_t groupBase = static_cast<uint32_t>(relaxed(gCopies.groupBase));
  const uint32_t b1 = static_cast<uint32_t>(board - 1);
  c.module = groupBase + b1;
  c.groupBase = groupBase + 16 * b1;
  c.syncGroup = static_cast<uint32_t>(relaxed(gCopies.syncGroupBase)) + b1;
  c.eventCount = static_cast<uint32_t>(gStaging.Cells[board].EventCount);
}

// end never lies before base.
int32_t unitsBetween(const uint8_t* base, const uint8_t* end) {
  return static_cast<int32_t>(static_cast<size_t>(end - base) / 4);
}

/* ------------------------------------------------------------------------ */
/* Room in the EventBuffer                                                   */
/* ------------------------------------------------------------------------ */
//
// The encoders write without looking at the end of the EventBuffer. Before
// anything is consumed, a call works out the most it can write and goes on
// only if that fits; otherwise it leaves the block and the trace as they are
// and returns 0, and the next pass, which starts on an empty buffer, takes
// them. With one thread for all boards several boards share board 1's
// buffer in one pass, so a board put off this way reserves its room: the
// other boards leave it free until the board has had its call.

// Most units one ADC hit of L values writes (a special record writes less).
int32_t hitUnitsBound(const Call& c, int L, bool withTrace) {
  const int samples = L - kMinTraceValues;
  const bool trace = withTrace && samples > 0;
  const int32_t sampleUnits = (samples + 1) / 2;
  if (c.format == 4)
    return 2 /* jump item */ + 8 /* four items */ + (trace ? 2 + sampleUnits : 0) +
           (c.positions ? 2 * kScanPositions : 0);
  if (c.format == 3)
    return (trace ? 1 + sampleUnits : 0) + (c.useGroup ? 3 : 5) + (c.positions ? 3 : 0);
  return 0;
}

// Hits a ring holds between calls (0 to 3; 0 also for a full ring, which
// never outlasts the call that filled it). Indices are masked at every use,
// so no index value can make a ring read outside its slots.
inline int ringHeld(const SortRing& ring) {
  return (ring.WriteIndex - ring.ReadIndex) & (kSortRingSlots - 1);
}

int heldHits(const ReadoutBoard& rb) {
  int held = 0;
  for (const SortRing& ring : rb.Ring) held += ringHeld(ring);
  return held;
}

// Whether the hit of this call will be held in a SortRing.
bool holdsHits(const Call& c, int L) { return c.reSort && (L == kMinTraceValues || c.suppressTrace); }

int32_t callUnitsBound(const Call& c, const ReadoutBoard& rb, int L, bool readsBlock,
                       int blockValues) {
  int32_t units = readsBlock && c.rawItem ? 2 + (blockValues + 1) / 2 : 0;
  if (holdsHits(c, L)) {
    // A full ring releases at most every hit held plus the new one, each as
    // a trace of 8 values.
    units += (heldHits(rb) + 1) * hitUnitsBound(c, kMinTraceValues, false);
  } else if (L >= kMinTraceValues && L <= blockValues) {
    units += hitUnitsBound(c, L, !c.suppressTrace);
  }
  return units;
}

// Largest bound a call can have: the raw block item plus the release of
// every hit the rings can hold (at most 3 a ring between calls) and the new
// one; a direct hit of a whole block's length writes less.
constexpr int32_t kCallUnitsMax =
    2 + kMaxBlockValues / 2 + (kSortRings * 3 + 1) * (2 + 8 + 2 * kScanPositions);
static_assert(kCallUnitsMax <= kEventBufferUnits, "one call must always fit an empty EventBuffer");
static_assert(2 + 8 + 2 + (kMaxBlockValues - kMinTraceValues + 1) / 2 + 2 * kScanPositions <=
                  (kSortRings * 3 + 1) * (2 + 8 + 2 * kScanPositions),
              "a direct hit stays below the largest release");

// Returns true when the call may go on. The usual case, a buffer with room
// for any call and no reservation, costs two compares.
bool takeRoom(const Call& c, const ReadoutBoard& rb, int L, bool readsBlock, int blockValues) {
  const int w = c.writeBoard;
  const int32_t staged = gStaging.Cells[w].StagedLength;
  if (staged < 0 || staged > kEventBufferUnits) return false;  // caller's bookkeeping broken
  int32_t& waiter = gStaging.Cells[w].RoomWaiter;
  if (waiter == 0 && staged <= kEventBufferUnits - kCallUnitsMax) return true;
  const int32_t need = callUnitsBound(c, rb, L, readsBlock, blockValues);
  const int32_t free = kEventBufferUnits - staged;
  const int32_t reserved = waiter != 0 && waiter != c.board ? gStaging.Cells[w].RoomNeed : 0;
  if (need + reserved <= free) {
    if (waiter == c.board) waiter = 0;
    return true;
  }
  if (waiter == 0 || waiter == c.board) {
    waiter = c.board;
    gStaging.Cells[w].RoomNeed = need;
  }
  return false;
}

/* ------------------------------------------------------------------------ */
/* Encoders                                                                  */
/* ------------------------------------------------------------------------ */
//
// Each encoder takes the write cursor and returns it past what it wrote, so
// the cursor stays in a register along the hot path.

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// The sample loops are the inner loops of the hot path. On a little-endian
// host a 16-bit value in memory is already in its wire form, so they move
// groups of eight samples as one 16-byte vector (memcpy in and out, no type
// punning; GCC and clang vector extensions) and leave the rest to the
// word-wise form. (0x7FFF - s) AND 0xFFFF equals s XOR 0x7FFF for every
// 16-bit s; a format-4 word inv(s0) << 16 | inv(s1) is the 32-bit
// little-endian pair (s0, s1) rotated by 16 bits, XOR 0x7FFF7FFF.
#if defined(__GNUC__)
constexpr bool kVectorSamples = kLittleEndianHost;
typedef uint16_t SampleValues __attribute__((vector_size(16)));
#else
constexpr bool kVectorSamples = false;
#endif

// Format 4: pairs words, word j = inv(s[2j]) << 16 | inv(s[2j + 1]).
[[gnu::always_inline]] inline uint8_t* packSamples(uint8_t* p, const uint16_t* s, int pairs) {
  int j = 0;
#if defined(__GNUC__)
  if constexpr (kVectorSamples) {
    // The rotation by 16 bits is a swap of neighbouring 16-bit lanes (two
    // word shuffles on any x86-64).
    const SampleValues invert = {kSampleBias, kSampleBias, kSampleBias, kSampleBias,
                                 kSampleBias, kSampleBias, kSampleBias, kSampleBias};
    const int groups = pairs / 4;
    const uint16_t* in = s;
    uint8_t* out = p;
    for (int g = 0; g < groups; ++g, in += 8, out += 16) {
      SampleValues x;
      memcpy(&x, in, 16);
      x = __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6) ^ invert;
      memcpy(out, &x, 16);
    }
    j = 4 * groups;
  }
#endif
  for (; j < pairs; ++j)
    putLE32(p + 4 * j, packPair(invertSample(s[2 * j]), invertSample(s[2 * j + 1])));
  return p + 4 * pairs;
}

// Format 3: one word per sample, inv(s[i]).
inline uint8_t* invertSamples(uint8_t* p, const uint16_t* s, int n) {
  int i = 0;
#if defined(__GNUC__)
  if constexpr (kVectorSamples) {
    for (; i + 8 <= n; i += 8) {
      SampleValues x;
      memcpy(&x, s + i, 16);
      x ^= static_cast<uint16_t>(kSampleBias);
      memcpy(p + 2 * i, &x, 16);
    }
  }
#endif
  for (; i < n; ++i) putLE16(p + 2 * i, invertSample(s[i]));
  return p + 2 * n;
}

inline uint8_t* put16(uint8_t* p, uint32_t word) {
  putLE16(p, static_cast<uint16_t>(word));
  return p + 2;
}

// A DataItem in the word order of the run.
inline uint8_t* putItem(uint8_t* p, bool reversed, uint32_t typeWord, uint32_t timestampWord) {
  const format4::ItemWords w = format4::orderItem(reversed, typeWord, timestampWord);
  putLE32(p, w.first);
  putLE32(p + 4, w.second);
  return p + 8;
}

using format4::timestampHigh;
using format4::timestampWord;

// A hit's values: v[0] header, v[1..3] timestamp words, v[4..L-5] samples,
// v[L-4..L-1] trailer.

// Format 3. An odd sample count is padded with a copy of the last sample so
// that the trace record stays a whole number of units; its TraceWord counts
// the padded samples, which are the words that follow.
uint8_t* encodeFormat3(const Call& c, uint8_t* p, int id, const uint16_t* v, int L) {
  if (id < kSyncId) {
    const uint32_t G = c.groupBase + static_cast<uint32_t>(id);
    const int samples = L - kMinTraceValues;
    if (samples != 0 && !c.suppressTrace) {
      const uint16_t* s = v + 4;
      const int padded = samples + (samples & 1);
      p = put16(p, format3::traceWord(static_cast<uint32_t>(padded)));
      p = put16(p, format3::traceAddress(G));
      p = invertSamples(p, s, samples);
      if (padded != samples) p = put16(p, invertSample(s[samples - 1]));
      statsAdd(kStatSamplesFormat3, samples);
    }
    const uint16_t t1 = v[L - 4], t2 = v[L - 3];
    if (!c.useGroup) {
      p = put16(p, format3::addressWord(G, 0));
      p = put16(p, t1);
      p = put16(p, format3::addressWord(G, 1));
      p = put16(p, t2);
      p = put16(p, format3::addressWord(G, 2));
      p = put16(p, v[1]);
      p = put16(p, format3::addressWord(G, 3));
      p = put16(p, v[2]);
      p = put16(p, format3::addressWord(G, 4));
      p = put16(p, v[3]);
    } else {
      p = put16(p, format3::groupWord(G, 5));
      p = put16(p, t1);
      p = put16(p, t2);
      p = put16(p, v[1]);
      p = put16(p, v[2]);
      p = put16(p, v[3]);
    }
    if (c.positions) {
      p = put16(p, format3::groupWord(format3::kPositionGroup, 5));
      for (int j = 0; j < kScanPositions; ++j) p = put16(p, static_cast<uint32_t>(c.position[j]));
    }
    return p;
  }
  if (id == kSyncId) {
    statsAdd(kStatSync);
    const uint32_t S = c.syncGroup;
    if (!c.useGroup) {
      p = put16(p, format3::addressWord(S, 0));
      p = put16(p, v[1]);
      p = put16(p, format3::addressWord(S, 1));
      p = put16(p, v[2]);
      p = put16(p, format3::addressWord(S, 2));
      p = put16(p, v[3]);
    } else {
      p = put16(p, format3::groupWord(S, 3));
      p = put16(p, v[1]);
      p = put16(p, v[2]);
      p = put16(p, v[3]);
    }
    return p;
  }
  statsAdd(id == 17 ? kStatSpecial17 : kStatSpecial18);
  return p;
}

// Format 4. An odd sample count keeps its true count in the item; the last
// packed word carries the last sample in both halves (readers take
// ceil(n / 2) words; the lower half of the last one is padding).
uint8_t* encodeFormat4(const Call& c, uint8_t* p, int id, uint64_t T, const uint16_t* v, int L) {
  const uint32_t ts = timestampWord(T);
  const bool r = c.reversed;
  const uint32_t eventItem =
      format4::infoItem(format4::kInfoEventCount, c.module, c.eventCount & format4::kField20);
  if (id < kSyncId) {
    const uint32_t channel = static_cast<uint32_t>(id);
    p = putItem(p, r, format4::infoItem(format4::kInfoAdcTime, c.module, timestampHigh(T)), ts);
    p = putItem(p, r, eventItem, ts);
    p = putItem(p, r, format4::adcItem(c.module, channel, 0, v[L - 4]), ts);
    p = putItem(p, r, format4::adcItem(c.module, channel, 1, v[L - 3]), ts);
    const int samples = L - kMinTraceValues;
    if (samples != 0 && !c.suppressTrace) {
      const uint16_t* s = v + 4;
      p = putItem(p, r, format4::traceItem(c.module, channel, static_cast<uint32_t>(samples)), ts);
      p = packSamples(p, s, samples / 2);
      if (samples & 1) {
        const uint16_t last = invertSample(s[samples - 1]);
        putLE32(p, packPair(last, last));
        p += 4;
      }
    }
    if (c.positions) {
      for (int j = 0; j < kScanPositions; ++j) {
        const uint32_t field = format4::scanPositionField(c.position[j], j);
        p = putItem(p, r, format4::infoItem(format4::kInfoScanPosition, c.module, field), ts);
      }
    }
    return p;
  }
  uint32_t code;
  if (id == kSyncId) {
    statsAdd(kStatSync);
    code = format4::kInfoSync;
  } else if (id == 17) {
    statsAdd(kStatSpecial17);
    code = format4::kInfoSpecial17;
  } else {
    statsAdd(kStatSpecial18);
    code = format4::kInfoSpecial18;
  }
  p = putItem(p, r, format4::infoItem(code, c.module, timestampHigh(T)), ts);
  return putItem(p, r, eventItem, ts);
}

inline uint8_t* encodeHit(const Call& c, uint8_t* p, int id, uint64_t T, const uint16_t* v, int L) {
  if (c.format == 4) return encodeFormat4(c, p, id, T, v, L);
  if (c.format == 3) return encodeFormat3(c, p, id, v, L);
  return p;
}

// The raw block item: the whole unpacked block, values not inverted. Its
// TimestampWord is the low 28 bits of the board's CurrentTimestamp, the
// timestamp of the last ADC hit processed before the block was read.
uint8_t* encodeRawBlock(const Call& c, uint8_t* p, const ReadoutBoard& rb, int values) {
  p = putItem(p, c.reversed, format4::rawBlockItem(c.module, static_cast<uint32_t>(values)),
              timestampWord(gBoards.Run[c.board].CurrentTimestamp));
  const uint16_t* v = rb.ValueBuffer;
  for (int j = 0; j + 1 < values; j += 2) {
    putLE32(p, packPair(v[j], v[j + 1]));
    p += 4;
  }
  if (values & 1) {
    putLE32(p, packPair(v[values - 1], 0));
    p += 4;
  }
  return p;
}

/* ------------------------------------------------------------------------ */
/* Hit processing and time ordering                                          */
/* ------------------------------------------------------------------------ */

inline uint64_t timestampOf(const uint16_t* v) {
  return (static_cast<uint64_t>(v[3]) << 32) | (static_cast<uint64_t>(v[2]) << 16) | v[1];
}

inline uint64_t timestampOf(const SortEntry& e) {
  return (static_cast<uint64_t>(e.Word[3]) << 32) | (static_cast<uint64_t>(e.Word[2]) << 16) |
         e.Word[1];
}

// Folding of the jump lines. A board whose timestamps really jump may do so
// on many hits a second; a line for each would serialise every acquisition
// thread on the console. Per board and one-second window, the first
// kFoldBurst jumps print their lines verbatim, later ones are only counted,
// and the count goes out as one line when the next window opens (at the
// next jump) and at the end of the run. The counters count every jump.
constexpr int64_t kJumpWindowNs = 1000000000;

void reportFoldedJumps(int b, ReadoutBoard& rb) {
  if (rb.JumpFolded == 0) return;
  printf("TimeStamp jump %d ... repeated %lld times in the last 1 s\n", b,
         static_cast<long long>(rb.JumpFolded));
  rb.JumpFolded = 0;
}

bool showJumpLines(int b, ReadoutBoard& rb) {
  const int64_t now = platformNowNs();
  if (rb.JumpLines == 0 || now - rb.JumpWindowNs >= kJumpWindowNs) {
    reportFoldedJumps(b, rb);
    rb.JumpWindowNs = now;
    rb.JumpLines = 0;
  }
  if (rb.JumpLines < kFoldBurst) {
    ++rb.JumpLines;
    return true;
  }
  ++rb.JumpFolded;
  return false;
}

// A backward step of an ADC timestamp: the lines (folded), the count, the
// hold rule and, in format 4, the jump item. Returns the timestamp to
// encode with.
[[gnu::noinline]] uint64_t timestampJump(const Call& c, uint8_t** p, uint64_t T, uint64_t previous) {
  const int b = c.board;
  const uint64_t d = previous - T;
  if (showJumpLines(b, gReadout.Board[b]))
    printf("TimeStamp jump %d %lld    %llu    %llu\n", b, static_cast<long long>(d),
           static_cast<unsigned long long>(previous), static_cast<unsigned long long>(T));
  if (d > kJumpHoldLimit) {
    statsAdd(d > kJumpLargeLimit ? kStatJumpLarge : kStatJumpMedium);
  } else {
    statsAdd(kStatJumpHeld);
    T = previous;
  }
  if (c.format == 4) {
    const uint32_t step = static_cast<uint32_t>(d) & format4::kField20;
    *p = putItem(*p, c.reversed, format4::infoItem(format4::kInfoJump, c.module, step),
                 timestampWord(T));
  }
  return T;
}

// Checks the hit's timestamp against the board's, counts, and encodes it.
uint8_t* processHit(const Call& c, uint8_t* p, int id, const uint16_t* v, int L) {
  const int b = c.board;
  uint64_t T = timestampOf(v);
  if (id == kSyncId) {
    if (T - gBoards.Run[b].SyncTimestamp != kSyncStep) statsAdd(kStatSyncStep);
    gBoards.Run[b].SyncTimestamp = T;
  } else if (id < kSyncId) {
    const uint64_t previous = gBoards.Run[b].PreviousTimestamp;
    if (T < previous) [[unlikely]]
      T = timestampJump(c, &p, T, previous);
    gBoards.Run[b].CurrentTimestamp = T;
    gBoards.Run[b].PreviousTimestamp = T;
    gStaging.Cells[b].Hits += 1;
    statsAddChannelHit(b, id);
    if (v[L - 4] & 0x8000) statsAdd(kStatTrailer1Bit15);
    if (v[L - 3] & 0x8000) statsAdd(kStatTrailer2Bit15);
    if (v[L - 2] != v[1]) statsAdd(kStatTrailer3);
    if (v[L - 1] != v[2]) statsAdd(kStatTrailer4);
  }
  return encodeHit(c, p, id, T, v, L);
}

// The entry at the front of a ring (its oldest held hit) as a hit of 8
// values, and the ring advanced past it.
inline uint64_t frontTimestamp(const SortRing& ring) {
  return timestampOf(ring.Entry[ring.ReadIndex & (kSortRingSlots - 1)]);
}

inline void takeFront(ReadoutBoard& rb, int s, uint16_t* v) {
  SortRing& ring = rb.Ring[s];
  const SortEntry& e = ring.Entry[ring.ReadIndex & (kSortRingSlots - 1)];
  for (int k = 0; k < kMinTraceValues; ++k) v[k] = static_cast<uint16_t>(e.Word[k]);
  ring.ReadIndex = (ring.ReadIndex + 1) & (kSortRingSlots - 1);
  rb.Front[s] = ringHeld(ring) != 0 ? frontTimestamp(ring) : kEmptyFront;
}

// Ring r has just filled. Its oldest hit, at R, is the one that must leave
// now; every front entry of another ring older than R leaves before it,
// oldest first (the lower ring first on a tie; an entry equal to R stays).
// Since each ring holds its hits in the order they came, the hits leave in
// time order whenever the board delivers them in time order. Costs one scan
// of the 19 cached front timestamps per hit released.
uint8_t* releaseHeld(const Call& c, uint8_t* p, ReadoutBoard& rb, int r) {
  const uint64_t R = rb.Front[r];
  for (;;) {
    uint64_t best = R;
    int chosen = r;
    for (int s = 0; s < kSortRings; ++s) {
      if (s != r && rb.Front[s] < best) {
        best = rb.Front[s];
        chosen = s;
      }
    }
    uint16_t v[kMinTraceValues];
    takeFront(rb, chosen, v);
    p = processHit(c, p, chosen, v, kMinTraceValues);
    if (chosen == r) return p;
  }
}

// Releases every held hit of the board, oldest first across all rings (the
// lower ring first on a tie). Returns the hits released.
int releaseAll(const Call& c, uint8_t** p, ReadoutBoard& rb) {
  int released = 0;
  for (;;) {
    int chosen = -1;
    uint64_t best = kEmptyFront;
    for (int s = 0; s < kSortRings; ++s) {
      if (rb.Front[s] < best) {
        best = rb.Front[s];
        chosen = s;
      }
    }
    if (chosen < 0) return released;
    uint16_t v[kMinTraceValues];
    takeFront(rb, chosen, v);
    *p = processHit(c, *p, chosen, v, kMinTraceValues);
    ++released;
  }
}

// Puts the hit into its ring. Returns true when that filled the ring: the
// caller releases (releaseHeld) before the call ends.
bool putHeld(ReadoutBoard& rb, int id, const uint16_t* v, int L) {
  SortRing& ring = rb.Ring[id];
  if (ringHeld(ring) == 0) rb.Front[id] = timestampOf(v);  // was empty
  SortEntry& e = ring.Entry[ring.WriteIndex & (kSortRingSlots - 1)];
  e.Word[0] = static_cast<uint32_t>(id);
  e.Word[1] = v[1];
  e.Word[2] = v[2];
  e.Word[3] = v[3];
  e.Word[4] = v[L - 4];
  e.Word[5] = v[L - 3];
  e.Word[6] = v[1];
  e.Word[7] = v[2];
  ring.WriteIndex = (ring.WriteIndex + 1) & (kSortRingSlots - 1);
  return ringHeld(ring) == 0;
}

// Holds the hit in its ring; releases when that fills the ring.
uint8_t* holdHit(const Call& c, uint8_t* p, ReadoutBoard& rb, int id, const uint16_t* v, int L) {
  return putHeld(rb, id, v, L) ? releaseHeld(c, p, rb, id) : p;
}

/* ------------------------------------------------------------------------ */
/* Block read                                                                */
/* ------------------------------------------------------------------------ */

// ">" and the first 32 entries as "0x%08lx ", one line written at once.
template <typename Entry>
void dumpLine(const Entry& entryAt) {
  char line[1 + 32 * 11 + 2];
  size_t used = 0;
  line[used++] = '>';
  for (int i = 0; i < 32; ++i)
    used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "0x%08lx ",
                                         static_cast<unsigned long>(entryAt(i))));
  line[used++] = '\n';
  line[used] = '\0';
  fputs(line, stdout);
}

// Prints a failure of the data path unless the same line has come too
// often in the last second (foldAdmit): a failing board repeats it with
// every block, and must not flood the console. Tag 2 keeps readout's
// places apart from the device layer's.
void readoutReport(const char* line) {
  constexpr FoldPlace kReadoutPlace{1, -1, 2, 0, 0, nullptr};
  if (foldAdmit(kReadoutPlace, line)) fputs(line, stdout);
}

void reportShortRead(int b, DeviceHandle device, uint32_t requested, uint32_t received,
                     int debug) {
  uint32_t counters[2] = {0, 0};
  if (getRTDExErrors(device, counters) != 0) {
    readoutReport("GET_RTDEX_ERROR IOCTL ERROR!!!\n");
  } else if (debug != 0) {
    printf("RTDEx ERRORs REPORT:\n"
           "--------------------\n"
           "RTDEx  read request %d; received %d\n"
           "RX OVERRUN  COUNT = %u\n"
           "TX UNDERRUN COUNT = %u\n"
           "--------------------\n",
           static_cast<int>(requested), static_cast<int>(received), counters[0], counters[1]);
  }
  statsAdd(kStatShortReads);
  if (debug > 2) dumpBoardRegisters(b);
  rearmBoard(b);
}

// Reads, stores and unpacks the next block of board b. Returns false after
// a short or failed read (reported, board re-armed, DataAvailable as it was).
// The traces of a block just read whose channels are armed for a waveform
// (services/waveforms.h), found as the decoder finds them: from value 0, a
// header then L values, skipping what is not a header. A pass over the
// block a few times a second per board, never per hit.
[[gnu::cold, gnu::noinline]] void captureWaveforms(int b, const uint16_t* v, int values) {
  const int L = traceValues(gBoards.TraceLength[b], gBoards.ReadoutWidth[b]);
  if (L < kMinTraceValues) return;
  for (int i = 0; i + L <= values && waveformWantedOn(b);) {
    const uint16_t marker = v[i] & 0xFFF;
    if (marker != kMarkerAdc && marker != kMarkerSpecial) {
      ++i;
      continue;
    }
    const int ch = v[i] >> 12;
    if (marker == kMarkerAdc && waveformWanted(b, ch))
      waveformCapture(b, ch, timestampOf(v + i), v[i + L - 4], v[i + L - 3], v + i + 4, L - kMinTraceValues);
    i += L;
  }
}

bool readBlock(const Call& c, uint8_t*& p, ReadoutBoard& rb, int words, int perWord, int debug) {
  const int b = c.board;
  const DeviceHandle device = gBoards.DeviceHandleTable[b];
  statsAdd(kStatBlockReads);
  const uint32_t n = static_cast<uint32_t>(words) * 4;
  if (debug > 2) printf("Reading block via RTDEX of length %d\n", static_cast<int>(n));
  // Width 4 on a little-endian host: the block as received is already its
  // unpacked values, so it is read straight into ValueBuffer. A short read
  // may leave part of a block there; nothing reads it before the next block.
  const bool direct = perWord == 2 && kLittleEndianHost;
  uint8_t* const received = direct ? reinterpret_cast<uint8_t*>(rb.ValueBuffer) : rb.BlockBuffer;
  const uint32_t r = RTDExReadBuffer(device, received, n);
  if (debug > 2) printf("Reading block via RTDEX returns %d\n", static_cast<int>(r));
  if (r != n) {
    reportShortRead(b, device, n, r, debug);
    return false;
  }
  if (rawStorageIsOpen()) rawStorageWrite(received, n);
  if (debug > 2) dumpBoardRegisters(b);
  if (debug > 3) dumpLine([&](int i) { return getLE32(received + 4 * i); });

  const uint8_t* in = rb.BlockBuffer;
  uint16_t* out = rb.ValueBuffer;
  if (direct) {
    // Unpacked as read.
  } else if (perWord == 2) {
    for (int i = 0; i < words; ++i) {
      out[2 * i] = getLE16(in + 4 * i);
      out[2 * i + 1] = getLE16(in + 4 * i + 2);
    }
  } else {
    for (int i = 0; i < words; ++i) out[i] = getLE16(in + 4 * i);
  }
  const int values = words * perWord;
  rb.BlockValues = values;
  gBoards.Run[b].DataOffset = 0;
  gBoards.Run[b].DataAvailable = values;

  if (debug > 3) dumpLine([&](int i) { return rb.ValueBuffer[i]; });
  if (debug > 1)
    printf("(#2)DataAvailable = 0x%x; DataOffset = 0x%x\n",
           static_cast<unsigned>(gBoards.Run[b].DataAvailable), static_cast<unsigned>(gBoards.Run[b].DataOffset));
  rearmBoard(b);
  if (waveformWantedOn(b)) [[unlikely]]
    captureWaveforms(b, rb.ValueBuffer, values);
  if (c.rawItem) p = encodeRawBlock(c, p, rb, values);
  return true;
}

int hitId(uint16_t header) {
  const int field = header >> 12;
  if ((header & 0xFFF) == kMarkerAdc) return field;
  return field <= 2 ? kSyncId + field : kSyncId;
}

/* ------------------------------------------------------------------------ */
/* Fast path                                                                 */
/* ------------------------------------------------------------------------ */
//
// Nearly every call of a run is alike: debug level 0, format 3 or 4, the
// rest of the block already unpacked, an ADC header right at DataOffset,
// the trace whole in that rest, no time ordering of the hit, no backward
// step and an EventBuffer with room for any call. readoutFast does such a
// call with the settings it needs read once and its words put together in
// registers: a DataItem as one 64-bit store, the format-3 words four at a
// time.
// Any other call it leaves untouched (it returns -1 before it writes
// anything) to the general path, which handles every case. For the calls it
// takes it writes the same bytes, counters (in the same order) and
// bookkeeping as the general path; the tests and the fuzz target run both
// on the same input and compare.

// A DataItem as one little-endian 64-bit store: the first word in the lower
// half.
template <bool Reversed>
inline uint8_t* putItemFast(uint8_t* p, uint32_t typeWord, uint32_t timestampWord) {
  const uint64_t pair = format4::itemPair(Reversed, typeWord, timestampWord);
  memcpy(p, &pair, 8);
  return p + 8;
}

// The scan position items after an ADC hit of board 1 (ScanTable 3).
template <bool Reversed>
[[gnu::noinline]] uint8_t* putPositionsFast(uint8_t* p, uint32_t info, uint32_t ts) {
  for (int j = 0; j < kScanPositions; ++j) {
    const uint32_t field = format4::scanPositionField(relaxed(gCopies.scanPositions[j]), j);
    p = putItemFast<Reversed>(p, format4::infoBase(format4::kInfoScanPosition) + info + field, ts);
  }
  return p;
}

// The format-4 record of an ADC hit (id 0 to 15), as encodeFormat4 writes
// it: t1 and t2 are the first two trailer values, samples the count of
// samples to write (0 for none).
template <bool Reversed>
inline uint8_t* encodeAdcFast(uint8_t* p, uint32_t module, uint32_t eventCount, uint32_t id,
                              uint64_t T, uint32_t t1, uint32_t t2, const uint16_t* s,
                              int samples, bool positions) {
  const uint32_t ts = timestampWord(T);
  using namespace format4;
  // The module and channel fields once, the kinds added to them.
  const uint32_t info = infoModuleBits(module);
  const uint32_t item = itemModuleBits(module) + (id << kChannelShift);
  p = putItemFast<Reversed>(p, infoBase(kInfoAdcTime) + info + timestampHigh(T), ts);
  p = putItemFast<Reversed>(p, infoBase(kInfoEventCount) + info + (eventCount & kField20), ts);
  p = putItemFast<Reversed>(p, adcItem(0, 0, 0, t1) + item, ts);
  p = putItemFast<Reversed>(p, adcItem(0, 0, 1, t2) + item, ts);
  if (samples != 0) {
    p = putItemFast<Reversed>(p, traceItem(0, 0, static_cast<uint32_t>(samples)) + item, ts);
    p = packSamples(p, s, samples / 2);
    if (samples & 1) {
      const uint16_t last = invertSample(s[samples - 1]);
      putLE32(p, packPair(last, last));
      p += 4;
    }
  }
  if (positions) [[unlikely]]
    p = putPositionsFast<Reversed>(p, info, ts);
  return p;
}

// The position group after an ADC hit of board 1 in format 3 (ScanTable 3).
[[gnu::noinline]] uint8_t* putPositionsFormat3Fast(uint8_t* p) {
  p = put16(p, format3::groupWord(format3::kPositionGroup, 5));
  for (int j = 0; j < kScanPositions; ++j)
    p = put16(p, static_cast<uint32_t>(relaxed(gCopies.scanPositions[j])));
  return p;
}

// Four format-3 words as one little-endian 64-bit store, the first lowest.
inline uint8_t* put16x4(uint8_t* p, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint64_t words = uint64_t{static_cast<uint16_t>(w0)} |
                         uint64_t{static_cast<uint16_t>(w1)} << 16 |
                         uint64_t{static_cast<uint16_t>(w2)} << 32 |
                         uint64_t{static_cast<uint16_t>(w3)} << 48;
  memcpy(p, &words, 8);
  return p + 8;
}
inline uint8_t* put16x2(uint8_t* p, uint32_t w0, uint32_t w1) {
  const uint32_t words = uint32_t{static_cast<uint16_t>(w0)} | uint32_t{static_cast<uint16_t>(w1)} << 16;
  memcpy(p, &words, 4);
  return p + 4;
}

// The format-3 record of an ADC hit (id 0 to 15), as encodeFormat3 writes
// it, G its group: t1 and t2 the first two trailer values, ts the three
// timestamp words (v[1] lowest), samples the count of samples to write (0
// for none).
inline uint8_t* encodeAdcFormat3Fast(uint8_t* p, uint32_t G, uint32_t t1, uint32_t t2, uint64_t ts,
                                     const uint16_t* s, int samples, bool useGroup,
                                     bool positions) {
  const uint32_t v1 = static_cast<uint16_t>(ts), v2 = static_cast<uint16_t>(ts >> 16),
                 v3 = static_cast<uint16_t>(ts >> 32);
  if (samples != 0) {
    const int padded = samples + (samples & 1);
    p = put16x2(p, format3::traceWord(static_cast<uint32_t>(padded)), format3::traceAddress(G));
    p = invertSamples(p, s, samples);
    if (padded != samples) p = put16(p, invertSample(s[samples - 1]));
  }
  if (!useGroup) {
    p = put16x4(p, format3::addressWord(G, 0), t1, format3::addressWord(G, 1), t2);
    p = put16x4(p, format3::addressWord(G, 2), v1, format3::addressWord(G, 3), v2);
    p = put16x2(p, format3::addressWord(G, 4), v3);
  } else {
    p = put16x4(p, format3::groupWord(G, 5), t1, t2, v1);
    p = put16x2(p, v2, v3);
  }
  if (positions) [[unlikely]]
    p = putPositionsFormat3Fast(p);
  return p;
}

// The trailer counters of processHit, in its order, for the rare hit with
// a fault.
[[gnu::noinline]] void countTrailerFaults(const uint16_t* v, int L) {
  if (v[L - 4] & 0x8000) statsAdd(kStatTrailer1Bit15);
  if (v[L - 3] & 0x8000) statsAdd(kStatTrailer2Bit15);
  if (v[L - 2] != v[1]) statsAdd(kStatTrailer3);
  if (v[L - 1] != v[2]) statsAdd(kStatTrailer4);
}

// An ADC hit that time ordering holds, whole at the front of the rest of
// the block, with room for any call at write position w: put into its ring
// as the general path puts it; a ring that fills releases through the
// general hit processing (the counters in the general path's order).
int32_t holdFast(int b, int w, int32_t staged, const uint16_t* v, int L) {
  ReadoutBoard& rb = gReadout.Board[b];
  gBoards.Run[b].DataAvailable -= L;
  gBoards.Run[b].DataOffset += L;
  statsAdd(kStatReadoutCalls);
  int32_t units = 0;
  if (putHeld(rb, v[0] >> 12, v, L)) {
    Call c;
    loadCall(c, b);
    uint8_t* const base = eventUnit(w, staged);
    units = unitsBetween(base, releaseHeld(c, base, rb, v[0] >> 12));
  }
  gStaging.Cells[b].EventLength = units;
  gStaging.Cells[w].StagedLength = staged + units;
  return 1;
}

// Does the call in format 3 or 4 (the Format_Option the caller read) when
// it is of the common kind and returns its result (1); returns -1, having
// changed nothing, for any other call.
template <int format>
inline int32_t readoutFast(int b) {
  if constexpr (!kLittleEndianHost) return -1;
  if (!boardInRun(b) || gBoards.Run[b].BoardReady == 0) return -1;
  // Room: the usual case of takeRoom, a buffer with room for any call and
  // no reservation.
  const int w = relaxed(gCopies.useReadOutThreads) != 0 ? b : 1;
  const int32_t staged = gStaging.Cells[w].StagedLength;
  if (gStaging.Cells[w].RoomWaiter != 0 || static_cast<uint32_t>(staged) >
                                         static_cast<uint32_t>(kEventBufferUnits - kCallUnitsMax))
    return -1;
  // The rest of the block is unpacked and holds the whole trace at its start.
  const ReadoutBoard& rb = gReadout.Board[b];
  const int32_t available = gBoards.Run[b].DataAvailable;
  const int32_t offset = gBoards.Run[b].DataOffset;
  if (available <= 0 || offset < 0 || offset > rb.BlockValues - available) return -1;
  const int L = traceValues(gBoards.TraceLength[b], gBoards.ReadoutWidth[b]);
  if (L < kMinTraceValues || L > available) return -1;
  const bool suppress = relaxed(gCopies.suppressTrace) != 0;
  // The header and the timestamp words, and the four trailer values, each
  // as one little-endian load: value k in bits 16k to 16k + 15.
  const uint16_t* v = rb.ValueBuffer + offset;
  uint64_t head, trailer;
  memcpy(&head, v, 8);
  memcpy(&trailer, v + L - 4, 8);
  const uint32_t header = static_cast<uint16_t>(head);
  if ((header & 0xFFF) != kMarkerAdc) return -1;
  if (relaxed(gCopies.reSortFlag) != 0 && (L == kMinTraceValues || suppress))
    return holdFast(b, w, staged, v, L);
  const uint64_t T = head >> 16;  // v[1] | v[2] << 16 | v[3] << 32
  if (T < gBoards.Run[b].PreviousTimestamp) return -1;

  // From here on the call is taken: what processHit and the encoder do
  // for an ADC hit without a backward step. The counters come last, in the
  // general path's order; no reader sees anything of the call before it
  // returns but them. A trailer fault is bit 15 of v[L - 4] or v[L - 3],
  // or v[L - 2], v[L - 1] unlike v[1], v[2].
  const uint32_t t1 = static_cast<uint16_t>(trailer), t2 = static_cast<uint16_t>(trailer >> 16);
  const bool faults = ((trailer & 0x80008000u) | ((trailer >> 32) ^ (T & 0xFFFFFFFFu))) != 0;
  gBoards.Run[b].DataAvailable = available - L;
  gBoards.Run[b].DataOffset = offset + L;
  gBoards.Run[b].CurrentTimestamp = T;
  gBoards.Run[b].PreviousTimestamp = T;
  gStaging.Cells[b].Hits += 1;
  const bool positions = b == 1 && relaxed(gCopies.scanTable) == 3;
  const uint32_t groupBase = static_cast<uint32_t>(relaxed(gCopies.groupBase));
  const uint32_t b1 = static_cast<uint32_t>(b - 1);
  const uint32_t id = header >> 12;
  const int samples = suppress ? 0 : L - kMinTraceValues;
  uint8_t* const base = eventUnit(w, staged);
  uint8_t* end;
  if constexpr (format == 4) {
    const uint32_t module = groupBase + b1;
    const uint32_t eventCount = static_cast<uint32_t>(gStaging.Cells[b].EventCount);
    end = relaxed(gCopies.korveWordOrder) != 0
              ? encodeAdcFast<true>(base, module, eventCount, id, T, t1, t2, v + 4, samples,
                                    positions)
              : encodeAdcFast<false>(base, module, eventCount, id, T, t1, t2, v + 4, samples,
                                     positions);
  } else {
    end = encodeAdcFormat3Fast(base, groupBase + 16 * b1 + id, t1, t2, T, v + 4, samples,
                               relaxed(gCopies.useGroup) != 0, positions);
  }
  const int32_t units = unitsBetween(base, end);
  gStaging.Cells[b].EventLength = units;
  gStaging.Cells[w].StagedLength = staged + units;
  if (faults) [[unlikely]]
    countTrailerFaults(v, L);
  if (format == 3 && samples != 0) statsAdd(kStatSamplesFormat3, samples);
  // The call and its channel's hit as one add, last: boardInRun(b), and id
  // is 4 bits.
  statsAddReadoutHit(b, static_cast<int>(id));
  return 1;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The readout call                                                          */
/* ------------------------------------------------------------------------ */

int32_t traceValues(int32_t traceLength, int32_t readoutWidth) {
  return readoutWidth == 4 || readoutWidth == 0 ? traceLength * 2 : traceLength;
}

int traceLayoutCheck(int32_t traceLength, int32_t readoutWidth) {
  const int32_t L = traceValues(traceLength, readoutWidth);
  if (L < kMinTraceValues) return -1;
  const int32_t perBlock = readoutWidth == 4 || readoutWidth == 0 ? kMaxBlockValues : kBlockWords;
  return L > perBlock ? -2 : 0;
}

namespace {

// Every call that readoutFast leaves, in full. Kept out of line so that the
// fast path keeps its registers.
[[gnu::noinline]] int32_t readoutGeneral(int board) {
  const int b = board;
  Call c;
  loadCall(c, b);
  gStaging.Cells[b].EventLength = 0;
  if (!boardInRun(b)) return 0;
  if (gBoards.Run[b].BoardReady == 0) {
    statsAdd(kStatNotReady);
    return 0;
  }

  ReadoutBoard& rb = gReadout.Board[b];
  const int width = gBoards.ReadoutWidth[b];
  const int perWord = width == 4 || width == 0 ? 2 : 1;
  const int words = gBoards.BlockLength[b] >= 1 && gBoards.BlockLength[b] <= kBlockWords
                        ? gBoards.BlockLength[b]
                        : kBlockWords;
  const int L = traceValues(gBoards.TraceLength[b], width);
  int32_t& available = gBoards.Run[b].DataAvailable;
  int32_t& offset = gBoards.Run[b].DataOffset;
  // The rest of the block must lie inside what was unpacked; anything else
  // (state not set by a start) is treated as a used-up block.
  if (available > 0 && (offset < 0 || offset > rb.BlockValues - available)) available = 0;
  const bool readsBlock = available <= 0;
  const int blockValues = readsBlock ? words * perWord : rb.BlockValues;
  if (!takeRoom(c, rb, L, readsBlock, blockValues)) return 0;
#ifndef NDEBUG
  const int32_t need = callUnitsBound(c, rb, L, readsBlock, blockValues);
#endif
  uint8_t* const base = eventUnit(c.writeBoard, gStaging.Cells[c.writeBoard].StagedLength);
  uint8_t* p = base;

  statsAdd(kStatReadoutCalls);
  const int debug = DebugLevel.load(std::memory_order_relaxed);
  if (debug > 1)
    printf("(#1)DataAvailable = 0x%x; DataOffset = 0x%x\n", static_cast<unsigned>(available),
           static_cast<unsigned>(offset));
  if (readsBlock && !readBlock(c, p, rb, words, perWord, debug)) return 0;

  // Header search from DataOffset.
  const uint16_t* values = rb.ValueBuffer + offset;
  int i = 0;
  while (i < available) {
    const uint32_t marker = values[i] & 0xFFF;
    if (marker == kMarkerAdc || marker == kMarkerSpecial) break;
    ++i;
  }
  if (i == available) {
    char line[64];
    snprintf(line, sizeof line, "Cannot find trace header - %d is too big!!\n", i);
    readoutReport(line);
    if (debug > 1) dumpLine([&](int k) { return rb.ValueBuffer[k]; });
    statsAdd(kStatNoHeader);
    available = 0;
    gStaging.Cells[b].EventLength = unitsBetween(base, p);
    return 0;
  }
  if (i > 0) {
    if (debug != 0) printf("RTDEXFixup is set to %d\n", i);
    statsAdd(kStatHeaderSkips);
  }

  // Completeness: the trace must lie whole in the rest of the block (and be
  // long enough to hold its header and trailer at all).
  const int32_t rest = available - i - L;
  if (rest < 0 || L < kMinTraceValues) {
    statsAdd(kStatCutTraces);
    available = 0;
    gStaging.Cells[b].EventLength = unitsBetween(base, p);
    return 0;
  }
  const int h = offset + i;
  const uint16_t* hit = rb.ValueBuffer + h;
  available = rest;
  offset += i + L;
  if (debug > 1)
    printf("(#3)DataAvailable = 0x%x; DataOffset = 0x%x\n", static_cast<unsigned>(available),
           static_cast<unsigned>(offset));
  const int id = hitId(hit[0]);
  if (debug != 0) printf("Good data; ID=%d; Offset=%d; Fixup=%d; adc=%d\n", b, h, i, id);

  if (holdsHits(c, L))
    p = holdHit(c, p, rb, id, hit, L);
  else
    p = processHit(c, p, id, hit, L);

  const int32_t units = unitsBetween(base, p);
  assert(units <= need);
  gStaging.Cells[b].EventLength = units;
  gStaging.Cells[c.writeBoard].StagedLength += units;
  return 1;
}

}  // namespace

int32_t dacq_readout(int board) {
  if (board < 1 || board > kMaxBoards) return 0;
  if (DebugLevel.load(std::memory_order_relaxed) == 0) {
    const int format = relaxed(gCopies.format);
    const int32_t taken = format == 4 ? readoutFast<4>(board)
                          : format == 3 ? readoutFast<3>(board)
                                        : -1;
    if (taken >= 0) return taken;
  }
  return readoutGeneral(board);
}

int32_t dacqReadoutGeneral(int board) {
  if (board < 1 || board > kMaxBoards) return 0;
  return readoutGeneral(board);
}

uint64_t readoutBoardHits(int board) {
  return board >= 1 && board <= kMaxBoards ? gStaging.Cells[board].Hits : 0;
}

void readoutBeginRun(int board) {
  if (board < 1 || board > kMaxBoards) return;
  gStaging.Cells[board].EventCount = 0;
  gStaging.Cells[board].Hits = 0;
  emptySortRings(board);
  ReadoutBoard& rb = gReadout.Board[board];
  rb.JumpLines = 0;
  rb.JumpFolded = 0;
}

// A board's release at the end of a run fits any write position's
// EventBuffer that its pass has not used yet, also with one thread for all
// boards: the rings hold at most 3 hits each between calls.
static_assert(kMaxBoards * kSortRings * 3 * (2 + 8 + 2 * kScanPositions) <= kEventBufferUnits,
              "every board's held hits fit one pass");

int32_t readoutEndRun(int board) {
  if (board < 1 || board > kMaxBoards) return 0;
  ReadoutBoard& rb = gReadout.Board[board];
  gStaging.Cells[board].EventLength = 0;
  int32_t units = 0;
  if (const int held = heldHits(rb); held != 0) {
    Call c;
    loadCall(c, board);
    StagingCells& w = gStaging.Cells[c.writeBoard];
    const int32_t need = held * hitUnitsBound(c, kMinTraceValues, false);
    if (w.StagedLength >= 0 && need <= kEventBufferUnits - w.StagedLength) {
      uint8_t* const base = eventUnit(c.writeBoard, w.StagedLength);
      uint8_t* p = base;
      statsAdd(kStatHeldAtEnd, releaseAll(c, &p, rb));
      units = unitsBetween(base, p);
      gStaging.Cells[board].EventLength = units;
      w.StagedLength += units;
    }
  }
  reportFoldedJumps(board, rb);
  return units;
}

void emptySortRings(int board) {
  if (board < 1 || board > kMaxBoards) return;
  for (SortRing& ring : gReadout.Board[board].Ring) {
    ring.WriteIndex = 0;
    ring.ReadIndex = 0;
  }
  for (uint64_t& front : gReadout.Board[board].Front) front = kEmptyFront;
  gStaging.Cells[board].RoomWaiter = 0;
  gStaging.Cells[board].RoomNeed = 0;
}

/* ------------------------------------------------------------------------ */
/* Scanning table                                                            */
/* ------------------------------------------------------------------------ */

// Reads the next "%d" field at *p as scanf would (leading white space, an
// optional sign, decimal digits; out-of-range values saturate). Returns
// false when there is no number there.
static bool scanInt(const char** p, int32_t* value) {
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (end == s) return false;
  *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  *p = end;
  return true;
}

void setScanTable(const char* text) {
  std::atomic<int32_t>* fields[1 + kScanPositions] = {
      &gCopies.scanTable,        &gCopies.scanPositions[0], &gCopies.scanPositions[1],
      &gCopies.scanPositions[2], &gCopies.scanPositions[3], &gCopies.scanPositions[4]};
  const char* p = text ? text : "";
  for (std::atomic<int32_t>* field : fields) {
    int32_t value;
    if (!scanInt(&p, &value)) break;
    field->store(value, std::memory_order_relaxed);
  }
  switch (relaxed(gCopies.scanTable)) {
    case 0:
      printf("No Scanning Table\n");
      break;
    case 1:
      printf("Scanning Table present\n");
      break;
    case 2:
      printf("Scanning Table control has disabled output\n");
      break;
    case 3:
      printf("Scanning Table control has enabled output with position information %d %d %d %d %d\n",
             relaxed(gCopies.scanPositions[0]), relaxed(gCopies.scanPositions[1]),
             relaxed(gCopies.scanPositions[2]), relaxed(gCopies.scanPositions[3]),
             relaxed(gCopies.scanPositions[4]));
      break;
    default:
      break;
  }
}

namespace {

// Each setting and its copy, for the two directions below (the scanning
// positions, an array, go apart).
struct SettingMember {
  int32_t ReadoutSettings::*value;
  std::atomic<int32_t> readout_internal::SettingCopies::*copy;
};
using C = readout_internal::SettingCopies;
using S = ReadoutSettings;
constexpr SettingMember kSettingMembers[] = {
    {&S::format, &C::format},
    {&S::useGroup, &C::useGroup},
    {&S::useReadOutThreads, &C::useReadOutThreads},
    {&S::groupBase, &C::groupBase},
    {&S::syncGroupBase, &C::syncGroupBase},
    {&S::scanTable, &C::scanTable},
    {&S::korveWordOrder, &C::korveWordOrder},
    {&S::dataOption, &C::dataOption},
    {&S::suppressTrace, &C::suppressTrace},
    {&S::reSortFlag, &C::reSortFlag},
};
// A member added to ReadoutSettings needs its row here.
static_assert(sizeof(ReadoutSettings) ==
              (std::size(kSettingMembers) + kScanPositions) * sizeof(int32_t));

}  // namespace

void readoutSetSettings(const ReadoutSettings& s) {
  for (const SettingMember& m : kSettingMembers)
    (gCopies.*m.copy).store(s.*m.value, std::memory_order_relaxed);
  for (int j = 0; j < kScanPositions; ++j)
    gCopies.scanPositions[j].store(s.scanPositions[j], std::memory_order_relaxed);
}

ReadoutSettings readoutSettings() {
  ReadoutSettings s;
  for (const SettingMember& m : kSettingMembers) s.*m.value = relaxed(gCopies.*m.copy);
  for (int j = 0; j < kScanPositions; ++j) s.scanPositions[j] = relaxed(gCopies.scanPositions[j]);
  return s;
}

void readoutTakeRunSettings(int32_t useReadOutThreads) {
  const BoardSettings& b = boardSettings();
  ReadoutSettings s = readoutSettings();
  s.useReadOutThreads = useReadOutThreads;
  s.scanTable = b.scanTable;
  s.korveWordOrder = b.korveWordOrder;
  s.dataOption = b.dataOption;
  s.suppressTrace = b.suppressTrace;
  s.reSortFlag = b.reSortFlag;
  readoutSetSettings(s);
}

void readoutReset() {
  memset(&gStaging, 0, sizeof gStaging);
  memset(&gReadout, 0, sizeof gReadout);
  for (int b = 1; b <= kMaxBoards; ++b) emptySortRings(b);
  rawStorageClose();
}
