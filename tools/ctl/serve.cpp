// tools/ctl/serve.cpp: "zivida-ctl serve", a read-only HTTP server of the
// run directory: /metrics for a monitoring system, JSON under /api/, and a
// live page (/) with the counters, the output byte rate and any spectrum.
//
// Threads: a sampler reads the NetVar store every 500 ms into a view that
// it publishes whole; the HTTP workers (a fixed pool) only take the last
// view and read spectrum files, so no request touches the store and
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

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"
#include "tools/ctl/ctl_internal.h"
#include "tools/ctl/serve.h"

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
constexpr size_t kMaxTarget = 2048;    // bytes of path and query
constexpr size_t kMaxParams = 8;       // query parameters
constexpr time_t kIdleSeconds = 2;     // an idle or slow connection is let go after this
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

bool isApi(const httplib::Request& req) { return req.path.rfind("/api/", 0) == 0; }

// An error answer: JSON under /api/, plain text elsewhere.
void fail(const httplib::Request& req, httplib::Response& res, int status,
          const std::string& message) {
  res.status = status;
  if (isApi(req)) {
    nlohmann::json j;
    j["error"] = message;
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", kJson);
  } else {
    res.set_content(message + "\n", kText);
  }
}

void fixed(httplib::Response& res, const unsigned char* bytes, size_t size, const char* type) {
  res.set_content(reinterpret_cast<const char*>(bytes), size, type);
  res.set_header("Cache-Control", "no-cache");
}

void dynamic(httplib::Response& res, std::string body, const char* type) {
  res.set_content(std::move(body), type);
  res.set_header("Cache-Control", "no-store");
}

void answerSpectrum(const std::string& home, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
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
  std::string why = serve::parseCellQuery(req.params, file.cells(), &q);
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

// Refuses, before any route runs, what this server never does: a method
// other than GET or HEAD (it is read-only), a request with a body, and an
// oversized request.
httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    fail(req, res, 405, "read-only: only GET and HEAD are served");
    res.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  }
  if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
      req.has_header("Transfer-Encoding")) {
    fail(req, res, 413, "a request to this server carries no body");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.target.size() > kMaxTarget) {
    fail(req, res, 414, "request of " + std::to_string(req.target.size()) +
                            " bytes refused: at most " + std::to_string(kMaxTarget));
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.params.size() > kMaxParams) {
    fail(req, res, 400, "at most " + std::to_string(kMaxParams) + " query parameters");
    return httplib::Server::HandlerResponse::Handled;
  }
  static const char* const kNoQuery[] = {"/metrics", "/api/status", "/api/history", "/api/spectra",
                                         "/app.js", "/chart.min.js"};
  bool noQuery = false;
  for (const char* path : kNoQuery) noQuery = noQuery || req.path == path;
  if (!req.params.empty() && noQuery) {
    fail(req, res, 400, "this path takes no query");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The routes; home is the run directory as the command started, which the
// workers use instead of the process's run-directory state.
void routes(httplib::Server& svr, Sampler& sampler, const std::string& home) {
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    fixed(res, kServePageHtml, kServePageHtmlSize, "text/html; charset=utf-8");
  });
  svr.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    fixed(res, kServePageJs, kServePageJsSize, "text/javascript; charset=utf-8");
  });
  svr.Get("/chart.min.js", [](const httplib::Request&, httplib::Response& res) {
    fixed(res, kServeChartJs, kServeChartJsSize, "text/javascript; charset=utf-8");
  });
  svr.Get("/metrics", [&sampler](const httplib::Request&, httplib::Response& res) {
    dynamic(res, serve::renderMetrics(*sampler.view()), "text/plain; version=0.0.4; charset=utf-8");
  });
  svr.Get("/api/status", [&sampler, &home](const httplib::Request&, httplib::Response& res) {
    dynamic(res, serve::renderStatus(*sampler.view(), home), kJson);
  });
  svr.Get("/api/history", [&sampler](const httplib::Request&, httplib::Response& res) {
    dynamic(res, serve::renderHistory(*sampler.view()), kJson);
  });
  svr.Get("/api/spectra", [&home](const httplib::Request&, httplib::Response& res) {
    dynamic(res, serve::renderSpectrumList(home), kJson);
  });
  svr.Get(R"(/api/spectra/([^/]+))", [&home](const httplib::Request& req, httplib::Response& res) {
    answerSpectrum(home, req, res);
  });
  svr.set_pre_routing_handler(screen);
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) {
      std::string path = ctl_internal::escapeText(req.path.substr(0, 200).c_str());
      fail(req, res, 404,
           "not found: " + path +
               " (served: /, /metrics, /api/status, /api/history, /api/spectra, "
               "/api/spectra/NAME)");
    } else {
      fail(req, res, res.status, "bad request");
    }
  });
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        fail(req, res, 500, "internal error");
      });
  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy",
                            "default-src 'self'; style-src 'self' 'unsafe-inline'"}});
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
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_keep_alive_timeout(kIdleSeconds);
  svr.set_keep_alive_max_count(100);
  svr.set_read_timeout(kIdleSeconds, 0);
  svr.set_write_timeout(5, 0);
  svr.set_payload_max_length(1024);
  const std::string home = platformHome();
  routes(svr, sampler, home);

  int port = where.port;
  bool bound = port == 0 ? (port = svr.bind_to_any_port(where.host)) > 0
                         : svr.bind_to_port(where.host, port);
  if (!bound) {
    error("cannot listen on %s: %s", listen.c_str(), strerror(errno ? errno : EADDRINUSE));
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return kCtlFailed;
  }
  std::string shownHost = where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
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
  std::atomic<bool> ended{false};
  std::thread http([&] {
    svr.listen_after_bind();
    ended = true;
  });
  int rc = kCtlOk;
  while (!ended) {
    timespec step{0, 200000000};
    int sig = sigtimedwait(&stopSignals, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  if (ended) {
    error("the HTTP server on %s ended", listen.c_str());
    rc = kCtlFailed;
  }
  svr.stop();
  http.join();
  sampler.stop();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  printf("zivida-ctl serve: stopped\n");
  return rc;
}

}  // namespace ctl_internal
