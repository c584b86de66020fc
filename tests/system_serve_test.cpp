// System tests of "zivida-ctl serve": the real zivida-dacq on the simulated
// crate, the server on a free port, and headless Chromium loading the page.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/protocol.h"
#include "tests/serve_support.h"
#include "tests/system_support.h"
#include "tools/ctl/ctl.h"

namespace {

using nlohmann::json;

// The browser: Debian's chromium, headless, in a process group of its own
// so that every process it starts is ended with it.
const char* chromiumPath() {
  static const char* const kPaths[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser"};
  for (const char* p : kPaths)
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

class Browser {
 public:
  ~Browser() { end(); }
  // Runs chromium with mode ("--dump-dom" or "--screenshot=FILE") on url,
  // letting the page run budgetMs of virtual time; its standard output is
  // the return value. "" when it failed or hung.
  std::string run(const std::string& dir, const std::string& mode, const std::string& url,
                  int budgetMs) {
    std::string profile = dir + "/profile-" + std::to_string(++runs_);
    std::string out = dir + "/browser-" + std::to_string(runs_) + ".out";
    std::filesystem::create_directories(profile);
    std::vector<std::string> args = {chromiumPath(), "--headless", "--disable-gpu",
                                     "--disable-quic", "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile, "--window-size=1400,950",
                                     "--virtual-time-budget=" + std::to_string(budgetMs), mode, url};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
      dup2(null, 2);
      setenv("HOME", dir.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return "";
    setpgid(pid_, pid_);
    int status = 0;
    int64_t deadline = platformNowNs() + 90'000'000'000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (platformNowNs() > deadline) {
        end();
        return "";
      }
      platformSleepMs(20);
    }
    kill(-pid_, SIGKILL);  // what it left behind
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? readFile(out) : "";
  }

 private:
  void end() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int runs_ = 0;
};

// The text of the element with id in a dumped DOM, entities undone.
std::string elementText(const std::string& dom, const std::string& id) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  size_t open = dom.find('>', at);
  size_t close = dom.find('<', open);
  std::string text = dom.substr(open + 1, close - open - 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "&amp;") == 0) { out += '&'; i += 4; }
    else if (text.compare(i, 4, "&lt;") == 0) { out += '<'; i += 3; }
    else if (text.compare(i, 4, "&gt;") == 0) { out += '>'; i += 3; }
    else if (text.compare(i, 6, "&quot;") == 0) { out += '"'; i += 5; }
    else out += text[i];
  }
  return out;
}

// The data-count of counter index's row in a dumped DOM; -1 when absent.
int64_t shownCount(const std::string& dom, int index) {
  size_t row = dom.find("<tr class=\"\" data-index=\"" + std::to_string(index) + "\"");
  if (row == std::string::npos) row = dom.find("data-index=\"" + std::to_string(index) + "\"");
  if (row == std::string::npos) return -1;
  size_t at = dom.find("data-count=\"", row);
  if (at == std::string::npos) return -1;
  return std::strtoll(dom.c_str() + at + 12, nullptr, 10);
}

class ServeTest : public RunSystemTest {
 protected:
  void TearDown() override {
    if (serve_.running()) {
      serve_.signal(SIGTERM);
      EXPECT_EQ(serve_.waitExit(10000), 0) << serve_.output();
    }
    unlink((home_ + ".serve.out").c_str());  // beside the run directory, which may go
    RunSystemTest::TearDown();
  }

  // Starts zivida-ctl serve on a free loopback port of the test's run
  // directory (which need not exist yet).
  // With --control (extra args), the token it printed goes into token_.
  bool startServe(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--home", home_, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    bool control = std::find(extra.begin(), extra.end(), "--control") != extra.end();
    if (!serve_.start(kCtl, args, {}, home_ + ".serve.out")) return false;
    if (!serve_.waitForOutput(control ? "?token=" : "/\n", 10000)) return false;
    if (control && !serve_.waitForOutput("\n", 10000)) return false;
    std::string out = serve_.output();
    size_t at = out.find("http://127.0.0.1:");
    if (at == std::string::npos) return false;
    servePort_ = std::atoi(out.c_str() + at + 17);
    if (control) {
      size_t t = out.find("?token=");
      size_t end = out.find('\n', t);
      if (t == std::string::npos || end == std::string::npos) return false;
      token_ = out.substr(t + 7, end - t - 7);
    }
    return servePort_ > 0;
  }

  // A request with the token (or another) and extra header lines.
  HttpReply api(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& token = "", const std::string& headers = "", int port = 0) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += headers;
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return httpRaw(port ? port : servePort_, req, 60000);
  }
  HttpReply action(const std::string& name, const std::string& body = "") {
    return api("POST", "/api/actions/" + name, body, token_);
  }

  json status() {
    HttpReply r = httpGet(servePort_, "/api/status");
    EXPECT_EQ(r.status, 200) << r.head;
    return json::parse(r.body, nullptr, false);
  }

  std::map<std::string, double> metrics() {
    HttpReply r = httpGet(servePort_, "/metrics");
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r.head;
    std::map<std::string, double> series;
    std::string fault = parseExposition(r.body, &series);
    EXPECT_EQ(fault, "") << r.body;
    return series;
  }

  // A run of two simulated boards into a receiver, with the hit pattern
  // in spectrum Pattern; the run goes once this returns.
  void startRun(const std::string& sim) {
    ASSERT_TRUE(startReceiver(3, 4, 2));
    setString("TS_Server", "127.0.0.1");
    set("TS_Port", port_);
    set("Format_Option", 4);
    set("DACQ_UseReadOutThreads", 1);
    set("DACQ_HistEnable", 1);
    set("DACQ_TxEnable", 1);
    ASSERT_TRUE(startDacq(sim)) << dacq_.output();
    ASSERT_EQ(ctl({"spectrum", "create", "Pattern", "65536"}), 0);
    ASSERT_EQ(ctl({"setup"}), 0);
    ASSERT_EQ(ctl({"define-spectrum", "Pattern 0 0 0 0"}), 0);
    ASSERT_EQ(ctl({"reset"}), 0);
    ASSERT_EQ(ctl({"start"}), 0);
  }

  // Waits until the server's view satisfies pred.
  bool waitStatus(const std::function<bool(const json&)>& pred, int timeoutMs = 20000) {
    return waitUntil([&] {
      json s = status();
      return !s.is_discarded() && pred(s);
    }, timeoutMs);
  }

  // Names and contents of every file under the run directory.
  std::map<std::string, std::string> runDirectory() {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(home_, ec)) {
      files[e.path().string()] = e.is_regular_file() ? readFile(e.path().string()) : "";
    }
    return files;
  }

  ChildProcess serve_;
  int servePort_ = 0;
  std::string token_;
};

std::string seriesKey(const char* name, int index) {
  return std::string(name) + "{index=\"" + std::to_string(index) + "\",name=\"" +
         ctlCounterName(index) + "\"}";
}

}  // namespace

// /metrics and /api/status follow a run: the counters, rates and run state
// of the run directory, parsed as the exposition format, and equal to what
// the store holds once the run has settled.
TEST_F(ServeTest, MetricsAndStatusFollowARun) {
  ASSERT_NO_FATAL_FAILURE(startRun("boards=2,trace=16,width=4,seed=3,hits=60000,rate=40000"));
  ASSERT_TRUE(startServe()) << serve_.output();
  ASSERT_TRUE(waitStat(1, 1));
  ASSERT_TRUE(waitStatus([](const json& s) { return s["going"] == true; })) << status().dump();

  auto first = metrics();
  EXPECT_EQ(first["zivida_dacq_up"], 1);
  EXPECT_EQ(first["zivida_dacq_store_readable"], 1);
  EXPECT_EQ(first["zivida_dacq_run_state"], 2);
  ASSERT_TRUE(waitUntil([&] {
    return metrics()[seriesKey("zivida_dacq_stats_total", 1)] > first[seriesKey("zivida_dacq_stats_total", 1)];
  }, 20000)) << "counter 1 does not move in /metrics";

  json s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["pid"], dacq_.pid());
  EXPECT_EQ(s["run_state"], 2);
  EXPECT_EQ(s["start_seen"], false) << "the server came up after the start";
  EXPECT_EQ(s["home"], home_);

  // Settled: every figure equals the store's.
  waitRunIdle();
  platformSleepMs(1500);  // two readings of the server after the last publication
  auto m = metrics();
  uint64_t boardBlocks = 0;
  for (int b = 1; b <= 2; ++b) {
    boardBlocks += static_cast<uint64_t>(
        m["zivida_dacq_board_output_blocks_total{board=\"" + std::to_string(b) + "\"}"]);
  }
  for (int i : {0, 3, 4, 5, 13, 16, 64, 72}) {  // the data counters: still once the boards are done
    EXPECT_EQ(m[seriesKey("zivida_dacq_stats_total", i)], static_cast<uint32_t>(stat(i))) << i;
  }
  EXPECT_GT(stat(4), 0);
  EXPECT_EQ(m["zivida_dacq_output_blocks_total"], stat(4));
  EXPECT_EQ(m["zivida_dacq_output_bytes_total"], stat(5));
  EXPECT_EQ(static_cast<int>(boardBlocks), stat(4));
  EXPECT_EQ(m["zivida_dacq_lost_blocks_total"], 0);
  EXPECT_EQ(m["zivida_dacq_transfer_failures_total"], 0);
  EXPECT_TRUE(m.count(seriesKey("zivida_dacq_stats_per_second", 1))) << "no rates";
  EXPECT_GE(m["zivida_dacq_alive_total"], 1);

  s = status();
  bool sawBytes = false;
  for (const json& c : s["counters"]) {
    if (c["index"] == 5) {
      sawBytes = true;
      EXPECT_EQ(c["count"], stat(5));
      EXPECT_EQ(c["name"], ctlCounterName(5));
    }
  }
  EXPECT_TRUE(sawBytes) << s.dump();
  HttpReply h = httpGet(servePort_, "/api/history");
  ASSERT_EQ(h.status, 200);
  json history = json::parse(h.body, nullptr, false);
  ASSERT_FALSE(history.is_discarded());
  double peak = 0;
  for (const json& p : history["output_bytes_per_second"]) peak = std::max(peak, p[1].get<double>());
  EXPECT_GT(peak, 0) << h.body;
}

// The server goes on while zivida-dacq is absent, starts, ends and starts
// again on a new run directory, refuses a damaged store, and never makes or
// writes the directory.
TEST_F(ServeTest, FollowsTheProgramThroughRestartsWithoutWriting) {
  std::filesystem::remove_all(home_);
  ASSERT_TRUE(startServe()) << serve_.output();
  json s = status();
  EXPECT_EQ(s["store"], "missing");
  EXPECT_EQ(s["running"], false);
  platformSleepMs(1200);
  EXPECT_FALSE(std::filesystem::exists(home_)) << "serve made the run directory";
  EXPECT_EQ(metrics()["zivida_dacq_up"], 0);

  // A damaged store is refused, reported and left alone.
  ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
  std::string garbage(4096, '\x5a');
  std::ofstream(home_ + "/netvars", std::ios::binary) << garbage;
  ASSERT_TRUE(waitStatus([](const json& j) { return j["store"] == "refused"; })) << status().dump();
  EXPECT_EQ(metrics()["zivida_dacq_store_readable"], 0);
  EXPECT_EQ(readFile(home_ + "/netvars"), garbage);
  std::filesystem::remove_all(home_);
  ASSERT_TRUE(waitStatus([](const json& j) { return j["store"] == "missing"; }));

  int lastPid = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);  // as a run control makes it
    ASSERT_TRUE(startDacq("boards=1,hits=1000")) << dacq_.output();
    ASSERT_TRUE(waitStatus([&](const json& j) { return j["running"] == true && j["pid"] == dacq_.pid(); }))
        << "round " << round << ": " << status().dump();
    EXPECT_NE(dacq_.pid(), lastPid);
    lastPid = dacq_.pid();
    EXPECT_EQ(metrics()["zivida_dacq_up"], 1);
    ASSERT_EQ(ctl({"terminate"}), 0);
    EXPECT_EQ(dacq_.waitExit(10000), 16);
    ASSERT_TRUE(waitStatus([](const json& j) { return j["running"] == false; })) << status().dump();
    // A new run directory: the next program makes a new store.
    netvarClose();
    std::filesystem::remove_all(home_);
    ASSERT_TRUE(waitStatus([](const json& j) { return j["store"] == "missing"; }));
  }
  EXPECT_TRUE(serve_.running());
}

// Every bad request gets a 4xx with a message; none changes the run
// directory or stops the server, and planted links and FIFOs are not read.
TEST_F(ServeTest, BadRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(sasCreateSpectrum("Pattern", 4096), 0);
  uint32_t* cells = sasGetSpecMem("Pattern");
  ASSERT_NE(cells, nullptr);
  for (int i = 0; i < 1024; ++i) cells[i] = static_cast<uint32_t>(i);
  sasReleaseSpecMem("Pattern", cells);
  std::string spectra = home_ + "/spectra";
  ASSERT_EQ(symlink((home_ + "/netvars").c_str(), (spectra + "/Link").c_str()), 0);
  ASSERT_EQ(mkfifo((spectra + "/Fifo").c_str(), 0600), 0);
  ASSERT_EQ(netvarOpen(), 0);
  assignNetInt("DACQ_State", 0, 1, 1);
  ASSERT_TRUE(startServe()) << serve_.output();
  auto before = runDirectory();

  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* message;
  };
  auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  };
  auto withHost = [](const std::string& host) {
    return "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const Case cases[] = {
      {"unknown spectrum", get("/api/spectra/Nothing"), 404, "no spectrum 'Nothing'"},
      {"first above last", get("/api/spectra/Pattern?first=9&last=3"), 400, "above last"},
      {"range past the end", get("/api/spectra/Pattern?last=1024"), 400,
       "last: '1024' is not a whole number from 0 to 1023"},
      {"first past the end", get("/api/spectra/Pattern?first=4096"), 400, "from 0 to 1023"},
      {"rebin 0", get("/api/spectra/Pattern?rebin=0"), 400, "rebin: '0' is not a whole number from 1 to 1024"},
      {"rebin 2^64-1 (it crashed serve)", get("/api/spectra/Pattern?rebin=18446744073709551615"), 400,
       "from 1 to 1024"},
      {"rebin beyond the cells asked", get("/api/spectra/Pattern?first=10&last=19&rebin=11"), 400,
       "from 1 to 10"},
      {"rebin past 2^64", get("/api/spectra/Pattern?rebin=18446744073709551616"), 400, "from 1 to 1024"},
      {"not a number", get("/api/spectra/Pattern?first=-1"), 400, "whole number"},
      {"a sign", get("/api/spectra/Pattern?last=%2B5"), 400, "whole number"},
      {"number too large", get("/api/spectra/Pattern?first=99999999999999999999999"), 400,
       "whole number"},
      {"unknown parameter", get("/api/spectra/Pattern?from=1"), 400, "unknown parameter 'from'"},
      {"parameter twice", get("/api/spectra/Pattern?first=1&first=2"), 400, "given twice"},
      {"bad escape in the query", get("/api/spectra/Pattern?first=%zz"), 400, "bad query"},
      {"path outside the API", get("/etc/passwd"), 404, "not found"},
      {"traversal", get("/api/spectra/..%2F..%2Fnetvars"), 404, "not found"},
      {"dot name", get("/api/spectra/..?first=0"), 404, "no spectrum"},
      {"NUL in a name", get("/api/spectra/Pattern%00x"), 404, "no spectrum"},
      {"planted link", get("/api/spectra/Link"), 403, "not a plain file"},
      {"planted FIFO", get("/api/spectra/Fifo"), 403, "not a plain file"},
      {"query on a fixed path", get("/metrics?x=1"), 400, "takes no query"},
      {"many parameters", get("/api/spectra/Pattern?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9"), 400,
       "at most 8 query parameters"},
      {"huge query", get("/api/spectra/Pattern?first=" + std::string(3000, '1')), 414,
       "at most 2048"},
      {"huger than the header limit", get("/api/status?" + std::string(20000, 'a')), 414, ""},
      {"an action through POST",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       405, "read-only"},
      {"DELETE", "DELETE /api/spectra/Pattern HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       405, "read-only"},
      {"a large body",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n",
       413, "carries no body"},
      {"a body in chunks",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501, "Content-Length"},
      {"not HTTP", "\x01\x02garbage\r\n\r\n", 400, ""},
      {"no Host", "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "without Host"},
      {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 421, "(none)"},
      {"Host twice", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, "twice"},
      {"foreign Host (DNS rebinding)", withHost("evil.example:9750"), 421,
       "Host evil.example:9750 is not a name of this server"},
      {"foreign Host of a spectrum", "GET /api/spectra/Pattern HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       421, "--allow-host"},
      {"foreign Host of the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", 421, ""},
      {"a Host with a bad port", withHost("127.0.0.1:80x"), 421, ""},
      {"a folded header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n X: y\r\n\r\n", 400, "folded"},
      {"a control byte in a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\x01b\r\n\r\n", 400,
       "control byte"},
      {"too many header lines",
       [] {
         std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 80; ++i) r += "X-" + std::to_string(i) + ": 1\r\n";
         return r + "\r\n";
       }(),
       431, "header lines"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, ""},
  };
  for (const Case& c : cases) {
    HttpReply r = httpRaw(servePort_, c.request);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
  }
  // Still serving, the good request right, and nothing in the run directory changed.
  HttpReply ok = httpGet(servePort_, "/api/spectra/Pattern?first=10&last=19&rebin=3");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = json::parse(ok.body);
  EXPECT_EQ(j["counts"], json({10 + 11 + 12, 13 + 14 + 15, 16 + 17 + 18, 19}));
  EXPECT_EQ(j["sum"], 145);
  HttpReply list = httpGet(servePort_, "/api/spectra");
  EXPECT_EQ(json::parse(list.body)["spectra"], json::parse(R"([{"name":"Pattern","cells":1024}])"));
  EXPECT_EQ(runDirectory(), before);

  // A spectra folder planted as a link is not followed either.
  std::filesystem::rename(spectra, home_ + "/elsewhere");
  ASSERT_EQ(symlink((home_ + "/elsewhere").c_str(), spectra.c_str()), 0);
  HttpReply linked = httpGet(servePort_, "/api/spectra/Pattern");
  EXPECT_EQ(linked.status, 403) << linked.body;
  EXPECT_EQ(json::parse(httpGet(servePort_, "/api/spectra").body)["spectra"], json::array());
}

// Many clients at once, some of them idle: every request is answered and
// the server goes on.
TEST_F(ServeTest, ManyClientsAtOnce) {
  ASSERT_TRUE(startServe()) << serve_.output();
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {  // connections that never send a byte
    int fd = connectTo(servePort_);
    if (fd >= 0) idle.push_back(fd);
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 48; ++t) {
    clients.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        if (httpGet(servePort_, k % 2 ? "/metrics" : "/api/status", 60000).status == 200) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int fd : idle) close(fd);
  EXPECT_EQ(answered.load(), 48 * 4) << serve_.output();
  EXPECT_EQ(httpGet(servePort_, "/").status, 200);
  EXPECT_TRUE(serve_.running()) << serve_.output();
}

// The page in a real browser: the counters it shows move while the run
// goes, its update loop runs, and the spectrum it plots holds the counts
// that /api/spectra/NAME gives for the same cells.
TEST_F(ServeTest, PageShowsMovingCountersAndTheSpectrumInABrowser) {
  if (chromiumPath() == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  ASSERT_NO_FATAL_FAILURE(startRun("boards=2,trace=16,width=4,seed=5,hits=200000,rate=40000"));
  ASSERT_TRUE(startServe()) << serve_.output();
  ASSERT_TRUE(waitStat(1, 1));
  std::string url = "http://127.0.0.1:" + std::to_string(servePort_) + "/?spectrum=Pattern";
  std::string dir = home_ + "/browser";
  Browser browser;

  std::string early = browser.run(dir, "--dump-dom", url, 3000);
  ASSERT_NE(early, "") << "chromium failed";
  platformSleepMs(2500);  // at least two publications of the counters
  std::string later = browser.run(dir, "--dump-dom", url, 3000);
  ASSERT_NE(later, "") << "chromium failed";
  for (const std::string* dom : {&early, &later}) {
    size_t at = dom->find("data-updates=\"");
    ASSERT_NE(at, std::string::npos) << *dom;
    EXPECT_GE(std::atoi(dom->c_str() + at + 14), 2) << "the update loop did not run";
    EXPECT_NE(elementText(*dom, "program").find("zivida-dacq running, pid " + std::to_string(dacq_.pid())),
              std::string::npos) << *dom;
  }
  int64_t a = shownCount(early, 1), b = shownCount(later, 1);
  EXPECT_GT(a, 0) << early;
  EXPECT_GT(b, a) << "the counters shown do not move";

  // Once the boards are done the spectrum stands still: the plotted counts
  // must be those of the API, for the cells and bins the page chose.
  waitRunIdle();
  std::string dom = browser.run(dir, "--dump-dom", url, 3000);
  json plotted = json::parse(elementText(dom, "plotted"), nullptr, false);
  ASSERT_FALSE(plotted.is_discarded()) << dom;
  EXPECT_EQ(plotted["name"], "Pattern");
  EXPECT_EQ(plotted["first"], 0);
  EXPECT_EQ(plotted["last"], 16383);
  EXPECT_EQ(plotted["rebin"], 16);
  HttpReply r = httpGet(servePort_, "/api/spectra/Pattern?first=" + plotted["first"].dump() +
                                        "&last=" + plotted["last"].dump() + "&rebin=" +
                                        plotted["rebin"].dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json api = json::parse(r.body);
  EXPECT_EQ(plotted["counts"], api["counts"]);
  // And the API's counts are the spectrum's cells.
  uint64_t fileSum = 0;
  std::string bytes = readFile(home_ + "/spectra/Pattern");
  for (size_t k = 0; k + 4 <= bytes.size(); k += 4) fileSum += getLE32(reinterpret_cast<const uint8_t*>(&bytes[k]));
  EXPECT_GT(fileSum, 0u);
  EXPECT_EQ(api["sum"], fileSum);

  // A zoomed view from the URL plots the cells asked for, one a bin.
  std::string zoomed = browser.run(dir, "--dump-dom", url + "&first=0&last=511&log=1", 3000);
  json z = json::parse(elementText(zoomed, "plotted"), nullptr, false);
  ASSERT_FALSE(z.is_discarded()) << zoomed;
  EXPECT_EQ(z["rebin"], 1);
  EXPECT_EQ(z["counts"].size(), 512u);
  HttpReply zr = httpGet(servePort_, "/api/spectra/Pattern?first=0&last=511");
  EXPECT_EQ(z["counts"], json::parse(zr.body)["counts"]);
}

namespace {

// True once the server has closed fd (end of stream or reset); reads and
// drops whatever it sent before.
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Connections that hold the server as an attacker would: idle ones send
// nothing, slow ones send a request one byte a second from a thread of
// their own. Closes every socket when it goes.
class Attackers {
 public:
  Attackers(int port, int count, bool slow) {
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) fds_.push_back(fd);
    }
    if (slow) trickle_ = std::thread([this] { run(); });
  }
  ~Attackers() {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
    for (int fd : fds_) close(fd);
  }
  size_t size() const { return fds_.size(); }
  // How many the server has closed.
  size_t closed() const {
    size_t n = 0;
    for (int fd : fds_) n += closedByServer(fd);
    return n;
  }

 private:
  void run() {
    static const char kHead[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t at = 0; !stop_; ++at) {
      char c = at < sizeof kHead - 1 ? kHead[at] : 'a';
      for (int fd : fds_) send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int k = 0; k < 10 && !stop_; ++k) platformSleepMs(100);
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

// The resident and peak memory of a process in KiB (VmRSS, VmHWM).
std::pair<long, long> memoryKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char* name) {
    size_t at = status.find(name);
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + strlen(name));
  };
  return {field("VmRSS:"), field("VmHWM:")};
}

}  // namespace

// What took serve offline: slow and idle connections by the hundred. A
// normal request is answered while they stay (its time is printed for the
// record, not judged), the slow ones are closed at the request deadline,
// and the server goes on.
TEST_F(ServeTest, SlowAndIdleConnectionsNeverKeepANormalRequestWaiting) {
  ASSERT_TRUE(startServe()) << serve_.output();
  struct Case {
    int count;
    bool slow;
  };
  for (const Case c : {Case{8, true}, Case{200, true}, Case{1000, true}, Case{8, false},
                       Case{200, false}, Case{1000, false}}) {
    std::string what = std::to_string(c.count) + (c.slow ? " slow" : " idle");
    Attackers attackers(servePort_, c.count, c.slow);
    ASSERT_GE(attackers.size(), static_cast<size_t>(c.count) * 9 / 10) << what;
    platformSleepMs(1500);  // the slow ones have begun their requests
    for (const char* path : {"/metrics", "/api/status"}) {
      int64_t t0 = platformNowNs();
      HttpReply r = httpGet(servePort_, path, 30000);
      double ms = static_cast<double>(platformNowNs() - t0) / 1e6;
      EXPECT_EQ(r.status, 200) << what << " " << path;
      printf("[ measure ] %s connections: %s answered in %.2f ms\n", what.c_str(), path, ms);
    }
    if (c.slow) {
      // None of them completes a request: each is closed at its deadline.
      EXPECT_TRUE(waitUntil([&] { return attackers.closed() == attackers.size(); }, 30000))
          << what << ": " << attackers.closed() << " of " << attackers.size() << " closed";
    }
  }
  EXPECT_TRUE(serve_.running()) << serve_.output();
  EXPECT_EQ(httpGet(servePort_, "/api/status").status, 200);
}

// SIGTERM ends serve in order while slow and idle clients hold it.
TEST_F(ServeTest, SigtermEndsServeWhateverTheClientsDo) {
  ASSERT_TRUE(startServe()) << serve_.output();
  Attackers slow(servePort_, 300, true), idle(servePort_, 300, false);
  // A kept-alive client that asked and reads nothing more.
  int kept = connectTo(servePort_);
  ASSERT_GE(kept, 0);
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(kept, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  platformSleepMs(1500);
  int64_t t0 = platformNowNs();
  serve_.signal(SIGTERM);
  int rc = serve_.waitExit(20000);
  printf("[ measure ] serve ended %.1f ms after SIGTERM with 600 slow or idle clients\n",
         static_cast<double>(platformNowNs() - t0) / 1e6);
  close(kept);
  EXPECT_EQ(rc, 0) << serve_.output();
  EXPECT_NE(serve_.output().find("zivida-ctl serve: stopped"), std::string::npos) << serve_.output();
}

// A Range of 2,000 parts built 400 MB per request: ranges are not served,
// so eight such requests at once get whole answers and serve's memory stays
// small.
TEST_F(ServeTest, ManyPartRangesBuildNothing) {
  ASSERT_TRUE(startServe()) << serve_.output();
  std::string parts = "bytes=0-";
  for (int i = 1; i < 2000; ++i) parts += ",0-";
  HttpReply whole = httpGet(servePort_, "/chart.min.js");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 10000u);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        const char* path = (t + k) % 2 ? "/chart.min.js" : "/";
        HttpReply r = httpRaw(servePort_, std::string("GET ") + path +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + parts +
                                              "\r\nConnection: close\r\n\r\n", 30000);
        bool isWhole = r.status == 200 && r.head.find("multipart") == std::string::npos &&
                       (std::string(path) != "/chart.min.js" || r.body == whole.body);
        good += isWhole;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 32);
  auto [rss, peak] = memoryKiB(serve_.pid());
  printf("[ measure ] serve after 32 requests of 2,000 ranges: RSS %ld KiB, peak %ld KiB\n", rss, peak);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "serve grew past 256 MiB";
}

// Requests kept alive on one connection, one after the other and sent on
// behind each other, are each answered in turn (the time per request is
// printed: delayed acknowledgements once held each for about 40 ms).
TEST_F(ServeTest, KeptAliveRequestsAreAnsweredInTurn) {
  ASSERT_TRUE(startServe()) << serve_.output();
  int fd = connectTo(servePort_);
  ASSERT_GE(fd, 0);
  auto readAnswers = [&](int want, std::string* all) {
    char buf[65536];
    int64_t deadline = platformNowNs() + 20'000'000'000;
    while (countOf(*all, "HTTP/1.1 200 OK") < want && platformNowNs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      all->append(buf, static_cast<size_t>(n));
    }
    return countOf(*all, "HTTP/1.1 200 OK");
  };
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr int kRounds = 20;
  std::string all;
  int64_t t0 = platformNowNs();
  for (int k = 1; k <= kRounds; ++k) {
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(readAnswers(k, &all), k) << "request " << k << " on the kept connection";
  }
  printf("[ measure ] kept-alive requests: %.2f ms each\n",
         static_cast<double>(platformNowNs() - t0) / 1e6 / kRounds);
  // Three sent at once: three answers in order, then the connection closes
  // after the one that asks for it.
  std::string three = req + req + "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  std::string more;
  EXPECT_EQ(readAnswers(3, &more), 3);
  EXPECT_NE(more.find("zivida_dacq_up"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return closedByServer(fd); }, 10000));
  close(fd);
}

/* ------------------------------------------------------------------------ */
/* serve --control                                                           */
/* ------------------------------------------------------------------------ */

// Who may drive the run: the token file, and every refused request of the
// access table gets its 4xx while nothing changes (run state, NetVars,
// files); no answer grants cross-origin access.
TEST_F(ServeTest, ControlAccessTable) {
  ASSERT_TRUE(startDacq("boards=1,hits=1000")) << dacq_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  ASSERT_EQ(token_.size(), 64u) << "256 bits in hexadecimal";
  struct stat st;
  ASSERT_EQ(lstat((home_ + "/serve.token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(home_ + "/serve.token"), token_ + "\n");

  // A serve of another run directory, and a read-only serve of this one.
  std::string other = home_ + "-other";
  std::filesystem::create_directories(other);
  chmod(other.c_str(), 0700);
  ChildProcess otherServe, readOnly;
  ASSERT_TRUE(otherServe.start(kCtl, {"--home", other, "serve", "--control", "--listen", "127.0.0.1:0"},
                               {}, other + ".serve.out"));
  ASSERT_TRUE(readOnly.start(kCtl, {"--home", home_, "serve", "--listen", "127.0.0.1:0"}, {},
                             home_ + ".ro.out"));
  ASSERT_TRUE(otherServe.waitForOutput("?token=", 10000));
  ASSERT_TRUE(readOnly.waitForOutput("/\n", 10000));
  platformSleepMs(200);
  std::string oo = otherServe.output();
  std::string otherToken = oo.substr(oo.find("?token=") + 7, 64);
  std::string ro = readOnly.output();
  int readOnlyPort = std::atoi(ro.c_str() + ro.find("http://127.0.0.1:") + 17);
  ASSERT_NE(otherToken, token_);

  auto vars = [&] {
    return std::vector<int>{get("DACQ_State"), get("EXEC_Action"), get("EXEC_Signal"), get("TS_Port"),
                            get("DACQ_RunNumber"), get("DACQ_HistEnable")};
  };
  auto names = [&] {
    std::set<std::string> n;
    for (auto& e : std::filesystem::recursive_directory_iterator(home_)) n.insert(e.path().filename());
    return n;
  };
  const auto varsBefore = vars();
  const auto namesBefore = names();
  std::string wrong = token_;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string evilOrigin = "Origin: http://evil.example\r\n";
  struct Case {
    const char* what;
    std::string method, target, body, token, headers;
    int port;  // 0: the control serve
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no token", "POST", "/api/actions/start", "", "", "", 0, 401, "Bearer"},
      {"wrong token", "POST", "/api/actions/start", "", wrong, "", 0, 403, "wrong token"},
      {"a token cut short", "POST", "/api/actions/start", "", token_.substr(0, 32), "", 0, 403, "wrong token"},
      {"the token of another run directory", "POST", "/api/actions/start", "", otherToken, "", 0, 403,
       "wrong token"},
      {"not Bearer", "POST", "/api/actions/start", "", "", "Authorization: Basic " + token_ + "\r\n", 0,
       403, "wrong token"},
      {"a foreign Origin", "POST", "/api/actions/start", "", token_, evilOrigin, 0, 403, "another origin"},
      {"a cross-site fetch", "POST", "/api/actions/start", "", token_, "Sec-Fetch-Site: cross-site\r\n",
       0, 403, "cross-site"},
      {"settings without a token", "PUT", "/api/settings", "DACQ_HistEnable = 1\n", "", "", 0, 401, ""},
      {"settings with a foreign Origin", "PUT", "/api/settings", "DACQ_HistEnable = 1\n", token_,
       evilOrigin, 0, 403, "another origin"},
      {"a NetVar with a wrong token", "PUT", "/api/vars/TS_Port", "{\"value\": 5000}", wrong, "", 0, 403, ""},
      {"reading settings needs the token", "GET", "/api/settings", "", "", "", 0, 401, ""},
      {"reading a NetVar needs the token", "GET", "/api/vars/TS_Port", "", "", "", 0, 401, ""},
      {"an action through GET", "GET", "/api/actions/start", "", token_, "", 0, 405, "takes POST"},
      {"a preflight", "OPTIONS", "/api/actions/start", "", "", evilOrigin, 0, 405, ""},
      {"serve without --control", "POST", "/api/actions/start", "", token_, "", readOnlyPort, 405,
       "serve --control"},
      {"settings of serve without --control", "GET", "/api/settings", "", token_, "", readOnlyPort, 404,
       "serve --control"},
  };
  for (const Case& c : cases) {
    HttpReply r = api(c.method, c.target, c.body, c.token, c.headers, c.port);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(r.head.find("Access-Control-Allow"), std::string::npos) << c.what;
  }
  // A foreign Host is refused before the token is looked at.
  HttpReply host = httpRaw(servePort_, "POST /api/actions/start HTTP/1.1\r\nHost: evil.example\r\n"
                                       "Authorization: Bearer " + token_ + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(host.status, 421) << host.body;
  platformSleepMs(600);  // a reading of the sampler: nothing started meanwhile
  EXPECT_EQ(vars(), varsBefore);
  EXPECT_EQ(names(), namesBefore);
  EXPECT_EQ(ctl({"get", "DACQ_State"}), 0);

  // The same request with the token and from the page's own origin goes.
  HttpReply ok = api("POST", "/api/actions/start", "", token_, "Origin: http://127.0.0.1:" +
                                                                   std::to_string(servePort_) + "\r\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(get("DACQ_State"), 2);
  EXPECT_EQ(action("stop").status, 200);

  otherServe.signal(SIGTERM);
  readOnly.signal(SIGTERM);
  EXPECT_EQ(otherServe.waitExit(10000), 0);
  EXPECT_EQ(readOnly.waitExit(10000), 0);
  EXPECT_FALSE(std::filesystem::exists(other + "/serve.token")) << "serve removes its token at the end";
  std::filesystem::remove_all(other);
  unlink((other + ".serve.out").c_str());
  unlink((home_ + ".ro.out").c_str());
}

// The control API drives a run as zivida-ctl does, and answers with the
// contract's codes: done, refused in this run state, bad parameter, no
// such action, no program; settings all or none; single NetVars.
TEST_F(ServeTest, ControlDrivesARunAndAnswersWithTheOutcome) {
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream(3);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3,rate=20000")) << dacq_.output();
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  auto body = [](const HttpReply& r) { return json::parse(r.body, nullptr, false); };

  struct Step {
    const char* name;
    std::string body;
    int status;
    int state;  // DACQ_State afterwards; -1: not checked
  };
  const Step steps[] = {
      {"setup", "", 200, 1},
      {"start", "", 409, 1},  // start needs a stop or reset first
      {"reset", "", 200, 1},
      {"start", "", 200, 2},
      {"setup", "", 409, 2},  // not while going
      {"pause", "", 200, 2},
      {"pause", "", 200, 2},  // the same action resumes
      {"define-spectrum", "", 422, 2},
      {"define-spectrum", "{\"file\": \"x\"}", 422, 2},
      {"raw-open", "{\"file\": \"relative.raw\"}", 422, 2},
      {"start", "{\"parameter\": 1}", 422, 2},
      {"no-such-action", "", 404, 2},
      {"get", "", 404, 2},  // a command, but not an action
      {"stop", "", 200, 1},
  };
  for (const Step& st : steps) {
    HttpReply r = action(st.name, st.body);
    EXPECT_EQ(r.status, st.status) << st.name << " " << st.body << ": " << r.body;
    json j = body(r);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j["ok"], st.status == 200) << st.name;
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << r.body;
    if (st.status == 409) EXPECT_EQ(j["result"], 1) << st.name;
    if (st.status == 422) EXPECT_EQ(j["result"], 2) << st.name;
    if (st.state >= 0) EXPECT_EQ(get("DACQ_State"), st.state) << st.name;
  }
  // check-ts leaves its answer in EXEC_Parameter: it comes back in "answer".
  json check = body(action("check-ts"));
  EXPECT_TRUE(check["answer"].is_string()) << check.dump();

  // Settings: every setting with its range; a bad text sets nothing and
  // names its line; a good one sets every line; none while going.
  HttpReply all = api("GET", "/api/settings", "", token_);
  ASSERT_EQ(all.status, 200);
  bool sawPort = false;
  json settings = body(all);
  for (const json& s : settings["settings"]) {
    if (s["name"] == "TS_Port") {
      sawPort = true;
      EXPECT_EQ(s["value"], port_);
      EXPECT_EQ(s["kind"], "int");
      EXPECT_TRUE(s.contains("min") || s.contains("one_of")) << s.dump();
    }
  }
  EXPECT_TRUE(sawPort) << all.body;
  HttpReply bad = api("PUT", "/api/settings", "DACQ_HistEnable = 1\nNo_Such_Setting = 3\n", token_);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(body(bad)["message"].get<std::string>().find("settings:2: unknown setting"), std::string::npos)
      << bad.body;
  EXPECT_EQ(get("DACQ_HistEnable"), 0) << "a refused text sets nothing";
  HttpReply good = api("PUT", "/api/settings", "# a comment\nDACQ_HistEnable = 1\n", token_);
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(get("DACQ_HistEnable"), 1);
  ASSERT_EQ(action("reset").status, 200);
  ASSERT_EQ(action("start").status, 200);
  ASSERT_TRUE(waitStatus([](const json& s) { return s["going"] == true; }));
  EXPECT_EQ(api("PUT", "/api/settings", "DACQ_HistEnable = 0\n", token_).status, 409);
  EXPECT_EQ(get("DACQ_HistEnable"), 1);
  ASSERT_EQ(action("stop").status, 200);

  // Single NetVars, as get and set do.
  json port = body(api("GET", "/api/vars/TS_Port", "", token_));
  EXPECT_EQ(port["value"], port_);
  EXPECT_EQ(api("GET", "/api/vars/No_Such_Var", "", token_).status, 404);
  EXPECT_EQ(api("PUT", "/api/vars/DACQ_HistEnable", "{\"value\": 0}", token_).status, 200);
  EXPECT_EQ(get("DACQ_HistEnable"), 0);
  EXPECT_EQ(api("PUT", "/api/vars/TS_Server", "{\"value\": \"127.0.0.1\"}", token_).status, 200);
  EXPECT_EQ(api("PUT", "/api/vars/DACQ_HistEnable", "{\"value\": \"x\"}", token_).status, 422);
  EXPECT_EQ(api("PUT", "/api/vars/DACQ_HistEnable", "{\"v\": 1}", token_).status, 422);

  // Status: run number, paused, alerts; the action rows for the page.
  json s = status();
  EXPECT_TRUE(s.contains("paused") && s.contains("run_number") && s.contains("alerts")) << s.dump();
  EXPECT_EQ(s["control"], true);
  json acts = body(api("GET", "/api/actions", "", token_));
  bool sawStart = false;
  for (const json& a : acts["actions"]) {
    if (a["name"] == "start") {
      sawStart = true;
      EXPECT_EQ(a["states"], json::array({1}));
    }
  }
  EXPECT_TRUE(sawStart) << acts.dump();

  // No program: 503.
  ASSERT_EQ(action("terminate").status, 200);
  EXPECT_EQ(dacq_.waitExit(10000), 16);
  HttpReply none = action("start");
  EXPECT_EQ(none.status, 503) << none.body;
}

// A web client and zivida-ctl clients drive actions at the same time: each
// gets its own answer, none is lost or left pending.
TEST_F(ServeTest, WebAndShellClientsAtOnceEachGetTheirOwnAnswer) {
  ASSERT_TRUE(startDacq("boards=1,hits=1000")) << dacq_.output();
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  constexpr int kWeb = 4, kShell = 4, kEach = 15;
  std::atomic<int> webDone{0}, webAnswers{0}, shellDone{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kWeb; ++t) {
    clients.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        bool check = (k + t) % 3 == 0;
        HttpReply r = action(check ? "check-ts" : "clear-stats");
        json j = json::parse(r.body, nullptr, false);
        if (r.status == 200 && !j.is_discarded() && j["action"] == (check ? "check-ts" : "clear-stats")) {
          ++webDone;
          if (!check || j["answer"].is_string()) ++webAnswers;
        }
      }
    });
  }
  for (int t = 0; t < kShell; ++t) {
    clients.emplace_back([&, t] {  // zivida-ctl processes of their own (the fixture's ctl() is one thread's)
      for (int k = 0; k < kEach; ++k) {
        ChildProcess p;
        std::string out = home_ + "/shell-" + std::to_string(t) + "-" + std::to_string(k) + ".out";
        if (p.start(kCtl, {"--home", home_, "clear-stats"}, {}, out)) shellDone += p.waitExit(60000) == 0;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(webDone.load(), kWeb * kEach);
  EXPECT_EQ(webAnswers.load(), kWeb * kEach);
  EXPECT_EQ(shellDone.load(), kShell * kEach);
  EXPECT_EQ(get("EXEC_Action"), 0);
  EXPECT_EQ(get("EXEC_Signal"), 0);
}

// The control page in headless Chromium over the DevTools protocol
// (tests/serve_browser.py): the token leaves the address bar; setup, reset,
// start, pause, resume and stop clicked as a shifter would, and the run
// follows; a paused run's page says paused; the page fits a phone; a
// receiver killed mid-run raises a red banner. Screenshots go to
// $ZIVIDA_SCREENSHOTS when set.
TEST_F(ServeTest, ControlPageDrivesARunInABrowser) {
  if (chromiumPath() == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream(3);
  ASSERT_TRUE(startDacq("boards=1,trace=16,width=4,seed=3,rate=20000")) << dacq_.output();
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  const char* env = getenv("ZIVIDA_SCREENSHOTS");
  std::string shots = env && *env ? env : home_ + "/shots";
  std::string script = std::string(ZIVIDA_SOURCE_DIR) + "/tests/serve_browser.py";
  auto runScript = [&](const std::string& phase) {
    ChildProcess p;
    std::string out = home_ + "/browser-" + phase + ".out";
    EXPECT_TRUE(p.start("/usr/bin/python3", {script, phase, std::to_string(servePort_), token_, shots}, {}, out));
    int rc = p.waitExit(180000);
    std::string text = p.output();
    printf("%s", text.c_str());
    return std::make_pair(rc, text);
  };
  int runBefore = get("DACQ_RunNumber");
  auto [rc, text] = runScript("drive");
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(get("DACQ_State"), 1) << "stopped";
  EXPECT_EQ(get("DACQ_RunNumber"), runBefore + 1) << "one run started";
  EXPECT_EQ(get("EXEC_Action"), 0);

  // A receiver lost mid-run.
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_TRUE(waitStat(4, 1)) << "blocks sent";
  killReceiver();
  auto [rc2, text2] = runScript("banner");
  EXPECT_EQ(rc2, 0) << text2;
  ASSERT_EQ(ctl({"stop"}), 0);

  // A paused run as the program publishes it (DACQ_State 2, DACQ_Paused 1):
  // the page says paused and offers resume, not pause.
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  ASSERT_EQ(ctl({"pause"}), 0);
  assignNetInt("DACQ_Paused", 0, 1, 1);
  auto [rc3, text3] = runScript("paused");
  EXPECT_EQ(rc3, 0) << text3;
  ASSERT_EQ(ctl({"pause"}), 0);
  ASSERT_EQ(ctl({"stop"}), 0);
}

// A store cut short under serve (any member of a group run directory can):
// serve goes on, says the store cannot be read, and follows a new one.
TEST_F(ServeTest, AStoreCutShortUnderServeIsLetGo) {
  ASSERT_TRUE(startDacq("boards=1,hits=1000")) << dacq_.output();
  ASSERT_TRUE(startServe()) << serve_.output();
  ASSERT_TRUE(waitStatus([](const json& s) { return s["running"] == true; })) << status().dump();
  ASSERT_EQ(ctl({"terminate"}), 0);
  EXPECT_EQ(dacq_.waitExit(10000), 16);
  netvarClose();
  ASSERT_EQ(truncate((home_ + "/netvars").c_str(), 4096), 0);
  for (int k = 0; k < 6; ++k) {  // several readings over the cut store
    EXPECT_EQ(httpGet(servePort_, "/metrics").status, 200);
    platformSleepMs(300);
  }
  EXPECT_TRUE(serve_.running()) << serve_.output();
  ASSERT_TRUE(waitStatus([](const json& s) { return s["store"] != "open"; })) << status().dump();
  // A new store: followed again.
  ASSERT_EQ(unlink((home_ + "/netvars").c_str()), 0);
  ASSERT_TRUE(startDacq("boards=1,hits=1000")) << dacq_.output();
  ASSERT_TRUE(waitStatus([&](const json& s) { return s["running"] == true && s["pid"] == dacq_.pid(); }))
      << status().dump();
}

// Beyond loopback every read of data needs the token, also without
// --control; the page itself does not (it carries no data). The test talks
// to the wildcard address through loopback only.
TEST_F(ServeTest, BeyondLoopbackReadsNeedTheToken) {
  ChildProcess wide;
  ASSERT_TRUE(wide.start(kCtl, {"--home", home_, "serve", "--listen", "0.0.0.0:0"}, {}, home_ + ".wide.out"));
  ASSERT_TRUE(wide.waitForOutput("?token=", 10000)) << wide.output();
  platformSleepMs(100);
  std::string out = wide.output();
  int port = std::atoi(out.c_str() + out.find("http://0.0.0.0:") + 15);
  std::string token = readFile(home_ + "/serve.token");
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_NE(out.find("?token=" + token), std::string::npos);
  EXPECT_NE(out.find("every read needs the token"), std::string::npos) << out;
  EXPECT_EQ(api("GET", "/api/status", "", "", "", port).status, 401);
  EXPECT_EQ(api("GET", "/metrics", "", "", "", port).status, 401);
  EXPECT_EQ(api("GET", "/api/spectra", "", token + "x", "", port).status, 403);
  EXPECT_EQ(api("GET", "/api/status", "", token, "", port).status, 200);
  EXPECT_EQ(api("GET", "/", "", "", "", port).status, 200);
  EXPECT_EQ(api("POST", "/api/actions/start", "", token, "", port).status, 405) << "still read-only";
  wide.signal(SIGTERM);
  EXPECT_EQ(wide.waitExit(10000), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/serve.token"));
  unlink((home_ + ".wide.out").c_str());
}

namespace {

/* ------------------------------------------------------------------------ */
/* Physics: channels, a channel's spectrum, regions, traces                  */
/* ------------------------------------------------------------------------ */

constexpr const char* kLineCrate =
    "boards=1,trace=16,width=4,seed=3,peaks=1000:20:1,background=0.1,pulse=2:8:2,"
    "channel_weights=8:1:1:0:1";

// A simulated line at cell 1000 of width 20 on board 1 channel 0, its
// spectrum made through the page's path (POST /api/spectra): the region
// 900 to 1100 gives the line's centroid and width; the channels, /metrics
// and the trace follow the run; what is hostile is refused.
TEST_F(ServeTest, ALineMeasuresAsMadeThroughTheRegionApi) {
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream(3);
  set("DACQ_HistEnable", 1);
  ASSERT_TRUE(startDacq(std::string(kLineCrate) + ",hits=400000")) << dacq_.output();
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  const std::string add = R"({"board": 1, "channel": 0, "cells": 4096, "calibration": "0:0.5"})";
  EXPECT_EQ(api("POST", "/api/spectra", add).status, 401) << "a change needs the token";
  HttpReply made = api("POST", "/api/spectra", add, token_);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json::parse(made.body)["name"], "B1C0");
  EXPECT_EQ(api("POST", "/api/spectra", add, token_).status, 200) << "defined again, as spectrum add does";
  for (const char* bad : {R"({"board": 9, "channel": 0})", R"({"board": 1})", R"({"board": 1, "channel": 2, "trailer": 3})",
                          R"({"board": 1, "channel": 2, "name": "../x"})", R"({"board": 1, "channel": 2, "calibration": "1:0"})",
                          R"({"board": -1, "channel": 2})", R"({"board": 1, "channel": 2, "cells": 0})",
                          "[1]", "not json"})
    EXPECT_EQ(api("POST", "/api/spectra", bad, token_).status, 422) << bad;
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  waitRunIdle();
  ASSERT_EQ(ctl({"stop"}), 0);

  HttpReply r = httpGet(servePort_, "/api/spectra/B1C0/region?first=900&last=1100");
  ASSERT_EQ(r.status, 200) << r.body;
  json region = json::parse(r.body);
  printf("region 900-1100 of B1C0: %s", r.body.c_str());
  EXPECT_NEAR(region["centroid"].get<double>(), 1000, 0.5);
  EXPECT_NEAR(region["fwhm"].get<double>(), 2.355 * 20, 0.05 * 2.355 * 20);
  EXPECT_NEAR(region["centroid_kev"].get<double>(), 500, 0.25);
  EXPECT_GT(region["net"].get<double>(), 100000);
  json info = json::parse(httpGet(servePort_, "/api/spectra/B1C0/info").body);
  EXPECT_EQ(info["definition"]["group"], 1);
  EXPECT_EQ(info["source"]["channel"], 0);
  EXPECT_EQ(info["calibration"]["gain"], 0.5);

  // The channels as the program counted them, in /api/channels and /metrics.
  ASSERT_TRUE(waitUntil([&] {
    json c = json::parse(httpGet(servePort_, "/api/channels").body, nullptr, false);
    if (c.is_discarded() || c["boards"].empty()) return false;
    uint64_t sum = 0;
    for (const json& n : c["boards"][0]["hits"]) sum += n.get<uint64_t>();
    return sum == 400000;
  }, 20000));
  json channels = json::parse(httpGet(servePort_, "/api/channels").body);
  const json& b1 = channels["boards"][0];
  EXPECT_EQ(b1["board"], 1);
  for (int ch = 0; ch < 16; ++ch) {
    const uint32_t counted = static_cast<uint32_t>(
        netGet(getNetIntArrayMem("DACQ_ChannelHits", channelHitsIndex(1, ch))));
    EXPECT_EQ(b1["hits"][ch].get<uint64_t>(), counted) << ch;
    if (ch == 3 || ch > 4) {
      EXPECT_EQ(b1["state"][ch], "dead") << ch;  // no weight: never a hit
    } else {
      EXPECT_NE(b1["state"][ch], "dead") << ch;
    }
  }
  const std::string metrics = httpGet(servePort_, "/metrics").body;
  EXPECT_NE(metrics.find("zivida_channel_hits_total{board=\"1\",channel=\"0\"} " +
                         b1["hits"][0].dump() + "\n"), std::string::npos) << metrics.substr(0, 2000);
  EXPECT_NE(metrics.find("# TYPE zivida_channel_hits_total counter"), std::string::npos);

  json trace = json::parse(httpGet(servePort_, "/api/traces/1/0").body);
  EXPECT_EQ(trace["available"], true);
  EXPECT_EQ(trace["samples"].size(), 24u);
  EXPECT_EQ(json::parse(httpGet(servePort_, "/api/traces/1/7").body)["available"], false);
  HttpReply h5 = httpGet(servePort_, "/api/spectra.h5");
  ASSERT_EQ(h5.status, 200);
  EXPECT_EQ(h5.body.substr(0, 8), std::string("\x89HDF\r\n\x1a\n", 8));

  // Hostile requests: refused with a reason, nothing read past its bounds.
  struct Bad {
    const char* path;
    int status;
  };
  const Bad bad[] = {{"/api/spectra/B1C0/region?first=5&last=2", 400},
                     {"/api/spectra/B1C0/region?first=0&last=4096", 400},
                     {"/api/spectra/B1C0/region?first=1&last=2&rebin=2", 400},
                     {"/api/spectra/B1C0/region?first=x", 400},
                     {"/api/spectra/None/region?first=1&last=2", 404},
                     {"/api/spectra/..%2Fnetvars/region", 404},
                     {"/api/traces/9/0", 404},
                     {"/api/traces/1/16", 404},
                     {"/api/traces/1/-1", 404},
                     {"/api/traces/1/0?x=1", 400},
                     {"/api/traces/1", 404},
                     {"/api/channels?x=1", 400}};
  for (const Bad& b : bad) EXPECT_EQ(httpGet(servePort_, b.path).status, b.status) << b.path;
  // A damaged waveforms file is said, not served.
  {
    std::string bytes = readFile(home_ + "/waveforms");
    ASSERT_GT(bytes.size(), 64u);
    FILE* f = fopen((home_ + "/waveforms").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fwrite("XXXX", 1, 4, f);
    fclose(f);
    EXPECT_EQ(httpGet(servePort_, "/api/traces/1/0").status, 500);
  }
}

// The page in headless Chromium (tests/serve_physics_browser.py): the
// channel table with its dead channel, hits per second, the spectrum of
// board 1 channel 0 made from the page, a region's figures in cells and
// keV, a waveform; screenshots desktop and phone to $ZIVIDA_SCREENSHOTS.
TEST_F(ServeTest, PhysicsOnThePageInABrowser) {
  if (chromiumPath() == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  ASSERT_TRUE(startReceiver(3, 4, 1));
  configureStream(3);
  set("DACQ_HistEnable", 1);
  ASSERT_TRUE(startDacq(std::string(kLineCrate) + ",rate=60000")) << dacq_.output();
  ASSERT_TRUE(startServe({"--control"})) << serve_.output();
  ASSERT_EQ(ctl({"setup"}), 0);
  ASSERT_EQ(ctl({"reset"}), 0);
  ASSERT_EQ(ctl({"start"}), 0);
  const char* env = getenv("ZIVIDA_SCREENSHOTS");
  std::string shots = env && *env ? env : home_ + "/shots";
  ChildProcess p;
  ASSERT_TRUE(p.start("/usr/bin/python3",
                      {std::string(ZIVIDA_SOURCE_DIR) + "/tests/serve_physics_browser.py",
                       std::to_string(servePort_), token_, shots},
                      {}, home_ + "/browser-physics.out"));
  int rc = p.waitExit(180000);
  printf("%s", p.output().c_str());
  EXPECT_EQ(rc, 0) << p.output();
  ASSERT_EQ(ctl({"stop"}), 0);
}

}  // namespace
