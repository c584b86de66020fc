// Unit tests of what "zivida-ctl serve" makes of its readings: 64-bit byte
// counts across wraps and clears, run starts, byte rates, and /metrics.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>

#include "tests/ctl_support.h"
#include "tests/serve_support.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/serve.h"

namespace {

// Feeds made-up readings to serve::RunTracker and compares what its view and renderMetrics make of
// them, then tries serve's argument and port checks through ctl(). sampleOf turns a Reading into a
// serve::Sample, and the samples are added in time order; the tracker keeps state between them, so
// a result depends on the readings before it. The byte count arrives as 32 bits that wrap, and the
// tests pin down when a smaller value means a wrap and when it means that the counters were
// cleared.
struct Reading {
  int64_t ms;
  int32_t state;
  int32_t pid;
  uint64_t generation;
  uint32_t blocks;  // counter 4
  uint32_t bytes;   // counter 5
  uint64_t expect;  // bytes as 64 bits afterwards
};

serve::Sample sampleOf(const Reading& r) {
  serve::Sample s;
  s.unixMs = r.ms;
  s.store = serve::Store::Open;
  s.storeGeneration = r.generation;
  s.pid = r.pid;
  s.running = r.pid != 0;
  s.haveState = true;
  s.state = r.state;
  s.haveStats = true;
  s.stats[4] = r.blocks;
  s.stats[5] = r.bytes;
  return s;
}

TEST(ServeTracker, BytesCarryIntoSixtyFourBitsAndStartAgainAtEveryClear) {
  struct Case {
    const char* what;
    std::vector<Reading> readings;
  };
  // In the first case bytes go from 0xFFFF0000 to 0x00010000 while blocks rise from 10 to 12, so
  // 0x20000 bytes were added and the total is 0x100010000. Where blocks go back from 100 to 3 the
  // bytes get smaller too, but that is a clear, and the total restarts at 0x30000. In the last
  // case pid becomes 0 and the total must keep its carry.
  const Case cases[] = {
      {"one wrap", {{0, 2, 7, 1, 10, 0xFFFF0000u, 0xFFFF0000u},
                    {500, 2, 7, 1, 12, 0x00010000u, 0x100010000ull}}},
      {"wrap after wrap",
       {{0, 2, 7, 1, 1, 0x10u, 0x10u},
        {500, 2, 7, 1, 2, 0x80000010u, 0x80000010ull},
        {1000, 2, 7, 1, 3, 0x00000010u, 0x100000010ull},
        {1500, 2, 7, 1, 4, 0x80000010u, 0x180000010ull},
        {2000, 2, 7, 1, 5, 0x00000010u, 0x200000010ull}}},
      {"cleared during the run: blocks go back",
       {{0, 2, 7, 1, 100, 0xF0000000u, 0xF0000000u}, {500, 2, 7, 1, 3, 0x30000u, 0x30000u}}},
      {"a new zivida-dacq",
       {{0, 2, 7, 1, 100, 0x500000u, 0x500000u}, {500, 2, 8, 1, 100, 0x600000u, 0x600000u}}},
      {"a start clears",
       {{0, 1, 7, 1, 100, 0x500000u, 0x500000u}, {500, 2, 7, 1, 200, 0x600000u, 0x600000u}}},
      {"a new store",
       {{0, 2, 7, 1, 100, 0x500000u, 0x500000u}, {500, 2, 7, 2, 200, 0x600000u, 0x600000u}}},
      {"the program ends: totals stay",
       {{0, 2, 7, 1, 10, 0xFFFF0000u, 0xFFFF0000u},
        {500, 1, 7, 1, 12, 0x00010000u, 0x100010000ull},
        {1000, 1, 0, 1, 12, 0x00010000u, 0x100010000ull}}},
  };
  for (const Case& c : cases) {
    // A new tracker for each case, so no total or carry passes from one case to the next.
    serve::RunTracker t;
    for (size_t k = 0; k < c.readings.size(); ++k) {
      t.add(sampleOf(c.readings[k]));
      EXPECT_EQ(t.view().bytesSent, c.readings[k].expect) << c.what << ", reading " << k;
    }
  }
}

TEST(ServeTracker, RunStartsAndByteRates) {
  serve::RunTracker t;
  // Serve comes up while a run goes: its start was not seen.
  t.add(sampleOf({1000, 2, 7, 1, 1, 0, 0}));
  EXPECT_TRUE(t.view().going);
  EXPECT_FALSE(t.view().startSeen);
  t.add(sampleOf({2000, 1, 7, 1, 1, 0, 0}));
  EXPECT_FALSE(t.view().going);
  // A start it sees: timed from that reading; 1000 bytes a second.
  for (int k = 0; k <= 6; ++k) {
    // Times run from 3000 to 9000 ms and bytes from 0 to 6000, so 6000 bytes in 6 seconds. Blocks
    // rise along from 1 to 7, so nothing here looks like a clear.
    t.add(sampleOf({3000 + 1000 * k, 2, 7, 1, static_cast<uint32_t>(1 + k),
                    static_cast<uint32_t>(1000 * k), 0}));
  }
  serve::View v = t.view();
  EXPECT_TRUE(v.going);
  EXPECT_TRUE(v.startSeen);
  EXPECT_EQ(v.runStartMs, 3000);
  EXPECT_DOUBLE_EQ(v.bytesPerSecond, 1000.0);
  ASSERT_FALSE(v.history.empty());
  EXPECT_EQ(v.history.back().unixMs, 9000);
  EXPECT_DOUBLE_EQ(v.history.back().bytesPerSecond, 1000.0);
  // A clear never shows as a negative rate.
  t.add(sampleOf({10000, 2, 7, 1, 1, 10, 0}));
  // Bytes fell from 6000 to 10 and blocks from 7 to 1 within a second; a plain difference would
  // give -5990 bytes a second.
  EXPECT_GE(t.view().bytesPerSecond, 0.0);
  for (const serve::RatePoint& p : t.view().history) EXPECT_GE(p.bytesPerSecond, 0.0);
}

// Every counter, not only the byte counters: a wrap carries on (its rate the
// true rise), clear-stats starts it again (rate 0, never a huge or negative
// one), and a start clears all.
TEST(ServeTracker, EveryCounterCarriesWrapsAndStartsAgainWhenCleared) {
  struct Step {
    int64_t ms;
    int32_t state;
    uint32_t raw;     // counter 16
    uint64_t count;   // as 64 bits afterwards
    double rate;      // per second afterwards
  };
  const Step steps[] = {
      {0, 2, 0xFFFFFF00u, 0xFFFFFF00ull, 0},
      {1000, 2, 0x00000100u, 0x100000100ull, 512},      // wrapped: 0x200 in a second
      {2000, 2, 0x80000000u, 0x180000000ull, 1073741952.0},  // 0x80000100 over 2 s
      {3000, 2, 0x00001000u, 0x1000, 0},                // dropped by under 2^31: cleared
      {4000, 2, 0x00003000u, 0x3000, 0x2000},
      {5000, 1, 0x00003000u, 0x3000, 0x2000 / 2.0},     // stopped: holds
      {6000, 2, 0x00000010u, 0x10, 0},                  // a start clears every counter
  };
  serve::RunTracker t;
  for (const Step& st : steps) {
    serve::Sample s = sampleOf({st.ms, st.state, 7, 1, 1, 0, 0});
    s.stats[16] = st.raw;
    t.add(s);
    serve::View v = t.view();
    EXPECT_EQ(v.counts[16], st.count) << "at " << st.ms;
    EXPECT_NEAR(v.rates[16], st.rate, 1.0) << "at " << st.ms;
    for (double r : v.rates) EXPECT_GE(r, 0.0) << "at " << st.ms;
  }
}

TEST(ServeMetrics, ExpositionParsesAndCarriesTheFigures) {
  serve::RunTracker t;
  serve::Sample s = sampleOf({0, 2, 42, 1, 9, 0xFFFFFFF0u, 0});
  s.haveAlive = true;
  s.alive = -5;  // a wrapped 32-bit pass count is still a count
  s.stats[64] = 5;
  s.stats[72] = 4;
  s.stats[42] = 3;
  s.stats[99] = 1;  // an index nothing names, yet counted
  s.stats[1] = 0x7FFFFF00u;
  t.add(s);
  s.unixMs = 500;
  s.stats[4] = 10;
  s.stats[5] = 0x20;         // wrapped
  s.stats[1] = 0x80000100u;  // past the sign bit: a count, not a negative one
  t.add(s);
  std::map<std::string, double> m;
  ASSERT_EQ(parseExposition(serve::renderMetrics(t.view()), &m), "") << serve::renderMetrics(t.view());
  auto key = [](const char* metric, int i) {
    return std::string(metric) + "{index=\"" + std::to_string(i) + "\",name=\"" +
           (ctlCounterName(i)[0] ? ctlCounterName(i) : "(not counted)") + "\"}";
  };
  EXPECT_EQ(m["zivida_dacq_up"], 1);
  EXPECT_EQ(m["zivida_dacq_run_state"], 2);
  EXPECT_EQ(m["zivida_dacq_alive_total"], 4294967291.0);
  EXPECT_EQ(m[key("zivida_dacq_stats_total", 5)], 4294967328.0);
  EXPECT_EQ(m["zivida_dacq_output_bytes_total"], 4294967328.0);
  EXPECT_EQ(m["zivida_dacq_output_blocks_total"], 10);
  EXPECT_EQ(m["zivida_dacq_board_output_blocks_total{board=\"1\"}"], 5);
  EXPECT_EQ(m["zivida_dacq_board_output_blocks_total{board=\"2\"}"], 4);
  EXPECT_EQ(m["zivida_dacq_lost_blocks_total"], 3);
  EXPECT_EQ(m[key("zivida_dacq_stats_total", 99)], 1);
  EXPECT_EQ(m[key("zivida_dacq_stats_total", 1)], 2147483904.0);
  EXPECT_EQ(m[key("zivida_dacq_stats_per_second", 1)], 1024) << "512 in half a second";
  EXPECT_EQ(m[key("zivida_dacq_stats_per_second", 5)], 96) << "48 bytes across the wrap";
  EXPECT_EQ(m.count(key("zivida_dacq_stats_total", 98)), 0u) << "an unnamed index at 0 is left out";

  // No store: only whether the program runs and the store can be read.
  serve::RunTracker none;
  none.add(serve::Sample{});
  m.clear();
  ASSERT_EQ(parseExposition(serve::renderMetrics(none.view()), &m), "");
  EXPECT_EQ(m, (std::map<std::string, double>{{"zivida_dacq_up", 0}, {"zivida_dacq_store_readable", 0}}));
}

// serve refuses a bad --listen as bad usage, and a port it cannot have as
// a failure, before it serves anything.
TEST_F(CtlTest, ServeRefusesBadListenAddressesAndTakenPorts) {
  // 65536 is one above the largest port. An IPv6 address needs both brackets before a port, since
  // ::1:9750 does not tell where the address ends.
  struct Case {
    std::vector<std::string> words;
    int rc;
    const char* message;
  } cases[] = {
      {{"serve", "--listen", "127.0.0.1"}, kCtlUsage, "--listen needs ADDRESS:PORT"},
      {{"serve", "--listen", "localhost:9750"}, kCtlUsage, "numeric IPv4"},
      {{"serve", "--listen", "127.0.0.1:65536"}, kCtlUsage, "--listen needs ADDRESS:PORT"},
      {{"serve", "--listen", "127.0.0.1:-1"}, kCtlUsage, "--listen needs ADDRESS:PORT"},
      {{"serve", "--listen", "::1:9750"}, kCtlUsage, "--listen needs ADDRESS:PORT"},
      {{"serve", "--listen", "[::1:9750"}, kCtlUsage, "--listen needs ADDRESS:PORT"},
      {{"serve", "--listen="}, kCtlUsage, "--listen needs ADDR:PORT"},
      {{"serve", "extra"}, kCtlUsage, "too many arguments"},
      {{"stats", "--listen", "127.0.0.1:1"}, kCtlUsage, "stats does not take --listen"},
  };
  for (const Case& c : cases) {
    CtlResult r = ctl(c.words);
    EXPECT_EQ(r.rc, c.rc) << c.words.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A port in use.
  int taken = 0;
  // This socket has to stay open across the ctl call; closed earlier, it would leave the port free
  // for serve to take.
  int fd = listenOnFreeLoopbackPort(&taken);
  ASSERT_GE(fd, 0);
  CtlResult r = ctl({"serve", "--listen", "127.0.0.1:" + std::to_string(taken)});
  close(fd);
  EXPECT_EQ(r.rc, kCtlFailed);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace

// Every metric the Prometheus alert rules name is one serve exports (a rule
// on a misspelt or missing metric would never fire).
TEST(ServeMetrics, TheAlertRulesNameOnlyExportedMetrics) {
  std::string rules = readFile(std::string(ZIVIDA_SOURCE_DIR) + "/monitoring/alerts.yml");
  ASSERT_FALSE(rules.empty());
  serve::RunTracker t;
  serve::Sample s = sampleOf({0, 2, 42, 1, 9, 100, 0});
  s.haveAlive = s.havePaused = s.haveTxEnable = s.haveRunNumber = true;
  s.storeUsed = 0.5;
  t.add(s);
  std::string text = serve::renderMetrics(t.view());
  std::map<std::string, double> series;
  ASSERT_EQ(parseExposition(text, &series), "") << text;
  std::set<std::string> exported;
  for (const auto& [key, v] : series) exported.insert(key.substr(0, key.find('{')));
  size_t named = 0;
  for (size_t at = rules.find("zivida_dacq_"); at != std::string::npos; at = rules.find("zivida_dacq_", at + 1)) {
    size_t end = at;
    while (end < rules.size() && (isalnum(static_cast<unsigned char>(rules[end])) || rules[end] == '_')) ++end;
    std::string name = rules.substr(at, end - at);
    ++named;
    EXPECT_TRUE(exported.count(name)) << name << " is not in /metrics";
    at = end;
  }
  EXPECT_GT(named, 6u);
}
