// tests/transfer_test.cpp: the transfer client on the wire (every mode, byte
// for byte), its reports, and its failure cases against an in-test server.
#include "transfer/transfer.h"

#include <cerrno>
#include <cstring>
#include <regex>

#include "counters/counters.h"
#include "platform/platform.h"
#include "tests/testsupport.h"
#include "tests/transfer_test_support.h"

namespace {

// Base of the tests below. The transfer state is global, so it is reset on both sides of each
// test, after the base class has set up the run directory and before that directory is removed.
// The helpers swallow standard output; a test that checks printed lines calls the transfer
// functions directly.
class TransferTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    transferResetForTest();
  }
  void TearDown() override {
    transferResetForTest();
    ZividaHomeTest::TearDown();
  }

  // Configures channel c for the server, quietly.
  void configure(int c, int mode, int blockSize, int port) {
    // The capture lasts until the function returns and its text is dropped, which keeps the
    // setters' lines out of the test output.
    StdoutCapture out;
    transferSetMode(c, mode);
    transferSetBlockSize(c, blockSize);
    transferSetPort(c, port);
  }
  int32_t open(int c) {
    StdoutCapture out;
    return transferOpen(c, "127.0.0.1");
  }
  int32_t send(int c, uint8_t* data, int32_t flag, int32_t length) {
    StdoutCapture out;
    return transferMultiTxData(c, data, flag, length);
  }
};

// A caller's buffer: 32 bytes of header room, then the data area, patterned.
struct Block {
  // A size of 256 allocates 288 bytes. Modes with a header send 32 header bytes and the first 224
  // data bytes, while modes 2 and 4 send all 256 data bytes.
  explicit Block(int size, uint8_t seed) : bytes(static_cast<size_t>(size) + 32) {
    // The step of 7 makes neighbouring bytes differ, and the seed makes blocks differ, so shifted
    // or swapped data is noticed. Seed 50 gives 50, 57, 64 and so on, modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  uint8_t* data() { return bytes.data() + 32; }
  std::vector<uint8_t> bytes;
};

// There is no bounds check; callers assert the size of the vector first.
uint32_t be32At(const std::vector<uint8_t>& v, size_t at) { return getBE32(v.data() + at); }

// Checks the bytes from "from" up to but not including "to". The ASSERT leaves only this function,
// so one stray byte gives one failure and the calling test goes on.
void expectZero(const std::vector<uint8_t>& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) ASSERT_EQ(v[i], 0) << "byte " << i;
}

// Modes 2 and 4 put the caller's data on the wire as it is, without the 32-byte header.
bool isHeaderMode(int mode) { return mode != 2 && mode != 4; }

/* ------------------------------------------------------------------------ */
/* Every mode on the wire                                                    */
/* ------------------------------------------------------------------------ */

struct WireCase {
  // One mode and what the server must expect of it: openBlock says that 1024 bytes precede the
  // data, reply that the client waits for an answer to each unit.
  int mode;
  bool openBlock;
  bool reply;
};

class TransferWireTest : public TransferTest, public ::testing::WithParamInterface<WireCase> {};

// Sends three data blocks and one control call, then checks every byte the server received. With
// blocks of 256 bytes, mode 1 gives 1024 + 4 * 256 = 2048 bytes, mode 2 gives 1024 + 3 * 256 =
// 1792 and mode 6, without an open block, 4 * 256 = 1024.
TEST_P(TransferWireTest, OpenBlockHeadersSequenceAndSizes) {
  const WireCase& wc = GetParam();
  const int blockSize = 256;
  WireScript script;
  script.openBytes = wc.openBlock ? 1024 : 0;
  script.blockBytes = blockSize;
  script.reply = wc.reply;
  WireServer server(script);
  configure(1, wc.mode, blockSize, server.port());

  ASSERT_EQ(open(1), 0);
  // The lengths only fill a header field. A full block of 256 bytes goes out each time, even for
  // length 0.
  const int32_t lengths[] = {100, 0, 200};
  std::vector<Block> blocks;
  for (int i = 0; i < 3; ++i) blocks.emplace_back(blockSize, static_cast<uint8_t>(i * 50));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(1, blocks[i].data(), 1, lengths[i]), 0);
  // A control call: in modes 2 and 4 nothing goes out.
  Block control(blockSize, 9);
  EXPECT_EQ(send(1, control.data(), 0, 10), 0);
  transferClose(1);

  auto conns = server.waitConnections(1);
  ASSERT_EQ(conns.size(), 1u);
  const std::vector<uint8_t>& wire = conns[0];
  size_t dataBlocks = isHeaderMode(wc.mode) ? 4 : 3;
  // This has to be fatal, because the checks below index the bytes by offset without looking at
  // the size again.
  ASSERT_EQ(wire.size(), (wc.openBlock ? 1024u : 0u) + dataBlocks * blockSize);

  size_t at = 0;
  if (wc.openBlock) {
    // Mode 4 starts its open block with two little-endian words, 1 and the block size. The other
    // modes start with big-endian 16-bit fields. From byte 12 on the layout is the same for all of
    // them.
    if (wc.mode == 4) {
      EXPECT_EQ(getLE32(wire.data()), 1u);
      EXPECT_EQ(getLE32(wire.data() + 4), static_cast<uint32_t>(blockSize));
      expectZero(wire, 8, 12);
    } else {
      EXPECT_EQ(getBE16(wire.data()), wc.mode == 1 ? 0 : 2);
      EXPECT_EQ(getBE16(wire.data() + 2), 0);
      EXPECT_EQ(wire[4], 0x01);
      expectZero(wire, 5, 12);
    }
    EXPECT_EQ(be32At(wire, 12), static_cast<uint32_t>(blockSize));
    EXPECT_EQ(be32At(wire, 16), 0xffffffffu);
    expectZero(wire, 20, 1024);
    at = 1024;
  }
  uint32_t firstSequence = wc.mode == 6 ? 1 : 0;
  // The offset advances in the loop header, so the continue for blocks without a header moves on
  // as well.
  for (size_t i = 0; i < dataBlocks; ++i, at += blockSize) {
    // Index 3 is the control block. It is reached only in modes with a header, since dataBlocks is
    // 3 in the others.
    Block& sent = i < 3 ? blocks[i] : control;
    const uint8_t* h = wire.data() + at;
    if (!isHeaderMode(wc.mode)) {
      EXPECT_EQ(0, memcmp(h, sent.data(), blockSize)) << "block " << i;
      continue;
    }
    // The header counts towards the block size, so the last 32 bytes of the data area are not on
    // the wire.
    EXPECT_EQ(0, memcmp(h + 32, sent.data(), blockSize - 32)) << "block " << i;
    // Mode 6 numbers its blocks 1, 2, 3, 4, the other header modes 0, 1, 2, 3.
    uint32_t sequence = firstSequence + static_cast<uint32_t>(i < 3 ? i : 3);
    if (wc.mode == 6) {
      // The first two bytes are the block length in 4-byte words, here 256 / 4 = 64. The sequence
      // number follows these 28 bytes and is checked apart, as it changes with each block.
      const uint8_t expect[28] = {0, 64, 0, 0, 0xff, 0x00, 0xe0, 0x0f, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0,  0, 0, 0, 0,    0,    0,    0, 1, 0, 0, 0x17};
      EXPECT_EQ(0, memcmp(h, expect, sizeof(expect))) << "block " << i;
      EXPECT_EQ(getBE32(h + 28), sequence);
    } else {
      const uint8_t magic[8] = {0x19, 0x06, 0x20, 0x02, 0x09, 0x59, 0x24, 0x00};
      EXPECT_EQ(getBE16(h), wc.mode == 1 ? 0 : 2);
      // This field tells data from control: it carries the flag given to send(), 1 for the three
      // data blocks and 0 for the control call.
      EXPECT_EQ(getBE16(h + 2), i < 3 ? 1 : 0);
      EXPECT_EQ(h[4], 0x01);
      EXPECT_EQ(h[5], 0x00);
      EXPECT_EQ(getBE16(h + 6), 0);
      // The control block carries the current number without advancing it.
      EXPECT_EQ(getBE32(h + 8), i < 3 ? sequence : firstSequence + 3);
      EXPECT_EQ(getBE32(h + 12), static_cast<uint32_t>(blockSize));
      // The header repeats the caller's length as given, beside the fixed block size in the field
      // before it.
      EXPECT_EQ(static_cast<int32_t>(getBE32(h + 16)), i < 3 ? lengths[i] : 10);
      EXPECT_EQ(getBE32(h + 20), 0u);
      EXPECT_EQ(0, memcmp(h + 24, magic, 8));
    }
  }
}

// Mode 1 alone awaits replies, and mode 6 alone goes without an open block.
INSTANTIATE_TEST_SUITE_P(Modes, TransferWireTest,
                         ::testing::Values(WireCase{1, true, true}, WireCase{2, true, false},
                                           WireCase{3, true, false}, WireCase{4, true, false},
                                           WireCase{5, true, false}, WireCase{6, false, false},
                                           WireCase{7, true, false}),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

// The length in words is the upper half of the first big-endian word: 16384 / 4 = 0x1000 gives
// 0x10000000, and 65536 / 4 = 0x4000 gives 0x40000000. The second size has a byte count that would
// not fit in 16 bits, though its word count does.
TEST_F(TransferTest, Mode6HeaderGivesBlockLengthInWords) {
  for (int blockSize : {16384, 65536}) {
    WireScript script;
    script.openBytes = 0;
    script.blockBytes = static_cast<size_t>(blockSize);
    WireServer server(script);
    configure(2, 6, blockSize, server.port());
    ASSERT_EQ(open(2), 0);
    Block block(blockSize, 1);
    send(2, block.data(), 1, 100);
    transferClose(2);
    auto conns = server.waitConnections(1);
    ASSERT_EQ(conns[0].size(), static_cast<size_t>(blockSize));
    EXPECT_EQ(be32At(conns[0], 0), blockSize == 16384 ? 0x10000000u : 0x40000000u);
  }
}

TEST_F(TransferTest, Mode1ReturnsTheReplyStatus) {
  // 65535 checks that the 16-bit status is widened without a sign; read as signed it would come
  // back as -1.
  for (uint16_t status : {uint16_t{5}, uint16_t{0}, uint16_t{65535}}) {
    WireScript script;
    script.reply = true;
    script.status = status;
    WireServer server(script);
    configure(1, 1, 256, server.port());
    EXPECT_EQ(open(1), status);  // the open block's reply
    Block block(256, 3);
    EXPECT_EQ(send(1, block.data(), 1, 0), status);
    transferClose(1);
  }
}

/* ------------------------------------------------------------------------ */
/* Failures of the block protocol                                            */
/* ------------------------------------------------------------------------ */

// The server ends the first connection at unit 2 (the first data block) in
// the way given; the client reports, closes, and its next block reconnects
// with a new open block and sequence 0.
struct ReplyFault {
  const char* name;
  // The three positions count units on the connection, the open block being 1 and the first data
  // block 2. A value of -1 leaves that fault out.
  int closeAt;
  int resetAt;
  int partialAt;
  const char* report;
};

class TransferReplyFaultTest : public TransferTest,
                               public ::testing::WithParamInterface<ReplyFault> {};

TEST_P(TransferReplyFaultTest, ReportsClosesAndReconnectsOnTheNextBlock) {
  const ReplyFault& f = GetParam();
  WireScript script;
  script.reply = true;
  script.closeAfterUnits = f.closeAt;
  script.resetAfterUnits = f.resetAt;
  script.partialReplyAt = f.partialAt;
  WireServer server(script);
  configure(1, 1, 256, server.port());
  ASSERT_EQ(open(1), 0);
  Block b0(256, 1), b1(256, 2);
  {
    // Only the failing send is captured, so the text must match the expected report exactly, with
    // nothing before or after it.
    StderrCapture err;
    EXPECT_EQ(send(1, b0.data(), 1, 8), kTransferNotSent) << "no reply: not confirmed";
    EXPECT_EQ(err.text(), f.report);
  }
  // A socket of 0 means the channel is closed, which is what makes the next send connect again.
  EXPECT_EQ(transferGetSocket(1), 0);
  EXPECT_EQ(gTransfer.channel[1].winsockStarted, 0);

  // No call to open() comes before this send: it reconnects by itself to the server used before
  // and gets its open block answered before the data goes out.
  EXPECT_EQ(send(1, b1.data(), 1, 9), 0);
  EXPECT_NE(transferGetSocket(1), 0);
  transferClose(1);
  auto conns = server.waitConnections(2);
  ASSERT_EQ(conns.size(), 2u);
  // One open block and one data block, 1280 bytes. The failed block b0 is not sent again; the data
  // compared below is that of b1.
  ASSERT_EQ(conns[1].size(), 1024u + 256u);
  EXPECT_EQ(be32At(conns[1], 12), 256u);     // a new open block
  EXPECT_EQ(be32At(conns[1], 1024 + 8), 0u);  // and the block numbered 0
  EXPECT_EQ(0, memcmp(conns[1].data() + 1024 + 32, b1.data(), 256 - 32));
}

// An end of the stream has no system error, whether it comes before or inside the reply, so both
// closes give the same single report. A reset does have one, and its line comes first.
INSTANTIATE_TEST_SUITE_P(
    Faults, TransferReplyFaultTest,
    ::testing::Values(
        ReplyFault{"CloseBeforeReply", 2, -1, -1, "1: Server closed connection\n\n"},
        ReplyFault{"CloseMidReply", -1, -1, 2, "1: Server closed connection\n\n"},
        ReplyFault{"Reset", -1, 2, -1,
                   "Transfer Error 104 - Connection reset by peer\n1: recv() failed: \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// In mode 1 a send normally waits for an answer. With a block size of 0 the server never gets a
// data block to answer, so waiting would only run into the reply deadline.
TEST_F(TransferTest, NoBlockSizeSendsNothingAndAwaitsNoReply) {
  WireScript script;
  script.reply = true;
  WireServer server(script);
  configure(1, 1, 0, server.port());
  ASSERT_EQ(open(1), 0);
  Block block(64, 1);
  // Not sent, so no reply is awaited; and not reported as sent.
  EXPECT_EQ(send(1, block.data(), 1, 10), kTransferNotSent);
  transferClose(1);
  auto conns = server.waitConnections(1);
  EXPECT_EQ(conns[0].size(), 1024u);  // the open block alone
}

// Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process.
// The test reaches its checks only if the client prevents that and gets an error code instead.
TEST_F(TransferTest, SendToAClosedPeerFailsWithoutKillingTheProcess) {
  WireScript script;
  script.closeAfterUnits = 1;  // closes right after the open block
  WireServer server(script);
  configure(1, 3, 4096, server.port());
  ASSERT_EQ(open(1), 0);
  // Wait for the server to be done with the connection, so that the sends below meet a closed
  // peer.
  server.waitConnections(1);
  Block block(4096, 4);
  std::string errors;
  int32_t rc = 0;
  {
    StderrCapture err;
    // Blocks the kernel still takes count as sent; the one whose send
    // fails does not.
    for (int i = 0; i < 100 && transferGetSocket(1) != 0; ++i) {
      rc = send(1, block.data(), 1, 100);
      // Result and channel state must agree on every pass: success with the socket open, or not
      // sent with the socket closed.
      EXPECT_EQ(rc, transferGetSocket(1) != 0 ? 0 : kTransferNotSent);
      // The peer's reset needs a moment to arrive; until then the kernel goes on accepting data.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    errors = err.text();
  }
  EXPECT_EQ(transferGetSocket(1), 0);
  EXPECT_EQ(rc, kTransferNotSent);
  // Which error is seen depends on timing: 104 if the reset is met first, 32 if the write finds
  // the connection already broken.
  EXPECT_TRUE(std::regex_match(errors, std::regex("Transfer Error (32|104) - [^\n]+\n1: send\\(\\) failed: \n")))
      << errors;
}

TEST_F(TransferTest, RefusedConnectReportsTwoLinesAndSendsNothing) {
  int port = unusedPort();
  configure(1, 1, 256, port);
  std::string errors;
  int32_t rc;
  {
    StderrCapture err;
    StdoutCapture out;
    rc = transferOpen(1, "127.0.0.1");
    errors = err.text();
  }
  EXPECT_NE(rc, 0);
  EXPECT_EQ(errors, "Transfer Error 111 - Connection refused\n1: connect() failed:  \n");
  EXPECT_EQ(transferGetSocket(1), 0);
  EXPECT_EQ(gTransfer.channel[1].winsockStarted, 0);

  // Every further block makes exactly one attempt, is dropped and says so.
  Block block(256, 5);
  for (int i = 0; i < 2; ++i) {
    StderrCapture err;
    EXPECT_EQ(send(1, block.data(), 1, 10), kTransferNotSent);
    EXPECT_EQ(err.text(), errors);
  }
  // One failure from transferOpen and one from each of the two sends. A refusal is an immediate
  // answer, so it must not count as a time-out.
  EXPECT_EQ(statsValue(kStatConnectFailures), 3);
  EXPECT_EQ(statsValue(kStatTransferTimeouts), 0);
  // The report has to reach the message log in the run directory as well as standard error.
  std::string log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("connect() failed:  "), std::string::npos) << log;
}

TEST_F(TransferTest, UnknownHostIsReportedWithoutASocketError) {
  configure(1, 3, 256, 1);
  StderrCapture err;
  StdoutCapture out;
  // The top-level domain .invalid is reserved and never resolves, so no connection is tried and
  // port 1 plays no part. The whole text is compared to show that no "Transfer Error" line comes
  // with it.
  EXPECT_NE(transferConnect(1, "no-such-host.invalid"), 0);
  EXPECT_EQ(err.text(), "1: Cannot resolve address [no-such-host.invalid]: \n");
  EXPECT_EQ(transferGetSocket(1), 0);
  EXPECT_EQ(gTransfer.channel[1].winsockStarted, 0);
}

TEST_F(TransferTest, NamesStartingWithALetterAreLookedUpOthersAreAddresses) {
  WireScript script;
  script.openBytes = 0;
  WireServer server(script);
  // Mode 6 has no open block, hence openBytes 0; a bare connect and close is all the server sees.
  configure(1, 6, 256, server.port());
  {
    StdoutCapture out;
    EXPECT_EQ(transferConnect(1, "localhost"), 0);
  }
  transferClose(1);
  // A name that begins with a digit is never looked up: not a dotted address,
  // so the connect step fails.
  StderrCapture err;
  StdoutCapture out;
  EXPECT_NE(transferConnect(1, "1localhost"), 0);
  EXPECT_NE(err.text().find("1: connect() failed:  \n"), std::string::npos);
}

/* ------------------------------------------------------------------------ */
/* Deadlines                                                                 */
/* ------------------------------------------------------------------------ */

// A server that never answers a step: the step fails at its deadline, is
// reported as timed out, closes the channel and counts the block as not
// sent; the next block connects again.
struct DeadlineCase {
  // Kind picks the step at which the server falls silent, and mode picks a client that gets that
  // far: only mode 1 waits for a reply.
  const char* name;
  SilentServer::Kind kind;
  int mode;
  const char* report;  // the error line after the "Transfer Error" line
};

class TransferDeadlineTest : public TransferTest,
                             public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(TransferDeadlineTest, PassedDeadlineFailsTheBlockAndClosesTheChannel) {
  const DeadlineCase& c = GetParam();
  SilentServer server(c.kind);
  // Some kernels complete a connect although the accept queue is full. The connect deadline could
  // not pass there, so the case is skipped.
  if (c.kind == SilentServer::NeverAccepts && !server.queueFull())
    GTEST_SKIP() << "this kernel answers connects beyond a full accept queue";
  configure(1, c.mode, 65536, server.port());
  // The deadlines for connect, send and reply are 200 ms each, which keeps the test short.
  transferSetTimeouts(1, 200, 200, 200);
  gTransfer.channel[1].sendBufferKB = 0;  // the kernel's small default buffers
  Block block(65536, 3);
  std::string errors;
  int32_t rc = 0;
  {
    StderrCapture err;
    StdoutCapture out;
    transferOpen(1, "127.0.0.1");
    // A receiver that reads nothing takes blocks until its window closes.
    for (int i = 0; i < 4000 && (rc = transferMultiTxData(1, block.data(), 1, 100)) == 0; ++i) {
    }
    errors = err.text();
  }
  EXPECT_EQ(rc, kTransferNotSent);
  EXPECT_EQ(transferGetSocket(1), 0);
  // The text is searched, not compared whole, because transferOpen and the send after it can both
  // report a failure.
  EXPECT_NE(errors.find("Transfer Error 110 - Connection timed out\n1: " + std::string(c.report)),
            std::string::npos)
      << errors;
  EXPECT_GE(statsValue(kStatTransferTimeouts), 1);
  // Connect failures are counted if and only if connecting is the step that timed out.
  EXPECT_EQ(statsValue(kStatConnectFailures) > 0, c.kind == SilentServer::NeverAccepts);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TransferDeadlineTest,
    ::testing::Values(DeadlineCase{"Connect", SilentServer::NeverAccepts, 3, "connect() failed:  \n"},
                      DeadlineCase{"Send", SilentServer::NeverReads, 3, "send() failed: \n"},
                      DeadlineCase{"Reply", SilentServer::Reads, 1, "recv() failed: \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, DeadlinesOfZeroOrLessAreTheDefaults) {
  // Each deadline is judged on its own: 0 and -5 fall back to the defaults while 700 in the same
  // call is kept. A channel that does not exist is refused with -1.
  EXPECT_EQ(transferSetTimeouts(2, 0, -5, 700), 0);
  EXPECT_EQ(gTransfer.channel[2].connectTimeoutMs, kTransferConnectTimeoutMs);
  EXPECT_EQ(gTransfer.channel[2].sendTimeoutMs, kTransferSendTimeoutMs);
  EXPECT_EQ(gTransfer.channel[2].replyTimeoutMs, 700);
  EXPECT_EQ(transferSetTimeouts(9, 1, 1, 1), -1);
}

// The classic forms of a dotted address connect without a look-up.
TEST_F(TransferTest, DottedAddressesInEveryClassicForm) {
  WireScript script;
  script.openBytes = 0;
  WireServer server(script);
  configure(1, 6, 256, server.port());
  // In the short forms the last part fills the remaining bytes, so 127.1 is 127.0.0.1. Parts may
  // be hexadecimal or octal (0x7f and 0177 are 127), and 2130706433 is 127 * 2^24 + 1, the whole
  // address as one number.
  for (const char* name : {"127.0.0.1", "127.1", "127.0.1", "0x7f.1", "2130706433", "0177.0.0.1"}) {
    StdoutCapture out;
    StderrCapture err;
    EXPECT_EQ(transferConnect(1, name), 0) << name << ": " << err.text();
    transferClose(1);
  }
  StdoutCapture out;
  StderrCapture err;
  // 256 does not fit in one byte, so this is no valid address. Since it starts with a digit it
  // still must not go to the resolver, and the failure comes from the connect step.
  EXPECT_NE(transferConnect(1, "127.0.0.256"), 0);
  EXPECT_EQ(err.text().find("Cannot resolve"), std::string::npos) << "never looked up";
}

/* ------------------------------------------------------------------------ */
/* Connection set-up                                                         */
/* ------------------------------------------------------------------------ */

TEST_F(TransferTest, ConnectPrintsItsProgressLines) {
  WireScript script;
  WireServer server(script);
  configure(3, 3, 256, server.port());
  gTransfer.channel[3].sendBufferKB = 16;  // below 32: nothing is set
  StdoutCapture out;
  // transferConnect is called directly because open() would swallow the lines checked here.
  ASSERT_EQ(transferConnect(3, "127.0.0.1"), 0);
  auto lines = splitLines(out.text());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "TCP transfer library version 4.0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("3: TCP socket send buffer was (\\d+) - now (\\d+)")));
  // With the setting of 16 no size is requested, so the size before and the size after must be
  // equal. The numbers themselves depend on the system and are not checked.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("3: TCP socket receive buffer was \\d+ - now \\d+")));
  std::string port = std::to_string(server.port());
  EXPECT_EQ(lines[3], "3: TCP socket created OK - now connecting to 127.0.0.1 port " + port);
  EXPECT_EQ(lines[4], "3: Connected to 127.0.0.1 port " + port);
  std::string log = readFile(home_ + "/messages.log");
  EXPECT_NE(log.find("Connected to 127.0.0.1 port " + port), std::string::npos);
}

TEST_F(TransferTest, PortZeroIsChosenByMode) {
  const std::pair<int, int> cases[] = {{1, 10305}, {3, 10305}, {4, 6500}, {6, 50001}};
  for (auto [mode, port] : cases) {
    // Each turn starts from a fresh channel, because connecting stores the chosen port in it.
    transferResetForTest();
    configure(1, mode, 256, 0);
    StdoutCapture out;
    StderrCapture err;
    // The result is ignored: the port is printed before the connection is tried, so it does not
    // matter whether anything listens there.
    transferConnect(1, "127.0.0.1");
    transferClose(1);
    EXPECT_NE(out.text().find("now connecting to 127.0.0.1 port " + std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(gTransfer.channel[1].port, port);
  }
}

TEST_F(TransferTest, ReconnectRestartsTheSequence) {
  for (int mode : {1, 3, 6}) {
    int port = unusedPort();
    configure(1, mode, 256, port);
    // Stands for the count left by an earlier connection. Nothing listens on the port, so the test
    // also shows that the restart does not depend on a successful connect.
    gTransfer.channel[1].sequence = 77;
    StdoutCapture out;
    StderrCapture err;
    transferReconnect(1, "127.0.0.1");
    EXPECT_EQ(gTransfer.channel[1].sequence, mode == 6 ? 1u : 0u);
    EXPECT_STREQ(gTransfer.channel[1].serverName, "127.0.0.1");
  }
}

TEST_F(TransferTest, ServerNameIsKeptToSeventyNineCharacters) {
  // The name starts with a digit, so it is taken as an address and no look-up of 120 characters is
  // made.
  std::string name(120, '9');
  configure(1, 3, 256, unusedPort());
  StdoutCapture out;
  StderrCapture err;
  transferReconnect(1, name.c_str());
  EXPECT_EQ(std::string(gTransfer.channel[1].serverName), name.substr(0, 79));
}

TEST_F(TransferTest, SettersPrintTheirLinesAndRefuseBadChannels) {
  StdoutCapture out;
  EXPECT_EQ(transferSetBlockSize(4, 4096), 0);
  EXPECT_EQ(transferSetMode(4, 5), 0);
  EXPECT_EQ(transferSetOverlap(4, 2), 0);
  EXPECT_EQ(transferSetNice(4, -3), 0);
  // The port keeps its low 16 bits, so 0x12345 becomes 0x2345. The setters for port and verbose
  // print nothing, and neither do the two refused calls below, as the exact text shows.
  EXPECT_EQ(transferSetPort(4, 0x12345), 0);
  EXPECT_EQ(transferSetVerbose(0x10001), 0);
  EXPECT_EQ(transferSetMode(9, 1), -1);
  EXPECT_EQ(transferSetBlockSize(-1, 1), -1);
  EXPECT_EQ(out.text(),
            "Setting Transfer Block Size 4096\nSetting Transfer Mode 5\nSetting Overlap Mode 2\n"
            "Setting nice -3\n");
  EXPECT_EQ(gTransfer.channel[4].port, 0x2345);
  EXPECT_EQ(gTransfer.verbose.load(), 1);
  EXPECT_EQ(transferGetBlockSize(4), 4096);
  // The channel number is checked before the buffer is touched, so a null pointer does no harm
  // with a bad channel.
  EXPECT_EQ(transferMultiTxData(9, nullptr, 1, 0), kTransferNotSent);
}

TEST_F(TransferTest, ReportErrorAddsTheLineEndToTheSystemText) {
  StderrCapture err;
  // errno is set after the capture is built, since the calls made by its constructor could change
  // it before the report reads it.
  errno = ECONNREFUSED;
  transferReportError();
  EXPECT_EQ(err.text(), "Transfer Error 111 - Connection refused\n");
}

/* ------------------------------------------------------------------------ */
/* Verbose dumps                                                             */
/* ------------------------------------------------------------------------ */

TEST_F(TransferTest, VerboseDumpsEveryByteSixteenToALine) {
  // A connected pair of local sockets is enough here, because sendAll and recvAll work on plain
  // descriptors and need no channel or server.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  transferSetVerbose(1);
  StdoutCapture out;
  EXPECT_EQ(sendAll(fds[0], bytes, 20), 20);
  std::string text = out.text();
  std::string expect = "sending 20 bytes\n";
  for (int i = 0; i < 20; ++i) {
    char one[8];
    snprintf(one, sizeof(one), " 0x%02x", bytes[i]);
    expect += one;
    // The line breaks after the 16th byte; the remaining four stand on a second line that gets its
    // own line end.
    if (i == 15) expect += "\n";
  }
  expect += "\n";
  EXPECT_EQ(text, expect);
  uint8_t got[20];
  // The capture has already ended with text(), so what the receiving side prints does not enter
  // the comparison.
  EXPECT_EQ(recvAll(fds[1], got, 20, 0), 20);
  EXPECT_EQ(0, memcmp(got, bytes, 20));
  close(fds[0]);
  EXPECT_EQ(recvAll(fds[1], got, 20, 0), 0);  // the peer closed first
  close(fds[1]);
}

TEST_F(TransferTest, VerboseMode1ReportsSentAndReceived) {
  WireScript script;
  script.reply = true;
  script.blockBytes = 64;
  WireServer server(script);
  configure(1, 1, 64, server.port());
  ASSERT_EQ(open(1), 0);
  // Verbose is switched on only after the open block and its reply, so the last two lines belong
  // to the data block.
  transferSetVerbose(1);
  Block block(64, 1);
  StdoutCapture out;
  transferMultiTxData(1, block.data(), 1, 4);
  auto lines = splitLines(out.text());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Sent 64 bytes to server");
  EXPECT_EQ(lines.back(), "Received 32 bytes from server");
}

/* ------------------------------------------------------------------------ */
/* The program's use                                                         */
/* ------------------------------------------------------------------------ */

TEST_F(TransferTest, OpenBoardTransferConfiguresAndConnectsTheBoardsPort) {
  WireScript script;
  script.blockBytes = 4096;
  WireServer server(script);
  TransferChannelSettings channel;
  channel.blockSize = 4096;
  channel.overlap = 1;
  channel.priority = 2;
  // The channel settings hold no mode here; the default set in this call is what the "Setting
  // Transfer Mode 3" line reports.
  transferSetDefaultMode(3);
  int basePort = server.port() - 2;  // board 3 uses base + 2
  std::string text;
  {
    StdoutCapture out;
    EXPECT_EQ(openBoardTransfer("127.0.0.1", basePort, 3, channel), 0);
    closeBoardTransfer(3);
    text = out.text();
  }
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "Data Acquisition using transport stream server 127.0.0.1 on port " +
                          std::to_string(server.port()) + " for board 3 initialising");
  EXPECT_EQ(lines[1], "Setting Transfer Block Size 4096");
  EXPECT_EQ(lines[2], "Setting Transfer Mode 3");
  EXPECT_EQ(lines[3], "Setting Overlap Mode 1");
  EXPECT_EQ(lines[4], "Setting nice 2");
  EXPECT_EQ(lines[5], "TCP transfer library version 4.0");
  EXPECT_EQ(lines[9], "3: Connected to 127.0.0.1 port " + std::to_string(server.port()));
  EXPECT_EQ(lines[10], "Data Acquisition using transport stream server for board 3 terminated");
  auto conns = server.waitConnections(1);
  // No data was sent, so the connection carried the open block alone.
  ASSERT_EQ(conns[0].size(), 1024u);
  EXPECT_EQ(be32At(conns[0], 12), 4096u);
  EXPECT_EQ(transferGetSocket(3), 0);
}

TEST_F(TransferTest, EmptyServerNameOpensAndPrintsNothing) {
  StdoutCapture out;
  // A result of 0 does not prove that there is a connection: here no socket is opened, and the
  // matching close stays silent too.
  EXPECT_EQ(openBoardTransfer("", 10305, 1, TransferChannelSettings{}), 0);
  closeBoardTransfer(1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(transferGetSocket(1), 0);
}

}  // namespace
