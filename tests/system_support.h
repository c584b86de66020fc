// tests/system_support.h: the fixture of the system tests.
//
// RunSystemTest runs the real zivida-dacq on the simulated crate in the
// test's own run directory (through the driver plugin zivida-sim-driver.so,
// so every system test exercises the plugin ABI; builtinCrate_ selects the
// crate built into the program instead), drives it only through zivida-ctl and receives
// with a real zivida-tsrecv on random free ports, so the system tests run
// in parallel. It also reads what a receiver wrote (--out data files of
// format 4) back into the hits they carry, for tests that compare streams.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "platform/platform.h"
#include "services/services.h"
#include "sim/sim.h"
#include "tests/testsupport.h"

inline constexpr const char* kDacq = "bin/zivida-dacq";
inline constexpr const char* kCtl = "bin/zivida-ctl";
inline constexpr const char* kTsrecv = "bin/zivida-tsrecv";
inline constexpr const char* kDriverCheck = "bin/zivida-drivercheck";
inline constexpr const char* kSimDriver = "sim/zivida-sim-driver.so";
inline constexpr const char* kSimDriverAbi1 = "sim/zivida-sim-driver-abi1.so";  // no wait

// A file of the build directory by its path in it.
inline std::string buildPath(const char* relative) { return buildDir() + "/" + relative; }

// The value of "key": N at the top of a summary (the totals come first).
inline int64_t summaryValue(const std::string& json, const char* key) {
  std::string k = std::string("\"") + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + k.size(), nullptr, 10);
}

// Counts the non-overlapping occurrences of text in s from position from.
inline int countOf(const std::string& s, const std::string& text, size_t from = 0) {
  int n = 0;
  for (size_t at = s.find(text, from); at != std::string::npos; at = s.find(text, at + text.size()))
    ++n;
  return n;
}

// How often a folded report was made: its lines shown in full ("line\n")
// plus the counts of its summaries ("line ... repeated N times in the last
// S s\n").
inline int64_t foldedCountOf(const std::string& s, const std::string& line) {
  int64_t n = countOf(s, line + "\n");
  const std::string summary = line + " ... repeated ";
  for (size_t at = s.find(summary); at != std::string::npos; at = s.find(summary, at + 1))
    n += std::strtoll(s.c_str() + at + summary.size(), nullptr, 10);
  return n;
}

// One hit as a format-4 stream carries it: the 48-bit timestamp of its
// ADC time item and the event count of the event it belongs to.
struct F4Hit {
  uint64_t timestamp;
  uint32_t eventCount;  // low 20 bits of EventCount
  bool operator==(const F4Hit&) const = default;
};

// The items of the format-4 data a receiver wrote (blocks one after the
// other, each through its EndOfBlock marker; word order 0): every ADC hit
// in order, and every item word pair with the markers left out in *items.
// False when the data do not parse.
inline bool parseFormat4(const std::string& data, std::vector<F4Hit>* hits,
                         std::vector<uint64_t>* items = nullptr) {
  auto le32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, data.data() + at, 4);
    return v;
  };
  constexpr uint32_t kNoCount = 0xFFFFFFFFu;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    uint32_t type = le32(pos);
    if (type == format4::kEndOfBlock) {
      pos += 4;
      continue;
    }
    if (pos + 8 > data.size()) return false;
    uint32_t stamp = le32(pos + 4);
    pos += 8;
    if (items) items->push_back(uint64_t{type} << 32 | stamp);
    switch (format4::kind(type)) {
      case format4::kKindSamples: {  // packed words follow
        size_t n = format4::sampleCount(type);
        size_t words =
            format4::itemFlag(type) ? n / 2 : format4::packedWords(static_cast<uint32_t>(n));
        if (pos + 4 * words > data.size()) return false;
        if (items)
          for (size_t w = 0; w < words; ++w) items->push_back(le32(pos + 4 * w));
        pos += 4 * words;
        break;
      }
      case format4::kKindInfo: {
        // An ADC hit's time item comes just before its event-count item.
        uint32_t code = format4::infoCode(type);
        if (code == format4::kInfoAdcTime && hits)
          hits->push_back({(uint64_t{format4::infoField(type)} << 28) | stamp, kNoCount});
        if (code == format4::kInfoEventCount && hits && !hits->empty() &&
            hits->back().eventCount == kNoCount)
          hits->back().eventCount = format4::infoField(type);
        break;
      }
      case format4::kKindAdc:
        break;
      default:
        return false;
    }
  }
  return pos == data.size();
}

class RunSystemTest : public ZividaHomeTest {
 protected:
  void TearDown() override {
    if (dacq_.running()) {
      ctl({"terminate"});
      dacq_.waitExit(5000);
    }
    ZividaHomeTest::TearDown();
  }

  // zivida-ctl --home HOME args...: its exit code; its output in *out.
  int ctl(const std::vector<std::string>& args, std::string* out = nullptr,
          int timeoutMs = 60000) {
    std::vector<std::string> full = {"--home", home_};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess p;
    std::string path = home_ + "/ctl-" + std::to_string(++ctlCount_) + ".out";
    if (!p.start(kCtl, full, {}, path)) return -1;
    int code = p.waitExit(timeoutMs);
    if (out) *out = p.output();
    return code;
  }
  void set(const char* name, int value) {
    ASSERT_EQ(ctl({"set", name, std::to_string(value)}), 0) << name;
  }
  void setString(const char* name, const std::string& value) {
    ASSERT_EQ(ctl({"set-string", name, value}), 0) << name;
  }
  // What a run control that writes the store directly stores, past every
  // check of zivida-ctl: for the tests of the program's own rules.
  void storeInt(const char* name, int value) {
    ASSERT_EQ(assignNetInt(name, 0, 1, value), 0) << name;
  }
  void storeString(const char* name, const std::string& value) {
    ASSERT_EQ(assignNetString(name, value.c_str()), 0) << name;
  }
  // The settings of a run that sends format 4 in transfer mode mode to the
  // receiver at port (0: the last receiver started), read out by threads.
  void configureStream(int mode = 3, int port = 0) {
    setString("TS_Server", "127.0.0.1");
    set("TS_Port", port != 0 ? port : port_);
    set("Format_Option", 4);
    set("Xfer_Option", mode);
    set("DACQ_UseReadOutThreads", 1);
    set("DACQ_TxEnable", 1);
  }
  int get(const char* name) {
    int v = 0;
    readNetInt(name, 0, 1, &v);
    return v;
  }
  int stat(int index) { return netGet(getNetIntArrayMem("DACQ_Stats", index)); }
  // The outcome of the last action as another run control reads it: the
  // code of EXEC_Result and the sentence of EXEC_ResultText, through
  // zivida-ctl get.
  struct Outcome {
    int result = -99;
    std::string text;
  };
  Outcome outcome() {
    Outcome o;
    std::string out;
    if (ctl({"get", "EXEC_Result"}, &out) == 0) o.result = atoi(out.c_str());
    if (ctl({"get", "EXEC_ResultText"}, &out) == 0)
      o.text = out.substr(0, out.empty() ? 0 : out.size() - 1);
    return o;
  }

  // Starts zivida-tsrecv on free ports (retrying on a port in use). With
  // samePort it starts again on the ports of the last receiver (a restart:
  // zivida-dacq keeps the port it read at the start); the summary goes to
  // summary-N.json, N counting the receivers of the test.
  bool startReceiver(int mode, int format, int channels, std::vector<std::string> extra = {},
                     bool samePort = false) {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(platformNowNs()));
    for (int attempt = 0; attempt < (samePort ? 40 : 8); ++attempt) {
      if (!samePort) port_ = 20000 + static_cast<int>(rng() % 40000);
      ++receivers_;
      summary_ = receivers_ == 1 ? home_ + "/summary.json"
                                 : home_ + "/summary-" + std::to_string(receivers_) + ".json";
      std::vector<std::string> args = {"--port",  std::to_string(port_), "--channels",
                                       std::to_string(channels), "--mode", std::to_string(mode),
                                       "--format", std::to_string(format), "--summary",
                                       summary_, "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      receiver_ = std::make_unique<ChildProcess>();
      std::string out = home_ + "/tsrecv-" + std::to_string(receivers_) + ".out";
      if (!receiver_->start(kTsrecv, args, {}, out)) return false;
      if (receiver_->waitForOutput("listening on", 10000)) return true;
      receiver_->waitExit(2000);
      if (samePort) platformSleepMs(250);  // the port may still be held
    }
    return false;
  }
  // Ends the receiver and returns its summary.
  std::string stopReceiver() {
    receiver_->signal(SIGTERM);
    EXPECT_EQ(receiver_->waitExit(20000), 0) << receiver_->output();
    return readFile(summary_);
  }
  // Kills the receiver the hard way: no summary, connections reset.
  void killReceiver() {
    receiver_->signal(SIGKILL);
    receiver_->waitExit(20000);
  }

  // Configures the run control's NetVars and starts zivida-dacq on the
  // simulated crate; waits for its ready message.
  bool startDacq(const std::string& sim, std::vector<std::string> env = {}) {
    sim_ = sim;
    env.push_back("ZIVIDA_HOME=" + home_);
    env.push_back("ZIVIDA_SIM=" + sim);
    env.push_back("ZIVIDA_DRIVER=" + (builtinCrate_ ? std::string() : buildPath(driver_)));
    // A second start in one test must not find the first one's output.
    unlink((home_ + "/dacq.out").c_str());
    if (!dacq_.start(kDacq, {}, env, home_ + "/dacq.out")) return false;
    return dacq_.waitForOutput("Data Acquisition now all ready to start\n", 20000);
  }

  // Waits until pred holds, checking every 50 ms; false on time-out.
  static bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 60000) {
    int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (platformNowNs() < deadline) {
      if (pred()) return true;
      platformSleepMs(50);
    }
    return pred();
  }
  // Waits until a published counter reaches at least value.
  bool waitStat(int index, int value, int timeoutMs = 60000) {
    return waitUntil([&] { return stat(index) >= value; }, timeoutMs);
  }

  // Waits until the run has delivered everything: the passes with output
  // stop growing for two heartbeats.
  void waitRunIdle(int timeoutMs = 60000) {
    int64_t deadline = platformNowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    int last = -1, stable = 0;
    while (platformNowNs() < deadline) {
      platformSleepMs(200);
      int now = stat(13);
      if (now == last && now > 0) {
        if (++stable >= 8) return;
      } else {
        stable = 0;
      }
      last = now;
    }
    ADD_FAILURE() << "the run did not settle";
  }

  // What device dev of the configuration makes.
  SimCounts made(int dev) {
    std::vector<SimHit> hits;
    SimCounts c{};
    EXPECT_GE(simGenerate(sim_.c_str(), dev, 1u << 30, nullptr, &hits), 0);
    for (const SimHit& h : hits) {
      if (h.cut) continue;
      if (h.id < 16) ++c.adcHits;
      else if (h.id == 16) ++c.sync16;
      else if (h.id == 17) ++c.special17;
      else ++c.special18;
    }
    return c;
  }
  // The timestamps of the ADC hits device dev makes, in order.
  std::vector<uint64_t> madeTimestamps(int dev) {
    std::vector<SimHit> hits;
    EXPECT_GE(simGenerate(sim_.c_str(), dev, 1u << 30, nullptr, &hits), 0);
    std::vector<uint64_t> out;
    for (const SimHit& h : hits)
      if (!h.cut && h.id < 16) out.push_back(h.timestamp);
    return out;
  }

  bool builtinCrate_ = false;  // true: the program's own crate, no plugin
  const char* driver_ = kSimDriver;  // the plugin, unless builtinCrate_
  ChildProcess dacq_;
  std::unique_ptr<ChildProcess> receiver_;
  std::string sim_, summary_;
  int port_ = 0;
  int ctlCount_ = 0;
  int receivers_ = 0;
};
