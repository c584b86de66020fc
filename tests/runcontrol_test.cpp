// Tests of start-up's derivation rules: output buffer size, transfer mode,
// EB transfer mode, header reserve and output buffer length.
#include "runcontrol/runcontrol.h"
#include "tests/testsupport.h"

namespace {

TEST(DeriveTransfer, BufferSizeRule) {
  struct Case {
    int32_t option;
    int32_t size;
  } cases[] = {
      {0, 65536}, {1, 1024}, {64, 65536}, {65, 65}, {1000, 1000}, {65536, 65536},
      // Sizes the 65536-byte buffers cannot hold are replaced by 65536.
      {65537, 65536}, {1 << 30, 65536}, {-1, 65536}, {-100000, 65536},
  };
  for (const Case& c : cases) {
    char message[160];
    TransferDerivation d = deriveTransfer(c.option, 3, 0, message, sizeof message);
    EXPECT_EQ(d.bufferSize, c.size) << "Output_BufferSize " << c.option;
    bool replaced = c.option < 0 || c.option > 65536;
    EXPECT_EQ(message[0] != '\0', replaced) << message;
    EXPECT_EQ(d.bufferLength, c.size - 32);
  }
}

TEST(DeriveTransfer, TransferModeByOption) {
  struct Case {
    int32_t xferOption;
    int32_t mode;
    int32_t reserve;
  } cases[] = {{1, 1, 32}, {2, 1, 32}, {3, 3, 32}, {4, 4, 0},   {5, 5, 32},
               {6, 6, 32}, {7, 1, 32}, {-1, 1, 32}, {100, 1, 32}};
  for (const Case& c : cases) {
    TransferDerivation d = deriveTransfer(0, c.xferOption, 0);
    EXPECT_EQ(d.transferMode, c.mode) << "Xfer_Option " << c.xferOption;
    EXPECT_EQ(d.headerReserve, c.reserve) << "Xfer_Option " << c.xferOption;
    EXPECT_EQ(d.ebTransferMode, c.mode);
    EXPECT_EQ(d.bufferSize, c.mode == 5 ? 16384 : 65536);
    EXPECT_EQ(d.bufferLength, d.bufferSize - c.reserve);
  }
  // Mode 5 sets 16384 whatever the size option says.
  EXPECT_EQ(deriveTransfer(8, 5, 0).bufferSize, 16384);
  // Mode 4 has no reserve: the length is the size.
  EXPECT_EQ(deriveTransfer(0, 4, 0).bufferLength, 65536);
}

TEST(DeriveTransfer, EbTransferModeCombinations) {
  struct Case {
    int32_t xferOption, eb, ebMode;
  } cases[] = {{1, 3, 3}, {3, 1, 1}, {3, 5, 5}, {5, 3, 3}, {3, 3, 3}, {1, 5, 1},
               {4, 3, 4}, {6, 1, 6}, {3, 4, 3}, {5, 1, 5}, {3, 0, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(deriveTransfer(0, c.xferOption, c.eb).ebTransferMode, c.ebMode)
        << "Xfer_Option " << c.xferOption << " EBXfer_Option " << c.eb;
}

}  // namespace
