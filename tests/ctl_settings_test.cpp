// tests/ctl_settings_test.cpp: settings save and load, and the --json
// output of get, list and stats, through zivida-ctl in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "services/services.h"
#include "services/settings.h"
#include "tests/ctl_support.h"

namespace {

// Truncating on open lets one path be rewritten for case after case with nothing of the previous
// text left. The stream is flushed and closed when the function returns, so the tool reads the
// complete text.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Puts the output of list in a fixed order, so that two stores can be compared without depending
// on the order in which each lists its variables.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Gives each test two run directories: ctl() works on home_, while ctlIn() with other() works on a
// second store below it. A test can so save from one and load into the other, or have loads
// refused without touching the first.
class CtlSettingsTest : public CtlTest {
 protected:
  // The run directory the test's second store lives in.
  std::string other() { return home_ + "/other"; }
  // The --home pair goes in front of the command word, so {"list"} becomes --home DIR list. The
  // words are taken by value, which leaves the caller's list unchanged.
  CtlResult ctlIn(const std::string& home, std::vector<std::string> words) {
    words.insert(words.begin(), {"--home", home});
    return ctl(words);
  }
};

// A round trip: set values in home_, save them, load the file into other(), then compare both the
// listed variables and a second saved file with the originals.
TEST_F(CtlSettingsTest, SavedAndLoadedIntoAFreshRunDirectoryGivesTheSameList) {
  // Settings of both kinds, with texts that need escapes, and variables
  // that are not settings and must stay out of the file.
  ASSERT_EQ(ctl({"set-string", "TS_Server", "host \"a\"\\b\ttab\nnl\x01\xc3\xa9"}).rc, kCtlOk);
  // At 95 characters this is longer than the 79 that TS_Server may hold, so the length limit has
  // to be applied per setting.
  ASSERT_EQ(ctl({"set-string", "RawDataStorage", std::string(95, 'r')}).rc, kCtlOk);
  // An empty text still counts as set: it is one of the seven settings the save must report.
  ASSERT_EQ(ctl({"set-string", "EB_Server", ""}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "TS_Port", "23456"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_GroupBase", "7"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_ReSortFlag", "1"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "Format_Option", "4"}).rc, kCtlOk);
  // This and the next three are the variables that are not settings. Eleven values are set in all,
  // and seven belong in the file.
  ASSERT_EQ(ctl({"set", "DACQ_Alive", "99"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "EXEC_Action", "3"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_RunNumber", "12"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_Stats[5]", "8"}).rc, kCtlOk);
  const std::string file = home_ + "/good.settings";
  CtlResult saved = ctl({"settings", "save", file});
  ASSERT_EQ(saved.rc, kCtlOk) << saved.err;
  EXPECT_EQ(saved.out, "7 settings of " + home_ + " saved in " + file + "\n");

  std::string text = readFile(file);
  EXPECT_NE(text.find("\n# host of the transport-stream server"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTS_Port = 23456\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDACQ_ReSortFlag = 1\n"), std::string::npos) << text;
  // A setting without a value is written as a comment, so loading the file does not create it in
  // the other store.
  EXPECT_NE(text.find("\n# DACQ_Trace = 0   (not set)\n"), std::string::npos) << text;
  for (const char* absent : {"DACQ_Alive", "EXEC_Action", "DACQ_RunNumber", "DACQ_Stats"})
    EXPECT_EQ(text.find(std::string(absent) + " ="), std::string::npos) << absent << " is not a setting";

  CtlResult loaded = ctlIn(other(), {"settings", "load", file});
  ASSERT_EQ(loaded.rc, kCtlOk) << loaded.err;
  CtlResult listed = ctlIn(other(), {"list"});
  CtlResult original = ctl({"list"});
  std::vector<std::string> want;
  // The expected list is the original one cut down to names that settingFind knows; the name is
  // what stands before the first space of a line.
  for (const std::string& line : splitLines(original.out)) {
    std::string name = line.substr(0, line.find(' '));
    if (settingFind(name.c_str()) != nullptr) want.push_back(line);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want.size(), 7u);
  // The loaded store's list is not filtered, so a variable that load created beyond the seven
  // would fail here too.
  EXPECT_EQ(sortedLines(listed.out), want) << listed.out;

  // Saving the loaded run directory gives the same settings lines again.
  const std::string again = home_ + "/again.settings";
  ASSERT_EQ(ctlIn(other(), {"settings", "save", again}).rc, kCtlOk);
  // Keeps only NAME = VALUE lines, so comments, including those for unset settings, play no part
  // in the comparison. Unlike the lists above, these lines must also match in order.
  auto settingLines = [](const std::string& t) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(t))
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  };
  EXPECT_EQ(settingLines(readFile(again)), settingLines(text));
}

// Loading is all or nothing. The same store serves every case, so a value that slipped in would
// still be there for the checks of later cases.
TEST_F(CtlSettingsTest, ABadLineRefusesTheWholeFileAndNamesIt) {
  // A store where TS_Port already exists as a string: a file that gives it
  // as an int must not be taken.
  ASSERT_EQ(ctlIn(other(), {"set-string", "TS_Port", "text"}).rc, kCtlOk);
  struct Case {
    const char* bad;   // the third line of the file
    const char* why;   // part of the error, after "FILE:3: "
  };
  // Some values sit just past a limit: 2147483648 is one more than a 32-bit int holds, 0x100000000
  // would turn into 0 if cut to 32 bits, and the long text has 80 characters where 79 fit. Doubled
  // backslashes put the escape itself in the file, so the loader decodes \x00. In the last case 5
  // is in range, and only the string already stored under TS_Port stops it.
  const Case cases[] = {
      {"DACQ_Colour = 3", "unknown setting 'DACQ_Colour'"},
      {"DACQ_Trace = \"1\"", "DACQ_Trace is an int; its value is a whole number"},
      {"TS_Server = 127.0.0.1", "TS_Server is a string; give its value in double quotes"},
      {"DACQ_Trace = +5", "DACQ_Trace: '+5' is not a whole number"},
      {"DACQ_Trace = 12abc", "DACQ_Trace: '12abc' is not a whole number"},
      {"DACQ_Trace = 2147483648", "DACQ_Trace: '2147483648' is not a whole number from -2147483648"},
      {"DACQ_Trace = 0x100000000", "DACQ_Trace: '0x100000000' is not a whole number"},
      {"DACQ_Trace =", "DACQ_Trace has no value"},
      {"DACQ_Trace = 1 2", "DACQ_Trace: something follows the value"},
      {"TS_Server = \"abc", "TS_Server: the text has no closing quote"},
      {"TS_Server = \"a\\qb\"", "TS_Server: unknown escape \\q"},
      {"TS_Server = \"a\\x00b\"", "TS_Server: the text holds a NUL character"},
      {"TS_Server = \"0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789\"",
       "TS_Server of 80 characters is outside its range: at most 79 characters"},
      {"Xfer_Option = 8", "Xfer_Option 8 is outside its range: 0 to 7"},
      {"TS_Port = 99999", "TS_Port 99999 is outside its range: 0 to 65535"},
      {"TS_Port = -5", "TS_Port -5 is outside its range: 0 to 65535"},
      {"DACQ_MultFactor = 2147483647", "DACQ_MultFactor 2147483647 is outside its range: 0 to 100"},
      {"Format_Option = 3", "Format_Option is set twice (also at line 2)"},
      {"just some words", "not a NAME = VALUE line"},
      {"TS_Port = 5", "TS_Port is string in the store of"},
  };
  const std::string file = home_ + "/bad.settings";
  for (const Case& c : cases) {
    writeText(file, std::string("# a comment\nFormat_Option = 4\n") + c.bad +
                        "\n\nDACQ_HistEnable = 1\n");
    CtlResult r = ctlIn(other(), {"settings", "load", file});
    EXPECT_EQ(r.rc, kCtlFailed) << c.bad;
    // The number counts comment lines as well, hence 3.
    EXPECT_NE(r.err.find(file + ":3: " + c.why), std::string::npos) << c.bad << " -> " << r.err;
    EXPECT_NE(r.err.find("refused: nothing was set"), std::string::npos) << r.err;
    CtlResult list = ctlIn(other(), {"list"});
    EXPECT_EQ(list.out.find("Format_Option"), std::string::npos) << c.bad << ": set anyway";
    EXPECT_EQ(list.out.find("DACQ_HistEnable"), std::string::npos) << c.bad << ": set anyway";
  }

  // Every bad line is reported, not only the first.
  writeText(file, "DACQ_A = 1\nDACQ_Trace = x\n");
  CtlResult both = ctlIn(other(), {"settings", "load", file});
  EXPECT_NE(both.err.find(file + ":1: unknown setting 'DACQ_A'"), std::string::npos) << both.err;
  EXPECT_NE(both.err.find(file + ":2: DACQ_Trace: 'x'"), std::string::npos) << both.err;

  // What is not a regular file is not read (a FIFO would hang the tool).
  const std::string fifo = home_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // home_ itself serves as the directory case. Each failure has to name the path that was given.
  for (const std::string& path : {fifo, home_, home_ + "/missing"}) {
    CtlResult r = ctlIn(other(), {"settings", "load", path});
    EXPECT_EQ(r.rc, kCtlFailed) << path;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
  // A save into a directory that does not exist fails and leaves nothing.
  EXPECT_EQ(ctlIn(other(), {"settings", "save", home_ + "/no/such.settings"}).rc, kCtlFailed);
  // An unknown word after settings is bad usage, unlike a file that cannot be loaded, which is a
  // failure.
  EXPECT_EQ(ctl({"settings", "copy", file}).rc, kCtlUsage);
}

TEST_F(CtlSettingsTest, JsonOutputParsesAndCarriesTheValues) {
  ASSERT_EQ(ctl({"set", "DACQ_State", "2"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_RunNumber", "41"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set-string", "TS_Server", "q\"\n\x01"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_Stats[3]", "17"}).rc, kCtlOk);
  ASSERT_EQ(ctl({"set", "DACQ_Rates[3]", "5"}).rc, kCtlOk);
  // The test writes the block in its own process, and ctl sees it because the tool runs
  // in-process.
  assignNetBlock("EXEC_Response", 0, 4, 0);
  static_cast<unsigned char*>(getNetBlockMem("EXEC_Response"))[1] = 0xAB;

  JsonValue v;
  std::string why;
  CtlResult get = ctl({"get", "TS_Server", "--json"});
  ASSERT_TRUE(jsonParse(get.out, &v, &why)) << why << "\n" << get.out;
  // JSON does not allow a raw quote, newline or control character inside a string, so these must
  // be escaped on output to come back unchanged.
  EXPECT_EQ(v.find("value")->text, "q\"\n\x01");
  EXPECT_EQ(v.find("kind")->text, "string");
  ASSERT_TRUE(jsonParse(ctl({"get", "DACQ_Stats[3]", "--json"}).out, &v, &why)) << why;
  EXPECT_EQ(v.find("value")->whole, 17);
  EXPECT_EQ(v.find("index")->whole, 3);

  CtlResult list = ctl({"list", "--json"});
  ASSERT_TRUE(jsonParse(list.out, &v, &why)) << why << "\n" << list.out;
  ASSERT_EQ(v.type, JsonValue::Type::Array);
  bool sawArray = false, sawBlock = false;
  for (const JsonValue& item : v.items) {
    const std::string& name = item.find("name")->text;
    if (name == "DACQ_Stats") {
      sawArray = true;
      // Setting element 3 alone makes the whole array appear. The size is asserted first because
      // the next line indexes into it.
      ASSERT_EQ(item.find("value")->items.size(), 128u);
      EXPECT_EQ(item.find("value")->items[3].whole, 17);
    }
    if (name == "EXEC_Response") {
      sawBlock = true;
      // Blocks are shown as two hex digits per byte in memory order, so 0xAB in byte 1 of four
      // gives 00ab0000.
      EXPECT_EQ(item.find("value")->text, "00ab0000");
    }
  }
  // Without these flags the loop would pass even if neither variable were listed.
  EXPECT_TRUE(sawArray && sawBlock) << list.out;

  CtlResult stats = ctl({"stats", "--json"});
  ASSERT_TRUE(jsonParse(stats.out, &v, &why)) << why << "\n" << stats.out;
  EXPECT_EQ(v.find("state")->whole, 2);
  EXPECT_EQ(v.find("run_number")->whole, 41);
  // Only counter 3 was given a count, so it is the only row; --all below brings back all 128.
  ASSERT_EQ(v.find("counters")->items.size(), 1u) << stats.out;
  // This refers into v, so it must not be used once v is parsed into again below.
  const JsonValue& row = v.find("counters")->items[0];
  EXPECT_EQ(row.find("index")->whole, 3);
  EXPECT_EQ(row.find("count")->whole, 17);
  EXPECT_EQ(row.find("rate")->whole, 5);
  EXPECT_EQ(row.find("counts")->text, "spectrum fills");
  ASSERT_TRUE(jsonParse(ctl({"stats", "--json", "--all"}).out, &v, &why)) << why;
  EXPECT_EQ(v.find("counters")->items.size(), 128u);

  EXPECT_EQ(ctl({"stats", "--json", "--watch", "1"}).rc, kCtlUsage);
  // An option that belongs to other commands is refused, not ignored, and the message names the
  // command.
  CtlResult foreign = ctl({"set", "X", "1", "--json"});
  EXPECT_EQ(foreign.rc, kCtlUsage);
  EXPECT_NE(foreign.err.find("set does not take --json"), std::string::npos) << foreign.err;
}

}  // namespace
