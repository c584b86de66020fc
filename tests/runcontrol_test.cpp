// Tests of start-up's derivation rules (output buffer size, transfer mode,
// EB transfer mode, header reserve and output buffer length) and of the
// ranges of the settings as writers and the program apply them.
#include <string>

#include "runcontrol/runcontrol.h"
#include "services/settings.h"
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

TEST(SettingRanges, EveryWriterRefusesWhatLiesOutsideTheRow) {
  struct Case {
    const char* name;
    int32_t value;
    bool taken;
    const char* why;  // the sentence of a refusal
  } cases[] = {
      {"Format_Option", 0, true, ""},
      {"Format_Option", 4, true, ""},
      {"Format_Option", 5, false, "Format_Option 5 is outside its range: 0, 3 or 4"},
      {"Format_Option", 1, false, "Format_Option 1 is outside its range: 0, 3 or 4"},
      {"Xfer_Option", 7, true, ""},
      {"Xfer_Option", 8, false, "Xfer_Option 8 is outside its range: 0 to 7"},
      {"Xfer_Option", -1, false, "Xfer_Option -1 is outside its range: 0 to 7"},
      {"TS_Port", 65535, true, ""},
      {"TS_Port", 99999, false, "TS_Port 99999 is outside its range: 0 to 65535"},
      {"TS_Port", -5, false, "TS_Port -5 is outside its range: 0 to 65535"},
      {"DACQ_MultFactor", 100, true, ""},
      {"DACQ_MultFactor", 2147483647, false,
       "DACQ_MultFactor 2147483647 is outside its range: 0 to 100"},
      {"DACQ_PushEnable", -1, true, ""},
      {"DACQ_PushEnable", -2, false, "DACQ_PushEnable -2 is outside its range: -1 to 62500"},
      {"DACQ_HistMode", INT32_MIN, true, ""},
      // Not a setting: the program writes it, the range is none of a writer's.
      {"DACQ_Alive", -7, true, ""},
  };
  for (const Case& c : cases) {
    const NetVarRow* row = findNetVar(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    std::string why = "unchanged";
    EXPECT_EQ(settingCheck(*row, c.value, &why), c.taken) << c.name << " " << c.value;
    EXPECT_EQ(why, c.taken ? "unchanged" : c.why);
  }
  const NetVarRow& raw = *settingFind("RawDataStorage");
  std::string why;
  EXPECT_TRUE(settingCheckText(raw, std::string(95, 'r'), &why));
  EXPECT_FALSE(settingCheckText(raw, std::string(96, 'r'), &why));
  EXPECT_EQ(why, "RawDataStorage of 96 characters is outside its range: at most 95 characters");
  EXPECT_EQ(findNetVar("Format_Optoin"), nullptr);
}

TEST(SettingRanges, TheProgramTakesTheDefaultForAGuardedValueOutsideItsRange) {
  struct Case {
    const char* name;
    int32_t value, taken;
  } cases[] = {
      {"DACQ_MultFactor", 2147483647, 1}, {"DACQ_MultFactor", -1, 1},
      {"DACQ_MultFactor", 100, 100},      {"Xfer_SendTimeout", 600000, 5000},
      {"DACQ_StatsTime", 86400, 1},       {"DACQ_PushEnable", -5, 0},
      {"DACQ_PushEnable", 62500, 62500},
      // Not guarded: a flag keeps the program's own reading (not 0 is on).
      {"DACQ_ReSortFlag", -1, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settingTaken(*findNetVar(c.name), c.value), c.taken) << c.name << " " << c.value;
}

TEST(SettingRanges, TsPortNeverWrapsAndCoversTheLastBoard) {
  struct Case {
    int32_t port;
    int boards;
    int32_t taken;
  } cases[] = {
      {10305, 8, 10305}, {1, 1, 1},           {65535, 1, 65535}, {65528, 8, 65528},
      {65529, 8, 10305}, {65535, 2, 10305},   {999999, 1, 10305}, {86536, 1, 10305},
      {-1, 1, 10305},    {0, 1, 10305},       {70000, 0, 10305},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tsPortTaken(c.port, c.boards), c.taken) << c.port << " with " << c.boards;
}

}  // namespace
