// dacq_readout's fast path for the common calls against its general path:
// the same blocks, settings and passes through both, call by call. Every
// call must return the same result and leave the same staged bytes,
// EventLength, StagedLength, block bookkeeping, timestamps and counters, and
// the whole run must print the same lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/readout_fixture.h"

namespace {

struct PathCase {
  const char* name;
  int format;
  int wordOrder;    // DACQ_KORVEWordOrder
  int useGroup;     // DACQ_UseGroup
  int scanTable;    // 3: positions after board 1's ADC hits
  int suppress;     // DACQ_SuppressTrace
  int reSort;       // DACQ_ReSortFlag
  int threads;      // DACQ_UseReadOutThreads; 0: both boards write board 1's buffer
  int traceLength;  // register 0x30
  int width;        // ReadoutWidth
  int prefill;      // units already staged in board 1's buffer at a pass start (threads 0)
  int debug;        // DebugLevel
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// What one call leaves that a caller or a counter reader can see.
struct CallRecord {
  int board;
  int32_t result;
  int32_t eventLength;
  int32_t staged;
  int32_t available;
  int32_t offset;
  uint64_t current;
  uint64_t previous;
  std::vector<uint8_t> bytes;  // the units the call staged
  std::vector<int32_t> counters;
  bool operator==(const CallRecord&) const = default;
};

// Traces of L values: mostly ADC hits with rising timestamps, among them
// special records, backward steps small and large, every trailer fault,
// samples with their top bits set and stray values before a header. Counts
// in *whole the traces that end within the first limit values.
std::vector<uint16_t> traceValuesFor(int L, int n, uint64_t& ts, size_t limit, int* whole) {
  std::vector<uint16_t> values;
  for (int k = 0; k < n; ++k) {
    TraceSpec t;
    t.header = static_cast<uint16_t>(((k % 16) << 12) | kMarkerAdc);
    ts += 37 + (k % 5);
    if (k % 23 == 7) t.header = static_cast<uint16_t>(((k / 23) % 3) << 12 | kMarkerSpecial);
    if (k % 29 == 11) ts -= 3;       // held backward step
    if (k % 31 == 13) ts -= 200;     // medium backward step
    if (k % 53 == 17) ts -= 0x5000;  // large backward step
    t.timestamp = ts;
    for (int s = 0; s < L - kMinTraceValues; ++s)
      t.samples.push_back(static_cast<uint16_t>(0x1000 * (s % 16) + 31 * k + s));
    t.t1 = static_cast<uint16_t>(k % 19 == 5 ? 0x8001 : 0x0100 + k);
    t.t2 = static_cast<uint16_t>(k % 17 == 3 ? 0x8002 : 0x0200 + k);
    if (k % 13 == 9) t.t3 = 0x1111;
    if (k % 11 == 4) t.t4 = 0x2222;
    if (k % 37 == 21) values.push_back(0x1234);  // stray value: a header skip
    const std::vector<uint16_t> v = traceOf(t);
    values.insert(values.end(), v.begin(), v.end());
    if (values.size() <= limit) ++*whole;
  }
  return values;
}

class FastPathTest : public ReadoutTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  static constexpr int kBoards = 2;
  static constexpr int kBlocks = 3;
  int wholeTraces_ = 0;  // traces of all blocks queued that lie whole in their block

  void setUpRun(const PathCase& c, bool fast) {
    for (fake::Board& b : fake::gBoard) b = fake::Board();
    deviceResetForTest();
    boardControlResetForTest();
    readoutReset();
    statsZero();
    wholeTraces_ = 0;
    DebugLevel.store(c.debug);
    setReadout(&ReadoutSettings::format, c.format);
    setReadout(&ReadoutSettings::korveWordOrder, c.wordOrder);
    setReadout(&ReadoutSettings::useGroup, c.useGroup);
    setReadout(&ReadoutSettings::scanTable, c.scanTable);
    for (int j = 0; j < kScanPositions; ++j) setReadoutScanPosition(j, 1000 * j - 7);
    setReadout(&ReadoutSettings::suppressTrace, c.suppress);
    setReadout(&ReadoutSettings::reSortFlag, c.reSort);
    setReadout(&ReadoutSettings::useReadOutThreads, c.threads);
    setReadout(&ReadoutSettings::groupBase, 5);
    const int L = traceValues(c.traceLength, c.width);
    const int perBlock = c.width == 4 ? kMaxBlockValues : kBlockWords;
    for (int b = 1; b <= kBoards; ++b) {
      addTestBoard(b, c.traceLength, c.width);
      emptySortRings(b);
      uint64_t ts = 0x0000FFFFFF00ULL * b;  // crosses bit 28 and 32 early on
      for (int k = 0; k < kBlocks; ++k) {
        // One trace more than fits: the last one is cut at the block end.
        const std::vector<uint16_t> values =
            traceValuesFor(L, perBlock / L + 1, ts, static_cast<size_t>(perBlock), &wholeTraces_);
        queueBlock(b, blockOf(values, c.width));
      }
    }
  }

  std::vector<CallRecord> run(const PathCase& c, bool fast, std::string* lines) {
    setUpRun(c, fast);
    std::vector<CallRecord> calls;
    const int L = traceValues(c.traceLength, c.width);
    const int perBlock = c.width == 4 ? kMaxBlockValues : kBlockWords;
    const int passes = 2 * kBlocks * (perBlock / L + 3) + 4;
    foldResetForTest();  // both paths print their repeated lines alike
    StdoutCapture out;
    for (int pass = 0; pass < passes; ++pass) {
      for (int b = 1; b <= kBoards; ++b)
        if (c.threads != 0 || b == 1) gStaging.Cells[b].StagedLength = c.threads != 0 ? 0 : c.prefill;
      for (int b = 1; b <= kBoards; ++b) {
        const int w = c.threads != 0 ? b : 1;
        const int32_t before = readoutStagedUnits(w);
        CallRecord r;
        r.board = b;
        r.result = fast ? dacq_readout(b) : dacqReadoutGeneral(b);
        r.eventLength = readoutEventUnits(b);
        r.staged = readoutStagedUnits(w);
        r.available = gBoards.Run[b].DataAvailable;
        r.offset = gBoards.Run[b].DataOffset;
        r.current = gBoards.Run[b].CurrentTimestamp;
        r.previous = gBoards.Run[b].PreviousTimestamp;
        const int32_t end = r.staged > before ? r.staged : before;
        r.bytes.assign(eventUnit(w, before), eventUnit(w, end));
        r.counters.resize(kStatsCount);
        statsSnapshot(r.counters.data());
        calls.push_back(std::move(r));
      }
      for (int b = 1; b <= kBoards; ++b) readoutCountEvent(b);
    }
    *lines = out.text();
    return calls;
  }
};

TEST_P(FastPathTest, SameCallsAsTheGeneralPath) {
  const PathCase& c = GetParam();
  std::string generalLines, fastLines;
  const std::vector<CallRecord> general = run(c, false, &generalLines);
  const std::vector<CallRecord> fast = run(c, true, &fastLines);
  ASSERT_EQ(general.size(), fast.size());
  int decoded = 0;
  for (size_t i = 0; i < general.size(); ++i) {
    ASSERT_EQ(general[i], fast[i]) << "call " << i << " (board " << general[i].board << ")";
    decoded += general[i].result;
  }
  EXPECT_EQ(generalLines, fastLines);
  // The run decodes every whole trace of every block of both boards.
  EXPECT_EQ(decoded, wholeTraces_);
}

// L = 32 (the usual layout), 8 (no samples), 13 (width 2, five samples) and
// 9 (one sample); one thread per board and one for all, with a nearly full
// buffer and a buffer past the room every call is sure of.
const PathCase kPathCases[] = {
    {"Format4", 4, 0, 0, 0, 0, 0, 1, 16, 4, 0, 0},
    {"Format4Reversed", 4, 1, 0, 0, 0, 0, 1, 16, 4, 0, 0},
    {"Format4ScanTable3", 4, 0, 0, 3, 0, 0, 1, 16, 4, 0, 0},
    {"Format4ScanTable3Reversed", 4, 1, 0, 3, 0, 0, 0, 16, 4, 0, 0},
    {"Format4Suppressed", 4, 0, 0, 0, 1, 0, 1, 16, 4, 0, 0},
    {"Format4SuppressedReSorted", 4, 0, 0, 0, 1, 1, 1, 16, 4, 0, 0},
    {"Format4ReSortedWithSamples", 4, 1, 0, 0, 0, 1, 1, 16, 4, 0, 0},
    {"Format4NoSamples", 4, 0, 0, 3, 0, 0, 1, 4, 4, 0, 0},
    {"Format4NoSamplesReSorted", 4, 0, 0, 0, 0, 1, 0, 4, 4, 0, 0},
    {"Format4OddSamples", 4, 0, 0, 0, 0, 0, 1, 13, 2, 0, 0},
    {"Format4OneSampleReversed", 4, 1, 0, 3, 0, 0, 1, 9, 2, 0, 0},
    {"Format4OneThread", 4, 0, 0, 0, 0, 0, 0, 16, 4, 0, 0},
    {"Format4OneThreadNearlyFull", 4, 0, 0, 3, 0, 0, 0, 16, 4, kEventBufferUnits - 60, 0},
    {"Format4OneThreadPastTheSureRoom", 4, 1, 0, 0, 0, 0, 0, 16, 4, kEventBufferUnits - 2000, 0},
    {"Format4Debug1", 4, 0, 0, 0, 0, 0, 1, 16, 4, 0, 1},
    {"Format3", 3, 0, 0, 0, 0, 0, 1, 16, 4, 0, 0},
    {"Format3UseGroup", 3, 0, 1, 0, 0, 0, 1, 16, 4, 0, 0},
    {"Format3ScanTable3", 3, 0, 0, 3, 0, 0, 1, 16, 4, 0, 0},
    {"Format3UseGroupScanTable3", 3, 0, 1, 3, 0, 0, 0, 16, 4, 0, 0},
    {"Format3Suppressed", 3, 0, 1, 0, 1, 0, 1, 16, 4, 0, 0},
    {"Format3SuppressedReSorted", 3, 0, 0, 0, 1, 1, 1, 16, 4, 0, 0},
    {"Format3NoSamples", 3, 0, 0, 0, 0, 0, 1, 4, 4, 0, 0},
    {"Format3OddSamples", 3, 0, 0, 3, 0, 0, 1, 13, 2, 0, 0},
    {"Format3OneSampleUseGroup", 3, 0, 1, 0, 0, 0, 1, 9, 2, 0, 0},
    {"Format3OneThreadNearlyFull", 3, 0, 0, 3, 0, 0, 0, 16, 4, kEventBufferUnits - 40, 0},
    {"Format5", 5, 0, 0, 0, 0, 0, 1, 16, 4, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, FastPathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
