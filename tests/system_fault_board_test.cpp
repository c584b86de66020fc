// Board faults during a run: the simulated crate injects short and failed
// reads, blocks without a header, traces cut at a block end, backward
// timestamps of each class, bad trailers and a board that stops raising
// its ready bit. The run must go on, count each fault where it belongs,
// and send every complete hit the board made.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "tests/system_support.h"

namespace {

// What a faulty run left: the counters after the stop, the receiver's
// summary, and what the configuration made.
struct FaultRun {
  std::string summary;
  int32_t stats[kStatsCount];
  std::vector<SimHit> hits;   // every trace made, in order
  int blocks = 0;             // blocks made
  std::vector<uint8_t> bytes; // their bytes
  int64_t adcMade = 0, syncMade = 0;
  std::string output;  // zivida-dacq's console
};

struct BoardFaultCase {
  const char* name;
  const char* keys;                      // fault keys added to the crate
  bool everyHitArrives;                  // all complete hits made reach the receiver
  void (*check)(const FaultRun& r);
};

int64_t countHits(const FaultRun& r, bool (*pred)(const SimHit&)) {
  int64_t n = 0;
  for (const SimHit& h : r.hits)
    if (pred(h)) ++n;
  return n;
}

// Blocks that hold no trace header at all (no value with 0xEAD or 0xDAC in
// its low 12 bits), read from the bytes the crate made.
int64_t blocksWithoutHeader(const FaultRun& r) {
  int64_t n = 0;
  for (int b = 0; b < r.blocks; ++b) {
    const uint8_t* p = r.bytes.data() + static_cast<size_t>(b) * kSimBlockBytes;
    bool header = false;
    for (uint32_t i = 0; i < kSimBlockBytes && !header; i += 2) {
      uint16_t v = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
      header = (v & 0xFFF) == 0xEAD || (v & 0xFFF) == 0xDAC;
    }
    if (!header) ++n;
  }
  return n;
}

// Blocks with traces whose last trace ends before the block does: the
// zeros after it hold no header.
int64_t zeroTails(const FaultRun& r) {
  constexpr uint32_t kValues = kSimBlockBytes / 2, kTrace = 32;  // trace=16, width=4
  int64_t n = 0;
  for (size_t i = 0; i < r.hits.size(); ++i) {
    bool last = i + 1 == r.hits.size() || r.hits[i + 1].block != r.hits[i].block;
    if (last && !r.hits[i].cut && r.hits[i].offset + kTrace < kValues) ++n;
  }
  return n;
}

const BoardFaultCase kBoardFaults[] = {
    {"ShortReads", "short_every=5", true,
     [](const FaultRun& r) {
       // Every fifth driver read moves half of what it asks: the device
       // layer asks again for the rest, so the decoder sees whole blocks.
       EXPECT_EQ(r.stats[kStatShortReads], 0);
       EXPECT_EQ(r.stats[kStatBlockReads], r.blocks);
     }},
    {"FailedReads", "fail_every=4", true,
     [](const FaultRun& r) {
       // Every fourth read fails: counted, and the re-arm serves the block
       // again, so every block is read once in full.
       EXPECT_GT(r.stats[kStatShortReads], 10);
       EXPECT_EQ(r.stats[kStatShortReads], r.stats[kStatBlockReads] / 4);
       EXPECT_EQ(r.stats[kStatBlockReads] - r.stats[kStatShortReads], r.blocks);
       EXPECT_NE(r.output.find("[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 5\n"),
                 std::string::npos);
     }},
    {"BlocksWithoutHeader", "noheader_every=3", true,
     [](const FaultRun& r) {
       // Each such block once; the zeros that end the last block once more.
       int64_t empty = blocksWithoutHeader(r);
       EXPECT_GE(empty, r.blocks / 3 - 1);
       EXPECT_EQ(r.stats[kStatNoHeader], empty + zeroTails(r));
       // Said for each, folded when it repeats: a few lines in full and
       // the rest counted in summaries.
       const std::string line = "Cannot find trace header - 2048 is too big!!";
       EXPECT_EQ(foldedCountOf(r.output, line), empty);
       EXPECT_LE(countOf(r.output, line + "\n"), 2 * kFoldBurst) << "folded";
     }},
    {"CutTraces", "cut_every=2", true,
     [](const FaultRun& r) {
       int64_t cut = countHits(r, [](const SimHit& h) { return h.cut != 0; });
       EXPECT_GE(cut, r.blocks / 2 - 1);
       EXPECT_EQ(r.stats[kStatCutTraces], cut) << "the first part is not a hit";
       // Headers are found after the zeros before each first part and
       // after each second part at the start of the next block.
       EXPECT_EQ(r.stats[kStatHeaderSkips], 2 * cut);
     }},
    {"SmallBackwardSteps", "jump_small_every=7", true,
     [](const FaultRun& r) {
       int64_t n = countHits(r, [](const SimHit& h) { return h.jump == 1; });
       EXPECT_GT(n, 100);
       EXPECT_EQ(r.stats[kStatJumpHeld], n);
       EXPECT_EQ(r.stats[kStatJumpMedium], 0);
       EXPECT_EQ(r.stats[kStatJumpLarge], 0);
     }},
    {"MediumBackwardSteps", "jump_medium_every=7", true,
     [](const FaultRun& r) {
       int64_t n = countHits(r, [](const SimHit& h) { return h.jump == 2; });
       EXPECT_GT(n, 100);
       EXPECT_EQ(r.stats[kStatJumpMedium], n);
       EXPECT_EQ(r.stats[kStatJumpHeld], 0);
       EXPECT_EQ(r.stats[kStatJumpLarge], 0);
     }},
    {"LargeBackwardSteps", "jump_large_every=7", true,
     [](const FaultRun& r) {
       int64_t n = countHits(r, [](const SimHit& h) { return h.jump == 3; });
       EXPECT_GT(n, 20);
       EXPECT_EQ(r.stats[kStatJumpLarge], n);
       EXPECT_EQ(r.stats[kStatJumpHeld], 0);
       EXPECT_EQ(r.stats[kStatJumpMedium], 0);
     }},
    {"BadTrailers", "badtrailer_every=3,badtrailer_mask=0xF", true,
     [](const FaultRun& r) {
       auto bit = [&](int mask) {
         int64_t n = 0;
         for (const SimHit& h : r.hits)
           if (!h.cut && (h.badTrailer & mask)) ++n;
         return n;
       };
       EXPECT_GT(bit(1), 100);
       EXPECT_EQ(r.stats[kStatTrailer1Bit15], bit(1));
       EXPECT_EQ(r.stats[kStatTrailer2Bit15], bit(2));
       EXPECT_EQ(r.stats[kStatTrailer3], bit(4));
       EXPECT_EQ(r.stats[kStatTrailer4], bit(8));
     }},
    {"BadSecondTrailerOnly", "badtrailer_every=2,badtrailer_mask=2", true,
     [](const FaultRun& r) {
       EXPECT_GT(r.stats[kStatTrailer2Bit15], 100);
       EXPECT_EQ(r.stats[kStatTrailer1Bit15], 0);
       EXPECT_EQ(r.stats[kStatTrailer3], 0);
       EXPECT_EQ(r.stats[kStatTrailer4], 0);
     }},
    {"StalledBoard", "stall_after=10", false,
     [](const FaultRun& r) {
       // Only what the first ten blocks held arrives; the board is polled
       // on and on without ever being ready.
       int64_t adc = 0, sync = 0;
       for (const SimHit& h : r.hits) {
         if (h.block >= 10 || h.cut) continue;
         if (h.id < 16) ++adc;
         else if (h.id == 16) ++sync;
       }
       EXPECT_EQ(summaryValue(r.summary, "adc_hits"), adc) << r.summary;
       EXPECT_EQ(summaryValue(r.summary, "sync_records"), sync);
       EXPECT_EQ(r.stats[kStatBlockReads], 10);
       EXPECT_GE(r.stats[kStatLoopPasses], 200) << "the loop goes on polling";
     }},
};

class BoardFault : public RunSystemTest, public ::testing::WithParamInterface<BoardFaultCase> {};

TEST_P(BoardFault, RunGoesOnCountsTheFaultAndSendsEveryCompleteHit) {
  const BoardFaultCase& c = GetParam();
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream();
  std::string sim = std::string("boards=1,trace=16,width=4,seed=31,hits=4000,") + c.keys;
  ASSERT_TRUE(startDacq(sim));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  if (std::string(c.name) == "StalledBoard") {
    ASSERT_TRUE(waitStat(kStatBlockReads, 10));
    ASSERT_TRUE(waitStat(kStatLoopPasses, 200));
  } else {
    waitRunIdle();
  }
  ASSERT_EQ(ctl({"stop"}), 0);
  EXPECT_EQ(get("DACQ_State"), 1);
  ASSERT_EQ(ctl({"interrupt"}), 0);  // publish the counters as they stand

  FaultRun r;
  r.summary = stopReceiver();
  for (int i = 0; i < kStatsCount; ++i) r.stats[i] = stat(i);
  r.blocks = simGenerate(sim.c_str(), 0, 1u << 20, &r.bytes, &r.hits);
  ASSERT_GT(r.blocks, 0);
  for (const SimHit& h : r.hits) {
    if (h.cut) continue;
    if (h.id < 16) ++r.adcMade;
    else if (h.id == 16) ++r.syncMade;
  }
  r.output = dacq_.output();
  EXPECT_EQ(summaryValue(r.summary, "format_errors"), 0) << r.summary;
  EXPECT_EQ(summaryValue(r.summary, "sequence_errors"), 0);
  if (c.everyHitArrives) {
    EXPECT_EQ(r.adcMade, 4000);
    EXPECT_EQ(summaryValue(r.summary, "adc_hits"), r.adcMade) << r.summary;
    EXPECT_EQ(summaryValue(r.summary, "sync_records"), r.syncMade);
  }
  c.check(r);
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardFault, ::testing::ValuesIn(kBoardFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class FailingBoard : public RunSystemTest {};

// A board whose length control fails before every read, so that every
// read fails too (EINVAL, as a driver refuses a read of an unset length):
// the console gets a bounded number of lines, not a pair per read. The
// length control is silent and counted; the read failures are said in full
// kFoldBurst times and then summarised ("... repeated N times in the last
// S s"), and the summaries account for every one.
TEST_F(FailingBoard, FailingReadsDoNotFloodTheConsole) {
  constexpr int kSeconds = 3;
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream();
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=31,fail_ctl=0x80002090"));
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(kStatShortReads, 1000)) << "the reads fail again and again";
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  ASSERT_EQ(ctl({"stop"}), 0);
  ASSERT_EQ(ctl({"interrupt"}), 0);  // publish the counters as they stand
  stopReceiver();
  const std::string out = dacq_.output();
  const int32_t failed = stat(kStatShortReads);
  EXPECT_GE(stat(kStatLengthControlFailures), failed) << "one before each failed read";
  EXPECT_EQ(countOf(out, "IOCTL_RTDEX_SET_LENGTH failed:"), 0) << "its result is to be ignored";
  const std::string line = "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 22";
  int lines = 0;
  for (const std::string& l : splitLines(out))
    lines += l.find("RTDEx") != std::string::npos || l.find("Invalid argument") == 0;
  // Per second at most kFoldBurst reports of two lines, and one summary
  // per fold interval; the run lasted a few seconds more than kSeconds
  // (start, the wait above, the stop).
  EXPECT_LE(lines, 2 * kFoldBurst * (kSeconds + 3) + kSeconds) << out;
  EXPECT_GE(countOf(out, line + "\nInvalid argument\n"), 1) << "said verbatim first";
  // Every failed read is said: in full or in a summary's count (the
  // summaries of the last interval come out at the stop).
  EXPECT_EQ(foldedCountOf(out, line + "\nInvalid argument"), failed);
}

}  // namespace
