// tools/ctl/serve.cpp: "zivida-ctl serve", an HTTP server of the run
// directory: /metrics for a monitoring system, JSON under /api/, and a live
// page (/) with the counters, the output byte rate and any spectrum; with
// --control also the run control (serve_control.cpp) behind a token. Every
// request is checked here first: its Host, its method, its token where one
// is needed, and the Origin of a request that changes something.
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
#include <map>
#include <strings.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
  // Held shared by every user of the store's mapping (the sampler's reading,
  // the control requests); exclusively only to map or unmap it.
  std::shared_mutex& storeLock() { return storeLock_; }
  // Takes one reading now (before the server answers its first request).
  void sampleOnce() {
    serve::Sample s;
    AlertSnapshot snap;
    {
      std::shared_lock<std::shared_mutex> shared(storeLock_);
      bool needExclusive = false;
      s = reader_.read(unixNowMs(), false, &needExclusive);
      if (needExclusive) {
        shared.unlock();
        std::unique_lock<std::shared_mutex> exclusive(storeLock_);
        s = reader_.read(unixNowMs(), true, nullptr);
        exclusive.unlock();
        shared.lock();
      }
      if (s.store == serve::Store::Open) alertsRead(&snap);
    }
    snap.timeNs = platformNowNs();
    snap.storeOpen = s.store == serve::Store::Open;
    snap.running = s.running;
    tracker_.add(s);
    serve::View v = tracker_.view();
    v.alerts = alertsCompute(snap, havePrevious_ ? &previous_ : nullptr);
    previous_ = snap;
    havePrevious_ = true;
    auto shared = std::make_shared<const serve::View>(std::move(v));
    std::lock_guard<std::mutex> lock(mutex_);
    view_ = std::move(shared);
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
  AlertSnapshot previous_;     // sampler thread only
  bool havePrevious_ = false;  // sampler thread only
  std::shared_mutex storeLock_;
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
  bool control = false;            // --control: the control API is served
  bool readsNeedToken = false;     // listening beyond loopback: data only with the token
  std::string token;               // "" when no token was made
  int port = 0;                    // the port served (for Origin)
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

// Wrong tokens are answered later and later from the same address (the
// poll thread holds the answer; no worker waits), so guessing is slow.
class WrongTokens {
 public:
  int delayMs(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = platformNowNs() / 1000000;
    Entry& e = byPeer_[peer];
    if (now - e.lastMs > kForgetMs) e.count = 0;
    e.lastMs = now;
    ++e.count;
    if (byPeer_.size() > 4096) byPeer_.clear();  // bounded: a flood of addresses forgets
    return static_cast<int>(std::min<int64_t>(kMaxDelayMs, int64_t{kStepMs} * e.count));
  }

 private:
  static constexpr int64_t kForgetMs = 60000;
  static constexpr int kStepMs = 250;
  static constexpr int64_t kMaxDelayMs = 5000;
  struct Entry {
    int count = 0;
    int64_t lastMs = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> byPeer_;
};

/* ------------------------------------------------------------------------ */
/* Routes                                                                    */
/* ------------------------------------------------------------------------ */

struct Routes {
  Sampler* sampler;
  std::string home;  // the run directory as the command started; workers use it, not the process's state
  Access access;
  double actionTimeoutS = 30;
  std::atomic<bool> ending{false};  // serve is ending: waiting actions give up
  WrongTokens* wrongTokens;
};

const char* const kServed =
    "served: /, /metrics, /api/status, /api/history, /api/channels, /api/spectra, "
    "/api/spectra/NAME, /api/spectra/NAME/region, /api/spectra/NAME/info, /api/traces/B/C";

bool isControlPath(const std::string& p) {
  return p == "/api/actions" || p.rfind("/api/actions/", 0) == 0 || p == "/api/settings" ||
         p.rfind("/api/vars/", 0) == 0;
}

bool isStaticPath(const std::string& p) { return p == "/" || p == "/app.js" || p == "/chart.min.js"; }

// The methods a path takes.
const char* allowedMethods(const Access& a, const std::string& p) {
  if (a.control && (p.rfind("/api/actions/", 0) == 0)) return "POST";
  if (a.control && (p == "/api/settings" || p.rfind("/api/vars/", 0) == 0)) return "GET, HEAD, PUT";
  return "GET, HEAD";
}

// Checks the token of a request that needs one. True when it may go on;
// otherwise *res holds the refusal.
bool authorized(Routes& r, const http::Request& req, http::Response* res) {
  const std::string* auth = req.header("authorization");
  if (auth == nullptr) {
    fail(req, res, 401, "a token is needed: Authorization: Bearer TOKEN (the token is in " +
                            r.home + "/" + serve::kTokenFile + ")");
    res->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zivida-ctl serve\"");
    return false;
  }
  std::string given;
  if (auth->size() > 7 && strncasecmp(auth->c_str(), "Bearer ", 7) == 0) given = auth->substr(7);
  if (r.access.token.empty() || !serve::tokenMatches(given, r.access.token)) {
    fail(req, res, 403, "wrong token");
    res->delayMs = r.wrongTokens->delayMs(req.peer);
    return false;
  }
  return true;
}

// A request that changes something must come from the page this server
// served (or from no browser at all): an Origin, when given, is
// http://HOST:PORT with a host this server answers to and its own port, and
// a browser's cross-site request is refused.
bool sameOrigin(const Access& access, const http::Request& req, http::Response* res) {
  const std::string* origin = req.header("origin");
  if (origin != nullptr) {
    bool ok = origin->rfind("http://", 0) == 0;
    std::string authority = ok ? origin->substr(7) : "";
    std::string host = hostPart(authority);
    size_t portAt = host.empty() ? std::string::npos : authority.find(':', host.size());
    int port = portAt == std::string::npos ? 80 : std::atoi(authority.c_str() + portAt + 1);
    ok = ok && !host.empty() && port == access.port &&
         std::find(access.hosts.begin(), access.hosts.end(), host) != access.hosts.end();
    if (!ok) {
      fail(req, res, 403, "a request from another origin (" +
                              ctl_internal::escapeText(origin->substr(0, 100).c_str(), false) +
                              ") changes nothing here");
      return false;
    }
  }
  const std::string* site = req.header("sec-fetch-site");
  if (site != nullptr && *site == "cross-site") {
    fail(req, res, 403, "a cross-site request changes nothing here");
    return false;
  }
  return true;
}

void control(Routes& r, const http::Request& req, http::Response* res) {
  const std::string& p = req.path;
  auto send = [&](const serve::ControlAnswer& a) {
    res->status = a.status;
    dynamic(res, a.body, kJson);
  };
  if (p == "/api/actions") {
    dynamic(res, serve::renderActions(), kJson);
  } else if (p.rfind("/api/actions/", 0) == 0) {
    std::shared_lock<std::shared_mutex> store(r.sampler->storeLock());
    send(serve::runAction(p.substr(13), req.body, r.actionTimeoutS, &r.ending));
  } else if (p == "/api/settings" && req.method == "PUT") {
    std::unique_lock<std::shared_mutex> store(r.sampler->storeLock());
    send(serve::applySettings(req.body, r.sampler->view()->going));
  } else if (p == "/api/settings") {
    std::shared_lock<std::shared_mutex> store(r.sampler->storeLock());
    dynamic(res, serve::renderSettings(), kJson);
  } else {  // /api/vars/NAME
    std::string name = p.substr(10);
    if (req.method == "PUT") {
      std::unique_lock<std::shared_mutex> store(r.sampler->storeLock());
      send(serve::putVar(name, req.body));
    } else {
      std::shared_lock<std::shared_mutex> store(r.sampler->storeLock());
      send(serve::getVar(name));
    }
  }
}

// /api/spectra/NAME/region, /api/spectra/NAME/info and /api/traces/B/C.
// False when the path is none of them.
bool physics(Routes& r, const http::Request& req, http::Response* res) {
  const std::string& p = req.path;
  auto send = [&](const serve::ControlAnswer& a) {
    res->status = a.status;
    dynamic(res, a.body, kJson);
  };
  auto tail = [&](const std::string& prefix, std::string* a, std::string* b) {
    if (p.rfind(prefix, 0) != 0) return false;
    size_t slash = p.find('/', prefix.size());
    if (slash == std::string::npos || slash == prefix.size() || p.find('/', slash + 1) != std::string::npos)
      return false;
    *a = p.substr(prefix.size(), slash - prefix.size());
    *b = p.substr(slash + 1);
    return true;
  };
  std::string a, b;
  if (tail("/api/traces/", &a, &b)) {
    if (!req.query.empty()) {
      fail(req, res, 400, "this path takes no query");
    } else {
      send(serve::answerTrace(r.home, a, b));
    }
    return true;
  }
  if (!tail("/api/spectra/", &a, &b) || (b != "region" && b != "info")) return false;
  if (b == "info" && !req.query.empty()) {
    fail(req, res, 400, "this path takes no query");
  } else {
    send(b == "region" ? serve::answerRegion(r.home, a, req.query) : serve::answerSpectrumInfo(r.home, a));
  }
  return true;
}

void route(Routes& r, const http::Request& req, http::Response* res) {
  if (!hostAllowed(r.access, req)) {
    const std::string* h = req.header("host");
    std::string shown = h ? ctl_internal::escapeText(h->substr(0, 100).c_str()) : "(none)";
    fail(req, res, 421, "Host " + shown + " is not a name of this server; serve it with --allow-host NAME");
    res->close = true;  // a client of another server: nothing more on this connection
    return;
  }
  const std::string& p = req.path;
  // A channel's spectrum from the page: a change, so the checks of one.
  if (p == "/api/spectra" && req.method == "POST") {
    if (!r.access.control) {
      fail(req, res, 405, "read-only: only GET and HEAD are served (actions need serve --control)");
      res->headers.emplace_back("Allow", "GET, HEAD");
      return;
    }
    if (!authorized(r, req, res) || !sameOrigin(r.access, req, res)) return;
    std::shared_lock<std::shared_mutex> store(r.sampler->storeLock());
    serve::ControlAnswer a = serve::addChannelSpectrum(req.body, r.actionTimeoutS, &r.ending);
    res->status = a.status;
    dynamic(res, a.body, kJson);
    return;
  }
  const bool controlPath = isControlPath(p);
  if (controlPath && !r.access.control) {
    if (req.method != "GET" && req.method != "HEAD") {
      fail(req, res, 405, "read-only: only GET and HEAD are served (actions need serve --control)");
      res->headers.emplace_back("Allow", "GET, HEAD");
    } else {
      fail(req, res, 404, "not found: " + p.substr(0, 40) + " is served only by serve --control");
    }
    return;
  }
  std::string allowed = allowedMethods(r.access, p);
  bool methodOk = allowed.find(req.method) != std::string::npos && req.method != "OPTIONS";
  if (!methodOk) {
    fail(req, res, 405, r.access.control ? p + " takes " + allowed
                                         : std::string("read-only: only GET and HEAD are served"));
    res->headers.emplace_back("Allow", allowed);
    return;
  }
  const bool changes = req.method == "POST" || req.method == "PUT";
  if ((controlPath || (r.access.readsNeedToken && !isStaticPath(p))) && !authorized(r, req, res)) return;
  if (changes && !sameOrigin(r.access, req, res)) return;
  if (req.query.size() > kMaxParams) {
    fail(req, res, 400, "at most " + std::to_string(kMaxParams) + " query parameters");
    return;
  }
  static const char* const kNoQuery[] = {"/metrics", "/api/status", "/api/history", "/api/spectra",
                                         "/app.js", "/chart.min.js", "/api/settings", "/api/actions",
                                         "/api/channels", "/api/spectra.h5"};
  bool noQuery = controlPath;
  for (const char* path : kNoQuery) noQuery = noQuery || p == path;
  if (noQuery && !req.query.empty()) {
    fail(req, res, 400, "this path takes no query");
    return;
  }
  if (controlPath) {
    control(r, req, res);
  } else if (p == "/") {
    fixed(res, kServePageHtml, kServePageHtmlSize, "text/html; charset=utf-8");
  } else if (p == "/app.js") {
    fixed(res, kServePageJs, kServePageJsSize, "text/javascript; charset=utf-8");
  } else if (p == "/chart.min.js") {
    fixed(res, kServeChartJs, kServeChartJsSize, "text/javascript; charset=utf-8");
  } else if (p == "/metrics") {
    dynamic(res, serve::renderMetrics(*r.sampler->view()), "text/plain; version=0.0.4; charset=utf-8");
  } else if (p == "/api/status") {
    dynamic(res, serve::renderStatus(*r.sampler->view(), r.home, r.access.control), kJson);
  } else if (p == "/api/history") {
    dynamic(res, serve::renderHistory(*r.sampler->view()), kJson);
  } else if (p == "/api/spectra") {
    dynamic(res, serve::renderSpectrumList(r.home), kJson);
  } else if (p == "/api/spectra.h5") {
    std::string bytes;
    const serve::View v = *r.sampler->view();
    serve::ControlAnswer a = serve::exportSpectra(r.home, v.sample.haveRunNumber ? v.sample.runNumber : -1, &bytes);
    if (a.status != 200) {
      res->status = a.status;
      dynamic(res, a.body, kJson);
    } else {
      dynamic(res, bytes, "application/x-hdf5");
      res->headers.emplace_back("Content-Disposition", "attachment; filename=\"spectra.h5\"");
    }
  } else if (p == "/api/channels") {
    dynamic(res, serve::renderChannels(*r.sampler->view()), kJson);
  } else if (physics(r, req, res)) {
    // a region, a spectrum's info or a trace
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
  WrongTokens wrongTokens;
  Routes routes;
  routes.sampler = &sampler;
  routes.wrongTokens = &wrongTokens;
  routes.home = platformHome();
  routes.actionTimeoutS = ctx.timeoutS;
  std::string shownHost = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
  routes.access.hosts = {"localhost", "127.0.0.1", "[::1]", shownHost};
  for (const std::string& h : ctx.allowHosts) routes.access.hosts.push_back(hostPart(h));
  routes.access.control = ctx.control;
  routes.access.readsNeedToken = !where.loopback;

  http::ServerConfig config;
  config.workers = kWorkers;
  // Actions wait for zivida-dacq: workers of their own, so reads never queue behind them.
  config.slowWorkers = 2;
  config.isSlow = [](const http::Request& req) { return req.method == "POST" || req.method == "PUT"; };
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
  routes.access.port = port;
  // A token for control, and for every read beyond loopback: fresh at every
  // start, in the run directory where exactly those who may drive the run
  // can read it.
  uint64_t tokenInode = 0;
  if (ctx.control || !where.loopback) {
    std::string why;
    if (!serve::makeToken(&routes.access.token)) {
      error("no random token from the kernel: %s", strerror(errno));
      pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
      return kCtlFailed;
    }
    if (!serve::writeTokenFile(routes.access.token, &tokenInode, &why)) {
      error("cannot write the token: %s (serve --control and --listen beyond loopback need the run "
            "directory)", why.c_str());
      pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
      return kCtlFailed;
    }
  }
  if (!where.loopback) {
    fprintf(stderr,
            "zivida-ctl: serving beyond loopback on %s: every read needs the token of %s/%s; "
            "the traffic is not encrypted (put a TLS proxy in front, see the README)\n",
            listen.c_str(), home.c_str(), serve::kTokenFile);
  }
  printf("zivida-ctl serve: serving %s on http://%s:%d/\n", home.c_str(), shownHost.c_str(), port);
  if (!routes.access.token.empty()) {
    printf("zivida-ctl serve: %s page http://%s:%d/?token=%s\n", ctx.control ? "control" : "the",
           shownHost.c_str(), port, routes.access.token.c_str());
  }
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
  routes.ending = true;  // an action waiting for its answer gives up at once
  svr.stop();
  sampler.stop();
  if (tokenInode != 0) serve::removeTokenFile(tokenInode);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  printf("zivida-ctl serve: stopped\n");
  return kCtlOk;
}

}  // namespace ctl_internal
