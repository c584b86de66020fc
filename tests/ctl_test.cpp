// Tests of zivida-ctl's command line, help and NetVar commands (get, set,
// set-string, list), each in a run directory of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "services/services.h"
#include "tests/ctl_support.h"

namespace {

// Counts whatever stat() can reach as present, a directory included. Each failure of stat() reads
// as absent, not just a missing path.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/* ------------------------------------------------------------------------ */
/* Usage                                                                     */
/* ------------------------------------------------------------------------ */

struct UsageCase {
  // What follows "zivida-ctl --home <run directory>", which ctl() puts in front. So {"--home"} is
  // a second --home at the end of the line, with no directory after it.
  std::vector<std::string> words;
  const char* errorText;  // part of the message on stderr
};

// Runs each bad line through ctl() in one shared run directory and expects exit code, message and
// silence on stdout together, so a script reading stdout never takes an error for a result.
TEST_F(CtlTest, BadUsageExitsTwoWithAMessageOnStderr) {
  // Limits are probed one step outside: 2147483648 and -2147483649 just miss the int range, index
  // 128 follows the last element 127, and the strings of 256 and 96 characters are one over 255
  // and 95. "12 " shows that a number must fill the whole word.
  const UsageCase cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--verbose", "list"}, "unknown option '--verbose'"},
      {{"get"}, "needs more arguments"},
      {{"get", "A", "B"}, "too many arguments"},
      {{"set", "X", "twelve"}, "is not a whole number from -2147483648 to 2147483647"},
      {{"set", "X", "2147483648"}, "is not a whole number from -2147483648 to 2147483647"},
      {{"set", "X", "-2147483649"}, "is not a whole number from -2147483648 to 2147483647"},
      {{"set", "X", "12 "}, "is not a whole number from -2147483648 to 2147483647"},
      {{"--timeout", "0", "stop"}, "--timeout needs a positive number"},
      {{"--timeout", "-1", "stop"}, "--timeout needs a positive number"},
      {{"stop", "--timeout"}, "--timeout needs a positive number"},
      {{"--home"}, "--home needs a directory"},
      {{"action", "usr3", "1"}, "usr1 or usr2"},
      {{"action", "usr1", "stop"}, "is not a whole number from -2147483648 to 2147483647"},
      {{"verbose", "maybe"}, "on or off"},
      {{"stats", "--png", "x.png"}, "stats does not take --png"},
      {{"list", "--all"}, "list does not take --all"},
      {{"stats", "--count", "3"}, "--count goes with --watch"},
      {{"stats", "--watch", "soon"}, "--watch needs a positive number"},
      {{"get", "A[128]"}, "is not 0 to 127"},
      {{"get", "A[-1]"}, "is not 0 to 127"},
      {{"get", "A[]"}, "is not NAME or NAME[I]"},
      {{"get", "A]"}, "is not NAME or NAME[I]"},
      {{"set-string", "S", std::string(256, 't')}, "at most 255"},
      {{"define-spectrum", std::string(96, 'd')}, "reads at most 95"},
      {{"release-spectrum", "../etc"}, "is not a spectrum name"},
      {{"raw-open", "/nonexistent/run.raw"}, "no such directory"},
      {{"raw-open", "/tmp/"}, "no such directory"},
      {{"spectrum", "rename", "a"}, "unknown spectrum command"},
      {{"spectrum", "list", "--rows", "3"}, "are for spectrum show"},
  };
  for (const UsageCase& c : cases) {
    std::string line;
    // Cut to 20 characters a word, so that the 256-character case doesn't flood a failure message.
    for (const std::string& w : c.words) line += w.substr(0, 20) + " ";
    CtlResult r = ctl(c.words);
    EXPECT_EQ(r.rc, kCtlUsage) << line;
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << line << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  // Checked once after the loop: the cases share home_, so a store made by one of them would still
  // be there.
  EXPECT_FALSE(fileExists(home_ + "/netvars")) << "bad usage touches no store";
}

// Asks for each command's help in both forms, "NAME --help" and "help NAME", and expects its usage
// line at the very start of stdout. A command added to the tool is covered only once its name is
// added to the array.
TEST_F(CtlTest, HelpForTheToolAndEveryCommand) {
  CtlResult overview = ctl({"--help"});
  ASSERT_EQ(overview.rc, kCtlOk);
  EXPECT_EQ(overview.err, "");
  const char* commands[] = {"get", "set", "set-string", "list", "action", "interrupt", "stop",
                            "start", "setup", "read-spectra", "clear-stats",
                            "release-all-spectra", "reset", "define-spectrum",
                            "release-spectrum", "clear-hardware", "reread-server", "end-config",
                            "pause", "raw-open", "raw-close", "verbose", "scan", "check-ts",
                            "check-eb", "terminate", "pause-now", "resume", "spectrum", "stats"};
  for (const char* name : commands) {
    // The newline and two spaces tie the match to the start of a row, and the space after the name
    // keeps "set" from being satisfied by the row of "set-string", or "pause" by "pause-now".
    EXPECT_NE(overview.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    std::string usage = std::string("usage: zivida-ctl [--home DIR] [--timeout S] ") + name;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{name, "--help"}, std::vector<std::string>{"help", name}}) {
      CtlResult r = ctl(words);
      EXPECT_EQ(r.rc, kCtlOk) << name;
      // rfind() with position 0 can match only at the start of the text, so this is a prefix test:
      // a usage line further down gives npos, not 0.
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << name << ": " << r.out;
    }
  }
  EXPECT_FALSE(fileExists(home_ + "/netvars")) << "help touches no store";
}

/* ------------------------------------------------------------------------ */
/* NetVars                                                                   */
/* ------------------------------------------------------------------------ */

TEST_F(CtlTest, GetAndListOnAMissingStoreFailWithoutCreatingIt) {
  // Both commands only read, so on an empty run directory they must report the missing store,
  // naming the directory, and not leave an empty one behind for later commands to find.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"get", "DACQ_State"}, std::vector<std::string>{"list"}}) {
    CtlResult r = ctl(words);
    EXPECT_EQ(r.rc, kCtlFailed) << words[0];
    EXPECT_NE(r.err.find("no NetVar store in " + home_), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fileExists(home_ + "/netvars"));
}

// Goes through int, array element, whole array and string in turn, crossing between ctl() and the
// direct NetVar calls so that both are seen to work on the same store.
TEST_F(CtlTest, SetCreatesTheStoreAndGetReadsEveryKind) {
  ASSERT_EQ(ctl({"set", "DACQ_Trace", "7"}).rc, kCtlOk);
  EXPECT_TRUE(fileExists(home_ + "/netvars"));
  // Input and its printed form. Hexadecimal is taken as a 32-bit pattern, so 0xFFFFFFFF comes back
  // as -1, while the decimal 2147483648 is refused as bad usage in the test above.
  struct {
    const char* value;
    const char* shown;
  } ints[] = {{"7", "7\n"}, {"-12", "-12\n"}, {"0x10", "16\n"}, {"2147483647", "2147483647\n"},
              {"-2147483648", "-2147483648\n"}, {"0xFFFFFFFF", "-1\n"}};
  for (auto& c : ints) {
    ASSERT_EQ(ctl({"set", "DACQ_RunNumber", c.value}).rc, kCtlOk) << c.value;
    CtlResult r = ctl({"get", "DACQ_RunNumber"});
    EXPECT_EQ(r.rc, kCtlOk);
    EXPECT_EQ(r.out, c.shown) << c.value;
  }
  // Starts at 0 so that a read that stores nothing can't pass for the 7 set at the top.
  int v = 0;
  readNetInt("DACQ_Trace", 0, 1, &v);
  EXPECT_EQ(v, 7) << "zivida-dacq's side sees what zivida-ctl set";

  ASSERT_EQ(ctl({"set", "DACQ_Stats[5]", "42"}).rc, kCtlOk);
  // Writes the last element straight into the store's memory, so the whole-array output below must
  // combine a value set by the command with one set by the program's own call.
  netPut(getNetIntArrayMem("DACQ_Stats", 127), -9);
  EXPECT_EQ(ctl({"get", "DACQ_Stats[5]"}).out, "42\n");
  std::string all = ctl({"get", "DACQ_Stats"}).out;
  std::string expected;
  // Builds the one-line form: elements separated by single spaces, none before the first. It
  // begins "0 0 0 0 0 42 0" and ends in "-9".
  for (int i = 0; i < kNetArrayLength; ++i) {
    expected += (i ? " " : "") + std::to_string(i == 5 ? 42 : i == 127 ? -9 : 0);
  }
  EXPECT_EQ(all, expected + "\n");

  ASSERT_EQ(ctl({"set-string", "TS_Server", "daq-server.local"}).rc, kCtlOk);
  EXPECT_EQ(ctl({"get", "TS_Server"}).out, "daq-server.local\n");
  // An empty string is a value like others: get succeeds with a bare newline and doesn't treat the
  // variable as missing.
  ASSERT_EQ(ctl({"set-string", "TS_Server", ""}).rc, kCtlOk);
  EXPECT_EQ(ctl({"get", "TS_Server"}).out, "\n");

  CtlResult missing = ctl({"get", "NoSuchVar"});
  // A name that is neither known nor stored is bad usage. A known name that merely isn't in the
  // store yet gives kCtlFailed instead, as the typo test below shows for DACQ_Trace.
  EXPECT_EQ(missing.rc, kCtlUsage);
  EXPECT_NE(missing.err.find("NoSuchVar is not a NetVar of zivida-dacq"), std::string::npos);
  NetVarInfo info;
  EXPECT_FALSE(netvarFind("NoSuchVar", &info)) << "get creates nothing";
}

TEST_F(CtlTest, GetShowsABlockAsHexadecimalUpToItsLastNonZeroByte) {
  ASSERT_EQ(assignNetBlock("EXEC_Response", 0, 4000, 0), 0);
  EXPECT_EQ(ctl({"get", "EXEC_Response"}).out, "(4000 bytes, all 0)\n");
  // Points into the store itself, so the two bytes written here are seen by the next get without a
  // further call.
  unsigned char* block = static_cast<unsigned char*>(getNetBlockMem("EXEC_Response"));
  block[0] = 0xAB;
  // Offset 17 is 0x11, the second byte of the second row of 16. Output stops right there, giving
  // "0010: 00 01", and the 3982 zero bytes after it are not shown.
  block[17] = 0x01;
  EXPECT_EQ(ctl({"get", "EXEC_Response"}).out,
            "0000: ab 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n0010: 00 01\n");
}

// Sets up one int, one string and one int array, then addresses each as some other kind. A refusal
// must name the mismatch and, where there is one, the right way to do it.
TEST_F(CtlTest, KindsAreKeptApart) {
  ASSERT_EQ(assignNetInt("EXEC_Action", 0, 1, 3), 0);
  ASSERT_EQ(assignNetString("EXEC_Parameter", "text"), 0);
  netPut(getNetIntArrayMem("DACQ_Rates", 0), 1);
  const UsageCase cases[] = {
      {{"set", "EXEC_Parameter", "1"}, "is a string; use set-string"},
      {{"set-string", "EXEC_Action", "1"}, "is an int, not a string"},
      {{"set", "DACQ_Rates", "1"}, "set one element with DACQ_Rates[I]"},
      {{"set", "EXEC_Action[2]", "1"}, "is an int, not an int array"},
      {{"get", "EXEC_Parameter[0]"}, "not an int array"},
  };
  for (const UsageCase& c : cases) {
    CtlResult r = ctl(c.words);
    EXPECT_EQ(r.rc, kCtlUsage) << c.words[0] << " " << c.words[1];
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
  }
  // The refused commands aimed at these same variables, so the original 3 and "text" prove that no
  // refusal came after a partial write.
  int v = 0;
  readNetInt("EXEC_Action", 0, 1, &v);
  EXPECT_EQ(v, 3);
  char text[32];
  readNetString("EXEC_Parameter", 0, 1, text, sizeof text);
  EXPECT_STREQ(text, "text");
}

TEST_F(CtlTest, NamesOverThirtyOneCharactersAreRefusedNeverCut) {
  const std::string name31(31, 'N');
  // Shares its first 31 characters with name31. Code that cut the name to fit would therefore hit
  // the existing variable rather than fail, which is what the value 5 further down would reveal.
  const std::string name32 = name31 + "X";
  ASSERT_EQ(assignNetInt(name31.c_str(), 0, 1, 5), 0);
  // The indexed forms must report 32 characters too: the length is that of the name without its
  // "[0]" or "[1]".
  const std::vector<std::string> commands[] = {
      {"get", name32}, {"get", name32 + "[0]"}, {"set", name32, "9"},
      {"set", name32 + "[1]", "9"}, {"set-string", name32, "text"}};
  for (const std::vector<std::string>& words : commands) {
    CtlResult r = ctl(words);
    EXPECT_EQ(r.rc, kCtlUsage) << words[0] << " " << words[1];
    EXPECT_NE(r.err.find("is 32 characters long; names have at most 31"), std::string::npos)
        << r.err;
  }
  int v = 0;
  readNetInt(name31.c_str(), 0, 1, &v);
  EXPECT_EQ(v, 5) << "the 31-character variable was not written through a cut name";
  // One entry means only name31 is stored. A set that created a variable under some altered name
  // would raise the count.
  EXPECT_EQ(netvarList().size(), 1u) << "nothing was created";
  CtlResult ok = ctl({"get", name31});
  EXPECT_EQ(ok.rc, kCtlOk);
  EXPECT_EQ(ok.out, "5\n");
}

// One rule for an input file that cannot be read, whatever the command:
// a failure (exit 1) that names the file and why, never bad usage.
TEST_F(CtlTest, AMissingInputFileExitsOneForEveryCommand) {
  // Covers a path that doesn't exist and one that exists but is a directory. The two commands word
  // the second case differently, so each has its own text.
  const UsageCase cases[] = {
      {{"read-spectra", "/nonexistent/defs.txt"},
       "cannot open /nonexistent/defs.txt: No such file or directory"},
      {{"settings", "load", "/nonexistent/defs.txt"},
       "cannot open /nonexistent/defs.txt: No such file or directory"},
      {{"read-spectra", "/"}, "/ is not a regular file"},
      {{"settings", "load", "/"}, "/ is not a settings file"},
  };
  for (const UsageCase& c : cases) {
    CtlResult r = ctl(c.words);
    EXPECT_EQ(r.rc, kCtlFailed) << c.words[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.errorText), std::string::npos) << r.err;
  }
}

// A mistyped name is refused with the nearest known names and creates
// nothing; --create makes a new variable on purpose; a value outside a
// setting's range is refused with the range, the old value kept.
TEST_F(CtlTest, TyposAndValuesOutOfRangeAreRefusedAndChangeNothing) {
  // These two variables are what the cases below must leave alone or find as suggestions:
  // Format_Option is a known setting, MyCounter exists only because of --create.
  ASSERT_EQ(ctl({"set", "Format_Option", "3"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "--create", "MyCounter", "1"}).rc, kCtlOk);
  // Rows run in order against one store. --create lifts the check on the name but not the one on
  // the range, as DACQ_MultFactor shows, and the two accepted rows come last, so the refusals
  // before them can't owe anything to those values.
  struct {
    std::vector<std::string> words;
    int rc;
    const char* err;  // part of the error ("" none)
  } cases[] = {
      {{"set", "Format_Optoin", "4"}, kCtlUsage,
       "Format_Optoin is not a NetVar of zivida-dacq and not in the store of " },
      {{"set", "Format_Optoin", "4"}, kCtlUsage, "Did you mean Format_Option?"},
      {{"set", "dacq_txenable", "1"}, kCtlUsage, "Did you mean DACQ_TxEnable?"},
      {{"set", "MyCountr", "2"}, kCtlUsage, "Did you mean MyCounter?"},
      {{"set", "Qwertyuiop", "2"}, kCtlUsage, "the store of "},
      {{"set-string", "TS_Sever", "host"}, kCtlUsage, "Did you mean TS_Server?"},
      {{"get", "DACQ_Trce"}, kCtlUsage, "Did you mean DACQ_Trace?"},
      {{"get", "DACQ_Trace"}, kCtlFailed, "no NetVar DACQ_Trace in "},
      {{"set", "Format_Option", "5"}, kCtlUsage,
       "Format_Option 5 is outside its range: 0, 3 or 4; nothing was set"},
      {{"set", "TS_Port", "99999"}, kCtlUsage, "TS_Port 99999 is outside its range: 0 to 65535"},
      {{"set", "TS_Port", "-5"}, kCtlUsage, "TS_Port -5 is outside its range: 0 to 65535"},
      {{"set", "--create", "DACQ_MultFactor", "2147483647"}, kCtlUsage,
       "DACQ_MultFactor 2147483647 is outside its range: 0 to 100"},
      {{"set", "MyCounter", "-9"}, kCtlOk, ""},
      {{"set", "TS_Port", "65535"}, kCtlOk, ""},
  };
  for (auto& c : cases) {
    CtlResult r = ctl(c.words);
    EXPECT_EQ(r.rc, c.rc) << c.words[1] << ": " << r.err;
    // An empty c.err is found at position 0 of any text, so for the two accepted rows only the
    // exit code is really tested.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Run again outside the table because the rows can only demand that a text is present, and here
  // a suggestion must be absent.
  CtlResult none = ctl({"set", "Qwertyuiop", "2"});
  EXPECT_EQ(none.err.find("Did you mean"), std::string::npos) << "nothing is near: " << none.err;
  NetVarInfo info;
  // DACQ_MultFactor is spelled correctly but belongs here: its value was refused, so the variable
  // must not have been created either.
  for (const char* typo : {"Format_Optoin", "dacq_txenable", "MyCountr", "TS_Sever", "DACQ_Trce",
                           "Qwertyuiop", "DACQ_MultFactor"})
    EXPECT_FALSE(netvarFind(typo, &info)) << typo << " was created";
  EXPECT_EQ(ctl({"get", "Format_Option"}).out, "3\n");
  EXPECT_EQ(ctl({"get", "TS_Port"}).out, "65535\n");
  // The very name refused above is accepted with --create, even though it resembles a known one.
  ASSERT_EQ(ctl({"set", "--create", "Format_Optoin", "4"}).rc, kCtlOk);
  EXPECT_EQ(ctl({"get", "Format_Optoin"}).out, "4\n");
}

// zivida-dacq keeps 79 characters of a server name: a longer one is
// refused here, whereas other strings take up to 255.
TEST_F(CtlTest, ServerNamesLongerThanTheProgramTakesAreRefused) {
  const std::string name79(79, 'h');
  for (const char* var : {"TS_Server", "EB_Server"}) {
    // 79 + 1 characters, the shortest value that must be refused; the 79 alone are accepted right
    // after, which pins the limit from both sides.
    CtlResult r = ctl({"set-string", var, name79 + "x"});
    EXPECT_EQ(r.rc, kCtlUsage) << var;
    EXPECT_NE(r.err.find(std::string(var) +
                         " of 80 characters is outside its range: at most 79 characters"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ctl({"set-string", var, name79}).rc, kCtlOk) << var;
  }
  // The same 80 characters pass under another name, so the limit belongs to the server settings
  // and not to strings in general.
  EXPECT_EQ(ctl({"set-string", "--create", "OtherText", name79 + "x"}).rc, kCtlOk);
  // Sized for the longest stored string, so a value that had kept the 80th character would show up
  // here and not be cut by the buffer.
  char text[kNetStringSize];
  readNetString("TS_Server", 0, 1, text, sizeof text);
  EXPECT_EQ(std::string(text), name79);
}

// Creates one variable of each kind by direct calls and compares whole rows; the rows are expected
// in the order of creation.
TEST_F(CtlTest, ListShowsEveryVariableWithItsKindAndValue) {
  assignNetInt("PID_EXEC", 0, 1, 1234);
  // The quotes, the newline and the escape byte must all come out escaped. A raw newline would
  // split the row and break the count of four lines below.
  assignNetString("EXEC_Parameter", "a \"quoted\"\nline\x1b");
  netPut(getNetIntArrayMem("DACQ_Stats", 1), 8);
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  CtlResult r = ctl({"list"});
  ASSERT_EQ(r.rc, kCtlOk);
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Name padded to 31, the longest allowed, and kind to 8, each followed by a space: 41 characters
  // and the terminator, well within head.
  auto row = [](const char* name, const char* kind, const std::string& value) {
    char head[64];
    snprintf(head, sizeof head, "%-31s %-8s ", name, kind);
    return head + value;
  };
  std::string stats = "0 8";
  for (int i = 2; i < kNetArrayLength; ++i) stats += " 0";
  EXPECT_EQ(lines[0], row("PID_EXEC", "int", "1234"));
  EXPECT_EQ(lines[1], row("EXEC_Parameter", "string", "\"a \\\"quoted\\\"\\nline\\x1B\""));
  EXPECT_EQ(lines[2], row("DACQ_Stats", "int[128]", stats));
  // Only the size is listed for a block; its bytes are shown by get.
  EXPECT_EQ(lines[3], row("EXEC_Response", "block", "4000 bytes"));
}

TEST_F(CtlTest, AStoreOfAnotherLayoutIsRefused) {
  // The run directory has to exist before open() can create a file in it.
  ASSERT_EQ(platformEnsureHome(), 0);
  int fd = open((home_ + "/netvars").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the emptied file to 4096 zero bytes, a file that exists but doesn't have the layout of
  // a store.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  // Mixes commands that read, write and control. X is not a known name, so kCtlFailed rather than
  // kCtlUsage also shows that the store is refused before the name is judged.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"get", "X"}, std::vector<std::string>{"list"},
        std::vector<std::string>{"set", "X", "1"}, std::vector<std::string>{"stats"},
        std::vector<std::string>{"stop"}}) {
    CtlResult r = ctl(words);
    EXPECT_EQ(r.rc, kCtlFailed) << words[0];
    EXPECT_NE(r.err.find("refused"), std::string::npos) << words[0] << ": " << r.err;
  }
  struct stat st;
  ASSERT_EQ(stat((home_ + "/netvars").c_str(), &st), 0);
  // A command that had set up a store of its own in this file would be expected to change its
  // size.
  EXPECT_EQ(st.st_size, 4096) << "the foreign store is left as it was";
}

}  // namespace
