// tests/sim_test.cpp: the simulated crate's configuration, controls,
// register files and block cycle, driven through its DriverPort.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

namespace {

// Drives the simulated crate the way the acquisition program would, by opening device names and
// sending controls and reads, then compares the outcome with the simulator's own counts, records
// and generator. The helpers build on one another: module register access goes through two FPGA
// registers, arming and re-arming go through module registers, and a block read is a length
// control followed by a read. The crate is shared by the whole process, so the fixture resets it
// around each test. A block test configures the crate, opens and arms a board, then alternates
// between reading a block and re-arming.
const DriverPort& port() { return *simPort(); }

DeviceHandle openDevice(int n) {
  std::string name = "\\\\.\\VHSADAC_" + std::to_string(n);
  return port().open(name.c_str());
}

// Passes back the port's result and leaves errno for the caller to check. The returned byte count
// is dropped, so a test that cares about it has to call the port itself.
int control(DeviceHandle h, uint32_t code, const void* in, uint32_t inLen, void* out,
            uint32_t outLen) {
  uint32_t returned = 0;
  return port().control(h, code, in, inLen, out, outLen, &returned);
}

// The ASSERT needs a void function, and on failure it leaves only this helper, not the test that
// called it.
void writeFpga(DeviceHandle h, uint32_t reg, uint32_t value) {
  // The register number goes in the first four bytes and the value in the next four, both
  // little-endian.
  uint8_t in[8], out[4];
  putLE32(in, reg);
  putLE32(in + 4, value);
  ASSERT_EQ(control(h, IOCTL_WRITE_SET_HSREG, in, 8, out, 4), 0);
}

uint32_t readFpga(DeviceHandle h, uint32_t reg) {
  uint8_t in[4], out[4];
  putLE32(in, reg);
  EXPECT_EQ(control(h, IOCTL_GET_HSREG, in, 4, out, 4), 0);
  return getLE32(out);
}

// Two steps on one register: writing 0x74 selects the module address in the upper 16 bits, and
// reading it back gives that address above the 16-bit value. With trace 16, address 0x30 reads as
// 0x00300010. Another select on the same board between the two steps would change what is read.
uint32_t readModule(DeviceHandle h, uint32_t address) {
  writeFpga(h, 0x74, address << 16);
  return readFpga(h, 0x74);
}

// The value must fit in 16 bits, because higher bits would be ORed into the address. Callers that
// modify a value from readModule therefore mask off the echoed address first.
void writeModule(DeviceHandle h, uint32_t address, uint32_t value) {
  writeFpga(h, 0x70, address << 16 | value);
}

// Sets the bit of value 4 in module register 0x39, keeping the other bits, then writes 8 and 9 to
// FPGA register 0x1C. Both halves are needed, and the 8 has to come before the 9.
void arm(DeviceHandle h) {
  uint32_t r = readModule(h, 0x39) & 0xFFFF;
  writeModule(h, 0x39, r | 4);
  writeFpga(h, 0x1C, 8);
  writeFpga(h, 0x1C, 9);
}

// Pulses bit 0 of module register 0x39: set, then cleared. The other bits are written back as
// read, so the arm bit of value 4 survives and the board stays armed for its next block.
void rearm(DeviceHandle h) {
  uint32_t r = readModule(h, 0x39) & 0xFFFF;
  writeModule(h, 0x39, r | 1);
  writeModule(h, 0x39, r & ~1u);
}

// Length control then one read; returns the port's result, moved in *moved.
int readBytes(DeviceHandle h, void* buffer, uint32_t count, uint32_t* moved) {
  // The length control counts 32-bit words, so 4096 bytes are announced as 1024. The division
  // drops a remainder, so counts should be multiples of 4.
  uint8_t words[4];
  putLE32(words, count / 4);
  EXPECT_EQ(control(h, IOCTL_RTDEX_SET_LENGTH, words, 4, nullptr, 0), 0);
  return port().read(h, buffer, count, moved);
}

// Expects the whole block from a single read, so it does not suit configurations that shorten or
// fail reads. A failed expectation is reported but the buffer is still returned.
std::vector<uint8_t> readBlock(DeviceHandle h) {
  std::vector<uint8_t> block(kSimBlockBytes);
  uint32_t moved = 0;
  EXPECT_EQ(readBytes(h, block.data(), kSimBlockBytes, &moved), 0);
  EXPECT_EQ(moved, kSimBlockBytes);
  return block;
}

// Gives the expected content of one block by generating the stream from its start and cutting out
// the last block. For index 1 it generates two blocks and returns bytes 4096 to 8191.
std::vector<uint8_t> generatedBlock(const char* config, int dev, uint32_t index) {
  std::vector<uint8_t> blocks;
  EXPECT_GT(simGenerate(config, dev, index + 1, &blocks, nullptr), static_cast<int>(index));
  // With too few blocks the result is empty, so the caller's comparison fails instead of the
  // iterators running past the end.
  if (blocks.size() < (index + 1) * kSimBlockBytes) return {};
  return std::vector<uint8_t>(blocks.begin() + index * kSimBlockBytes,
                              blocks.begin() + (index + 1) * kSimBlockBytes);
}

// Simulator state outlives a test, so it is reset both before and after each one. No test then
// sees the crate, records or clock of another.
class SimTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    simResetForTest();
  }
  void TearDown() override {
    // Runs even when a test ends early on a failed ASSERT, so a test clock cannot stay installed
    // for the tests that follow.
    simSetClockForTest(nullptr);
    simResetForTest();
    ZividaHomeTest::TearDown();
  }
  // Opens device 0, so the configuration must contain it. It may be called several times in one
  // test; each call replaces the crate, and handles from the earlier one stop working.
  DeviceHandle configureOne(const std::string& config) {
    EXPECT_EQ(simConfigure(config.c_str()), 0) << config;
    DeviceHandle h = openDevice(0);
    EXPECT_GE(h, 0);
    return h;
  }
};

/* ------------------------------------------------------------------------ */
/* Configuration                                                             */
/* ------------------------------------------------------------------------ */

TEST_F(SimTest, BadConfigurationsAreRefusedWithAMessageNamingTheItem) {
  struct Case {
    const char* text;
    const char* named;  // part of the stderr message
  };
  // Each message part quotes the offending item as the parser saw it. In 'trace= 2x' the quoted
  // text is '2x', which shows that blanks around a value are stripped before the number is
  // checked.
  const Case cases[] = {
      {"boards=2,colour=red", "unknown key 'colour'"},
      {"boards=2,trace", "'trace' is not key=value"},
      {"boards=2,,trace=16", "'' is not key=value"},
      {"boards=129", "boards: '129' is not a whole number from 0 to 128"},
      {"boards=2,devices=3", "either boards or devices"},
      {"devices=3:3", "device 3 is listed twice"},
      {"devices=7-3", "bad value '7-3' for devices"},
      {"boards=2,width=16", "width: '16' is not a whole number from 0 to 15"},
      {"boards=2,trace=0x10000", "trace: '0x10000' is not a whole number from 0 to 65535"},
      {"boards=2,trace=-1", "trace: '-1' is not a whole number from 0 to 65535"},
      {"boards=2,trace=12abc", "trace: '12abc' is not a whole number from 0 to 65535"},
      {"boards=2,trace=+2", "trace: '+2' is not a whole number from 0 to 65535"},
      {"boards=2,trace= 2x", "trace: '2x' is not a whole number from 0 to 65535"},
      {"boards=2,rate=0", "bad value '0' for rate"},
      {"boards=2,rate=fast", "bad value 'fast' for rate"},
      {"boards=2,ids=0x82:0x83:0x84", "ids lists 3 ids for 2 devices"},
      {"boards=2,ids=300", "bad value '300' for ids"},
      {"boards=2,trace@5=8", "trace@5 names a device that is not in the crate"},
      {"boards=2,boards@1=3", "boards applies to the whole crate"},
      {"boards=2,notready=wait", "bad value 'wait' for notready"},
      {"boards=2,badtrailer_mask=0", "badtrailer_mask: '0' is not a whole number from 1 to 15"},
      {"boards=1,replay=/nonexistent/raw.dat", "replay file /nonexistent/raw.dat"},
      {"boards=1,peaks=1000", "bad value '1000' for peaks"},
      {"boards=1,peaks=1000:0:1", "bad value '1000:0:1' for peaks"},
      {"boards=1,peaks=40000:5", "bad value '40000:5' for peaks"},
      {"boards=1,peaks=100:5:1/nan:5:1", "for peaks"},
      {"boards=1,background=1.5", "bad value '1.5' for background"},
      {"boards=1,background=0.2:0", "bad value '0.2:0' for background"},
      {"boards=1,pulse=8:2:1", "bad value '8:2:1' for pulse"},
      {"boards=1,pulse=2:30", "bad value '2:30' for pulse"},
      {"boards=1,channel_weights=0:0", "bad value '0:0' for channel_weights"},
      {"boards=1,channel_weights=1:-1", "bad value '1:-1' for channel_weights"},
      {"boards=1,channels=2,channel_weights=0:0:5", "no weight to the 2 channels of device 0"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, begun before the configuration is parsed, so a message from
    // an earlier case cannot satisfy this one.
    StderrCapture err;
    EXPECT_EQ(simConfigure(c.text), -1) << c.text;
    std::string text = err.text();
    EXPECT_NE(text.find(c.named), std::string::npos) << c.text << " -> " << text;
    // A refused configuration leaves an empty crate.
    EXPECT_LT(openDevice(0), 0) << c.text;
  }
}

TEST_F(SimTest, DevicesIdsAndPerDeviceKeysShapeTheCrate) {
  // The list 3:7-8 means devices 3, 7 and 8, and the ids are dealt out in that order. A key with
  // @N overrides the crate-wide value for that device only, so device 7 has trace 0x25 while 3 and
  // 8 keep 20.
  ASSERT_EQ(simConfigure("devices=3:7-8, ids=0x82:0x86:0x90 ,trace=20,trace@7=0x25,width@8=2"), 0);
  EXPECT_LT(openDevice(0), 0);
  EXPECT_EQ(errno, ENOENT);
  struct Case {
    int dev;
    uint8_t id;
    uint32_t trace;
    uint32_t channels;
  };
  // The last column is the low half of module register 0x82: width in the top four bits, channel
  // count below. Width 4 with 16 channels gives 0x4010, and width@8=2 turns that into 0x2010.
  const Case cases[] = {{3, 0x82, 20, 0x4010}, {7, 0x86, 0x25, 0x4010}, {8, 0x90, 20, 0x2010}};
  for (const Case& c : cases) {
    DeviceHandle h = openDevice(c.dev);
    ASSERT_GE(h, 0) << c.dev;
    EXPECT_EQ(simDeviceOfHandle(h), c.dev);
    uint8_t reply[6] = {};
    ASSERT_EQ(control(h, IOCTL_GET_BOARD_ID, nullptr, 0, reply, 6), 0);
    // The board id is the last of the six reply bytes.
    EXPECT_EQ(reply[5], c.id);
    EXPECT_EQ(readModule(h, 0x30), 0x300000u | c.trace);
    EXPECT_EQ(readModule(h, 0x82), 0x820000u | c.channels);
  }
}

TEST_F(SimTest, OnlyExactDeviceNamesOpen) {
  ASSERT_EQ(simConfigure("devices=0:12"), 0);
  // Near misses of valid names: no prefix, no number, a leading zero, a trailing letter, lower
  // case, and a number that is not in the crate.
  const char* refused[] = {"VHSADAC_0", "\\\\.\\VHSADAC_", "\\\\.\\VHSADAC_012",
                           "\\\\.\\VHSADAC_12x", "\\\\.\\vhsadac_12", "\\\\.\\VHSADAC_13"};
  for (const char* name : refused) EXPECT_LT(port().open(name), 0) << name;
  DeviceHandle a = port().open("\\\\.\\VHSADAC_12");
  DeviceHandle b = port().open("\\\\.\\VHSADAC_12");
  EXPECT_GE(a, 0);
  EXPECT_NE(a, b);  // every open is a handle of its own
  EXPECT_EQ(simDeviceOfHandle(b), 12);
  // Refused names are logged too: six refusals and two successful opens make eight entries.
  EXPECT_EQ(simOpenLog().size(), std::size(refused) + 2);
  // A new configuration refuses the handles of the old one.
  ASSERT_EQ(simConfigure("devices=0:12"), 0);
  EXPECT_EQ(simDeviceOfHandle(a), -1);
  uint8_t reply[6];
  // Cleared first, so that the EBADF checked below must come from this call.
  errno = 0;
  EXPECT_EQ(control(a, IOCTL_GET_BOARD_ID, nullptr, 0, reply, 6), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_GE(port().open("\\\\.\\VHSADAC_0"), 0);
}

/* ------------------------------------------------------------------------ */
/* Controls and registers                                                    */
/* ------------------------------------------------------------------------ */

TEST_F(SimTest, ControlsWithWrongBuffersFailLikeADriver) {
  DeviceHandle h = configureOne("boards=1");
  // A well-formed write of 0x00300000 to register 0x74, so each refusal below comes from the code,
  // a length or the null pointer and not from the content.
  uint8_t in[8] = {0x74, 0, 0, 0, 0, 0, 0x30, 0};
  uint8_t out[8];
  struct Case {
    uint32_t code;
    uint32_t inLen, outLen;
    bool nullIn;
    int error;
  };
  const Case cases[] = {
      {IOCTL_GET_BOARD_ID, 0, 5, false, EINVAL},   {IOCTL_GET_BOARD_ID, 4, 6, false, EINVAL},
      {IOCTL_GET_HSREG, 3, 4, false, EINVAL},      {IOCTL_GET_HSREG, 4, 2, false, EINVAL},
      {IOCTL_GET_HSREG, 4, 4, true, EFAULT},       {IOCTL_WRITE_SET_HSREG, 4, 4, false, EINVAL},
      {IOCTL_GET_RTDEX_ERROR, 0, 4, false, EINVAL}, {IOCTL_RTDEX_RESET, 1, 0, false, EINVAL},
      {IOCTL_RTDEX_SET_LENGTH, 8, 0, false, EINVAL}, {0x80002099, 0, 0, false, ENOTTY},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(control(h, c.code, c.nullIn ? nullptr : in, c.inLen, out, c.outLen), -1)
        << std::hex << c.code;
    EXPECT_EQ(errno, c.error) << std::hex << c.code;
  }
  errno = 0;
  // A handle that no open returned. It belongs to no board, which is why this refusal is absent
  // from the record count checked at the end.
  EXPECT_EQ(control(h + 100, IOCTL_GET_BOARD_ID, nullptr, 0, out, 6), -1);
  EXPECT_EQ(errno, EBADF);
  // An FPGA register number outside the file.
  putLE32(in, 0x100);
  EXPECT_EQ(control(h, IOCTL_GET_HSREG, in, 4, out, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  // Every refusal is recorded with its error.
  std::vector<SimRecord> records = simRecords(0);
  // The ten table cases plus the register number out of range make eleven records.
  ASSERT_EQ(records.size(), std::size(cases) + 1);
  EXPECT_EQ(records.front().error, EINVAL);
  EXPECT_EQ(records.front().result, -1);
}

TEST_F(SimTest, ModuleRegistersThroughTheTwoPorts) {
  DeviceHandle h = configureOne("boards=1,trace=0x1234,width=2,channels=8,echo_xor=0");
  EXPECT_EQ(readModule(h, 0x30), 0x00301234u);
  EXPECT_EQ(readModule(h, 0x82), 0x00822008u);
  // Writable registers hold what the write port stores; the low 16 bits of
  // a select are not part of the address.
  writeModule(h, 0x5000, 0xBEEF);
  writeFpga(h, 0x74, 0x5000FFFF);
  // Reading 0xBEEF and not 0xFFFF also shows that the select stored nothing in the module
  // register.
  EXPECT_EQ(readFpga(h, 0x74), 0x5000BEEFu);
  // Read-only registers keep their values.
  writeModule(h, 0x30, 0x0001);
  // Writing a read-only register is not an error: writeFpga asserts that the control succeeds, and
  // only the value is ignored.
  writeModule(h, 0x82, 0x0001);
  writeModule(h, 0x32, 0x0001);
  EXPECT_EQ(readModule(h, 0x30), 0x00301234u);
  EXPECT_EQ(readModule(h, 0x82), 0x00822008u);
  EXPECT_EQ(readModule(h, 0x32), 0x00320000u);
  // A plain FPGA register holds its value.
  writeFpga(h, 0x40, 0xCAFEF00D);
  EXPECT_EQ(readFpga(h, 0x40), 0xCAFEF00Du);
}

TEST_F(SimTest, EchoXorAndFailingControlsAreInjectedPerBoard) {
  ASSERT_EQ(simConfigure("boards=2,echo_xor@1=0x01000000,fail_ctl@0=0x80002004:0x80002030"), 0);
  DeviceHandle a = openDevice(0), b = openDevice(1);
  EXPECT_EQ(readModule(a, 0x30), 0x00300010u);
  // The mask is applied to the whole 32-bit word read back: 0x00300010 ^ 0x01000000 = 0x01300010.
  // Board 0 has no mask and reads normally.
  EXPECT_EQ(readModule(b, 0x30), 0x01300010u);
  uint8_t out[8];
  errno = 0;
  EXPECT_EQ(control(a, IOCTL_GET_BOARD_ID, nullptr, 0, out, 6), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(control(a, IOCTL_GET_RTDEX_ERROR, nullptr, 0, out, 8), -1);
  EXPECT_EQ(control(b, IOCTL_GET_BOARD_ID, nullptr, 0, out, 6), 0);
}

TEST_F(SimTest, RecordsHoldEveryControlAndReadInOrderUpToTheCap) {
  // The cap of four is filled by the write, the register read, the reset and the failed read, so
  // the fifth operation is only counted as dropped.
  ASSERT_EQ(simConfigure("boards=1,record=4"), 0);
  DeviceHandle h = openDevice(0);
  writeFpga(h, 0x74, 0x300000);
  EXPECT_EQ(readFpga(h, 0x74), 0x300010u);
  uint8_t flags[2] = {1, 0};
  ASSERT_EQ(control(h, IOCTL_RTDEX_RESET, flags, 2, nullptr, 0), 0);
  uint8_t buffer[16];
  uint32_t moved = 0;
  EXPECT_EQ(port().read(h, buffer, 16, &moved), -1);  // no length control
  EXPECT_EQ(errno, EINVAL);
  writeFpga(h, 0x1C, 0);  // beyond the cap
  std::vector<SimRecord> r = simRecords(0);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].op, IOCTL_WRITE_SET_HSREG);
  EXPECT_EQ(r[0].reg, 0x74u);
  EXPECT_EQ(r[0].value, 0x300000u);
  EXPECT_EQ(r[1].op, IOCTL_GET_HSREG);
  // A register read is recorded with the word it returned, including the echoed address.
  EXPECT_EQ(r[1].value, 0x300010u);
  EXPECT_EQ(r[2].op, IOCTL_RTDEX_RESET);
  EXPECT_EQ(r[2].value, 1u);
  EXPECT_EQ(r[3].op, kSimOpRead);
  // For a read the value is the byte count asked for, recorded even though the read failed.
  EXPECT_EQ(r[3].value, 16u);
  EXPECT_EQ(r[3].error, EINVAL);
  EXPECT_EQ(simRecordsDropped(0), 1u);
  simClearRecords();
  EXPECT_TRUE(simRecords(0).empty());
  EXPECT_EQ(simRecordsDropped(0), 0u);
}

/* ------------------------------------------------------------------------ */
/* Block cycle                                                               */
/* ------------------------------------------------------------------------ */

TEST_F(SimTest, ArmedBoardServesTheGeneratedBlocksOneReArmAtATime) {
  // The same string configures the crate and the generator, so the blocks served can be compared
  // byte for byte with generated ones.
  const char* config = "boards=1,seed=7";
  DeviceHandle h = configureOne(config);
  // Not armed: no block, whatever the half of the arm.
  EXPECT_EQ(readModule(h, 0x32) & 1, 0u);
  writeModule(h, 0x39, 4);
  EXPECT_EQ(readModule(h, 0x32) & 1, 0u);
  writeFpga(h, 0x1C, 9);  // 9 without 8 first does not arm
  EXPECT_EQ(readModule(h, 0x32) & 1, 0u);
  writeFpga(h, 0x1C, 8);
  writeFpga(h, 0x1C, 9);
  EXPECT_EQ(readModule(h, 0x32), 0x00320003u);  // ready, armed

  EXPECT_EQ(readBlock(h), generatedBlock(config, 0, 0));
  EXPECT_EQ(readModule(h, 0x32) & 1, 0u);  // read in full: waits for a re-arm
  // A nonzero start value, so the zero checked below must have been written by the failed read.
  uint32_t moved = 99;
  std::vector<uint8_t> untouched(kSimBlockBytes, 0x5C);
  std::vector<uint8_t> buffer = untouched;
  errno = 0;
  EXPECT_EQ(readBytes(h, buffer.data(), kSimBlockBytes, &moved), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(buffer, untouched);

  rearm(h);
  EXPECT_EQ(readModule(h, 0x32) & 1, 1u);
  EXPECT_EQ(readBlock(h), generatedBlock(config, 0, 1));

  SimCounts c{};
  ASSERT_EQ(simCounts(0, &c), 0);
  EXPECT_EQ(c.blocksMade, 2u);
  EXPECT_EQ(c.blocksDelivered, 2u);
  EXPECT_EQ(c.adcHitsDelivered + c.sync16Delivered, 128u);  // 64 traces a block
  // Two delivered blocks and the read that timed out: failed reads are counted as well.
  EXPECT_EQ(c.reads, 3u);
}

TEST_F(SimTest, ReadsFollowTheLengthControlAndMayTakeABlockInPieces) {
  const char* config = "boards=1,seed=3";
  DeviceHandle h = configureOne(config);
  arm(h);
  std::vector<uint8_t> block(kSimBlockBytes);
  uint32_t moved = 0;
  // A length that does not match the read is refused.
  uint8_t words[4];
  // 100 words announce 400 bytes, which does not match the 4096 asked for next.
  putLE32(words, 100);
  ASSERT_EQ(control(h, IOCTL_RTDEX_SET_LENGTH, words, 4, nullptr, 0), 0);
  EXPECT_EQ(port().read(h, block.data(), 4096, &moved), -1);
  EXPECT_EQ(errno, EINVAL);
  // Pieces: 1000 bytes, then the rest; a read asking for more than the
  // block holds gets what is left.
  ASSERT_EQ(readBytes(h, block.data(), 1000, &moved), 0);
  EXPECT_EQ(moved, 1000u);
  // Of the 4096 bytes 1000 are gone, so 3096 remain. The buffer has room for exactly those, and
  // the call relies on a read never crossing the end of the block.
  ASSERT_EQ(readBytes(h, block.data() + 1000, 8192, &moved), 0);
  EXPECT_EQ(moved, 3096u);
  EXPECT_EQ(block, generatedBlock(config, 0, 0));
}

TEST_F(SimTest, ReArmBeforeTheBlockIsReadInFullServesItAgain) {
  const char* config = "boards=1,seed=11,fail_every=2";
  DeviceHandle h = configureOne(config);
  arm(h);
  std::vector<uint8_t> block(kSimBlockBytes);
  uint32_t moved = 0;
  ASSERT_EQ(readBytes(h, block.data(), 2048, &moved), 0);  // read 1
  errno = 0;
  EXPECT_EQ(readBytes(h, block.data() + 2048, 2048, &moved), -1);  // read 2 fails
  EXPECT_EQ(errno, EIO);
  uint8_t counters[8];
  ASSERT_EQ(control(h, IOCTL_GET_RTDEX_ERROR, nullptr, 0, counters, 8), 0);
  EXPECT_EQ(getLE32(counters), 1u);  // RX overrun counts failed reads
  rearm(h);
  EXPECT_EQ(readBlock(h), generatedBlock(config, 0, 0));  // read 3, from the start
  SimCounts c{};
  simCounts(0, &c);
  // Serving the block again does not make a new one, so the count stays at 1 although the block
  // was started twice.
  EXPECT_EQ(c.blocksMade, 1u);
  EXPECT_EQ(c.readsFailed, 1u);
}

TEST_F(SimTest, ShortReadsMoveHalfAndCountAsUnderruns) {
  const char* config = "boards=1,short_every=1";
  DeviceHandle h = configureOne(config);
  arm(h);
  std::vector<uint8_t> block(kSimBlockBytes);
  uint32_t done = 0, moved = 0;
  int reads = 0;
  while (done < kSimBlockBytes) {
    ASSERT_EQ(readBytes(h, block.data() + done, kSimBlockBytes - done, &moved), 0);
    // Stops the test if a read moves nothing; otherwise the loop would never end.
    ASSERT_GT(moved, 0u);
    done += moved;
    ++reads;
  }
  EXPECT_EQ(block, generatedBlock(config, 0, 0));
  EXPECT_EQ(reads, 11);  // 2048, 1024, ..., 8, then 4 and 4 in full
  uint8_t counters[8];
  ASSERT_EQ(control(h, IOCTL_GET_RTDEX_ERROR, nullptr, 0, counters, 8), 0);
  // The second counter holds the underruns. Ten of the eleven reads were short; the last one, of 4
  // bytes, was served in full.
  EXPECT_EQ(getLE32(counters + 4), 10u);
}

TEST_F(SimTest, RTDExResetDiscardsAnUnreadBlockAndStopDisarms) {
  DeviceHandle h = configureOne("boards=1");
  arm(h);
  EXPECT_EQ(readModule(h, 0x32) & 1, 1u);
  uint8_t flags[2] = {0, 0};
  ASSERT_EQ(control(h, IOCTL_RTDEX_RESET, flags, 2, nullptr, 0), 0);
  SimCounts c{};
  simCounts(0, &c);
  EXPECT_EQ(c.blocksDiscarded, 1u);
  writeFpga(h, 0x1C, 0);  // disarmed: no new block
  // Both status bits are clear: no block is ready and the board is not armed.
  EXPECT_EQ(readModule(h, 0x32), 0x00320000u);
  arm(h);
  EXPECT_EQ(readModule(h, 0x32) & 1, 1u);
}

TEST_F(SimTest, NotReadyZeroAnswersWithAnEmptySuccessfulRead) {
  DeviceHandle h = configureOne("boards=1,notready=zero");
  std::vector<uint8_t> buffer(kSimBlockBytes, 0x77);
  // Starts at 1 so that the zero must come from the read. The board is never armed, a case that
  // fails with ETIMEDOUT under the default setting.
  uint32_t moved = 1;
  EXPECT_EQ(readBytes(h, buffer.data(), kSimBlockBytes, &moved), 0);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSimBlockBytes, 0x77));
}

TEST_F(SimTest, StallAfterAndHitsEndTheBlocks) {
  struct Case {
    const char* config;
    int blocks;
  };
  const Case cases[] = {
      {"boards=1,stall_after=3", 3},
      {"boards=1,stall_after=0", 0},
      {"boards=1,hits=130", 3},  // 64 + 64 hits, then 2 and zeros
      {"boards=1,hits=0", 0},
  };
  for (const Case& c : cases) {
    DeviceHandle h = configureOne(c.config);
    arm(h);
    int served = 0;
    // The limit of ten ends the loop if a crate never runs dry, and matches the ten blocks asked
    // of simGenerate below.
    while ((readModule(h, 0x32) & 1) != 0 && served < 10) {
      readBlock(h);
      rearm(h);
      ++served;
    }
    EXPECT_EQ(served, c.blocks) << c.config;
    EXPECT_EQ(simGenerate(c.config, 0, 10, nullptr, nullptr), c.blocks) << c.config;
  }
}

// The rate model on a clock of the test's own: no wall-clock timing.
std::atomic<int64_t> gTestNowNs{0};
// Time stands still until the test adds to the counter, so whether a block is due depends only on
// the test's own steps.
int64_t testNow() { return gTestNowNs.load(); }

TEST_F(SimTest, RateHoldsBlocksBackUntilTheirHitsAreDue) {
  constexpr int64_t kSecond = 1000000000;
  gTestNowNs = 1000 * kSecond;
  simSetClockForTest(testNow);
  // 64 hits a block at 1 hit/s: each block is due 64 s after the one before.
  DeviceHandle h = configureOne("boards=1,rate=1");
  arm(h);
  for (int block = 1; block <= 2; ++block) {
    SCOPED_TRACE(block);
    gTestNowNs += 63 * kSecond;
    EXPECT_EQ(readModule(h, 0x32) & 1, 0u) << "63 s of hits do not fill it";
    EXPECT_EQ(port().wait(&h, 1, 0), 0) << "the wait says so too";
    // Brings the time since the arm to 64.01 s. The extra 10 ms per round keeps the second block
    // due at 128.02 s whether its 64 s run from the first block's due time or from the re-arm.
    gTestNowNs += kSecond + kSecond / 100;
    EXPECT_EQ(port().wait(&h, 1, 0), 1) << "due";
    EXPECT_EQ(readModule(h, 0x32) & 1, 1u);
    readBlock(h);
    EXPECT_EQ(port().wait(&h, 1, 0), 0) << "read in full: waits for the re-arm";
    rearm(h);
  }
  // At 1e9 hits/s a block is due 64 ns after the arm (on the test's clock,
  // so that a fast machine's calls cannot come sooner than that).
  DeviceHandle f = configureOne("boards=1,rate=1e9");
  arm(f);
  gTestNowNs += 1000;
  EXPECT_EQ(readModule(f, 0x32) & 1, 1u);
  simSetClockForTest(nullptr);
}

// A reader waiting for its board is woken by a re-arm from another thread,
// long before its timeout; a board that is not armed is waited for until
// the timeout; bad arguments fail like a driver.
TEST_F(SimTest, WaitReturnsWhenABlockIsReadyOrTheTimeoutPasses) {
  ASSERT_EQ(simConfigure("boards=2"), 0);
  DeviceHandle h[2] = {openDevice(0), openDevice(1)};
  // Timeouts are in microseconds, so this waits 1 ms. Zero means that the time passed with nothing
  // ready.
  EXPECT_EQ(port().wait(h, 2, 1000), 0) << "not armed";
  arm(h[1]);
  EXPECT_EQ(port().wait(h, 2, 0), 1) << "board 1 is armed and makes a block at once";
  ASSERT_EQ(readModule(h[1], 0x32) & 1, 1u);
  readBlock(h[1]);
  EXPECT_EQ(port().wait(&h[1], 1, 0), 0) << "read in full, not re-armed";
  // Waits first on board 1 alone, then on both boards, where board 0 is still not armed: one ready
  // board is enough to end the wait.
  for (uint32_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    DeviceHandle* handles = count == 1 ? &h[1] : h;
    // A value the wait is not expected to return, so a result that was never stored would show up.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = port().wait(handles, count, kWaitMaxUs); });
    // Gives the waiter time to block before the re-arm. If the thread starts later than that, it
    // finds the block ready and the result is still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rearm(h[1]);
    waiter.join();
    EXPECT_EQ(result.load(), 1) << "woken by the re-arm, not by the 1 s timeout";
    // Empties the board again, so the next round also begins with nothing ready.
    readBlock(h[1]);
  }
  errno = 0;
  EXPECT_EQ(port().wait(h, 0, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(port().wait(h, 1, kWaitMaxUs + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  DeviceHandle bad = 999999;
  EXPECT_EQ(port().wait(&bad, 1, 10), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SimTest, ReplayServesTheFileBlocksInOrderThenNoMore) {
  std::string path = home_ + "/raw.dat";
  std::vector<uint8_t> data(3 * kSimBlockBytes + 100);
  // i * 31 repeats every 256 bytes, which would make all blocks alike. Adding i / 4096 shifts
  // block k by k (their first bytes are 0, 1 and 2), so blocks served out of order are noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  std::string config = "boards=1,replay=" + path;
  StderrCapture err;
  DeviceHandle h = configureOne(config);
  EXPECT_NE(err.text().find("the last 100 bytes are not a whole block"), std::string::npos);
  arm(h);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(readModule(h, 0x32) & 1, 1u) << k;
    std::vector<uint8_t> block = readBlock(h);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + k * kSimBlockBytes)) << k;
    rearm(h);
  }
  // The 100 bytes left over are not served as a padded fourth block.
  EXPECT_EQ(readModule(h, 0x32) & 1, 0u);
}

TEST_F(SimTest, ReadersOfSeveralBoardsRunBesideTheMainThread) {
  ASSERT_EQ(simConfigure("boards=4,hits=2000"), 0);
  DeviceHandle handles[4];
  for (int d = 0; d < 4; ++d) handles[d] = openDevice(d);
  for (DeviceHandle h : handles) arm(h);
  std::vector<std::thread> readers;
  for (int d = 0; d < 4; ++d) {
    // The device number is captured by value because the loop changes it. The handle array can be
    // captured by reference because the threads are joined before it goes out of scope.
    readers.emplace_back([d, &handles] {
      DeviceHandle h = handles[d];
      std::vector<uint8_t> block(kSimBlockBytes);
      // The bound keeps a crate that stops serving from hanging the test; the counts checked at
      // the end would then fall short.
      for (int spins = 0; spins < 1000000; ++spins) {
        // Not ready can mean finished or just not yet. The reader stops only once all 2000 hits
        // have been made, and otherwise polls again.
        if ((readModule(h, 0x32) & 1) == 0) {
          SimCounts c{};
          simCounts(d, &c);
          if (c.adcHits >= 2000) break;
          continue;
        }
        uint32_t moved = 0;
        readBytes(h, block.data(), kSimBlockBytes, &moved);
        rearm(h);
      }
    });
  }
  // Meanwhile the main thread works the registers of every board.
  for (int i = 0; i < 200; ++i) {
    // Goes through the write port 0x70 and leaves the select in 0x74 alone, so it cannot disturb a
    // reader between the two steps of readModule.
    for (DeviceHandle h : handles) writeModule(h, 0x1000, static_cast<uint32_t>(i));
    simRecords(i % 4);
  }
  for (auto& t : readers) t.join();
  for (int d = 0; d < 4; ++d) {
    SimCounts c{};
    simCounts(d, &c);
    EXPECT_EQ(c.adcHits, 2000u);
    EXPECT_EQ(c.adcHitsDelivered, 2000u);
    // The last value the main thread wrote. The readers never write this register, and the value
    // comes back without the address echo.
    EXPECT_EQ(simModuleRegister(d, 0x1000), 199);
  }
}

}  // namespace
