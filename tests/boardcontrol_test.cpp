// tests/boardcontrol_test.cpp: board discovery, the start and stop
// sequences and the run operations, checked against the register traffic
// the simulated crate recorded.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "boardcontrol/boardcontrol.h"
#include "device/device.h"
#include "counters/counters.h"
#include "services/livevars.h"
#include "services/services.h"
#include "sim/sim.h"
#include "tests/crate_fixture.h"
#include "tests/testsupport.h"

namespace {

// Numbers are printed in hex without a 0x prefix or padding, and Expected builds its lines with
// the same helper, so recorded and expected traffic can be compared as plain strings.
std::string hex(const char* kind, uint32_t reg, uint32_t value) {
  char text[48];
  snprintf(text, sizeof text, "%s %x %x", kind, reg, value);
  return text;
}

// The traffic of a board as lines: "W reg value", "R reg value", "RESET a b".
std::vector<std::string> traffic(int dev) {
  std::vector<std::string> lines;
  for (const SimRecord& r : simRecords(dev)) {
    if (r.op == IOCTL_WRITE_SET_HSREG) {
      lines.push_back(hex("W", r.reg, r.value));
    } else if (r.op == IOCTL_GET_HSREG) {
      lines.push_back(hex("R", r.reg, r.value));
    } else if (r.op == IOCTL_RTDEX_RESET) {
      // Both reset flags travel in one value, the first in the low byte and the second above it:
      // 0x0101 becomes "RESET 1 1".
      lines.push_back(hex("RESET", r.value & 0xFF, r.value >> 8));
    } else if (r.op == IOCTL_RTDEX_SET_LENGTH) {
      lines.push_back(hex("LENGTH", r.value, 0));
    } else if (r.op == kSimOpRead) {
      lines.push_back(hex("READ", r.value, r.length));
    } else {
      // An operation with no branch of its own still yields a line, so an unexpected control
      // breaks the comparison instead of vanishing from it.
      lines.push_back(hex("CONTROL", r.op, r.value));
    }
  }
  return lines;
}

// The sequences as the register protocol defines them.
struct Expected {
  std::vector<std::string> lines;
  // times is how often the same word goes out in a row: the start and stop sequences repeat their
  // words, while the re-arm writes each word once.
  void write(uint32_t reg, uint32_t value, int times = 1) {
    for (int i = 0; i < times; ++i) lines.push_back(hex("W", reg, value));
  }
  // Select twice, read once; word is what the board answers.
  void read(uint32_t address, uint32_t word) {
    // The register address goes in the upper half of the select word, so 0x30 is selected as
    // 0x300000. The answer carries the address there too, with the register's value in the lower
    // half: 0x300123 is value 0x123 of register 0x30.
    write(0x74, address << 16, 2);
    lines.push_back(hex("R", 0x74, word));
  }
  // word holds address and value together, as in a port answer: 0x390004 writes 4 to register
  // 0x39.
  void module(uint32_t word, int times) { write(0x70, word, times); }
  void reset(int a, int b) { lines.push_back(hex("RESET", a, b)); }
};

// Boards count from 1 in gBoards and in the board calls, devices from 0 in the crate's settings
// and in traffic(). With a plain "boards=N" crate, board b is therefore device b - 1.
class BoardControlTest : public SimCrateTest {
 protected:
  // A crate, set up, with its records cleared.
  void crate(const char* config) {
    // A failed ASSERT here leaves only this helper; the calling test runs on, with its boards not
    // set up.
    ASSERT_EQ(simConfigure(config), 0);
    StdoutCapture quiet;
    setupBoards();
    // Set-up has its own register and device traffic; clearing it last lets traffic() begin with
    // the first call the test itself makes.
    simClearRecords();
  }
  // The same from nothing: no board listed, no board table kept.
  void freshCrate(const char* config) {
    // Needed when one test goes through several crates: set-up opens nothing again for boards it
    // already holds, so handles of the previous crate would otherwise stay in the table.
    deviceResetForTest();
    boardControlResetForTest();
    crate(config);
  }
  // Returns what goBoards printed. The crate's records are not cleared here, so the traffic of
  // repeated starts adds up unless the test clears it.
  std::string start() {
    StdoutCapture out;
    goBoards();
    return out.text();
  }
};

// Counts occurrences that do not overlap, moving on by the length of what after each hit. what
// must not be empty, or the search position would never advance.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

/* ------------------------------------------------------------------------ */
/* Discovery                                                                 */
/* ------------------------------------------------------------------------ */

TEST_F(BoardControlTest, SetupMapsFamilyZeroBoardsInDeviceOrder) {
  // The middle device, 5, is passed over. Board numbers stay without gaps all the same: device 3
  // becomes board 1 and device 7 board 2.
  ASSERT_EQ(simConfigure("devices=3:5:7,ids=0x82:0x86:0x8F"), 0);
  StdoutCapture out;
  setupBoards();
  EXPECT_EQ(out.text(),
            "Board VHS-ADC-8/16 found -> Slot ID[0] \n"
            "Board VHS-ADC-8/16 found -> Slot ID[1] \n"
            "ZIVIDA setup complete\n");
  EXPECT_EQ(simDeviceOfHandle(gBoards.DeviceHandleTable[1]), 3);
  EXPECT_EQ(simDeviceOfHandle(gBoards.DeviceHandleTable[2]), 7);
  // Entry -1 marks a board number without a device. The table is used from index 1.
  for (int b = 3; b <= kMaxBoards; ++b) EXPECT_EQ(gBoards.DeviceHandleTable[b], -1) << b;
  EXPECT_EQ(gBoards.BoardsFound, 2);
  // This stays 1 with two boards found, so it must not be read as a number of boards.
  EXPECT_EQ(gBoards.BoardsOpened, 1);

  // A second set-up prints the same lines and opens nothing again.
  size_t opened = simOpenLog().size();
  StdoutCapture again;
  setupBoards();
  EXPECT_EQ(again.text(), out.text());
  EXPECT_EQ(simOpenLog().size(), opened);
}

TEST_F(BoardControlTest, SetupWithoutBoardsOrWithMoreThanEight) {
  struct Case {
    const char* config;
    int found;
    bool warning;
  };
  // The eleven-board case has to stay last, because the check after the loop looks at the table it
  // leaves behind. It also shows the limit: eleven devices give eight boards and no warning.
  const Case cases[] = {{"boards=0", 0, true}, {"boards=11", 8, false}};
  for (const Case& c : cases) {
    deviceResetForTest();
    boardControlResetForTest();
    ASSERT_EQ(simConfigure(c.config), 0);
    StdoutCapture out;
    setupBoards();
    std::string text = out.text();
    EXPECT_EQ(gBoards.BoardsFound, c.found) << c.config;
    EXPECT_EQ(count(text, "found -> Slot ID["), static_cast<size_t>(c.found)) << c.config;
    EXPECT_EQ(count(text, "Warning: No VHS-ADC-8/16 boards found!! \n"), c.warning ? 1u : 0u);
    EXPECT_NE(text.find("ZIVIDA setup complete\n"), std::string::npos);
  }
  // Boards 9 to 11 never get a BoardIndex.
  EXPECT_EQ(simDeviceOfHandle(gBoards.DeviceHandleTable[8]), 7);
}

TEST_F(BoardControlTest, GroupBasesAreReadAtEverySetup) {
  struct Case {
    int group, sync;
    int expectGroup, expectSync;
  };
  // Only 0 counts as unset and is replaced, by 1 for the group base and 128 for the sync base.
  // Negative values pass through unchanged. The boards are not reset between cases, so each set-up
  // has to pick up the new values by itself.
  const Case cases[] = {{0, 0, 1, 128}, {5, 200, 5, 200}, {-3, -1, -3, -1}};
  ASSERT_EQ(simConfigure("boards=1"), 0);
  for (const Case& c : cases) {
    assignNetInt("DACQ_GroupBase", 0, 1, c.group);
    assignNetInt("DACQ_SYNCGroupBase", 0, 1, c.sync);
    StdoutCapture quiet;
    setupBoards();
    EXPECT_EQ(boardSettings().groupBase, c.expectGroup);
    EXPECT_EQ(boardSettings().syncGroupBase, c.expectSync);
  }
}

TEST_F(BoardControlTest, ClearHardwareConfigBringsTheTicksBack) {
  struct Case {
    int poll, delay;
    int expectPoll, expectDelay;
  };
  // Both ticks share the lower limit 100 but not the replacement: 99 becomes 100 for the poll and
  // 2000 for the delay, while 100 itself is kept by both.
  const Case cases[] = {{99, 99, 100, 2000}, {100, 100, 100, 100}, {-7, 5000, 100, 5000}};
  for (const Case& c : cases) {
    netPut(gLive.pollTicks, c.poll);
    netPut(gLive.delayTicks, c.delay);
    StdoutCapture out;
    clearHardwareConfig();
    EXPECT_EQ(out.text(), "Hardware configuration cleared\n");
    EXPECT_EQ(netGet(gLive.pollTicks), c.expectPoll);
    EXPECT_EQ(netGet(gLive.delayTicks), c.expectDelay);
  }
}

/* ------------------------------------------------------------------------ */
/* Start and stop                                                            */
/* ------------------------------------------------------------------------ */

TEST_F(BoardControlTest, StartSequenceWritesEveryWordTwiceAndPulsesTheMasks) {
  crate("boards=2,trace=0x123,width@0=0,channels@0=0,width@1=2,channels@1=3");
  simSetModuleRegister(0, 0x2000, 0x0001);  // channel 2 of board 1: bit 0 already set
  simSetModuleRegister(0, 0x39, 0x0104);
  // Board 1: 0x82 reads 0 (16 channels, width 4).
  Expected one;
  one.read(0x30, 0x300123);
  one.read(0x82, 0x820000);
  for (uint32_t j = 0; j < 16; ++j) {
    // Shifting the address j * 0x1000 into the upper half puts the channel number in the top four
    // bits: channel 2 answers 0x20000001, its preset bit 0 included.
    uint32_t word = j << 28 | (j == 2 ? 1 : 0);
    one.read(j * 0x1000, word);
    // The pulse sets bit 0 and then writes back the word as it was read. For channel 2, where bit
    // 0 was already set, both steps write 0x20000001.
    one.module(word | 1, 2);
    one.module(word, 2);
  }
  one.read(0x39, 0x390104);
  // The pulse ORs in 0x0221, which is bits 0, 5 and 9: 0x0104 becomes 0x0325. The next write takes
  // just these bits away again, so bits 2 and 8 survive.
  one.module(0x390325, 2);
  one.module(0x390104, 2);
  one.reset(1, 1);
  // Board 2: 0x82 reads 0x2003 (3 channels, width 2).
  Expected two;
  two.read(0x30, 0x300123);
  // The low byte of register 0x82 is the channel count and its bits 12 to 15 are the width, so
  // 0x2003 means 3 channels of 2 bytes. A zero in either field stands for the default seen on
  // board 1.
  two.read(0x82, 0x822003);
  for (uint32_t j = 0; j < 3; ++j) {
    two.read(j * 0x1000, j << 28);
    two.module(j << 28 | 1, 2);
    two.module(j << 28, 2);
  }
  two.read(0x39, 0x390000);
  two.module(0x390221, 2);
  two.module(0x390000, 2);
  two.reset(1, 1);

  std::string text = start();
  EXPECT_EQ(traffic(0), one.lines);
  EXPECT_EQ(traffic(1), two.lines);
  EXPECT_EQ(text,
            "Module 1: Found register 0x30 having value 0x123\n"
            "Module 1: Found register 0x82 having value 0x0\n"
            "Module 1: Supported channels 16; Readout width 4 bytes\n"
            "Module 2: Found register 0x30 having value 0x123\n"
            "Module 2: Found register 0x82 having value 0x2003\n"
            "Module 2: Supported channels 3; Readout width 2 bytes\n"
            "ZIVIDA state now Going\n");
  EXPECT_EQ(simModuleRegister(0, 0x39), 0x0104);  // bits 0, 5 and 9 end cleared
  EXPECT_EQ(simModuleRegister(0, 0x2000), 0x0001);  // bit 0 ends as read
}

TEST_F(BoardControlTest, StartSetsThePerBoardValuesAndTheRunSettings) {
  crate("boards=2,trace=0x1010,width@1=2,channels@1=0x08");
  for (int b = 1; b <= 2; ++b) {
    // Leftovers of an earlier run are planted in the run state, so the zeros checked below can
    // only come from the start itself.
    gBoards.Run[b].DataAvailable = 77;
    gBoards.Run[b].DataOffset = 5;
    gBoards.Run[b].CurrentTimestamp = gBoards.Run[b].PreviousTimestamp = gBoards.Run[b].SyncTimestamp = 9;
  }
  netPut(gLive.pollTicks, 10);
  // A push enable of 0 is turned into 60 by the start, whereas -1, tried at the end of this test,
  // is left alone.
  boardSetPushEnable(0);
  assignNetInt("DACQ_ReSortFlag", 0, 1, 1);
  assignNetInt("DACQ_SuppressTrace", 0, 1, 2);
  assignNetInt("ScanTable", 0, 1, 3);
  assignNetInt("DACQ_UseReadOutThreads", 0, 1, 1);
  assignNetInt("DACQ_KORVEWordOrder", 0, 1, 1);
  assignNetInt("DACQ_DataOption", 0, 1, 1);
  start();
  EXPECT_EQ(gBoards.TraceLength[1], 0x010);  // bits 0 to 11 only
  EXPECT_EQ(gBoards.ReadoutWidth[1], 4);
  EXPECT_EQ(gBoards.SupportedChannels[1], 16);
  EXPECT_EQ(gBoards.ReadoutWidth[2], 2);
  EXPECT_EQ(gBoards.SupportedChannels[2], 8);
  for (int b = 1; b <= 2; ++b) {
    EXPECT_EQ(gBoards.BlockLength[b], 1024);
    EXPECT_EQ(gBoards.Run[b].DataAvailable, 0);
    EXPECT_EQ(gBoards.Run[b].DataOffset, 0);
    EXPECT_EQ(gBoards.Run[b].CurrentTimestamp + gBoards.Run[b].PreviousTimestamp + gBoards.Run[b].SyncTimestamp, 0u);
    EXPECT_EQ(gBoards.BoardRefused[b], 0);
  }
  EXPECT_EQ(netGet(gLive.pollTicks), 1);
  EXPECT_EQ(boardPushEnable(), 60);
  EXPECT_EQ(boardSettings().reSortFlag, 1);
  EXPECT_EQ(boardSettings().suppressTrace, 2);
  EXPECT_EQ(boardSettings().scanTable, 3);
  EXPECT_EQ(boardSettings().useReadOutThreads, 1);
  EXPECT_EQ(boardSettings().korveWordOrder, 1);
  EXPECT_EQ(boardSettings().dataOption, 1);
  // The counter goes up once per board, not once per call: one start of two boards gives 2, and
  // the second start below brings it to 4.
  EXPECT_EQ(statsValue(kStatBoardStarts), 2);
  EXPECT_EQ(statsValue(kStatBoardStarts2), 2);
  boardSetPushEnable(-1);
  start();
  EXPECT_EQ(boardPushEnable(), -1);  // no heartbeat flushes stays so
  EXPECT_EQ(statsValue(kStatBoardStarts), 4);
}

TEST_F(BoardControlTest, ChannelLoopAboveSixteenRevisitsTheFirstRegisters) {
  crate("boards=1,channels=20");
  start();
  std::vector<uint32_t> selects;
  std::vector<std::string> lines = traffic(0);
  for (const std::string& line : lines) {
    unsigned reg, value;
    // The mask keeps just the channel selects. Channel addresses are multiples of 0x1000, so bits
    // 16 to 27 of their select word are 0, while 0x30, 0x82 and 0x39 have bits there and drop out.
    if (sscanf(line.c_str(), "W %x %x", &reg, &value) == 2 && reg == 0x74 &&
        (value & 0x0FFF0000) == 0) {
      selects.push_back(value);
    }
  }
  // Two selects per channel: j << 28 in 32 bits, so 16 to 19 are 0 to 3.
  ASSERT_EQ(selects.size(), 40u);
  for (uint32_t j = 0; j < 20; ++j) {
    // The channel number wraps at 16: channel 17 selects 0x10000000, the same register as channel
    // 1.
    EXPECT_EQ(selects[2 * j], (j % 16) << 28) << j;
    EXPECT_EQ(selects[2 * j + 1], (j % 16) << 28) << j;
  }
}

TEST_F(BoardControlTest, StopSequenceDisarmsAndResetsWithFlagsZero) {
  crate("boards=2");
  simSetModuleRegister(1, 0x39, 0x0226);
  StdoutCapture out;
  stopBoards();
  EXPECT_EQ(out.text(), "ZIVIDA state now Stopped\n");
  Expected two;
  // Register 0x1C is zeroed once, before register 0x39 is touched.
  two.write(0x1C, 0);
  two.read(0x39, 0x390226);
  // Only bit 2, the one armBoard sets, is cleared: 0x0226 becomes 0x0222, and bits 1, 5 and 9 stay
  // as they were found.
  two.module(0x390222, 2);
  two.reset(0, 0);
  EXPECT_EQ(traffic(1), two.lines);
  // Seven records: the write to 0x1C, two selects and a read, two writes of the cleared word, and
  // the reset.
  EXPECT_EQ(traffic(0).size(), 7u);
}

TEST_F(BoardControlTest, TracesFollowTheDebugLevel) {
  crate("boards=1,channels=1");
  struct Case {
    int level;
    size_t writes, reads, lines;
  };
  // One channel: selects 0x30, 0x82, channel 0 and 0x39 (8 writes), the
  // channel pulse (4) and the control pulse (4); 4 port reads, 3 Module
  // lines and the Going line.
  const Case cases[] = {{0, 0, 0, 4}, {3, 0, 0, 4}, {4, 16, 4, 24}};
  for (const Case& c : cases) {
    DebugLevel.store(c.level);
    std::string text = start();
    EXPECT_EQ(count(text, "Zivida16_WriteFpgaReg 0x"), c.writes) << c.level;
    EXPECT_EQ(count(text, "Zivida16_ReadFpgaReg 0x"), c.reads) << c.level;
    EXPECT_EQ(splitLines(text).size(), c.lines) << c.level;
  }
  DebugLevel.store(4);
  std::string text = start();
  // rfind with position 0 can match only at the very beginning, so this checks that the output
  // starts with these lines without fixing what follows.
  EXPECT_EQ(text.rfind("Zivida16_WriteFpgaReg 0x74 0x300000\n"
                       "Zivida16_WriteFpgaReg 0x74 0x300000\n"
                       "Zivida16_ReadFpgaReg 0x74 0x300010\n"
                       "Module 1: Found register 0x30 having value 0x10\n",
                       0),
            0u);
  StdoutCapture out;
  stopBoards();
  // The stop also resets the board, but that control leaves no trace line, even at level 4.
  EXPECT_EQ(out.text(),
            "Zivida16_WriteFpgaReg 0x1c 0x0\n"
            "Zivida16_WriteFpgaReg 0x74 0x390000\n"
            "Zivida16_WriteFpgaReg 0x74 0x390000\n"
            "Zivida16_ReadFpgaReg 0x74 0x390000\n"
            "Zivida16_WriteFpgaReg 0x70 0x390000\n"
            "Zivida16_WriteFpgaReg 0x70 0x390000\n"
            "ZIVIDA state now Stopped\n");
}

TEST_F(BoardControlTest, EchoMasksDifferBetweenTheSequencesAndTheRunOperations) {
  struct Case {
    uint32_t echoXor;
    bool sequences, run;  // mismatch messages expected
  };
  // The start and stop sequences compare the whole echoed address, so a flip in bit 24 or 31 is
  // reported. The run operations compare bits 16 to 23 only and notice just the flip in bit 16.
  const Case cases[] = {{0x01000000, true, false}, {0x80000000, true, false},
                        {0x00010000, true, true}, {0x00000000, false, false}};
  for (const Case& c : cases) {
    char config[64];
    snprintf(config, sizeof config, "boards=1,channels=1,echo_xor=0x%x", c.echoXor);
    SCOPED_TRACE(config);
    deviceResetForTest();
    boardControlResetForTest();
    crate(config);
    std::string sequences = start();
    StdoutCapture run;
    armBoard(1);
    pollBoard(1);
    rearmBoard(1);
    dumpBoardRegisters(1);
    std::string runText = run.text();
    StdoutCapture stop;
    stopBoards();
    sequences += stop.text();
    // Start: 0x30, 0x82, one channel, 0x39; stop: 0x39.
    EXPECT_EQ(count(sequences, "register read requested"), c.sequences ? 5u : 0u);
    // Arm 1, poll 1, re-arm 2, dump 10.
    EXPECT_EQ(count(runText, "register read requested"), c.run ? 14u : 0u);
    if (c.sequences) {
      char line[96];
      // The request has an empty lower half, but the answer also carries the trace length 0x10.
      // With bit 24 flipped, the message ends in 0x1300010.
      snprintf(line, sizeof line,
               "Module 1: register read requested 0x300000 but received 0x%x\n",
               0x300010u ^ c.echoXor);
      EXPECT_NE(sequences.find(line), std::string::npos);
    }
  }
}

TEST_F(BoardControlTest, FailedRegisterReadsDrawTheMismatchAndTheSequenceGoesOn) {
  // 0x80002008 is the code of IOCTL_GET_HSREG, so every register read fails while writes and
  // resets still go through.
  crate("boards=1,channels=2,fail_ctl=0x80002008");
  std::string text = start();
  EXPECT_NE(text.find("IOCTL_GET_HSREG failed:  5\n"
                      "Module 1: register read requested 0x300000 but received 0xffffffff\n"),
            std::string::npos);
  // 0x82 read as all ones: 255 channels of width 15, still started.
  EXPECT_EQ(gBoards.SupportedChannels[1], 255);
  EXPECT_EQ(gBoards.ReadoutWidth[1], 15);
  EXPECT_NE(text.find("ZIVIDA state now Going\n"), std::string::npos);
  std::vector<std::string> lines = traffic(0);
  // The reset is the last step of a start, so finding it at the end shows that the sequence ran to
  // completion despite the failures.
  EXPECT_EQ(lines.back(), "RESET 1 1");
}

// Every failed control of the start and stop sequences is counted for its
// board (each said by the device layer), and the sequences go on.
TEST_F(BoardControlTest, FailedControlsOfTheSequencesAreCounted) {
  struct Case {
    const char* config;
    const char* message;  // of each failure; null: none fails
  } cases[] = {
      {"boards=2,channels=2", nullptr},
      {"boards=2,channels=2,fail_ctl@0=0x8000200C", "IOCTL_WRITE_SET_HSREG failed:  5\n"},
      {"boards=2,channels=2,fail_ctl@0=0x80002008", "IOCTL_GET_HSREG failed:  5\n"},
      {"boards=2,channels=2,fail_ctl@0=0x80002034", "IOCTL_RTDEX_RESET failed:  5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Lines are folded per second across cases, so without this reset a case could begin with its
    // burst already used up and print fewer lines than expected.
    foldResetForTest();
    freshCrate(c.config);
    std::string text = start();
    StdoutCapture out;
    stopBoards();
    text += out.text();
    EXPECT_NE(text.find("ZIVIDA state now Going\n"), std::string::npos);
    EXPECT_NE(text.find("ZIVIDA state now Stopped\n"), std::string::npos);
    // Each failure is counted; the lines that say them are folded after
    // the first kFoldBurst of a second.
    const int32_t said = c.message ? static_cast<int32_t>(count(text, c.message)) : 0;
    const int32_t failures = boardControlFailures(1);
    if (c.message) {
      EXPECT_GT(said, 0);
      // The counter keeps growing after the log falls silent, so the printed lines match it only
      // up to kFoldBurst.
      EXPECT_EQ(said, std::min(failures, kFoldBurst));
    } else {
      EXPECT_EQ(failures, 0);
    }
    EXPECT_EQ(boardControlFailures(2), 0) << "the other board's controls all went";
  }
}

TEST_F(BoardControlTest, TraceLengthsBelowEightValuesKeepTheBoardOutOfTheRun) {
  struct Case {
    const char* config;
    bool refused;
    int values;
  };
  // The number of values is the trace length times 2 at width 4, and the length itself at width 2.
  // The limit includes 8: length 4 at width 4 gives exactly 8 and runs, while length 7 at width 2
  // gives 7 and is refused.
  const Case cases[] = {
      {"boards=2,trace@0=3", true, 6},      // width 4: 3 x 2
      {"boards=2,trace@0=4", false, 8},
      {"boards=2,trace@0=7,width@0=2", true, 7},
      {"boards=2,trace@0=0x1000", true, 0},  // bits 0 to 11 are 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    freshCrate(c.config);
    std::string text = start();
    EXPECT_EQ(gBoards.BoardRefused[1], c.refused ? 1 : 0);
    EXPECT_EQ(gBoards.BoardRefused[2], 0);
    EXPECT_EQ(boardInRun(1), !c.refused);
    char line[128];
    snprintf(line, sizeof line,
             "Module 1: trace length %d gives %d values per trace, fewer than 8; board left out "
             "of this run\n",
             gBoards.TraceLength[1], c.values);
    // The line is built for accepted boards as well, where it must not appear.
    EXPECT_EQ(text.find(line) != std::string::npos, c.refused) << text;
    // A refused board gets its two reads and nothing else, and is never
    // armed, polled or re-armed.
    simClearRecords();
    armBoard(1);
    // An accepted board has been armed just above and has a block waiting, so it polls ready; a
    // refused one reports 0 without any traffic.
    EXPECT_EQ(pollBoard(1), c.refused ? 0 : 1);
    rearmBoard(1);
    EXPECT_EQ(traffic(0).empty(), c.refused);
    if (c.refused) {
      EXPECT_NE(readFile(home_ + "/messages.log").find("board left out of this run"),
                std::string::npos);
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Block readiness and re-arm                                                */
/* ------------------------------------------------------------------------ */

TEST_F(BoardControlTest, ArmSetsBitTwoThenWritesEightAndNine) {
  crate("boards=1");
  start();
  // Bit 4 is preset to show that arming keeps the other bits: 0x10 becomes 0x14.
  simSetModuleRegister(0, 0x39, 0x0010);
  simClearRecords();
  DebugLevel.store(3);
  StdoutCapture out;
  armBoard(1);
  EXPECT_EQ(out.text(), "Set register 0x39 to value 0x14\n");
  Expected e;
  e.read(0x39, 0x390010);
  e.module(0x390014, 2);
  // Register 0x1C takes 8 and then 9, each written once, and only after bit 2 of register 0x39 is
  // set.
  e.write(0x1C, 8);
  e.write(0x1C, 9);
  EXPECT_EQ(traffic(0), e.lines);
  EXPECT_EQ(simBlockReady(0), 1);  // the crate is armed
}

TEST_F(BoardControlTest, PollReadsTheStatusOnlyWhenNoDataIsPending) {
  crate("boards=1,echo_xor=0x01000000");
  start();
  simClearRecords();
  // Not armed: not ready, three controls, no message (bits 24 to 31 are
  // not compared).
  StdoutCapture quiet;
  EXPECT_EQ(pollBoard(1), 0);
  EXPECT_EQ(gBoards.Run[1].BoardReady, 0);
  Expected e;
  // One poll costs three controls, two selects and one read. The answer 0x01320000 shows the
  // flipped bit 24 and a status of 0.
  e.read(0x32, 0x01320000);
  EXPECT_EQ(traffic(0), e.lines);
  // Armed by hand: armBoard would write back the address bits it received.
  DeviceHandle h = gBoards.DeviceHandleTable[1];
  Zivida16_WriteFpgaReg(h, 0x70, 0x390004);
  Zivida16_WriteFpgaReg(h, 0x1C, 8);
  Zivida16_WriteFpgaReg(h, 0x1C, 9);
  simClearRecords();
  // Ready: the port word 0x01320003 passes the echo check.
  EXPECT_EQ(pollBoard(1), 1);
  EXPECT_EQ(gBoards.Run[1].BoardReady, 1);
  EXPECT_EQ(traffic(0).size(), 3u);
  EXPECT_EQ(quiet.text(), "");
  // Data still pending in the last block: ready without a register read.
  simClearRecords();
  simResetForTest();  // even a board that answers nothing
  // A non-zero DataAvailable decides the poll before any register is read, which is why it returns
  // 1 although the crate has just been reset.
  gBoards.Run[1].DataAvailable = 1;
  EXPECT_EQ(pollBoard(1), 1);
  // An absent board is never ready.
  EXPECT_EQ(pollBoard(2), 0);
  EXPECT_EQ(gBoards.Run[2].BoardReady, 0);
}

TEST_F(BoardControlTest, PollTracesOnlyTheFoundLineAtLevelThree) {
  crate("boards=1");
  start();
  armBoard(1);
  DebugLevel.store(4);
  StdoutCapture out;
  EXPECT_EQ(pollBoard(1), 1);
  // Run operations print the value they found but not the register accesses behind it, even at
  // level 4, unlike the start and stop sequences.
  EXPECT_EQ(out.text(), "Found register 0x32 having value 0x3\n");
}

TEST_F(BoardControlTest, RearmPulsesBitZeroWithSingleWrites) {
  crate("boards=1");
  start();
  armBoard(1);
  // The arming traffic is dropped so that the list below holds the re-arm alone.
  simClearRecords();
  DebugLevel.store(3);
  StdoutCapture out;
  rearmBoard(1);
  EXPECT_EQ(out.text(),
            "Set register 0x39 to value 0x5\n"
            "Set register 0x39 to value 0x4\n"
            "Found register 0x32 having value 0x3\n");
  Expected e;
  e.read(0x39, 0x390004);
  // Bit 0 goes up and down around the value left by arming, 4 to 5 to 4, and each word is written
  // once rather than twice.
  e.module(0x390005, 1);
  e.module(0x390004, 1);
  // The re-arm ends by reading the status register 0x32, so it makes two register reads in all.
  e.read(0x32, 0x320003);
  EXPECT_EQ(traffic(0), e.lines);
  // Absent boards are left alone: no control is even tried.
  StdoutCapture absent;
  rearmBoard(3);
  armBoard(3);
  EXPECT_EQ(pollBoard(3), 0);
  EXPECT_EQ(absent.text(), "");
}

TEST_F(BoardControlTest, DumpPrintsTheTenRegistersWithoutTraces) {
  crate("boards=1,trace=0x20,echo_xor=0x02000000");
  simSetModuleRegister(0, 0x35, 0xABCD);
  DebugLevel.store(4);
  StdoutCapture out;
  dumpBoardRegisters(1);
  std::string expected;
  for (uint32_t a = 0x30; a <= 0x39; ++a) {
    // The board was neither started nor armed, so apart from the trace length and the value
    // planted in 0x35 each register in this range reads 0.
    uint32_t v = a == 0x30 ? 0x20 : a == 0x35 ? 0xABCD : 0;
    char line[64];
    snprintf(line, sizeof line, "Found register 0x%x having value 0x%x\n", a, v);
    expected += line;
  }
  EXPECT_EQ(out.text(), expected);
  // Ten registers at three controls each, two selects and a read. The flipped bit 25 draws no
  // message, since the dump compares bits 16 to 23 only.
  EXPECT_EQ(traffic(0).size(), 30u);
}

TEST_F(BoardControlTest, ARunCycleDeliversTheCratesBlocksInOrder) {
  const char* config = "boards=2,seed=21,hits=300";
  crate(config);
  start();
  std::vector<uint8_t> expected[2];
  int blocks[2];
  // The same config text feeds the generator and the crate, so the expected bytes can be worked
  // out without reading a board.
  for (int d = 0; d < 2; ++d) blocks[d] = simGenerate(config, d, 100, &expected[d], nullptr);
  // 300 hits at 64 a block fill four blocks with 256 and leave 44 for a fifth.
  ASSERT_EQ(blocks[0], 5);  // 64 hits a block
  for (int b = 1; b <= 2; ++b) {
    armBoard(b);
    std::vector<uint8_t> got;
    std::vector<uint8_t> block(4096);
    // The number of passes is a bound, not a count of blocks: once the crate has run out, the
    // remaining polls return 0 and are skipped.
    for (int pass = 0; pass < 100; ++pass) {
      if (pollBoard(b) == 0) continue;
      ASSERT_EQ(RTDExReadBuffer(gBoards.DeviceHandleTable[b], block.data(), 4096), 4096u);
      got.insert(got.end(), block.begin(), block.end());
      // The block is read and stored before the re-arm, which makes way for the next one.
      rearmBoard(b);
    }
    EXPECT_EQ(got, expected[b - 1]) << b;
  }
  StdoutCapture quiet;
  stopBoards();
  SimCounts c{};
  simCounts(0, &c);
  EXPECT_EQ(c.adcHitsDelivered, 300u);
}

// One thread per board, as the acquisition runs them: each arms, polls,
// reads and re-arms its own board while the others do the same.
TEST_F(BoardControlTest, BoardsReadByThreadsOfTheirOwnGetEveryBlock) {
  const char* config = "boards=4,seed=3,hits=2000,short_every=3";
  crate(config);
  start();
  // Indexed by board number, so element 0 stays unused. Each thread touches only its own element,
  // which is why no lock is needed.
  std::vector<uint8_t> got[5];
  std::vector<std::thread> threads;
  for (int b = 1; b <= 4; ++b) {
    // b is captured by value because the loop changes it while the threads run; got is shared by
    // reference and outlives them, as they are joined below.
    threads.emplace_back([b, &got] {
      armBoard(b);
      std::vector<uint8_t> block(4096);
      // idle counts the polls that found nothing over the whole run and is never set back. It ends
      // a thread whose board stops delivering, so the join cannot wait forever.
      for (int idle = 0; idle < 100000;) {
        if (pollBoard(b) == 0) {
          ++idle;
          std::this_thread::yield();
          continue;
        }
        // A read shorter than 4096 bytes adds nothing to got, but the board is re-armed all the
        // same. The bytes collected must still equal the generated stream.
        if (RTDExReadBuffer(gBoards.DeviceHandleTable[b], block.data(), 4096) == 4096) {
          got[b].insert(got[b].end(), block.begin(), block.end());
        }
        rearmBoard(b);
        SimCounts c{};
        simCounts(b - 1, &c);
        // The normal way out: the crate's own count says that all 2000 hits of this board have
        // been delivered. It is checked after the re-arm, so the last block is re-armed too.
        if (c.adcHitsDelivered >= 2000) break;
      }
    });
  }
  // The comparisons below read what the threads wrote, so all of them must have ended first.
  for (auto& t : threads) t.join();
  for (int b = 1; b <= 4; ++b) {
    std::vector<uint8_t> expected;
    simGenerate(config, b - 1, 1000, &expected, nullptr);
    EXPECT_EQ(got[b], expected) << b;
  }
}

}  // namespace
