// Tests of the run's alerts: the rules as a table of snapshots, and the
// reading of a snapshot from a real store.
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/services.h"
#include "tests/ctl_support.h"
#include "tools/ctl/alerts.h"

namespace {

// A running, going run with output on and nothing wrong.
AlertSnapshot healthy() {
  AlertSnapshot s;
  s.storeOpen = true;
  s.running = true;
  s.pid = 4242;
  s.haveState = true;
  s.runState = 2;
  s.runNumber = 7;
  s.haveTxEnable = true;
  s.txEnable = 1;
  s.haveStats = s.haveRates = true;
  s.storeEntries = 60;
  s.storeEntryCap = 512;
  s.storeBytes = 20000;
  s.storeByteCap = 1u << 20;
  return s;
}

struct Case {
  const char* what;
  std::function<void(AlertSnapshot& now, AlertSnapshot& before)> change;
  bool withPrevious;
  std::vector<std::string> expected;  // "error: ..." / "warning: ..."
};

TEST(AlertsTest, RulesByTable) {
  const Case cases[] = {
      {"all well", [](AlertSnapshot&, AlertSnapshot&) {}, true, {}},
      {"no store",
       [](AlertSnapshot& n, AlertSnapshot&) { n = AlertSnapshot{}; },
       false,
       {"error: zivida-dacq is not running: there is no NetVar store"}},
      {"program gone, its pid left behind",
       [](AlertSnapshot& n, AlertSnapshot&) { n.running = false; },
       false,
       {"error: zivida-dacq is not running (PID_EXEC 4242 names no live process)"}},
      {"never ran",
       [](AlertSnapshot& n, AlertSnapshot&) {
         n.running = false;
         n.pid = 0;
         n.haveState = false;
       },
       false,
       {"error: zivida-dacq is not running"}},
      {"nothing sent while going",
       [](AlertSnapshot& n, AlertSnapshot&) { n.txEnable = 0; },
       false,
       {"warning: DACQ_TxEnable is 0 while the run goes: nothing is sent"}},
      {"output off while stopped is no alert",
       [](AlertSnapshot& n, AlertSnapshot&) {
         n.txEnable = 0;
         n.runState = 1;
       },
       false,
       {}},
      {"output disabled by the scanning table",
       [](AlertSnapshot& n, AlertSnapshot&) { n.scanTable = 2; },
       false,
       {"warning: ScanTable is 2: the output is disabled"}},
      {"blocks lost since the last look",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.stats[kStatBlocksLost] = 5;
         n.stats[kStatBlocksLost] = 9;
       },
       true,
       {"error: data lost in this run: output blocks lost: no enabled destination took them "
        "(counter 42) rose by 4"}},
      {"blocks lost, first look: the rate tells",
       [](AlertSnapshot& n, AlertSnapshot&) {
         n.stats[kStatBlocksLost] = 90;
         n.rates[kStatBlocksLost] = 3;
       },
       false,
       {"error: data lost in this run: output blocks lost: no enabled destination took them "
        "(counter 42) rises, 3 a second"}},
      {"losses of an earlier run that stand still",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.runNumber = 6;
         b.stats[kStatCutTraces] = 1;
         n.stats[kStatCutTraces] = 40;
       },
       true,
       {}},
      {"a count cleared in between rises by what it holds",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.stats[kStatNoHeader] = 10;
         n.stats[kStatNoHeader] = 2;
       },
       true,
       {"error: data lost in this run: blocks without a trace header (rest dropped) "
        "(counter 24) rose by 2"}},
      {"a count past 2^31 is unsigned, not a fall",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.stats[kStatBlocksLost] = 0x7FFFFFFFu;
         n.stats[kStatBlocksLost] = 0x80000001u;
       },
       true,
       {"error: data lost in this run: output blocks lost: no enabled destination took them "
        "(counter 42) rose by 2"}},
      {"unreachable receiver: one alert for both of its counters",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.stats[kStatConnectFailures] = 1;
         n.stats[kStatConnectFailures] = 4;
         n.stats[kStatTransferTimeouts] = 2;
       },
       true,
       {"error: no receiver reachable: failed connection attempts to a server (counter 44) "
        "rose by 3"}},
      {"length controls refused: a warning, the reads go ahead",
       [](AlertSnapshot& n, AlertSnapshot& b) {
         b.stats[kStatLengthControlFailures] = 10;
         n.stats[kStatLengthControlFailures] = 30;
       },
       true,
       {"warning: board controls fail: failed length controls before a block read (the read "
        "went ahead) (counter 46) rose by 20"}},
      {"a driver call that never returned",
       [](AlertSnapshot& n, AlertSnapshot&) { n.rates[kStatDriverCallsStuck] = 1; },
       false,
       {"error: board driver fails: driver calls that did not return in time (the driver was "
        "refused) (counter 48) rises, 1 a second"}},
      {"store nearly full",
       [](AlertSnapshot& n, AlertSnapshot&) { n.storeEntries = 470; },
       false,
       {"warning: the NetVar store is nearly full (470 of 512 variables, 20000 of 1048576 "
        "bytes): new variables will be refused"}},
      {"errors come before warnings",
       [](AlertSnapshot& n, AlertSnapshot&) {
         n.scanTable = 2;
         n.rates[kStatOversizeEvents] = 1;
       },
       false,
       {"error: data lost in this run: events refused: larger than an empty output buffer "
        "(counter 7) rises, 1 a second",
        "warning: ScanTable is 2: the output is disabled"}},
  };
  for (const Case& c : cases) {
    AlertSnapshot now = healthy(), before = healthy();
    c.change(now, before);
    std::vector<std::string> got;
    for (const Alert& a : alertsCompute(now, c.withPrevious ? &before : nullptr))
      got.push_back(std::string(alertLevelName(a.level)) + ": " + a.text);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(AlertsTest, JsonListsLevelAndText) {
  EXPECT_EQ(alertsJson({}), "[]");
  EXPECT_EQ(alertsJson({{AlertLevel::Error, "a \"b\""}, {AlertLevel::Warning, "c"}}),
            "[{\"level\": \"error\", \"text\": \"a \\\"b\\\"\"}, "
            "{\"level\": \"warning\", \"text\": \"c\"}]");
}

class AlertsReadTest : public CtlTest {};

// A snapshot read from a store: the values as stored, counts past 2^31
// unsigned, and no variable created by the reading.
TEST_F(AlertsReadTest, ReadsTheStoreAndCreatesNothing) {
  AlertSnapshot s;
  EXPECT_FALSE(alertsRead(&s)) << "no store open yet";
  ASSERT_EQ(assignNetInt("PID_EXEC", 0, 1, static_cast<int>(getpid())), 0);
  ASSERT_EQ(assignNetInt("DACQ_State", 0, 1, 2), 0);
  netPut(getNetIntArrayMem("DACQ_Stats", kStatBlocksLost), static_cast<int32_t>(0x80000000u));
  size_t before = netvarList().size();
  ASSERT_TRUE(alertsRead(&s));
  EXPECT_EQ(netvarList().size(), before);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, getpid());
  EXPECT_TRUE(s.haveState);
  EXPECT_EQ(s.runState, 2);
  EXPECT_FALSE(s.haveTxEnable);
  EXPECT_TRUE(s.haveStats);
  EXPECT_FALSE(s.haveRates);
  EXPECT_EQ(s.stats[kStatBlocksLost], 0x80000000u);
  EXPECT_EQ(s.storeEntries, before);
  EXPECT_EQ(s.storeEntryCap, 512u);
}

}  // namespace

namespace {

// status of a run directory that this process stands in for: the values
// as the program publishes them.
class CtlStatusTest : public CtlTest {
 protected:
  void publish(int state, int paused) {
    assignNetInt("PID_EXEC", 0, 1, static_cast<int>(getpid()));
    assignNetInt("DACQ_State", 0, 1, state);
    assignNetInt("DACQ_Paused", 0, 1, paused);
    assignNetInt("DACQ_RunNumber", 0, 1, 7);
    assignNetInt("DACQ_TxEnable", 0, 1, 1);
    getNetIntArrayMem("DACQ_Stats", 0);
  }
};

TEST_F(CtlStatusTest, NoProgramIsSaidAndExitsThree) {
  CtlResult r = ctl({"status"});
  EXPECT_EQ(r.rc, kCtlNoProgram) << r.err;
  EXPECT_EQ(r.out, "zivida-dacq  not running (no NetVar store in " + home_ +
                       ")\nalerts       error: zivida-dacq is not running: there is no NetVar "
                       "store\n");
  r = ctl({"status", "--json"});
  EXPECT_EQ(r.rc, kCtlNoProgram);
  EXPECT_EQ(r.out,
            "{\"running\": false, \"pid\": null, \"since\": null, \"run_state\": null, "
            "\"run_state_text\": null, \"paused\": false, \"run_number\": null, "
            "\"run_seconds\": null, \"hits_per_second\": null, \"output_bytes_per_second\": "
            "null, \"alerts\": [{\"level\": \"error\", \"text\": \"zivida-dacq is not running: "
            "there is no NetVar store\"}]}\n");
  NetVarInfo info;
  EXPECT_FALSE(netvarFind("PID_EXEC", &info));
}

TEST_F(CtlStatusTest, APausedRunSaysSoWithItsNumberTimeAndAlerts) {
  publish(1, 0);
  // The run's start as the program logs it, 90 s ago.
  time_t started = time(nullptr) - 90;
  struct tm utc;
  gmtime_r(&started, &utc);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  std::ofstream(home_ + "/messages.log")
      << stamp << " source=program class=info ZIVIDA run 7 started\n"
      << stamp << " source=program class=info ZIVIDA run 70 started\n";
  CtlResult r = ctl({"status", "--json"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_NE(r.out.find("\"running\": true, \"pid\": " + std::to_string(getpid())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"run_state\": 1, \"run_state_text\": \"ready (set up, reset or "
                       "stopped)\", \"paused\": false, \"run_number\": 7, \"run_seconds\": null"),
            std::string::npos)
      << r.out;

  publish(2, 1);
  netPut(getNetIntMem("DACQ_TxEnable"), 0);
  r = ctl({"status", "--json"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  EXPECT_NE(r.out.find("\"run_state\": 2, \"run_state_text\": \"going\", \"paused\": true, "
                       "\"run_number\": 7, \"run_seconds\": "),
            std::string::npos)
      << r.out;
  double seconds = -1;
  size_t at = r.out.find("\"run_seconds\": ");
  ASSERT_NE(at, std::string::npos);
  seconds = atof(r.out.c_str() + at + 15);
  EXPECT_GE(seconds, 90.0) << "from the run's line in messages.log";
  EXPECT_LT(seconds, 3600.0);
  EXPECT_NE(r.out.find("\"hits_per_second\": null"), std::string::npos)
      << "no DACQ_ChannelHits: not told";
  EXPECT_NE(r.out.find("\"alerts\": [{\"level\": \"warning\", \"text\": \"DACQ_TxEnable is 0 "
                       "while the run goes: nothing is sent\"}]"),
            std::string::npos)
      << r.out;

  r = ctl({"status"});
  ASSERT_EQ(r.rc, kCtlOk) << r.err;
  std::vector<std::string> lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("zivida-dacq  running, pid " + std::to_string(getpid()) + ", since ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("run          run 7, going, paused, for 1 min 3", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "rates        - hits/s, 0.00 MB/s output");
  EXPECT_EQ(lines[3], "alerts       warning: DACQ_TxEnable is 0 while the run goes: nothing is sent");

  // Resumed: no longer paused.
  netPut(getNetIntMem("DACQ_Paused"), 0);
  r = ctl({"status", "--json"});
  EXPECT_NE(r.out.find("\"paused\": false"), std::string::npos) << r.out;
}

}  // namespace
