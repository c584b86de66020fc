// tests/output_test.cpp: output buffers (appends, event headers, markers,
// flush counters), the buffer size rule, and whole runs of xfer_event and
// xfer_block against a real zivida-tsrecv in every mode and both formats.
#include "output/output.h"

#include <cstring>
#include <regex>

#include "counters/counters.h"
#include "output/output_state.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/livevars.h"
#include "tests/readout_settings.h"
#include "tests/testsupport.h"
#include "tests/transfer_test_support.h"
#include "transfer/transfer.h"

namespace {

// Drives the path of an event from staging to the wire. stage fills a board's event buffer,
// xfer_event appends it to the board's output buffer and flushes first when it would not fit, and
// xfer_block ends the block with a marker and sends it to the enabled destinations. Fill, pending
// events and statistics are process-wide, so SetUp rebuilds them and both ends reset the transfer
// state. Both destinations start disabled, so a flush sends nothing unless a test enables one.
class OutputTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    transferResetForTest();
    configure(4, 65536, 3);
    netPut(gLive.multFactor, 1);
    netPut(gLive.txEnable, 0);
    netPut(gLive.ebTxEnable, 0);
    readoutReset();
  }
  void TearDown() override {
    transferResetForTest();
    ZividaHomeTest::TearDown();
  }

  // The settings start-up derives for a format, a buffer size and a mode,
  // then the prepare step; board 1 active.
  static void configure(int format, int32_t size, int mode) {
    int32_t reserve = outputBlockHeaderReserve(mode);
    setReadout(&ReadoutSettings::format, format);
    channel_ = TransferChannelSettings{};
    channel_.blockSize = size;
    reserve_ = reserve;
    // The usable length is what remains behind the space for the block header: 65536 - 32 = 65504
    // bytes in mode 3, and the full size in mode 4, which reserves nothing.
    length_ = size - reserve;
    transferSetDefaultMode(mode);
    memset(gOutput.buffer, 0, sizeof(gOutput.buffer));
    prepareOutputBuffers(reserve_, length_);
    // Preparing leaves the boards inactive, so activation has to come after it. A test that uses
    // other boards must activate them after configure too.
    outputActivate(1);
  }

  // What configure gave the output buffers and the channels.
  static inline int32_t reserve_ = 0, length_ = 0;
  static inline TransferChannelSettings channel_{};

  // Stages an event of n units on board b, unit i holding seed + i.
  static void stage(int b, int32_t n, uint32_t seed) {
    for (int32_t i = 0; i < n; ++i) putLE32(eventUnit(b, i), seed + static_cast<uint32_t>(i));
    // The length counts 4-byte units, not bytes.
    gStaging.Cells[b].EventLength = n;
  }
};

/* ------------------------------------------------------------------------ */
/* Appends and markers                                                       */
/* ------------------------------------------------------------------------ */

TEST_F(OutputTest, Format4FlushesBeforeTheEventThatWouldNotFit) {
  netPut(gLive.trace, 1);
  stage(1, 1000, 100);
  std::string text;
  {
    StdoutCapture out;
    // Sixteen events make 16000 units, or 64000 bytes. A seventeenth would need 17000 * 4 + 4 =
    // 68004 bytes, more than the 65504 usable ones, so it triggers the flush: 64000 bytes of data
    // and the 4-byte marker give the traced length 64004.
    for (int i = 0; i < 16; ++i) xfer_event(1, 0);
    EXPECT_EQ(outputFill(1), 16000);
    EXPECT_EQ(outputPendingEvents(1), 16);
    xfer_event(1, 0);
    text = out.text();
  }
  EXPECT_NE(text.find("xfer_block: calling transferTxData- address = 0x"), std::string::npos);
  EXPECT_NE(text.find("; length = 64004\n"), std::string::npos) << text;
  // The trace line is written before the append, so 15000 belongs to the sixteenth event.
  EXPECT_NE(text.find("xfer_event for event of length 1000 - output buffer contains 15000\n"),
            std::string::npos);
  EXPECT_EQ(outputFill(1), 1000);
  EXPECT_EQ(outputPendingEvents(1), 1);
  // The flushed block ended with its marker after the 16000 units.
  EXPECT_EQ(getLE32(outputBase(1) + 16000 * 4), 0xFFFFFFFFu);
  // Neither destination enabled: the block is not counted as sent.
  EXPECT_EQ(statsValue(kStatBlocksSent), 0);
}

TEST_F(OutputTest, Format3EventHeaderCarriesTheByteLength) {
  configure(3, 65536, 3);
  stage(1, 10, 0xA0000);
  xfer_event(1, 0);
  const uint8_t* base = outputBase(1);
  // The low half is the fixed 0xFFFF and the high half the byte length including the header
  // itself: 10 * 4 + 4 = 44 = 0x2C. Stored little-endian, the 0xFFFF comes first.
  EXPECT_EQ(getLE32(base), 0x002CFFFFu);
  EXPECT_EQ(getLE16(base), 0xFFFF);
  EXPECT_EQ(getLE16(base + 2), 44);
  EXPECT_EQ(0, memcmp(base + 4, eventUnit(1, 0), 40));
  EXPECT_EQ(outputFill(1), 11);
  // The flush resets the fill but leaves the bytes in place, so the marker can still be read
  // behind the 44 bytes of the event. It looks like an event header with length 0.
  xfer_block(1);
  EXPECT_EQ(getLE32(base + 44), 0x0000FFFFu);
  EXPECT_EQ(getLE16(base + 44), 0xFFFF);
  EXPECT_EQ(getLE16(base + 46), 0x0000);
}

TEST_F(OutputTest, Format3FlushLeavesRoomForHeaderAndMarker) {
  // Length 4096 - 32 = 4064 bytes: events of 100 units take 404 bytes with
  // their header; ten fit (4040 + 4 marker < 4064), the eleventh flushes.
  configure(3, 4096, 3);
  stage(1, 100, 1);
  for (int i = 0; i < 10; ++i) xfer_event(1, 0);
  EXPECT_EQ(outputFill(1), 1010);
  xfer_event(1, 0);
  // The eleventh event would bring the data to 4444 bytes. After the flush the buffer holds it
  // alone, as 100 units and one header.
  EXPECT_EQ(outputFill(1), 101);
}

TEST_F(OutputTest, AnEventThatWouldReachTheLengthWithTheMarkerFlushesFirst) {
  // Length 4096 - 32 = 4064 bytes (1016 units). The data and the marker
  // (and the headers in format 3) must stay below the length: an event that
  // would bring them to exactly 4064 bytes goes into a fresh buffer, one
  // unit less still fits behind the first event.
  struct Case {
    int format;
    int32_t first, second;
    bool flushes;
  };
  // The rows starting with a single unit also end at 4060 bytes: (1 + 1013) * 4 + 4 in format 4
  // and (2 + 1012) * 4 + 4 in format 3. They show that the sum decides, not the size of either
  // event.
  const Case cases[] = {
      {4, 500, 515, true},   // (500 + 515) * 4 + 4 = 4064
      {4, 500, 514, false},  // 4060
      {4, 1, 1013, false},
      {3, 500, 513, true},   // (501 + 513) * 4 + 8 = 4064
      {3, 500, 512, false},  // 4060
      {3, 1, 1011, false},
  };
  for (const Case& c : cases) {
    configure(c.format, 4096, 3);
    const int32_t header = c.format == 3 ? 1 : 0;
    stage(1, c.first, 1);
    xfer_event(1, 0);
    stage(1, c.second, 0x10000);
    xfer_event(1, 0);
    const std::string what = "format " + std::to_string(c.format) + ", " +
                             std::to_string(c.first) + " then " + std::to_string(c.second);
    // A refused event would also leave a short buffer, so this check makes sure that the second
    // event was really appended.
    EXPECT_EQ(statsValue(kStatOversizeEvents), 0) << what;
    if (c.flushes) {
      EXPECT_EQ(outputFill(1), header + c.second) << what;
      EXPECT_EQ(outputPendingEvents(1), 1) << what;
    } else {
      EXPECT_EQ(outputFill(1), 2 * header + c.first + c.second) << what;
      EXPECT_EQ(outputPendingEvents(1), 2) << what;
    }
    // The second event is whole where it went, the first one's units
    // before it when they share the buffer.
    const uint8_t* at = outputBase(1) + 4 * (c.flushes ? header : 2 * header + c.first);
    EXPECT_EQ(0, memcmp(at, eventUnit(1, 0), 4 * static_cast<size_t>(c.second))) << what;
    if (!c.flushes) {
      EXPECT_EQ(getLE32(outputBase(1) + 4 * header), 1u) << what;
    }
    // configure does not touch the statistics, so they are zeroed here for the next case.
    statsZero();
  }
}

TEST_F(OutputTest, EventsOfEverySizeAreCopiedExactlyAndNothingBeyond) {
  // Sizes around the copy's 16-byte pieces (1 to 3 units, whole pieces,
  // a piece and a unit, ...), appended back to back in both formats, with
  // and without the trace line. Each event must arrive whole behind the one
  // before it, and the byte after the last one must be untouched.
  const int32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 17, 18, 22, 255};
  for (int format : {3, 4}) {
    for (int trace : {0, 1}) {
      configure(format, 65536, 3);
      netPut(gLive.trace, trace);
      const int32_t header = format == 3 ? 1 : 0;
      // The thirteen events take 363 units, with headers at most 376, or 1504 bytes. The 8192
      // filled bytes therefore reach well past the 64 that are checked behind the last event.
      memset(outputBase(1), 0xEE, 8192);
      int32_t at = 0;
      uint32_t seed = 1;
      {
        StdoutCapture quiet;
        for (int32_t n : sizes) {
          stage(1, n, seed);
          xfer_event(1, 0);
          at += header + n;
          // The step is larger than the longest event, 255 units, so no two events share a value
          // and a unit copied from the wrong event is noticed.
          seed += 0x1000;
        }
      }
      ASSERT_EQ(outputFill(1), at) << format;
      EXPECT_EQ(outputPendingEvents(1), static_cast<int32_t>(std::size(sizes)));
      const uint8_t* p = outputBase(1);
      seed = 1;
      for (int32_t n : sizes) {
        if (header != 0) {
          // This is the header formula in one step: shifting n by 18 puts 4 * n into the high
          // half, and 0x4FFFF adds the header's own 4 bytes and the 0xFFFF. For n = 10 it gives
          // 0x280000 + 0x4FFFF = 0x2CFFFF.
          EXPECT_EQ(getLE32(p), (static_cast<uint32_t>(n) << 18) + 0x4FFFFu) << n;
          p += 4;
        }
        for (int32_t i = 0; i < n; ++i)
          ASSERT_EQ(getLE32(p + 4 * i), seed + static_cast<uint32_t>(i))
              << "format " << format << ", size " << n << ", unit " << i;
        p += 4 * n;
        seed += 0x1000;
      }
      for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0xEE) << "format " << format << ", byte " << i;
    }
  }
  netPut(gLive.trace, 0);
}

TEST_F(OutputTest, MultFactorRepeatsTheEvent) {
  // Zero and negative factors both mean no copy at all; the event is then neither stored nor
  // pending.
  const std::pair<int, int> cases[] = {{3, 3}, {0, 0}, {-2, 0}};
  for (auto [mult, copies] : cases) {
    configure(4, 65536, 3);
    netPut(gLive.multFactor, mult);
    stage(1, 5, 7);
    xfer_event(1, 0);
    EXPECT_EQ(outputPendingEvents(1), copies) << mult;
    EXPECT_EQ(outputFill(1), 5 * copies) << mult;
    for (int c = 0; c < copies; ++c)
      EXPECT_EQ(0, memcmp(outputBase(1) + c * 20, eventUnit(1, 0), 20));
  }
}

TEST_F(OutputTest, EmptyEventsAreCountedNotCopied) {
  stage(1, 0, 0);
  netPut(gLive.ignoreNullEvents, 1);
  xfer_event(1, 0);
  EXPECT_EQ(statsValue(kStatEmptyEvents), 1);
  EXPECT_EQ(outputPendingEvents(1), 0);
  xfer_block(1);  // nothing pending: nothing sent, fill kept
  EXPECT_EQ(outputFill(1), 0);

  netPut(gLive.ignoreNullEvents, 0);
  netPut(gLive.multFactor, 2);
  xfer_event(1, 0);
  // With empty events no longer ignored, the factor applies to them too: two more are counted, 1 +
  // 2 = 3, and two become pending although they add no units.
  EXPECT_EQ(statsValue(kStatEmptyEvents), 3);
  EXPECT_EQ(outputPendingEvents(1), 2);
  // The next flush sends a block holding only the marker.
  xfer_block(1);
  EXPECT_EQ(getLE32(outputBase(1)), 0xFFFFFFFFu);
  EXPECT_EQ(outputPendingEvents(1), 0);
}

TEST_F(OutputTest, FlushWithNothingPendingKeepsTheBuffer) {
  stage(1, 5, 7);
  xfer_event(1, 0);
  // Pending events, not the fill, decide whether a flush does anything. Forcing them to 0 with 5
  // units in the buffer separates the two.
  gOutput.Cells[1].PendingEvents.store(0);
  xfer_block(1);
  EXPECT_EQ(outputFill(1), 5);
}

// A thread's start drops what an earlier run left in the buffer: the next
// event starts at the base and the first flush sends that event alone.
TEST_F(OutputTest, BeginRunEmptiesTheBufferWithoutSendingIt) {
  stage(1, 5, 7);
  xfer_event(1, 0);
  ASSERT_EQ(outputFill(1), 5);
  // Fill and pending events must be dropped together: a fill left behind would go out with the
  // next block, and a pending count alone would send a block holding just a marker. The board
  // stays active.
  outputBeginRun(1);
  EXPECT_EQ(outputFill(1), 0);
  EXPECT_EQ(outputPendingEvents(1), 0);
  EXPECT_TRUE(outputIsActive(1));
  stage(1, 3, 40);
  xfer_event(1, 0);
  EXPECT_EQ(outputFill(1), 3);
  EXPECT_EQ(outputPendingEvents(1), 1);
  EXPECT_EQ(getLE32(outputBase(1)), 40u);
}

TEST_F(OutputTest, AppendAfterAFlushThatKeptTheBufferIsRefused) {
  // A full buffer whose flush sends nothing (nothing pending) must not be
  // written past: the event is refused and counted.
  configure(4, 1024, 3);
  stage(1, 200, 1);
  xfer_event(1, 0);
  gOutput.Cells[1].PendingEvents.store(0);
  // The base lies 32 bytes into the buffer and the length is 992, so byte 1024 is the first one
  // behind the block. A second event of 200 units would run past it, as 400 * 4 = 1600 bytes.
  memset(gOutput.buffer[1].bytes + 1024, 0xEE, 1024);
  xfer_event(1, 0);
  // The refusal is counted with the oversize events, although 200 units would fit an empty buffer.
  EXPECT_EQ(statsValue(kStatOversizeEvents), 1);
  EXPECT_EQ(outputFill(1), 200);
  for (int i = 1024; i < 2048; ++i) ASSERT_EQ(gOutput.buffer[1].bytes[i], 0xEE);
}

TEST_F(OutputTest, InactiveBoardIgnoresEverything) {
  outputDeactivate(1);
  netPut(gLive.trace, 1);
  stage(1, 5, 7);
  StdoutCapture out;
  xfer_event(1, 0);
  // Without a pending event the flush would be silent anyway; with one, only the inactive board
  // can explain the silence.
  gOutput.Cells[1].PendingEvents.store(1);
  xfer_block(1);
  putEndOfBlock(1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(outputFill(1), 0);
}

TEST_F(OutputTest, BusyFlushSaysSoAndDoesNothing) {
  stage(1, 5, 7);
  xfer_event(1, 0);
  // A set FlushBusy stands for a flush already under way. The second one must not touch the
  // buffer, so the event stays stored and pending for a later flush.
  gOutput.Cells[1].FlushBusy.store(1);
  StdoutCapture out;
  xfer_block(1);
  EXPECT_EQ(out.text(), "xfer_block busy\n");
  EXPECT_EQ(outputFill(1), 5);
  EXPECT_EQ(outputPendingEvents(1), 1);
}

TEST_F(OutputTest, NonZeroRequestOnlyTraces) {
  netPut(gLive.trace, 1);
  stage(1, 5, 7);
  StdoutCapture out;
  // With a non-zero second argument the call writes its trace line and returns without appending.
  xfer_event(1, 1);
  EXPECT_EQ(out.text(), "xfer_event for event of length 5 - output buffer contains 0\n");
  EXPECT_EQ(outputPendingEvents(1), 0);
}

TEST_F(OutputTest, OversizeEventIsRefusedWithoutLosingItsNeighbours) {
  for (int format : {3, 4}) {
    configure(format, 1024, 3);  // 992 usable bytes
    // This has to follow configure, which clears the buffers to zero and would wipe the pattern.
    memset(gOutput.buffer[1].bytes, 0xEE, sizeof(gOutput.buffer[1].bytes));
    stage(1, 10, 1);
    xfer_event(1, 0);
    int32_t fillBefore = outputFill(1);
    stage(1, 300, 5000);  // 1200 bytes: never fits
    xfer_event(1, 0);
    // The statistics are not zeroed between the two formats, so the second pass, format 4, finds a
    // total of 2.
    EXPECT_EQ(statsValue(kStatOversizeEvents), format == 3 ? 1 : 2);
    EXPECT_EQ(outputFill(1), fillBefore);  // no flush, nothing written
    EXPECT_EQ(outputPendingEvents(1), 1);
    for (int i = 1024; i < kOutputBufferBytes; ++i) ASSERT_EQ(gOutput.buffer[1].bytes[i], 0xEE);
    stage(1, 10, 2);
    xfer_event(1, 0);
    EXPECT_EQ(outputPendingEvents(1), 2);
    // The small event after the refused one is stored directly behind the first: twice 11 units in
    // format 3, twice 10 in format 4.
    EXPECT_EQ(outputFill(1), 2 * fillBefore);
  }
}

TEST_F(OutputTest, LengthBeyondTheBufferIsHeldToTheBuffer) {
  // Settings that bypassed the size rule cannot make an append overrun.
  length_ = 1 << 20;
  prepareOutputBuffers(reserve_, length_);
  outputActivate(1);
  // The requested length of 1048576 bytes is cut to the buffer size less the 32 reserved bytes.
  // Even the longest event that can be staged is then refused instead of being written past the
  // end.
  EXPECT_EQ(outputUsableLength(1), kOutputBufferBytes - 32);
  stage(1, kEventBufferUnits, 3);
  xfer_event(1, 0);
  EXPECT_EQ(statsValue(kStatOversizeEvents), 1);
  EXPECT_EQ(outputFill(1), 0);
}

TEST_F(OutputTest, BlockSizeBeyondTheBufferIsNotSent) {
  // A channel configured past the buffer (start-up skipped the size rule)
  // would send bytes from beyond it: the block is refused as a failure.
  WireScript script;
  WireServer server(script);
  configure(4, 65536, 3);
  {
    StdoutCapture out;
    transferSetMode(1, 3);
    // Only the channel gets the excessive size; the output side was configured for 65536 bytes.
    // The check must therefore happen when the block is sent, not when the event is appended.
    transferSetBlockSize(1, 65536 + 64);
    transferSetPort(1, server.port());
  }
  netPut(gLive.txEnable, 1);
  stage(1, 5, 1);
  xfer_event(1, 0);
  xfer_block(1);
  EXPECT_EQ(statsValue(kStatTransferFailures), 1);
  EXPECT_EQ(statsValue(kStatBlocksSent), 0);
  EXPECT_EQ(transferGetSocket(1), 0);  // not even connected
  // The refused block is not kept for another try: the flush empties the buffer even though
  // nothing was sent.
  EXPECT_EQ(outputFill(1), 0);
}

TEST_F(OutputTest, PrepareSetsTheBaseByTheReserve) {
  configure(4, 65536, 4);
  EXPECT_EQ(outputBase(1), gOutput.buffer[1].bytes);
  configure(4, 65536, 3);
  // Board 5 was never activated, which shows that the base is set for boards other than the active
  // one.
  EXPECT_EQ(outputBase(5), gOutput.buffer[5].bytes + 32);
  gStaging.Cells[2].EventLength = 9;
  gOutput.Cells[2].OutputFill.store(4);
  // Preparing again discards a staged event, clears the fill and deactivates the boards, so it
  // must not run while a board is taking data.
  prepareOutputBuffers(reserve_, length_);
  EXPECT_EQ(readoutEventUnits(2), 0);
  EXPECT_EQ(outputFill(2), 0);
  EXPECT_FALSE(outputIsActive(1));
}

/* ------------------------------------------------------------------------ */
/* Buffer size rule                                                          */
/* ------------------------------------------------------------------------ */

TEST(OutputBufferSize, RuleOfStartUp) {
  struct Case {
    int32_t value;
    int32_t mode;
    int32_t size;
    bool message;
  };
  // As the rows show, 0 selects 65536 bytes, 1 to 64 count units of 1024 bytes (16 gives 16384),
  // and 65 to 65536 are taken as bytes. Larger and negative values fall back to 65536 with a
  // message. Mode 5 gives 16384 for its out-of-range values and stays silent.
  const Case cases[] = {
      {0, 3, 65536, false},      {64, 3, 65536, false},  {1, 1, 1024, false},
      {16, 6, 16384, false},     {65, 3, 65, false},     {65536, 4, 65536, false},
      {65537, 3, 65536, true},   {1 << 30, 1, 65536, true}, {-5, 3, 65536, true},
      {-2147483647 - 1, 3, 65536, true}, {100000, 5, 16384, false}, {-1, 5, 16384, false},
  };
  for (const Case& c : cases) {
    // The buffer starts out non-empty, so an empty message afterwards shows that the function
    // cleared it and did not merely leave it alone.
    char message[160] = "x";
    EXPECT_EQ(outputDeriveBufferSize(c.value, c.mode, message, sizeof(message)), c.size) << c.value;
    EXPECT_EQ(message[0] != '\0', c.message) << c.value << ": " << message;
  }
  char message[160];
  outputDeriveBufferSize(100000, 3, message, sizeof(message));
  EXPECT_STREQ(message, "Output_BufferSize 100000 is above the 65536-byte output buffers - using 65536 bytes\n");
  outputDeriveBufferSize(-5, 3, message, sizeof(message));
  EXPECT_STREQ(message, "Output_BufferSize -5 is not a usable size - using 65536 bytes\n");
  // A caller that does not want the text may pass a null buffer with size 0 and still gets the
  // size.
  EXPECT_EQ(outputDeriveBufferSize(100000, 3, nullptr, 0), 65536);
  EXPECT_EQ(outputBlockHeaderReserve(4), 0);
  EXPECT_EQ(outputBlockHeaderReserve(6), 32);
}

/* ------------------------------------------------------------------------ */
/* Flush counters against an in-test server                                  */
/* ------------------------------------------------------------------------ */

TEST_F(OutputTest, BothDestinationsGetEveryBlockAndCountersFollowTheStatus) {
  // The server answers both copies of the block first with status 0, which is success, then with
  // 7, which counts as a failure. Statistics and transfer state are reset in between, so each
  // round has its own totals.
  for (uint16_t status : {uint16_t{0}, uint16_t{7}}) {
    statsZero();
    transferResetForTest();
    configure(4, 4096, 1);
    WireScript script;
    script.reply = true;
    script.status = status;
    script.blockBytes = 4096;
    WireServer server(script);
    {
      StdoutCapture out;
      openBoardTransfer("127.0.0.1", server.port(), 1, channel_);
    }
    netPut(gLive.txEnable, 1);
    // With both destinations enabled, one flush sends the same block twice over the one connection
    // of the channel.
    netPut(gLive.ebTxEnable, 1);
    stage(1, 20, 11);
    xfer_event(1, 0);
    xfer_block(1);
    {
      StdoutCapture out;
      closeBoardTransfer(1);
    }
    auto conns = server.waitConnections(1);
    // The connection carries a 1024-byte opening block and then two blocks of the full 4096 bytes,
    // although only 84 bytes of each are data.
    ASSERT_EQ(conns[0].size(), 1024u + 2 * 4096u);
    // The comparison skips the 32-byte headers, since their sequence numbers differ; the 4064
    // bytes behind them must be the same.
    EXPECT_EQ(0, memcmp(conns[0].data() + 1024 + 32, conns[0].data() + 1024 + 4096 + 32, 4064));
    EXPECT_EQ(getBE32(conns[0].data() + 1024 + 16), 84u);    // 20 units + marker
    EXPECT_EQ(getBE32(conns[0].data() + 1024 + 8), 0u);      // sequence 0, then 1
    EXPECT_EQ(getBE32(conns[0].data() + 1024 + 4096 + 8), 1u);
    // Failures are counted for each destination, here 2, but sent and lost blocks once for each
    // flush, however many destinations there are.
    EXPECT_EQ(statsValue(kStatTransferFailures), status == 0 ? 0 : 2);
    EXPECT_EQ(statsValue(kStatBlocksSent), status == 0 ? 1 : 0);
    EXPECT_EQ(statsValue(statBlocksSentIndex(1)), status == 0 ? 1 : 0);
    EXPECT_EQ(statsValue(kStatBytesSent), status == 0 ? 84 : 0);
    // Refused by both destinations: lost, once.
    EXPECT_EQ(statsValue(kStatBlocksLost), status == 0 ? 0 : 1);
    EXPECT_EQ(statsValue(kStatBytesLost), status == 0 ? 0 : 84);
    EXPECT_EQ(outputFill(1), 0);
  }
}

// No server: the trace shows the address once and the failed status, and
// the block counts as lost, not as sent. With no destination enabled the
// flush empties the buffer and counts neither.
TEST_F(OutputTest, TraceLinesOfTheFlushAndABlockThatReachedNobody) {
  configure(4, 4096, 3);
  netPut(gLive.trace, 1);
  netPut(gLive.txEnable, 1);
  // Nothing listens on this port, so the connection attempt made by the flush fails.
  gTransfer.channel[1].port = static_cast<uint16_t>(unusedPort());
  stage(1, 3, 1);
  xfer_event(1, 0);
  std::string text;
  {
    StdoutCapture out;
    StderrCapture err;
    xfer_block(1);  // the connect fails: reported by the client
    text = out.text();
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("xfer_block: calling transferTxData- address = 0x[0-9a-f]+; length = 16\n")))
      << text;
  // The prefix must appear once, which rules out a format that adds 0x to an address already
  // printed with it.
  EXPECT_EQ(text.find("0x0x"), std::string::npos) << text;
  EXPECT_NE(text.find("dacq_int: transferMultiTxData returned status = -1\n"), std::string::npos);
  EXPECT_EQ(statsValue(kStatBlocksSent), 0);
  EXPECT_EQ(statsValue(statBlocksSentIndex(1)), 0);
  EXPECT_EQ(statsValue(kStatBytesSent), 0);
  // One failed connection shows up in three places: as a transfer failure, as a lost block with
  // its 3 * 4 + 4 = 16 bytes, and as a connect failure.
  EXPECT_EQ(statsValue(kStatTransferFailures), 1);
  EXPECT_EQ(statsValue(kStatBlocksLost), 1);
  EXPECT_EQ(statsValue(kStatBytesLost), 16);
  EXPECT_EQ(statsValue(kStatConnectFailures), 1);

  netPut(gLive.trace, 0);
  netPut(gLive.txEnable, 0);
  // The three units are still staged, so the same event can be appended again without another call
  // of stage.
  xfer_event(1, 0);
  xfer_block(1);
  EXPECT_EQ(outputFill(1), 0);
  EXPECT_EQ(statsValue(kStatBlocksLost), 1) << "no destination enabled: nothing lost";
  EXPECT_EQ(statsValue(kStatBlocksSent), 0);
}

/* ------------------------------------------------------------------------ */
/* Whole runs against zivida-tsrecv                                          */
/* ------------------------------------------------------------------------ */

// What the staged events hold, as the receiver counts it.
struct Expected {
  int64_t events = 0, adc = 0, sync = 0, special = 0, samples = 0;
};

// Stages event i of a run: ADC hits with and without traces, sync and
// special records, encoded as readout/ encodes them.
void stageEvent(int b, int format, int wordOrder, int i, Expected* e) {
  // Builds the event from its index alone, so a run can be repeated exactly. Of every five events
  // three carry ADC hits, one is a sync record and one a special record; the sample count goes 0,
  // 4, 8 on a separate cycle of three. What was written is added to e for comparison with the
  // receiver's summary.
  FormatWriter out;
  uint64_t T = 0x000123456789ull + static_cast<uint64_t>(i) * 977;
  uint32_t k = static_cast<uint32_t>(b);  // module number
  uint32_t id = static_cast<uint32_t>(i % 16);
  // Each module owns 16 consecutive groups: module 1 has 1 to 16, module 2 has 17 to 32. Module 2
  // with id 3 gives 1 + 32 - 16 + 3 = 20.
  uint32_t G = 1 + 16 * k - 16 + id;
  // Sync records use groups from 128 upwards, one for each module, which keeps them apart from the
  // ADC groups.
  uint32_t S = 128 + k - 1;
  int kind = i % 5;
  uint32_t samples = static_cast<uint32_t>((i % 3) * 4);
  if (format == 3) {
    using namespace format3;
    if (kind <= 2) {
      if (samples > 0) {
        out.word16(traceWord(samples)).word16(traceAddress(G));
        for (uint32_t s = 0; s < samples; ++s) out.word16(invertSample(static_cast<uint16_t>(s)));
        e->samples += samples;
      }
      // Two data values are followed by the timestamp in three 16-bit words, lowest first. T stays
      // below 48 bits, so the last shift leaves no more than 16 bits.
      uint32_t v[5] = {0x0123, 0x0456, static_cast<uint32_t>(T & 0xFFFF),
                       static_cast<uint32_t>((T >> 16) & 0xFFFF), static_cast<uint32_t>(T >> 32)};
      // Format 3 can write values in two ways, and both are used: even events put an address word
      // before each value, odd ones a single group word before all five.
      if (i % 2 == 0) {
        for (uint32_t j = 0; j < 5; ++j) out.word16(addressWord(G, j)).word16(v[j]);
      } else {
        out.word16(groupWord(G, 5));
        for (uint32_t j = 0; j < 5; ++j) out.word16(v[j]);
      }
      e->adc++;
    } else if (kind == 3) {
      uint32_t v[3] = {1, 2, 3};
      if (i % 2 == 0) {
        for (uint32_t j = 0; j < 3; ++j) out.word16(addressWord(S, j)).word16(v[j]);
      } else {
        out.word16(groupWord(S, 3));
        for (uint32_t j = 0; j < 3; ++j) out.word16(v[j]);
      }
      e->sync++;
    }
    // In format 3 the special kind writes nothing, so its event is empty and the receiver will not
    // see it. Counting it here would make the totals differ.
    if (out.size() > 0) e->events++;
  } else {
    using namespace format4;
    const bool reversed = wordOrder != 0;
    const uint32_t stamp = timestampWord(T), high = timestampHigh(T);
    const uint32_t count = static_cast<uint32_t>(i);
    if (kind <= 2) {
      out.item(reversed, infoItem(kInfoAdcTime, k, high), stamp);
      out.item(reversed, infoItem(kInfoEventCount, k, count), stamp);
      out.item(reversed, adcItem(k, id, 0, 0x123), stamp);
      out.item(reversed, adcItem(k, id, 1, 0x456), stamp);
      if (samples > 0) {
        out.item(reversed, traceItem(k, id, samples), stamp);
        // Two samples share one 32-bit word, so 8 samples take 4 words.
        for (uint32_t s = 0; s < samples / 2; ++s) out.word32(0xFFFFFFFFu);  // any value
        e->samples += samples;
      }
      e->adc++;
    } else if (kind == 3) {
      out.item(reversed, infoItem(kInfoSync, k, high), stamp);
      out.item(reversed, infoItem(kInfoEventCount, k, count), stamp);
      e->sync++;
    } else {
      out.item(reversed, infoItem(i % 2 ? kInfoSpecial17 : kInfoSpecial18, k, high), stamp);
      out.item(reversed, infoItem(kInfoEventCount, k, count), stamp);
      e->special++;
    }
    e->events++;
  }
  // The length must be set even when nothing was written; otherwise the previous event would be
  // sent again.
  gStaging.Cells[b].EventLength = out.copyTo(eventUnit(b, 0));
}

struct RunCase {
  int mode;
  int format;
  int wordOrder;
};

// SetUp has already run with the default settings when the test body starts, so each case
// configures the buffers again for its own mode and format.
class OutputTsrecvTest : public OutputTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(OutputTsrecvTest, EveryEventAndHitArrives) {
  const RunCase& rc = GetParam();
  TsrecvProcess tsrecv;
  ASSERT_TRUE(tsrecv.start({"--mode", std::to_string(rc.mode), "--format",
                            std::to_string(rc.format), "--word-order",
                            std::to_string(rc.wordOrder), "--out", home_ + "/out"},
                           2, home_));
  // The small block size makes the 1500 events fill many blocks, so the run covers flushes caused
  // by a full buffer and not just the explicit ones.
  configure(rc.format, 2048, rc.mode);
  // configure activates board 1 only. An inactive board 2 would drop its events without any
  // message.
  outputActivate(2);
  netPut(gLive.txEnable, 1);
  {
    StdoutCapture out;
    for (int b = 1; b <= 2; ++b) ASSERT_EQ(openBoardTransfer("127.0.0.1", tsrecv.port(), b, channel_), 0);
  }
  Expected expected[3];
  const int kEvents = 1500;
  for (int i = 0; i < kEvents; ++i) {
    for (int b = 1; b <= 2; ++b) {
      stageEvent(b, rc.format, rc.wordOrder, i, &expected[b]);
      xfer_event(b, 0);
    }
    if (i == 700) xfer_block(1);  // a heartbeat flush in between
  }
  {
    StdoutCapture out;
    for (int b = 1; b <= 2; ++b) {
      // The last events are still in a partly filled buffer, so they must be flushed before the
      // connection is closed.
      xfer_block(b);
      closeBoardTransfer(b);
    }
  }
  std::string summary = tsrecv.stop();
  ASSERT_FALSE(summary.empty()) << tsrecv.errors();
  for (int b = 1; b <= 2; ++b) {
    SCOPED_TRACE("channel " + std::to_string(b));
    EXPECT_EQ(summaryCount(summary, "connections", b), 1);
    // Mode 6 sends no opening block; in the other modes each connection begins with one.
    EXPECT_EQ(summaryCount(summary, "open_blocks", b), rc.mode == 6 ? 0 : 1);
    EXPECT_EQ(summaryCount(summary, "blocks", b), statsValue(statBlocksSentIndex(b)));
    EXPECT_EQ(summaryCount(summary, "events", b), expected[b].events);
    EXPECT_EQ(summaryCount(summary, "adc_hits", b), expected[b].adc);
    EXPECT_EQ(summaryCount(summary, "sync_records", b), expected[b].sync);
    EXPECT_EQ(summaryCount(summary, "special_records", b), expected[b].special);
    EXPECT_EQ(summaryCount(summary, "samples", b), expected[b].samples);
  }
  EXPECT_GT(summaryCount(summary, "blocks"), 2 * 10);
  EXPECT_EQ(summaryCount(summary, "bytes"), statsValue(kStatBytesSent));
  EXPECT_EQ(summaryCount(summary, "sequence_errors"), 0);
  EXPECT_EQ(summaryCount(summary, "header_errors"), 0);
  EXPECT_EQ(summaryCount(summary, "format_errors"), 0) << tsrecv.errors();
  // The receiver's files hold the data without block headers or padding, so their sizes together
  // equal the bytes counted as sent.
  EXPECT_EQ(static_cast<int64_t>(readFile(home_ + "/out/channel-1.dat").size()) +
                static_cast<int64_t>(readFile(home_ + "/out/channel-2.dat").size()),
            statsValue(kStatBytesSent));
}

// Runs each of the six modes in both formats. Word order 1 is paired only with format 4, because
// stageEvent does not use it for format 3. The generated names must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    ModesAndFormats, OutputTsrecvTest,
    ::testing::Values(RunCase{1, 3, 0}, RunCase{1, 4, 0}, RunCase{2, 3, 0}, RunCase{2, 4, 1},
                      RunCase{3, 3, 0}, RunCase{3, 4, 1}, RunCase{4, 3, 0}, RunCase{4, 4, 0},
                      RunCase{5, 3, 0}, RunCase{5, 4, 1}, RunCase{6, 3, 0}, RunCase{6, 4, 0}),
    [](const auto& info) {
      return "Mode" + std::to_string(info.param.mode) + "Format" +
             std::to_string(info.param.format) + "Order" + std::to_string(info.param.wordOrder);
    });

TEST_F(OutputTest, ReconnectionAfterTheServerClosesLosesNothingInMode1) {
  TsrecvProcess tsrecv;
  ASSERT_TRUE(tsrecv.start({"--mode", "1", "--format", "4", "--close-after", "3"}, 1, home_));
  configure(4, 1024, 1);
  netPut(gLive.txEnable, 1);
  {
    StdoutCapture out;
    ASSERT_EQ(openBoardTransfer("127.0.0.1", tsrecv.port(), 1, channel_), 0);
  }
  Expected expected;
  std::string errors;
  {
    StdoutCapture out;
    StderrCapture err;
    for (int i = 0; i < 400; ++i) {
      stageEvent(1, 4, 0, i, &expected);
      xfer_event(1, 0);
    }
    xfer_block(1);
    closeBoardTransfer(1);
    errors = err.text();
  }
  std::string summary = tsrecv.stop();
  int64_t blocks = summaryCount(summary, "blocks");
  // With the server closing after every third block, nine blocks mean at least three connections,
  // so the run is sure to contain reconnections.
  EXPECT_GE(blocks, 9);
  // Blocks divided by three, rounded up: 9 blocks give 11 / 3 = 3 connections, 10 give 12 / 3 = 4.
  // A new connection is opened only when another block has to go out, so a full last group adds
  // none.
  EXPECT_EQ(summaryCount(summary, "connections"), (blocks + 2) / 3);
  EXPECT_EQ(summaryCount(summary, "open_blocks"), (blocks + 2) / 3);
  EXPECT_EQ(summaryCount(summary, "events"), expected.events);
  EXPECT_EQ(summaryCount(summary, "adc_hits"), expected.adc);
  EXPECT_EQ(summaryCount(summary, "sequence_errors"), 0);
  EXPECT_NE(errors.find("1: Server closed connection\n\n"), std::string::npos);
}

TEST_F(OutputTest, BoardsOnTheirOwnThreadsShareNothing) {
  // Four acquisition threads, one board and channel each, while the main
  // thread reads what the dispatcher reads (socket of channel 1, default
  // mode) and switches the verbose flag off.
  TsrecvProcess tsrecv;
  ASSERT_TRUE(tsrecv.start({"--mode", "3", "--format", "4"}, 4, home_));
  configure(4, 4096, 3);
  netPut(gLive.txEnable, 1);
  // The boards are activated before the threads start, so no thread changes this state while
  // another is running.
  for (int b = 1; b <= 4; ++b) outputActivate(b);
  // Each thread writes only the slot of its own board, so no lock is needed; slot 0 is unused.
  Expected expected[5];
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  {
    StdoutCapture out;
    for (int b = 1; b <= 4; ++b) {
      // The board number is captured by value because the loop goes on changing b while the thread
      // runs.
      threads.emplace_back([&, b] {
        openBoardTransfer("127.0.0.1", tsrecv.port(), b, channel_);
        for (int i = 0; i < 2000; ++i) {
          stageEvent(b, 4, 0, i, &expected[b]);
          xfer_event(b, 0);
        }
        xfer_block(b);
        closeBoardTransfer(b);
        running.fetch_sub(1);
      });
    }
    // Keeps calling the shared transfer functions for as long as a board is still sending, so that
    // they overlap with the threads' own work.
    while (running.load() > 0) {
      transferGetSocket(1);
      transferDefaultMode();
      transferSetVerbose(0);
    }
    // The threads must be joined before expected is read below: the join makes their counts
    // visible here, and they use local variables of this test.
    for (auto& t : threads) t.join();
  }
  std::string summary = tsrecv.stop();
  for (int b = 1; b <= 4; ++b) {
    EXPECT_EQ(summaryCount(summary, "events", b), expected[b].events);
    EXPECT_EQ(summaryCount(summary, "blocks", b), statsValue(statBlocksSentIndex(b)));
  }
  EXPECT_EQ(summaryCount(summary, "format_errors") + summaryCount(summary, "sequence_errors") +
                summaryCount(summary, "header_errors"),
            0);
}

}  // namespace
