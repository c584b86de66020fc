// Block read and trace-header location: unpacking by width, header search,
// completeness, failures, messages, counters and the staging bounds.
#include <gtest/gtest.h>

#include "tests/readout_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

TraceSpec adc(int id, uint64_t ts, int samples = 0) {
  TraceSpec t;
  t.header = static_cast<uint16_t>((id << 12) | kMarkerAdc);
  t.timestamp = ts;
  t.samples = rampSamples(samples);
  t.t1 = 0x11;
  t.t2 = 0x22;
  return t;
}

// Back-to-back traces from value 0 with increasing timestamps.
std::vector<uint16_t> traceRun(int count, int L, uint64_t firstTs = 100) {
  std::vector<uint16_t> v;
  for (int i = 0; i < count; ++i) {
    std::vector<uint16_t> t = traceOf(adc(i % 16, firstTs + 10 * i, L - 8));
    v.insert(v.end(), t.begin(), t.end());
  }
  return v;
}

class DecodeTest : public ReadoutTest {};

TEST_F(DecodeTest, BlockOf2048ValuesYields64TracesThenReadsAgain) {
  addTestBoard(1, 16, 4);  // L = 32
  queueBlock(1, blockOf(traceRun(64, 32), 4));
  queueBlock(1, blockOf(traceRun(1, 32, 5000), 4));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(dacq_readout(1), 1) << i;
  EXPECT_EQ(statsValue(kStatBlockReads), 1);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 0);
  EXPECT_EQ(gBoards.Run[1].DataOffset, 2048);
  EXPECT_EQ(fake::gBoard[1].rearmPulses, 1);
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(statsValue(kStatBlockReads), 2);
  EXPECT_EQ(fake::gBoard[1].rearmPulses, 2);
  EXPECT_EQ(statsValue(kStatReadoutCalls), 65);
  EXPECT_EQ(statsValue(kStatHeaderSkips), 0);
  // Every hit staged in turn: 22 units each (4 items, trace item, 12 words).
  EXPECT_EQ(readoutStagedUnits(1), 65 * 22);
}

TEST_F(DecodeTest, Width2TakesOnlyTheLowerHalfOfEachWord) {
  addTestBoard(1, 16, 2);  // L = 16
  // The upper halves hold ADC headers that must not be seen.
  queueBlock(1, blockOf(traceRun(2, 16), 2, 0x3EAD));
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 1024 - 16);
  ASSERT_EQ(dacq_readout(1), 1);
  StdoutCapture out;
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(out.text(), "Cannot find trace header - 992 is too big!!\n");

  queueBlock(1, blockOf({}, 2, 0x3EAD));
  StdoutCapture again;
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(again.text(), "Cannot find trace header - 1024 is too big!!\n");
  EXPECT_EQ(statsValue(kStatNoHeader), 2);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 0);
}

TEST_F(DecodeTest, HeaderIdsFromMarkerAndField) {
  const struct {
    uint16_t header;
    int id;
  } cases[] = {{0x0EAD, 0}, {0x1EAD, 1}, {0xFEAD, 15}, {0x0DAC, 16},
               {0x1DAC, 17}, {0x2DAC, 18}, {0x3DAC, 16}, {0x7DAC, 16}};
  std::vector<uint16_t> values;
  for (const auto& c : cases) {
    TraceSpec t = adc(0, 0x10000);
    t.header = c.header;
    std::vector<uint16_t> v = traceOf(t);
    values.insert(values.end(), v.begin(), v.end());
  }
  addTestBoard(1, 4, 4);  // L = 8
  queueBlock(1, blockOf(values, 4));
  DebugLevel.store(1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    StdoutCapture out;
    ASSERT_EQ(dacq_readout(1), 1);
    const std::string expected = "Good data; ID=1; Offset=" + std::to_string(8 * i) +
                                 "; Fixup=0; adc=" + std::to_string(cases[i].id) + "\n";
    EXPECT_EQ(out.text(), expected) << std::hex << cases[i].header;
  }
}

TEST_F(DecodeTest, ValuesBeforeAHeaderAreSkipped) {
  addTestBoard(1, 4, 4);
  std::vector<uint16_t> values = {0x1234, 0x0EAC, 0xEAD0};  // not headers
  std::vector<uint16_t> t = traceOf(adc(2, 500));
  values.insert(values.end(), t.begin(), t.end());
  t = traceOf(adc(3, 600));
  values.insert(values.end(), t.begin(), t.end());
  queueBlock(1, blockOf(values, 4));
  DebugLevel.store(1);
  {
    StdoutCapture out;
    ASSERT_EQ(dacq_readout(1), 1);
    EXPECT_EQ(out.text(), "RTDEXFixup is set to 3\nGood data; ID=1; Offset=3; Fixup=3; adc=2\n");
  }
  EXPECT_EQ(statsValue(kStatHeaderSkips), 1);
  EXPECT_EQ(gBoards.Run[1].DataOffset, 3 + 8);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 2048 - 11);
  StdoutCapture out;
  ASSERT_EQ(dacq_readout(1), 1);  // header right at DataOffset: no fixup
  EXPECT_EQ(out.text(), "Good data; ID=1; Offset=11; Fixup=0; adc=3\n");
  EXPECT_EQ(statsValue(kStatHeaderSkips), 1);
}

TEST_F(DecodeTest, CutTraceIsDroppedAndItsTailSkippedInTheNextBlock) {
  addTestBoard(1, 16, 4);  // L = 32
  // The block opens with 22 values of an earlier trace's tail, then 63
  // whole traces, then the first 10 values of a trace cut by the block end;
  // the next block starts with the 22 values left of it.
  std::vector<uint16_t> first(22, 0);
  const std::vector<uint16_t> run = traceRun(63, 32);
  first.insert(first.end(), run.begin(), run.end());
  const std::vector<uint16_t> cut = traceOf(adc(5, 9999, 24));
  first.insert(first.end(), cut.begin(), cut.begin() + 10);
  ASSERT_EQ(first.size(), 2048u);
  std::vector<uint16_t> second(cut.begin() + 10, cut.end());
  const std::vector<uint16_t> next = traceRun(1, 32, 20000);
  second.insert(second.end(), next.begin(), next.end());
  queueBlock(1, blockOf(first, 4));
  queueBlock(1, blockOf(second, 4));

  for (int i = 0; i < 63; ++i) ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(statsValue(kStatHeaderSkips), 1);
  EXPECT_EQ(dacq_readout(1), 0);  // 10 values left of a trace of 32
  EXPECT_EQ(statsValue(kStatCutTraces), 1);
  EXPECT_EQ(statsValue(kStatHeaderSkips), 1);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 0);
  DebugLevel.store(1);
  StdoutCapture out;
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(out.text(), "RTDEXFixup is set to 22\nGood data; ID=1; Offset=22; Fixup=22; adc=0\n");
  EXPECT_EQ(statsValue(kStatHeaderSkips), 2);
  EXPECT_EQ(statsValue(kStatBlockReads), 2);
}

TEST_F(DecodeTest, ShortReadReportsAndRearms) {
  addTestBoard(1, 16, 4);
  fake::gBoard[1].rxOverrun = 3;
  fake::gBoard[1].txUnderrun = 4;
  queueBlock(1, {});  // the device read fails
  DebugLevel.store(1);
  {
    StdoutCapture out;
    EXPECT_EQ(dacq_readout(1), 0);
    const std::string text = out.text();
    EXPECT_NE(text.find("RTDEx ERRORs REPORT:\n"
                        "--------------------\n"
                        "RTDEx  read request 4096; received 0\n"
                        "RX OVERRUN  COUNT = 3\n"
                        "TX UNDERRUN COUNT = 4\n"
                        "--------------------\n"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(statsValue(kStatShortReads), 1);
  EXPECT_EQ(statsValue(kStatBlockReads), 1);
  EXPECT_EQ(fake::gBoard[1].rearmPulses, 1);
  EXPECT_LE(gBoards.Run[1].DataAvailable, 0);
  EXPECT_EQ(readoutStagedUnits(1), 0);

  // Failing error counters: the fixed message whatever DebugLevel is.
  DebugLevel.store(0);
  fake::gBoard[1].errorCountersFail = true;
  queueBlock(1, {});
  {
    StdoutCapture out;
    EXPECT_EQ(dacq_readout(1), 0);
    EXPECT_NE(out.text().find("GET_RTDEX_ERROR IOCTL ERROR!!!\n"), std::string::npos);
  }
  EXPECT_EQ(statsValue(kStatShortReads), 2);
  EXPECT_EQ(fake::gBoard[1].rearmPulses, 2);

  // The next good block decodes normally.
  queueBlock(1, blockOf(traceRun(1, 32), 4));
  EXPECT_EQ(dacq_readout(1), 1);
}

TEST_F(DecodeTest, AbsentAndNotReadyBoards) {
  EXPECT_EQ(dacq_readout(3), 0);  // absent: nothing counted
  EXPECT_EQ(statsValue(kStatNotReady), 0);
  addTestBoard(2, 16, 4);
  gBoards.Run[2].BoardReady = 0;
  queueBlock(2, blockOf(traceRun(1, 32), 4));
  EXPECT_EQ(dacq_readout(2), 0);
  EXPECT_EQ(statsValue(kStatNotReady), 1);
  EXPECT_EQ(statsValue(kStatReadoutCalls), 0);
  EXPECT_EQ(fake::gBoard[2].deviceReads, 0);
  EXPECT_EQ(dacq_readout(0), 0);
  EXPECT_EQ(dacq_readout(9), 0);
}

TEST_F(DecodeTest, DebugLevelMessagesInOrder) {
  addTestBoard(1, 4, 4);
  queueBlock(1, blockOf(traceRun(2, 8), 4));
  DebugLevel.store(4);
  StdoutCapture out;
  ASSERT_EQ(dacq_readout(1), 1);
  std::vector<std::string> mine;
  for (const std::string& line : splitLines(out.text()))
    if (line.rfind("Found register", 0) != 0 && line.rfind("Set register", 0) != 0 &&
        line.rfind("Zivida16_", 0) != 0)
      mine.push_back(line);
  const std::string blockWords =
      ">0x00640ead 0x00000000 0x00220011 0x00000064 0x006e1ead 0x00000000 0x00220011 "
      "0x0000006e ";
  ASSERT_EQ(mine.size(), 8u) << out.text();
  EXPECT_EQ(mine[0], "(#1)DataAvailable = 0x0; DataOffset = 0x0");
  EXPECT_EQ(mine[1], "Reading block via RTDEX of length 4096");
  EXPECT_EQ(mine[2], "Reading block via RTDEX returns 4096");
  EXPECT_EQ(mine[3].substr(0, blockWords.size()), blockWords);
  EXPECT_EQ(mine[4].substr(0, 45), ">0x00000ead 0x00000064 0x00000000 0x00000000 ");
  EXPECT_EQ(mine[5], "(#2)DataAvailable = 0x800; DataOffset = 0x0");
  EXPECT_EQ(mine[6], "(#3)DataAvailable = 0x7f8; DataOffset = 0x8");
  EXPECT_EQ(mine[7], "Good data; ID=1; Offset=0; Fixup=0; adc=0");
  EXPECT_EQ(mine[3].size(), 1u + 32 * 11);
  // dumpBoardRegisters ran: ten register lines.
  int dumped = 0;
  for (const std::string& line : splitLines(out.text())) dumped += line.rfind("Found register 0x3", 0) == 0;
  EXPECT_GE(dumped, 10);
}

TEST_F(DecodeTest, ShortTraceLengthsCountAsCutTraces) {
  const struct {
    int traceLength, width, check;
  } layouts[] = {{4, 4, 0}, {3, 4, -1}, {8, 2, 0}, {7, 2, -1}, {0, 4, -1},
                 {1024, 4, 0}, {1025, 4, -2}, {1024, 2, 0}, {1025, 2, -2}, {4095, 0, -2}};
  for (const auto& l : layouts)
    EXPECT_EQ(traceLayoutCheck(l.traceLength, l.width), l.check) << l.traceLength << "/" << l.width;

  addTestBoard(1, 3, 4);  // L = 6
  queueBlock(1, blockOf(traceRun(4, 8), 4));
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(statsValue(kStatCutTraces), 1);
  EXPECT_EQ(readoutStagedUnits(1), 0);
}

// The acquisition thread's pass with one thread for all boards: begin at
// board 1, every board's call, finish. The event handed on is all that the
// pass staged, under board 1; a pass that stages nothing hands nothing on.
TEST_F(DecodeTest, OneThreadForAllBoardsStagesIntoBoard1) {
  setReadout(&ReadoutSettings::useReadOutThreads, 0);
  setReadout(&ReadoutSettings::format, 3);
  addTestBoard(1, 4, 4);
  addTestBoard(2, 4, 4);
  queueBlock(1, blockOf(traceRun(1, 8, 100), 4));
  queueBlock(2, blockOf(traceRun(1, 8, 200), 4));
  readoutBeginEvent(1);
  ASSERT_EQ(dacq_readout(1), 1);
  ASSERT_EQ(dacq_readout(2), 1);
  EXPECT_EQ(readoutStagedUnits(1), 10);
  EXPECT_EQ(readoutStagedUnits(2), 0);
  EXPECT_EQ(readoutEventUnits(2), 5);
  // Board 2's group is 17 (0x11); its words follow board 1's.
  EXPECT_EQ(words16(1, 5, 5), (Words{0x0011, 0x11, 0x0111, 0x22, 0x0211, 200, 0x0311, 0, 0x0411, 0}));
  EXPECT_EQ(readoutFinishEvent(1), 10);
  EXPECT_EQ(readoutEventUnits(1), 10);

  readoutBeginEvent(1);
  EXPECT_EQ(readoutStagedUnits(1), 0);
  EXPECT_EQ(readoutFinishEvent(1), 0);
  EXPECT_EQ(readoutEventUnits(1), 10);  // the pass that found nothing changes nothing
}

// A call that cannot be sure its output fits leaves the trace (or the block)
// for the next pass, and a board put off so reserves its room.
TEST_F(DecodeTest, FullEventBufferDefersTheTraceWithoutLosingIt) {
  setReadout(&ReadoutSettings::useReadOutThreads, 0);
  addTestBoard(1, 16, 4);  // format 4, L = 32: a hit writes 22 units, bound 24
  addTestBoard(2, 16, 4);
  queueBlock(1, blockOf(traceRun(2, 32, 100), 4));
  queueBlock(2, blockOf(traceRun(2, 32, 500), 4));

  gStaging.Cells[1].StagedLength = kEventBufferUnits - 30;
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(readoutStagedUnits(1), kEventBufferUnits - 8);
  EXPECT_EQ(dacq_readout(2), 0);  // 8 units free: put off before its block is read
  EXPECT_EQ(fake::gBoard[2].deviceReads, 0);
  EXPECT_EQ(statsValue(kStatReadoutCalls), 1);

  // Next pass with 40 units free: board 1 must leave board 2's 24.
  gStaging.Cells[1].StagedLength = kEventBufferUnits - 40;
  EXPECT_EQ(dacq_readout(1), 0);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 2048 - 32);
  ASSERT_EQ(dacq_readout(2), 1);
  EXPECT_EQ(readoutStagedUnits(1), kEventBufferUnits - 18);

  // Reservation served: every hit of both boards comes out in order.
  readoutBeginEvent(1);
  ASSERT_EQ(dacq_readout(1), 1);
  ASSERT_EQ(dacq_readout(2), 1);
  EXPECT_EQ(units32(1, 0, 2)[1], 110u);   // board 1's second hit
  EXPECT_EQ(units32(1, 22, 2)[1], 510u);  // board 2's second hit
  EXPECT_EQ(statsValue(kStatBlockReads), 2);
}

TEST_F(DecodeTest, InconsistentBookkeepingNeverReadsOrWritesOutside) {
  addTestBoard(1, 16, 4);
  queueBlock(1, blockOf(traceRun(1, 32), 4));
  gBoards.Run[1].DataAvailable = 5000;  // not from a block: a new block is read
  gBoards.Run[1].DataOffset = 100;
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(statsValue(kStatBlockReads), 1);
  gStaging.Cells[1].StagedLength = -4;
  EXPECT_EQ(dacq_readout(1), 0);
  gStaging.Cells[1].StagedLength = kEventBufferUnits + 1;
  EXPECT_EQ(dacq_readout(1), 0);
  gBoards.BlockLength[1] = 5000;  // read as a whole block
  readoutBeginEvent(1);
  gBoards.Run[1].DataAvailable = 0;
  queueBlock(1, blockOf(traceRun(1, 32), 4));
  ASSERT_EQ(dacq_readout(1), 1);
  EXPECT_EQ(gBoards.Run[1].DataAvailable, 2048 - 32);
}

}  // namespace
