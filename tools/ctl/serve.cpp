// tools/ctl/serve.cpp: "zivida-ctl serve", a read-only HTTP server of the
// run directory: /metrics for a monitoring system, JSON under /api/, and a
// live page (/) with the counters, the output byte rate and any spectrum.
//
// Threads: a sampler reads the NetVar store every 500 ms into a view that
// it publishes whole; the HTTP server (serve_http.h: one poll thread for
// every connection, a fixed pool of workers) only takes the last view and
// reads spectrum files, so no request touches the store and
// requests cost zivida-dacq nothing. The main thread waits for SIGINT or
// SIGTERM. The whole process runs at a nice value 10 above the one it was
// started with, so that it gives way to zivida-dacq's threads.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/serve.h"
#include "tools/ctl/serve_http.h"

// The page and its script (tools/ctl/serve_page.*) and the plotting
// library, embedded at build time (see CMakeLists.txt).
extern const unsigned char kServePageHtml[];
extern const size_t kServePageHtmlSize;
extern const unsigned char kServePageJs[];
extern const size_t kServePageJsSize;
extern const unsigned char kServeChartJs[];
extern const size_t kServeChartJsSize;

namespace {

constexpr const char* kDefaultListen = "127.0.0.1:9750";
constexpr int kSampleMs = 500;
constexpr int kWorkers = 8;            // HTTP worker threads
constexpr size_t kMaxParams = 8;       // query parameters
constexpr int kNiceStep = 10;

const char* const kJson = "application/json";
const char* const kText = "text/plain; charset=utf-8";

/* ------------------------------------------------------------------------ */
/* The sampler                                                               */
/* ------------------------------------------------------------------------ */

int64_t unixNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class Sampler {
 public:
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<const serve::View> view() {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
  }
  // Takes one reading now (before the server answers its first request).
  void sampleOnce() {
    tracker_.add(reader_.read(unixNowMs()));
    auto v = std::make_shared<const serve::View>(tracker_.view());
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = std::move(v);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      sampleOnce();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(kSampleMs), [this] { return stop_; });
    }
  }

  serve::StoreReader reader_;  // sampler thread only
  serve::RunTracker tracker_;  // sampler thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;                        // under mutex_
  std::shared_ptr<const serve::View> view_;  // under mutex_
  std::thread thread_;
};

/* ------------------------------------------------------------------------ */
/* Answers                                                                   */
/* ------------------------------------------------------------------------ */

bool isApi(const http::Request& req) { return req.path.rfind("/api/", 0) == 0; }

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// An error answer: JSON {"ok": false, "message": ...} under /api/, plain
// text elsewhere.
void fail(const http::Request& req, http::Response* res, int status, const std::string& message) {
  res->status = status;
  res->headers.emplace_back("Cache-Control", "no-store");
  if (isApi(req)) {
    nlohmann::json j;
    j["ok"] = false;
    j["message"] = message;
    res->body = dumpJson(j);
    res->type = kJson;
  } else {
    res->body = message + "\n";
    res->type = kText;
  }
}

void fixed(http::Response* res, const unsigned char* bytes, size_t size, const char* type) {
  res->body.assign(reinterpret_cast<const char*>(bytes), size);
  res->type = type;
  res->headers.emplace_back("Cache-Control", "no-cache");
}

void dynamic(http::Response* res, std::string body, const char* type) {
  res->body = std::move(body);
  res->type = type;
  res->headers.emplace_back("Cache-Control", "no-store");
}

void answerSpectrum(const std::string& home, const std::string& name, const http::Request& req,
                    http::Response* res) {
  serve::SpectrumFile file;
  std::string shown = ctl_internal::escapeText(name.substr(0, 64).c_str());
  switch (file.open(home, name)) {
    case serve::SpectrumOpen::Ok:
      break;
    case serve::SpectrumOpen::Missing:
      fail(req, res, 404, "no spectrum '" + shown + "' in the run directory");
      return;
    case serve::SpectrumOpen::NotPlain:
      fail(req, res, 403, "spectrum '" + shown + "' is not a plain file; not read");
      return;
    case serve::SpectrumOpen::Failed:
      fail(req, res, 500, "spectrum '" + shown + "' cannot be read: " + strerror(errno));
      return;
  }
  serve::CellQuery q;
  std::string why = serve::parseCellQuery(req.query, file.cells(), &q);
  if (!why.empty()) {
    fail(req, res, 400, "spectrum '" + shown + "': " + why);
    return;
  }
  std::vector<uint64_t> bins;
  if (!file.readBins(q, &bins)) {
    fail(req, res, 500, "spectrum '" + shown + "' cannot be read: " + strerror(errno));
    return;
  }
  dynamic(res, serve::renderSpectrum(name, file.cells(), q, bins), kJson);
}

/* ------------------------------------------------------------------------ */
/* Who may ask                                                               */
/* ------------------------------------------------------------------------ */

// The host part of a Host header in lower case ("[::1]" keeps its
// brackets); "" when it is not one.
std::string hostPart(const std::string& value) {
  std::string host;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos) return "";
    host = value.substr(0, close + 1);
    std::string rest = value.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return "";
    }
  } else {
    size_t colon = value.find(':');
    host = value.substr(0, colon);
    if (colon != std::string::npos &&
        value.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
      return "";
    }
  }
  for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return host;
}

// What every request is checked against.
struct Access {
  std::vector<std::string> hosts;  // Host names served (lower case, IPv6 in brackets)
};

// Every request must name this server in Host: a page of another site that
// a name of its own was pointed at 127.0.0.1 (DNS rebinding) names that
// site, and is refused before anything is read.
bool hostAllowed(const Access& access, const http::Request& req) {
  const std::string* value = req.header("host");
  if (value == nullptr) return false;
  std::string host = hostPart(*value);
  if (host.empty()) return false;
  for (const std::string& h : access.hosts)
    if (h == host) return true;
  return false;
}

/* ------------------------------------------------------------------------ */
/* Routes                                                                    */
/* ------------------------------------------------------------------------ */

struct Routes {
  Sampler* sampler;
  std::string home;  // the run directory as the command started; workers use it, not the process's state
  Access access;
};

const char* const kServed =
    "served: /, /metrics, /api/status, /api/history, /api/spectra, /api/spectra/NAME";

void route(const Routes& r, const http::Request& req, http::Response* res) {
  if (!hostAllowed(r.access, req)) {
    const std::string* h = req.header("host");
    std::string shown = h ? ctl_internal::escapeText(h->substr(0, 100).c_str()) : "(none)";
    fail(req, res, 421, "Host " + shown + " is not a name of this server; serve it with --allow-host NAME");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    fail(req, res, 405, "read-only: only GET and HEAD are served");
    res->headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  if (req.query.size() > kMaxParams) {
    fail(req, res, 400, "at most " + std::to_string(kMaxParams) + " query parameters");
    return;
  }
  static const char* const kNoQuery[] = {"/metrics", "/api/status", "/api/history", "/api/spectra",
                                         "/app.js", "/chart.min.js"};
  for (const char* path : kNoQuery) {
    if (req.path == path && !req.query.empty()) {
      fail(req, res, 400, "this path takes no query");
      return;
    }
  }
  const std::string& p = req.path;
  if (p == "/") {
    fixed(res, kServePageHtml, kServePageHtmlSize, "text/html; charset=utf-8");
  } else if (p == "/app.js") {
    fixed(res, kServePageJs, kServePageJsSize, "text/javascript; charset=utf-8");
  } else if (p == "/chart.min.js") {
    fixed(res, kServeChartJs, kServeChartJsSize, "text/javascript; charset=utf-8");
  } else if (p == "/metrics") {
    dynamic(res, serve::renderMetrics(*r.sampler->view()), "text/plain; version=0.0.4; charset=utf-8");
  } else if (p == "/api/status") {
    dynamic(res, serve::renderStatus(*r.sampler->view(), r.home), kJson);
  } else if (p == "/api/history") {
    dynamic(res, serve::renderHistory(*r.sampler->view()), kJson);
  } else if (p == "/api/spectra") {
    dynamic(res, serve::renderSpectrumList(r.home), kJson);
  } else if (p.rfind("/api/spectra/", 0) == 0 && p.size() > 13 &&
             p.find('/', 13) == std::string::npos) {
    answerSpectrum(r.home, p.substr(13), req, res);
  } else {
    fail(req, res, 404,
         "not found: " + ctl_internal::escapeText(p.substr(0, 200).c_str()) + " (" + kServed + ")");
  }
}

/* ------------------------------------------------------------------------ */
/* The command                                                               */
/* ------------------------------------------------------------------------ */

struct Listen {
  std::string host;  // numeric IPv4 or IPv6 address
  int port = 0;      // 0: any free port
  bool loopback = false;
};

// ADDRESS:PORT with a numeric IPv4 address or an IPv6 address in brackets.
bool parseListen(const std::string& text, Listen* l) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  uint64_t port = 0;
  if (!ctl_internal::parseUint64(text.substr(colon + 1), &port) || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    l->loopback = IN6_IS_ADDR_LOOPBACK(&a6);
  } else {
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    l->loopback = (ntohl(a4.s_addr) >> 24) == 127;
  }
  l->host = host;
  l->port = static_cast<int>(port);
  return true;
}

}  // namespace

namespace ctl_internal {

int cmdServe(const Context& ctx, const Command& cmd, const Args&) {
  Listen where;
  std::string listen = ctx.listen.empty() ? kDefaultListen : ctx.listen;
  if (!parseListen(listen, &where)) {
    return usageError(&cmd, "--listen needs ADDRESS:PORT (a numeric IPv4 address or [IPv6]), not '%s'",
                      escapeText(listen.c_str()).c_str());
  }
  // SIGINT and SIGTERM go to the main thread's sigtimedwait below.
  sigset_t stopSignals;
  platformBlockStopSignals(&stopSignals);

  Sampler sampler;
  sampler.sampleOnce();
  Routes routes;
  routes.sampler = &sampler;
  routes.home = platformHome();
  std::string shownHost = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
  routes.access.hosts = {"localhost", "127.0.0.1", "[::1]", shownHost};
  for (const std::string& h : ctx.allowHosts) routes.access.hosts.push_back(hostPart(h));

  http::ServerConfig config;
  config.workers = kWorkers;
  // Frames and other sites get nothing of it; a token in the page's address
  // is not passed on in a Referer.
  config.headers = {{"X-Content-Type-Options", "nosniff"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"}};
  http::Server svr(config);
  const std::string& home = routes.home;
  int port = svr.listen(where.host, where.port);
  if (port < 0) {
    error("cannot listen on %s: %s", listen.c_str(), strerror(errno ? errno : EADDRINUSE));
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return kCtlFailed;
  }
  if (!where.loopback) {
    fprintf(stderr,
            "zivida-ctl: serving beyond loopback on %s: whoever reaches it can read the run's "
            "counters and spectra\n",
            listen.c_str());
  }
  printf("zivida-ctl serve: serving %s on http://%s:%d/\n", home.c_str(), shownHost.c_str(), port);
  fflush(stdout);

  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) setpriority(PRIO_PROCESS, 0, nice + kNiceStep);  // before any thread starts

  sampler.start();
  svr.start([&routes](const http::Request& req, http::Response* res) { route(routes, req, res); });
  for (;;) {
    timespec step{0, 200000000};
    int sig = sigtimedwait(&stopSignals, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  svr.stop();
  sampler.stop();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  printf("zivida-ctl serve: stopped\n");
  return kCtlOk;
}

}  // namespace ctl_internal
