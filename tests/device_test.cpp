// tests/device_test.cpp: the board list, the driver controls and
// RTDExReadBuffer, against the simulated crate and, where the read loop
// itself is the subject, a small scripted port.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "device/device.h"
#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

namespace {

/* ------------------------------------------------------------------------ */
/* A scripted port for the read loop                                         */
/* ------------------------------------------------------------------------ */

enum class ReadMode { All, Half, Zero, Fail, Over };

// One entry per call on the port, in order, so a test can check both what was asked and what came
// before what.
struct Call {
  bool read;       // false: a control
  uint32_t code;   // control code
  uint32_t value;  // length words, or bytes asked for
};

// What the scripted port is to do, together with what it saw. The mutex guards the calls, the
// modes and the read count; the two atomics are used outside it to detect overlapping reads.
struct Script {
  std::mutex mutex;
  std::vector<Call> calls;
  // Must hold at least one entry before a read, because the last entry is looked up by size() - 1.
  std::vector<ReadMode> modes;  // one per read; the last repeats
  size_t reads = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  uint32_t outputMissing = 0;   // bytes the control reports short of outLen
  bool failLength = false;      // the length control fails with EIO
};

// The port consists of plain functions with no context argument, so they find their script here.
// The fixture owns the script; this must be set before a port function other than open is called.
Script* gScript = nullptr;

// Gives the same handle for every path, the one that useScript registers.
DeviceHandle scriptOpen(const char*) { return 40; }

int scriptControl(DeviceHandle, uint32_t code, const void* in, uint32_t inLen, void* out,
                  uint32_t outLen, uint32_t* returned) {
  std::lock_guard<std::mutex> hold(gScript->mutex);
  // Keeps the first input word, read as little-endian. For the length control, that is the number
  // of 32-bit words about to be read.
  uint32_t value = inLen >= 4 ? getLE32(static_cast<const uint8_t*>(in)) : 0;
  gScript->calls.push_back(Call{false, code, value});
  // Puts a board id of family 0 into the reply, without which addBoard would not accept the
  // scripted board.
  if (code == IOCTL_GET_BOARD_ID && outLen >= 6) static_cast<uint8_t*>(out)[5] = 0x82;
  *returned = outLen > gScript->outputMissing ? outLen - gScript->outputMissing : 0;
  // The call is already recorded by now, so a test sees a failed length control in the list too.
  if (code == IOCTL_RTDEX_SET_LENGTH && gScript->failLength) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int scriptRead(DeviceHandle, void* buffer, uint32_t count, uint32_t* transferred) {
  // The count before the addition is 0 unless another thread is inside a read, so any other value
  // proves an overlap.
  if (gScript->inside.fetch_add(1) != 0) gScript->overlapped = true;
  // Gives another thread a chance to run while this read counts as inside, which makes a missing
  // lock more likely to show.
  std::this_thread::yield();
  ReadMode mode;
  {
    std::lock_guard<std::mutex> hold(gScript->mutex);
    gScript->calls.push_back(Call{true, 0, count});
    size_t i = gScript->reads++;
    // Read i takes mode i, and later reads repeat the last one: with Half and Fail, read 0 is
    // short and each read from 1 on fails.
    mode = gScript->modes[i < gScript->modes.size() ? i : gScript->modes.size() - 1];
  }
  int rc = 0;
  switch (mode) {
    case ReadMode::All: *transferred = count; break;
    // Half is rounded down to whole 32-bit words: 12 bytes give 6, then 4. When half would be
    // under 4 bytes the full count is moved, so a request for 4 completes and a chain of short
    // reads comes to an end.
    case ReadMode::Half: *transferred = count / 2 >= 4 ? (count / 2) & ~3u : count; break;
    case ReadMode::Zero: *transferred = 0; break;
    // Claims one word more than was asked for, without writing anything, to test the check on the
    // reported count.
    case ReadMode::Over: *transferred = count + 4; break;
    case ReadMode::Fail:
      *transferred = 0;
      // The caller reports errno in its message, so it is set just before the failing return.
      errno = EIO;
      rc = -1;
      break;
  }
  (void)buffer;  // the script moves no bytes: only the accounting is tested
  gScript->inside.fetch_sub(1);
  return rc;
}

const DriverPort kScriptPort = {scriptOpen, scriptControl, scriptRead, nullptr};

class DeviceTest : public ZividaHomeTest {
 protected:
  // The board list and the crate are process-wide state, so both are cleared here as well as in
  // TearDown. The simulated crate is the default port; useScript replaces it.
  void SetUp() override {
    ZividaHomeTest::SetUp();
    deviceResetForTest();
    simResetForTest();
    deviceSetPort(simPort());
  }
  void TearDown() override {
    deviceResetForTest();
    simResetForTest();
    // The port is taken away before gScript is cleared, so the scripted functions are no longer
    // installed when their script pointer becomes null.
    deviceSetPort(nullptr);
    gScript = nullptr;
    ZividaHomeTest::TearDown();
  }
  // Installs the scripted port with one registered board (handle 40).
  BoardRecord* useScript(std::vector<ReadMode> modes) {
    // Replaces the script of an earlier call. Handle 40 must not be listed at that point, so a
    // test that calls this in a loop resets the device layer first.
    script_ = std::make_unique<Script>();
    script_->modes = std::move(modes);
    gScript = script_.get();
    deviceSetPort(&kScriptPort);
    EXPECT_EQ(addBoard(40), 0);
    // Registration itself issues a board id control; dropping it lets a test count calls from its
    // own first read.
    script_->calls.clear();
    return findBoard(40);
  }
  // Copies the list without taking the mutex, so it is for use once the reads have ended.
  std::vector<Call> calls() { return script_->calls; }
  std::unique_ptr<Script> script_;
};

// Returns the handles in list order, so a comparison checks order and duplicates as well as
// membership.
std::vector<DeviceHandle> listHandles() {
  std::vector<DeviceHandle> handles;
  for (BoardRecord* r = boardListHead(); r != nullptr; r = r->next) handles.push_back(r->device);
  return handles;
}

/* ------------------------------------------------------------------------ */
/* Registration                                                              */
/* ------------------------------------------------------------------------ */

TEST_F(DeviceTest, FamilyTableByBoardId) {
  // Goes through every one-byte id, so the edges count too: 0x81 and 0x90 belong to no family, and
  // 0x86 to 0x8C split family 0 into two ranges.
  for (uint32_t id = 0; id < 256; ++id) {
    int expected = -1;
    if ((id >= 0x82 && id <= 0x85) || (id >= 0x8D && id <= 0x8F)) expected = 0;
    if (id >= 0x86 && id <= 0x8C) expected = 1;
    EXPECT_EQ(boardFamily(id), expected) << id;
  }
}

TEST_F(DeviceTest, OpenRegistersBoardsInDeviceOrderAndRefusesUnknownIds) {
  struct Case {
    const char* config;
    int registered;
    std::vector<int> family0;  // device numbers of family-0 ordinals 0, 1, ...
    int family1;
    int mismatches;            // "BOARD ID DO NOT MATCH" lines
  };
  // In the second case the ids pair up with the devices: 0 and 2 get 0x86 and 0x8C, family 1,
  // while 1 and 5 get 0x85 and 0x8D, family 0. Device 5 is therefore ordinal 1 of its family:
  // ordinals count within a family, not by device number.
  const Case cases[] = {
      {"devices=3:7", 2, {3, 7}, 0, 0},
      {"devices=0:1:2:5,ids=0x86:0x85:0x8C:0x8D", 4, {1, 5}, 2, 0},
      {"devices=0:1:2,ids=0x81:0x90:0x82", 1, {2}, 0, 2},
      {"devices=63:64:65:99", 2, {63, 64}, 0, 0},  // 65 and above are never tried
      {"boards=10", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
      {"boards=0", 0, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The family counters do not go down when boards go, so each case needs a full reset to start
    // its ordinals from 0.
    deviceResetForTest();
    ASSERT_EQ(simConfigure(c.config), 0);
    StdoutCapture out;
    int n = Vhsadac16_Open();
    std::string text = out.text();
    EXPECT_EQ(n, c.registered);
    EXPECT_EQ(familyCount(0), static_cast<int>(c.family0.size()));
    EXPECT_EQ(familyCount(1), c.family1);
    size_t lines = 0;
    // Counts the message by searching on from one past each match, until nothing more is found.
    for (size_t at = 0; (at = text.find("[addBoard] ERROR!! BOARD ID DO NOT MATCH!!!\n", at)) !=
                        std::string::npos;
         ++at)
      ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(c.mismatches));
    for (size_t i = 0; i < c.family0.size(); ++i) {
      DeviceHandle h = getBoardHandle(0, static_cast<uint8_t>(i));
      EXPECT_EQ(simDeviceOfHandle(h), c.family0[i]) << i;
      BoardRecord* r = findBoard(h);
      // Stops the test here on a null record, which the next lines would otherwise dereference.
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->familyOrdinal, static_cast<int32_t>(i));
      EXPECT_EQ(r->family, 0);
      EXPECT_EQ(r->state, kBoardIdle);
    }
    // The ordinal one past the last board must give the invalid handle, also when the family is
    // empty.
    EXPECT_EQ(getBoardHandle(0, static_cast<uint8_t>(c.family0.size())), kInvalidDeviceHandle);
    std::vector<std::string> tried = simOpenLog();
    // Device numbers 0 to 64 are each tried once, whether or not a board answers, so a gap in the
    // numbering does not end the search.
    ASSERT_EQ(tried.size(), 65u);
    EXPECT_EQ(tried.front(), "\\\\.\\VHSADAC_0");
    EXPECT_EQ(tried.back(), "\\\\.\\VHSADAC_64");
  }
}

TEST_F(DeviceTest, AFailedBoardIdControlLeavesNoRecord) {
  // The "@0" limits the failing control to device 0, so device 1 still registers.
  ASSERT_EQ(simConfigure("boards=2,fail_ctl@0=0x80002004"), 0);
  StdoutCapture out;
  EXPECT_EQ(Vhsadac16_Open(), 1);
  EXPECT_EQ(out.text(), "IOCTL_GET_BOARD_ID failed:  5\n");
  ASSERT_EQ(listHandles().size(), 1u);
  EXPECT_EQ(simDeviceOfHandle(listHandles()[0]), 1);
  // The failed board used up no ordinal: device 1 is the first of its family.
  EXPECT_EQ(findBoard(listHandles()[0])->familyOrdinal, 0);
}

TEST_F(DeviceTest, AddAndRemoveByHandle) {
  ASSERT_EQ(simConfigure("boards=2,fail_ctl@1=0x80002004"), 0);
  DeviceHandle a = simPort()->open("\\\\.\\VHSADAC_0");
  DeviceHandle b = simPort()->open("\\\\.\\VHSADAC_1");
  {
    StdoutCapture out;
    // -2 stands for a board whose id could not be read, as against -1 for a handle already listed.
    // Failing on an empty list must leave the head null.
    EXPECT_EQ(addBoard(b), -2);  // the very first registration fails
  }
  EXPECT_EQ(boardListHead(), nullptr);
  EXPECT_EQ(addBoard(a), 0);
  EXPECT_EQ(addBoard(a), -1);  // already listed, in a list of one
  EXPECT_EQ(listHandles(), std::vector<DeviceHandle>{a});
  EXPECT_EQ(removeBoard(b), -1);
  EXPECT_EQ(removeBoard(a), 0);
  EXPECT_EQ(removeBoard(a), -1);
  EXPECT_EQ(findBoard(a), nullptr);
  // The count tells how many boards were registered, not how many are listed now, so removing the
  // only board leaves it at 1.
  EXPECT_EQ(familyCount(0), 1);  // counters only grow
}

TEST_F(DeviceTest, WithoutAPortNothingOpens) {
  deviceSetPort(nullptr);
  EXPECT_EQ(Vhsadac16_Open(), 0);
  EXPECT_EQ(boardListHead(), nullptr);
}

/* ------------------------------------------------------------------------ */
/* Registers and RTDEx controls                                              */
/* ------------------------------------------------------------------------ */

TEST_F(DeviceTest, FpgaRegistersAndRTDExControlsReachTheBoard) {
  ASSERT_EQ(simConfigure("boards=1,trace=0x21"), 0);
  ASSERT_EQ(Vhsadac16_Open(), 1);
  DeviceHandle h = getBoardHandle(0, 0);
  // The write returns the value written when it succeeds and -1 when it fails.
  EXPECT_EQ(Zivida16_WriteFpgaReg(h, 0x74, 0x300000), 0x300000);
  // The value read back is the 0x300000 just written, with the 0x21 from the configuration in its
  // low bits.
  EXPECT_EQ(Zivida16_ReadFpgaReg(h, 0x74), 0x300021u);
  EXPECT_EQ(resetRTDEx(h, 0x101, 0x200), 0);
  // Starts from 7 so that the zeros checked below must have been written by the call.
  uint32_t counters[2] = {7, 7};
  EXPECT_EQ(getRTDExErrors(h, counters), 0);
  EXPECT_EQ(counters[0], 0u);
  EXPECT_EQ(counters[1], 0u);
  std::vector<SimRecord> r = simRecords(0);
  ASSERT_GE(r.size(), 4u);
  // The error counters were read after the reset, so the reset is the last record but one.
  const SimRecord& reset = r[r.size() - 2];
  EXPECT_EQ(reset.op, IOCTL_RTDEX_RESET);
  EXPECT_EQ(reset.value, 0x0001u);  // the low byte of each flag
}

TEST_F(DeviceTest, FailedControlsPrintTheirMessageAndResult) {
  ASSERT_EQ(simConfigure("boards=1,fail_ctl=0x80002008:0x8000200C:0x80002030:0x80002034"), 0);
  // Opens the device through the port without registering it: these controls need only a handle,
  // not a board record.
  DeviceHandle h = simPort()->open("\\\\.\\VHSADAC_0");
  uint32_t counters[2] = {0, 0};
  StdoutCapture out;
  EXPECT_EQ(Zivida16_ReadFpgaReg(h, 0x74), 0xFFFFFFFFu);
  EXPECT_EQ(Zivida16_WriteFpgaReg(h, 0x70, 1), -1);
  EXPECT_EQ(getRTDExErrors(h, counters), -1);
  EXPECT_EQ(resetRTDEx(h, 1, 1), -1);
  // A handle the crate does not know gives errno 9, EBADF, through the same message as the failing
  // control's 5, EIO.
  EXPECT_EQ(Zivida16_ReadFpgaReg(12345, 0x74), 0xFFFFFFFFu);  // unknown handle
  EXPECT_EQ(out.text(),
            "IOCTL_GET_HSREG failed:  5\n"
            "IOCTL_WRITE_SET_HSREG failed:  5\n"
            "IOCTL_GET_RTDEX_ERROR failed:  5\n"
            "IOCTL_RTDEX_RESET failed:  5\n"
            "IOCTL_GET_HSREG failed:  9\n");
}

/* ------------------------------------------------------------------------ */
/* RTDExReadBuffer                                                           */
/* ------------------------------------------------------------------------ */

TEST_F(DeviceTest, ReadsAreChunkedWithALengthControlBeforeEach) {
  struct Case {
    uint32_t count;
    std::vector<uint32_t> reads;  // bytes asked for by each device read
    uint32_t result;
  };
  // Counts are cut down to whole 32-bit words, so 1 and 3 read nothing and 4097 reads 4096. The
  // last case, two chunks and 7 bytes, becomes two full chunks and one read of 4.
  const Case cases[] = {
      {0, {}, 0},
      {1, {}, 0},
      {3, {}, 0},
      {4, {4}, 4},
      {4097, {4096}, 4096},
      {kRTDExMaxChunk, {kRTDExMaxChunk}, kRTDExMaxChunk},
      {kRTDExMaxChunk + 4, {kRTDExMaxChunk, 4}, kRTDExMaxChunk + 4},
      {2 * kRTDExMaxChunk + 7, {kRTDExMaxChunk, kRTDExMaxChunk, 4}, 2 * kRTDExMaxChunk + 4},
  };
  // The scripted port moves no bytes, so one buffer of the largest count
  // serves every case without being touched.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[2 * kRTDExMaxChunk + 8]);
  BoardRecord* record = useScript({ReadMode::All});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    script_->calls.clear();
    EXPECT_EQ(RTDExReadBuffer(40, buffer.get(), c.count), c.result);
    std::vector<Call> got = calls();
    // Every device read is paired with one length control, so even entries are controls and odd
    // entries are reads.
    ASSERT_EQ(got.size(), 2 * c.reads.size());
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_FALSE(got[2 * i].read);
      EXPECT_EQ(got[2 * i].code, IOCTL_RTDEX_SET_LENGTH);
      // The control takes the length in 32-bit words while the read takes bytes: a read of 4096 is
      // announced as 1024.
      EXPECT_EQ(got[2 * i].value, c.reads[i] / 4);
      EXPECT_TRUE(got[2 * i + 1].read);
      EXPECT_EQ(got[2 * i + 1].value, c.reads[i]);
    }
    // The record must be idle again after every count, since a board in another state would refuse
    // the next read.
    EXPECT_EQ(record->state, kBoardIdle);
    if (c.count != 0) {
      EXPECT_EQ(record->bytesRead, c.result);
    }
  }
}

TEST_F(DeviceTest, ShortReadsContinueWithTheRest) {
  std::vector<uint8_t> buffer(4096);
  BoardRecord* record = useScript({ReadMode::Half});
  EXPECT_EQ(RTDExReadBuffer(40, buffer.data(), 4096), 4096u);
  // Each read of the rest comes right after a length control of its own.
  std::vector<uint32_t> asked;
  std::vector<Call> got = calls();
  ASSERT_EQ(got.size() % 2, 0u);
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(got[i].code, IOCTL_RTDEX_SET_LENGTH);
    ASSERT_TRUE(got[i + 1].read);
    EXPECT_EQ(got[i].value * 4, got[i + 1].value);
    asked.push_back(got[i + 1].value);
  }
  // Each read moves half of what is left, so the next asks for the other half. The final 4 bytes
  // arrive whole, and the amounts moved, 2048 + 1024 + ... + 4 + 4, add up to 4096.
  EXPECT_EQ(asked, (std::vector<uint32_t>{4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4}));
  EXPECT_EQ(record->bytesRequested, 4096u);
  EXPECT_EQ(record->bytesRead, 4096u);
}

TEST_F(DeviceTest, FailedEmptyAndOverlongReadsEndTheReadAsFailed) {
  struct Case {
    std::vector<ReadMode> modes;
    const char* message;
  };
  // In the last case the first read moves 2048 bytes and the second, asked for the other 2048,
  // claims 2052. A read that moves nothing must also end the loop, or it would repeat forever.
  const Case cases[] = {
      {{ReadMode::Half, ReadMode::Fail},
       "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 5\nInput/output error\n"},
      {{ReadMode::Zero}, "[RTDExReadBuffer] ERROR! RTDExReadFile moved 0 of 4096 bytes\n"},
      {{ReadMode::Half, ReadMode::Over},
       "[RTDExReadBuffer] ERROR! RTDExReadFile moved 2052 of 2048 bytes\n"},
  };
  std::vector<uint8_t> buffer(4096);
  for (const Case& c : cases) {
    // Takes handle 40 off the list so that useScript can register it again for this case.
    deviceResetForTest();
    BoardRecord* record = useScript(c.modes);
    StdoutCapture out;
    // The result is 0 even where the first half had arrived: a block is either complete or failed.
    EXPECT_EQ(RTDExReadBuffer(40, buffer.data(), 4096), 0u);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(record->lastStatus, kBoardStatusReadFailed);
    EXPECT_EQ(record->state, kBoardIdle);
  }
}

TEST_F(DeviceTest, AReadOfABoardNotIdleIsRefused) {
  std::vector<uint8_t> buffer(4096);
  BoardRecord* record = useScript({ReadMode::All});
  // Gives the status a different value first, so that finding it as refused afterwards proves that
  // the call set it.
  setBoardStatus(record, kBoardStatusReadFailed);
  setBoardState(record, kBoardReading);
  EXPECT_EQ(RTDExReadBuffer(40, buffer.data(), 4096), 0u);
  EXPECT_EQ(record->lastStatus, kBoardStatusRefused);
  // The refusal comes before any call on the port, not even a length control.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(RTDExReadBuffer(41, buffer.data(), 4096), 0u);  // not listed
}

TEST_F(DeviceTest, ReadsOfOneBoardFromTwoThreadsNeverOverlap) {
  // With Half, one call of 4096 bytes takes 11 device reads, which leaves many points where a
  // second thread could slip in between.
  useScript({ReadMode::Half});
  std::vector<std::thread> threads;
  std::atomic<int> total{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&total] {
      std::vector<uint8_t> buffer(4096);
      for (int i = 0; i < 200; ++i) {
        // A read that finds the record busy would return 0: the mutex
        // makes the second thread wait instead.
        total += static_cast<int>(RTDExReadBuffer(40, buffer.data(), 4096));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(script_->overlapped.load());
  // A refused or failed call would add 0, so the full 1638400 bytes show that every one of the 400
  // calls succeeded.
  EXPECT_EQ(total.load(), 2 * 200 * 4096);
}

TEST_F(DeviceTest, BlocksOfTheCrateArriveWholeThroughShortReads) {
  const char* config = "boards=1,short_every=1,seed=4";
  ASSERT_EQ(simConfigure(config), 0);
  ASSERT_EQ(Vhsadac16_Open(), 1);
  DeviceHandle h = getBoardHandle(0, 0);
  // Arm the board by its registers.
  Zivida16_WriteFpgaReg(h, 0x70, 0x390004);
  Zivida16_WriteFpgaReg(h, 0x1C, 8);
  Zivida16_WriteFpgaReg(h, 0x1C, 9);
  std::vector<uint8_t> expected;
  // Generates the first block separately from the same configuration, seed included, to compare
  // with what came through the short reads.
  ASSERT_EQ(simGenerate(config, 0, 1, &expected, nullptr), 1);
  std::vector<uint8_t> block(4096);
  EXPECT_EQ(RTDExReadBuffer(h, block.data(), 4096), 4096u);
  EXPECT_EQ(block, expected);
  // Without a block ready the read fails and says why.
  StdoutCapture out;
  // The one block has been consumed, so the device read times out with errno 110.
  EXPECT_EQ(RTDExReadBuffer(h, block.data(), 4096), 0u);
  EXPECT_EQ(out.text(),
            "[RTDExReadBuffer] ERROR! RTDExReadFile error! ErrNo: 110\nConnection timed out\n");
}

// A driver that reports fewer output bytes than the layout has left part
// of the output unwritten: the controls whose output is used fail (errno
// EPROTO) instead of returning stale bytes; the write's ignored output and
// the output-less controls do not care.
TEST_F(DeviceTest, ShortOutputFailsTheControlsThatReadIt) {
  useScript({ReadMode::All});
  // Set only after useScript, because registering the board needs a complete board id reply.
  script_->outputMissing = 1;
  uint32_t counters[2] = {7, 7};
  struct Case {
    const char* message;
    // Held as a function so that the control runs inside the loop, under that case's own output
    // capture.
    std::function<bool()> failed;
  } cases[] = {
      {"IOCTL_GET_HSREG failed:  71\n", [] { return Zivida16_ReadFpgaReg(40, 0x74) == 0xFFFFFFFFu; }},
      {"IOCTL_GET_RTDEX_ERROR failed:  71\n", [&] { return getRTDExErrors(40, counters) == -1; }},
      {"IOCTL_GET_BOARD_ID failed:  71\n", [] { return addBoard(41) == -2; }},
      {"", [] { return Zivida16_WriteFpgaReg(40, 0x70, 5) != 5; }},
      {"", [] { return resetRTDEx(40, 1, 1) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StdoutCapture out;
    // An empty message marks a control that must succeed, so one table covers both outcomes.
    EXPECT_EQ(c.failed(), c.message[0] != '\0');
    EXPECT_EQ(out.text(), c.message);
  }
  EXPECT_EQ(counters[0], 7u) << "a failed control leaves the counters alone";
  // Handle 41 failed on its short board id reply and must not have been added beside 40.
  EXPECT_EQ(listHandles().size(), 1u);
}

// A failed length control is said and the read goes ahead as it would
// have; it comes with every block, so a failure that repeats is folded
// into one counted line instead of a line per block.
TEST_F(DeviceTest, AFailedLengthControlIsSilentCountedAndTheReadGoesOn) {
  foldResetForTest();
  statsZero();
  std::vector<uint8_t> buffer(4096);
  BoardRecord* record = useScript({ReadMode::All});
  script_->failLength = true;
  const int reads = kFoldBurst + 3;
  StdoutCapture out;
  for (int i = 0; i < reads; ++i) EXPECT_EQ(RTDExReadBuffer(40, buffer.data(), 4096), 4096u);
  foldFlush(true);
  EXPECT_EQ(out.text(), "") << "its result is to be ignored: nothing is printed";
  EXPECT_EQ(statsValue(kStatLengthControlFailures), reads);
  std::vector<Call> got = calls();
  ASSERT_EQ(got.size(), 2u * reads);
  for (int i = 0; i < reads; ++i) {
    EXPECT_EQ(got[2 * i].code, IOCTL_RTDEX_SET_LENGTH);
    EXPECT_TRUE(got[2 * i + 1].read);
  }
  EXPECT_EQ(record->state, kBoardIdle);
  EXPECT_EQ(record->lastStatus, kBoardStatusRefused) << "the reads did not fail";
}

// The result-and-value forms tell a register that holds all ones from a
// failed read, and a write of all ones from a failed write; the driver
// contract forms cannot.
TEST_F(DeviceTest, RegisterResultsAreApartFromTheirValues) {
  ASSERT_EQ(simConfigure("boards=1"), 0);
  DeviceHandle h = simPort()->open("\\\\.\\VHSADAC_0");
  uint32_t value = 0;
  StdoutCapture out;
  // A plain FPGA register that holds all ones.
  EXPECT_EQ(Zivida16_WriteFpgaReg(h, 0x10, 0xFFFFFFFFu), -1) << "a success, read as the sentinel";
  EXPECT_EQ(Zivida16_ReadFpgaReg(h, 0x10), 0xFFFFFFFFu) << "a success, read as the sentinel";
  EXPECT_EQ(deviceWriteFpgaReg(h, 0x10, 0xFFFFFFFFu), 0);
  EXPECT_EQ(deviceReadFpgaReg(h, 0x10, &value), 0);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(out.text(), "");

  ASSERT_EQ(simConfigure("boards=1,fail_ctl=0x80002008:0x8000200C"), 0);
  // The handle is opened anew after the crate has been set up again with failing controls.
  h = simPort()->open("\\\\.\\VHSADAC_0");
  StdoutCapture failed;
  value = 7;
  // These forms return the negative errno and pass the value separately, so no register value can
  // be mistaken for a failure.
  EXPECT_EQ(deviceReadFpgaReg(h, 0x74, &value), -EIO);
  EXPECT_EQ(value, 7u) << "a failed read leaves the value alone";
  EXPECT_EQ(deviceWriteFpgaReg(h, 0x70, 1), -EIO);
  EXPECT_EQ(failed.text(), "IOCTL_GET_HSREG failed:  5\nIOCTL_WRITE_SET_HSREG failed:  5\n");
}

// The guard behind a driver's output buffer tells exactly how far a
// driver wrote past it (a write of the guard's last byte included), and is
// whole again for the next call; a smaller buffer reuses the mapping and
// ends at the guard as well.
TEST(DriverGuardedBufferTest, MeasuresEachOverrunAndRestoresTheGuard) {
  struct Case {
    size_t size, past;
  } cases[] = {{4, 0}, {4, 1}, {4, 64}, {6, kControlGuardBytes}, {4096, 4096}, {2048, 8192}};
  DriverGuardedBuffer buffer;
  for (const Case& c : cases) {
    const size_t guard = c.size >= 2048 ? kReadGuardBytes : kControlGuardBytes;
    uint8_t* p = buffer.take(c.size, guard);
    ASSERT_NE(p, nullptr);
    memset(p, 0x11, c.size + c.past);
    EXPECT_EQ(buffer.overrun(), c.past) << c.size << " + " << c.past;
    EXPECT_EQ(buffer.overrun(), 0u) << "the guard is whole again";
    // A write that lands only far into the guard still counts to its end.
    if (c.past > 8) {
      p[c.size + c.past - 1] ^= 0xFF;
      EXPECT_EQ(buffer.overrun(), c.past);
    }
  }
}

}  // namespace
