// Tests of start-up's derivation rules (output buffer size, transfer mode,
// EB transfer mode, header reserve and output buffer length) and of the
// ranges of the settings as writers and the program apply them.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "boardcontrol/boardcontrol.h"
#include "readout/readout.h"
#include "runcontrol/runcontrol.h"
#include "services/services.h"
#include "services/settings.h"
#include "tests/testsupport.h"

namespace {

// Options 1 to 64 count units of 1024 bytes and larger ones count bytes, so 64 gives 65536 while
// 65 gives just 65. Option 0 means the full 65536. With Xfer_Option 3 the length is 32 less than
// the size, so the 65-byte case leaves 33.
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
    // Left uninitialised on purpose of the check below: deriveTransfer has to write an empty
    // string when it replaces nothing, or message[0] would hold a leftover byte.
    char message[160];
    TransferDerivation d = deriveTransfer(c.option, 3, 0, message, sizeof message);
    EXPECT_EQ(d.bufferSize, c.size) << "Output_BufferSize " << c.option;
    bool replaced = c.option < 0 || c.option > 65536;
    EXPECT_EQ(message[0] != '\0', replaced) << message;
    EXPECT_EQ(d.bufferLength, c.size - 32);
  }
}

// Options 2, 7, -1 and 100 fall back to mode 1, while 1, 3, 4, 5 and 6 keep their own number. With
// EBXfer_Option 0 the EB mode follows the transfer mode. A header reserve of 32 applies to all the
// listed modes but 4, so mode 5 gives a length of 16384 - 32 = 16352.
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

// The EB option takes effect just where one side is 3 and the other is 1, 3 or 5: {1, 3} gives 3
// and {3, 5} gives 5. The pairs {1, 5} and {5, 1} keep the transfer mode, as do modes 4 and 6
// whatever is asked here. An EB option of 0 or 4 changes nothing either.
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
    // The seed text shows both halves of the contract: an accepted value leaves the caller's
    // string alone, and a refusal replaces it with the full sentence.
    std::string why = "unchanged";
    EXPECT_EQ(settingCheck(*row, c.value, &why), c.taken) << c.name << " " << c.value;
    EXPECT_EQ(why, c.taken ? "unchanged" : c.why);
  }
  const NetVarRow& raw = *settingFind("RawDataStorage");
  std::string why;
  // Text settings are limited by length, and the limit is tried on both sides: 95 characters pass,
  // 96 do not. The refusal names the length that was given, not the text itself.
  EXPECT_TRUE(settingCheckText(raw, std::string(95, 'r'), &why));
  EXPECT_FALSE(settingCheckText(raw, std::string(96, 'r'), &why));
  EXPECT_EQ(why, "RawDataStorage of 96 characters is outside its range: at most 95 characters");
  // A misspelt name finds no row, so the lookup neither guesses nor creates one.
  EXPECT_EQ(findNetVar("Format_Optoin"), nullptr);
}

// Where settingCheck turns a writer away, settingTaken decides what the program uses when such a
// value is in the store all the same. It falls back to the default instead of clamping:
// DACQ_MultFactor 2147483647 becomes 1, not the upper limit 100, and Xfer_SendTimeout 600000
// becomes 5000. Values on the limit, such as 62500, are kept.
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

// Boards use consecutive ports from the base, so the test is port + boards - 1 <= 65535. Base
// 65528 with 8 boards ends at 65535 and is taken; 65529 would end at 65536 and gives the default
// 10305. The value 86536 is there because cut to 16 bits it would look like the valid port 21000.
// Port 0 is refused even with one board, and 70000 even with none.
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

/* ------------------------------------------------------------------------ */
/* The outcome of every action                                               */
/* ------------------------------------------------------------------------ */

namespace {

// The dispatcher of a program without boards on the test's own NetVar
// store: every live variable bound to it, the run state set by the test.
class DispatcherTest : public ZividaHomeTest {
 protected:
  void SetUp() override {
    ZividaHomeTest::SetUp();
    boardControlResetForTest();
    dispatcherResetForTest();
    ASSERT_EQ(netvarOpen(), 0);
    // The store has to be open by now, because binding points the live variables at its cells.
    // act() then writes the run state and the action through those same cells.
    for (const NetVarRow& row : kNetVars)
      if (row.use == NetUse::Live) settingsBind(row);
    rawStorageClose();
  }
  // RunState and PauseState outlive a test, so both go back to 0 here, before the base class takes
  // down the run directory. A pause left over would change the outcome of a later test's start or
  // pause.
  void TearDown() override {
    rawStorageClose();
    RunState.store(0);
    setPauseState(0);
    ZividaHomeTest::TearDown();
  }
  // What one action left behind: result and text are read back from the NetVars EXEC_Result and
  // EXEC_ResultText, console is what it printed on stdout.
  struct Answer {
    int32_t result;
    std::string text;
    std::string console;
  };
  // The action as a run control sends it, in run state r.
  Answer act(int signal, int32_t code, int32_t r, const std::string& parameter = "") {
    // The run state exists twice, as the program's own atomic and as a NetVar cell. Both are set
    // so that they agree whichever one the dispatcher looks at. Since each call sets them again, a
    // change of run state made by one action does not carry over to the next.
    RunState.store(r);
    netPut(gLive.state, r);
    // Written even when empty, so that the parameter of an earlier action cannot be taken for this
    // one's.
    assignNetString("EXEC_Parameter", parameter.c_str());
    // The action code goes in before the signal flag, the order a sender needs so that a raised
    // flag finds its code in place. The dispatcher must set both back to 0, which is checked after
    // the dispatch.
    netPut(gLive.execAction, code);
    netPut(gLive.execSignal, 1);
    StdoutCapture out;
    dispatchSignal(signal);
    // stdout may still hold the text in its buffer; without the flush the capture could miss it.
    fflush(stdout);
    Answer a{0, "", out.text()};
    EXPECT_EQ(netGet(gLive.execAction), 0) << "answered";
    EXPECT_EQ(netGet(gLive.execSignal), 0);
    readNetInt("EXEC_Result", 0, 1, &a.result);
    char text[kNetStringSize];
    readNetString("EXEC_ResultText", 0, 1, text, sizeof text);
    a.text = text;
    return a;
  }
  // Signal and code are taken from one table row, so a test cannot pair a code with the wrong
  // signal. The number alone does not identify an action.
  Answer act(const ActionRow& row, int32_t r, const std::string& parameter = "") {
    return act(row.signal, row.code, r, parameter);
  }
  // Reads the published variable and not PauseState, so a pause state that changed without being
  // published is noticed.
  int paused() {
    int v = -1;
    readNetInt("DACQ_Paused", 0, 1, &v);
    return v;
  }
};

// The actions that take a parameter: without one they are refused as a bad
// parameter wherever they run.
bool takesParameter(ActionId id) {
  // RawOpen belongs here although its file name comes from the RawDataStorage variable and not
  // from EXEC_Parameter: while no name is set there, it is refused in the same way.
  return id == ActionId::ReadSpectra || id == ActionId::DefineSpectrum ||
         id == ActionId::ReleaseSpectrum || id == ActionId::RawOpen || id == ActionId::ScanTable;
}

TEST_F(DispatcherTest, EveryActionInEveryRunStateAnswersItsOutcome) {
  for (const ActionRow& row : kActions) {
    if (row.id == ActionId::Terminate) continue;  // ends the process: a system test's
    // As the refusal texts below show, 0 is a run not yet reset, 1 is ready to start and 2 is a
    // run going.
    for (int32_t r : {0, 1, 2}) {
      SCOPED_TRACE(std::string(row.name) + " in run state " + std::to_string(r));
      // An earlier action in this loop may have paused the run, and a pause of a paused run is
      // refused. Without this reset the outcomes would depend on the order of kActions.
      setPauseState(0);
      Answer a = act(row, r);
      // The run state is judged before the parameter: an action that may not run answers refused
      // even when its parameter is missing as well. The checks below follow that order.
      if (!actionMayRun(row.when, r)) {
        EXPECT_EQ(a.result, kResultRefused) << a.text;
        EXPECT_NE(a.text.find(" refused: "), std::string::npos) << a.text;
        EXPECT_EQ(a.console, "") << "a refusal stays silent on the console";
      } else if (takesParameter(row.id)) {
        EXPECT_EQ(a.result, kResultBadParameter) << a.text;
        EXPECT_NE(a.text, "");
      } else {
        EXPECT_EQ(a.result, kResultDone) << a.text;
      }
    }
  }
}

TEST_F(DispatcherTest, RefusalsSayWhyAndWhatToDo) {
  const ActionRow& start = actionRow(ActionId::Start);
  EXPECT_EQ(act(start, 0).text,
            "start refused: nothing is set up yet; set up, then reset or stop first");
  // Both starts around this line come in run state 0, yet their sentences differ. The difference
  // is what the set-up leaves behind, so the first start has to be asked before it.
  EXPECT_EQ(act(actionRow(ActionId::Setup), 0).result, kResultDone);
  EXPECT_EQ(act(start, 0).text,
            "start refused: the run is set up but not reset; reset or stop first");
  EXPECT_EQ(act(start, 2).text, "start refused: a run is going; stop it first");
  // A start during a paused run has two effects at once: it is refused, because the run still goes
  // on, and it ends the pause. The text says so in brackets, and PauseState must be 0 afterwards.
  setPauseState(2);
  Answer a = act(start, 2);
  EXPECT_EQ(a.text, "start refused: a run is going (its pause is ended); stop it first");
  EXPECT_EQ(PauseState.load(), 0) << "a refused start still resumes";
  EXPECT_EQ(act(actionRow(ActionId::Setup), 2).text,
            "set up refused: a run is going; stop it first");
  EXPECT_EQ(act(actionRow(ActionId::PauseOrResume), 1).text, "pause refused: no run is going");
  EXPECT_EQ(act(actionRow(ActionId::PauseNow), 0).text,
            "pause without handshake refused: no run is going");
  EXPECT_EQ(act(actionRow(ActionId::Resume), 1).text, "resume refused: no run is going");
  setPauseState(2);
  a = act(actionRow(ActionId::PauseNow), 2);
  EXPECT_EQ(a.result, kResultRefused);
  EXPECT_EQ(a.text, "pause without handshake refused: the run is paused already");
  // The start that runs says which run it is.
  assignNetInt("DACQ_RunNumber", 0, 1, 41);
  // The start counts the stored number up before it reports, so 41 in DACQ_RunNumber becomes run
  // 42. Having no boards does not make the start fail; the text just says so.
  a = act(start, 1);
  EXPECT_EQ(a.result, kResultDone);
  EXPECT_EQ(a.text, "run 42 started without boards: no board was found");
}

TEST_F(DispatcherTest, BadParametersAreNamed) {
  ASSERT_EQ(sasCreateSpectrum("Known", 64), 0);
  ASSERT_EQ(mkdir((data_ + "/dir").c_str(), 0700), 0);
  const std::string existing = data_ + "/old.raw";
  { FILE* f = fopen(existing.c_str(), "w"); fputs("old", f); fclose(f); }
  // Three definitions, of which the middle one names a spectrum that does not exist. Reading goes
  // on past it, and the short last line with two numbers is taken, hence "1 of 3" in the expected
  // answer.
  const std::string defs = data_ + "/defs";
  { FILE* f = fopen(defs.c_str(), "w"); fputs("Known 1 0 0 0\nNoSuch 2 0 0 0\nKnown 3 0\n", f); fclose(f); }
  struct Case {
    ActionId id;
    std::string parameter;
    int32_t result;
    std::string text;
    std::string console;  // what the program prints, as ever
  } cases[] = {
      {ActionId::DefineSpectrum, "NoSuch 0 0 0 0", kResultBadParameter,
       "spectrum NoSuch does not exist", "ZIVIDA Failed to allocate space for spectrum NoSuch\n"},
      {ActionId::DefineSpectrum, "garbage", kResultBadParameter, "spectrum garbage does not exist",
       "ZIVIDA Failed to allocate space for spectrum garbage\n"},
      {ActionId::DefineSpectrum, "Known 1301 0 0 0", kResultBadParameter,
       "spectrum Known not defined: group 1301 item 0 outside the table (groups 0 to 1300, items "
       "0 to 63)",
       "Spectrum Known not defined: group 1301 item 0 outside the table (groups 0 to 1300, items "
       "0 to 63)\n"},
      {ActionId::DefineSpectrum, "../x 1 0", kResultBadParameter,
       "spectrum ../x not defined: a spectrum name is a plain file name (no '/', not starting "
       "with '.')",
       "ZIVIDA Failed to allocate space for spectrum ../x\n"},
      {ActionId::DefineSpectrum, "Known 5 1 0 0", kResultDone, "", ""},
      {ActionId::ReleaseSpectrum, "Nope", kResultBadParameter, "spectrum Nope is not defined", ""},
      {ActionId::ReleaseSpectrum, "Known", kResultDone, "", ""},
      {ActionId::ReadSpectra, data_ + "/none", kResultFailed,
       "spectrum definition file " + data_ + "/none cannot be opened: No such file or directory",
       "Unable to open spectrum definition file " + data_ + "/none\n"},
      {ActionId::ReadSpectra, defs, kResultBadParameter,
       "1 of 3 definitions of " + defs + " refused; the first: spectrum NoSuch does not exist",
       "ZIVIDA Failed to allocate space for spectrum NoSuch\n"},
      {ActionId::ScanTable, "x", kResultBadParameter,
       "scanning table parameters \"x\" begin with no number; nothing changed",
       "No Scanning Table\n"},
      {ActionId::ScanTable, "0", kResultDone, "", "No Scanning Table\n"},
  };
  // The rows share one state and their order counts: Known can be released because the row before
  // the release pair defined it. A definition file that cannot be opened counts as failed, whereas
  // a file that is read but holds a bad line counts as a bad parameter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    Answer a = act(actionRow(c.id), 1, c.parameter);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.console, c.console);
  }
  struct RawCase {
    std::string name;
    int32_t result;
    std::string text;
  } raws[] = {
      {data_ + "/dir", kResultBadParameter,
       "raw data storage " + data_ + "/dir refused: it is a directory"},
      {existing, kResultBadParameter,
       "raw data storage " + existing + " refused: the file exists; remove it first to write a new one"},
      {data_ + "/" + std::string(100, 'r'), kResultBadParameter,
       "raw data storage name of " + std::to_string(data_.size() + 101) +
           " characters refused: at most 95 are taken"},
      {data_ + "/new.raw", kResultDone, "raw data storage on " + data_ + "/new.raw"},
  };
  for (const RawCase& c : raws) {
    if (c.name.size() <= 95 && c.result != kResultDone) ASSERT_LE(c.name.size(), 95u);
    // The name goes straight into the store, past settingCheckText, so the overlong one reaches
    // the action and is refused there. That name is the directory, a slash and 100 letters, hence
    // size + 101 in its text.
    assignNetString("RawDataStorage", c.name.c_str());
    StderrCapture err;
    Answer a = act(actionRow(ActionId::RawOpen), 1);
    err.text();
    EXPECT_EQ(a.result, c.result) << c.name;
    EXPECT_EQ(a.text, c.text);
    bool opened = c.result == kResultDone;
    // The console line comes whether the file was opened or not; the number in brackets tells
    // which, 1 for opened and 0 for refused.
    EXPECT_EQ(a.console, "Raw data storage on " + c.name + " (" + (opened ? "1" : "0") + ")\n");
  }
  // The refused open must not have truncated the file that was already there.
  EXPECT_EQ(readFile(existing), "old");
  // Undefined codes, as ever on the console, and undefined in the outcome.
  for (auto [signal, code] : {std::pair{kSignalUsr1, 99}, {kSignalUsr1, -1}, {kSignalUsr2, 5}}) {
    // Both an unknown positive code and a negative one are tried, and each signal has codes of its
    // own. The answer names the signal along with the code, and the console wording stays separate
    // from the outcome text.
    Answer a = act(signal, code, 1);
    EXPECT_EQ(a.result, kResultUndefined);
    std::string sig = signalSuffix(signal);
    EXPECT_EQ(a.text, "action " + std::to_string(code) + " of SIG" + sig + " is undefined");
    EXPECT_EQ(a.console,
              "Undefined action requested SIG" + sig + " (" + std::to_string(code) + ")\n");
  }
  // A server port outside its range: refused, the default used and said.
  assignNetInt("TS_Port", 0, 1, 999999);
  Answer a = act(actionRow(ActionId::RereadServer), 1);
  EXPECT_EQ(a.result, kResultBadParameter);
  // The range here begins at 1, although the setting's own row allows 0: tsPortTaken refuses port
  // 0 as well. The action reports a bad parameter but still leaves a usable port in the settings
  // copy.
  EXPECT_EQ(a.text, "TS_Port 999999 is outside its range: 1 to 65535 - refused, 10305 is used");
  EXPECT_EQ(cfg(gSettings.tsPort), 10305);
}

TEST_F(DispatcherTest, PausedFollowsEveryChangeOfThePauseState) {
  struct Step {
    ActionId id;
    int32_t runState;
    int pausedAfter;
  } steps[] = {
      {ActionId::PauseNow, 2, 1},      {ActionId::Resume, 2, 0},
      {ActionId::PauseOrResume, 2, 1},  // no thread answers: paused at once
      {ActionId::PauseOrResume, 2, 0},  // the second one resumes
      {ActionId::PauseNow, 2, 1},      {ActionId::Start, 2, 0},  // refused, but resumes
      {ActionId::PauseNow, 2, 1},      {ActionId::Stop, 2, 0},
      {ActionId::PauseNow, 1, 0},      // refused: no run goes
  };
  // The steps build on each other, since act() sets the run state but leaves the pause state
  // alone. The second PauseOrResume resumes just because the one before it paused. Reordering the
  // table changes the expected values.
  for (const Step& s : steps) {
    act(actionRow(s.id), s.runState);
    EXPECT_EQ(paused(), s.pausedAfter) << actionRow(s.id).name;
  }
}

}  // namespace
