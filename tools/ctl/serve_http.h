// tools/ctl/serve_http.h: the HTTP/1.1 server of "zivida-ctl serve".
//
// A small server of our own rather than a general library, because serve
// must hold limits that a thread-per-connection library cannot: one thread
// owns every connection and reads them with poll, so a slow or idle client
// costs a descriptor and a few bytes, never a worker; a request's head and
// body must arrive within a total deadline; connections are capped per
// client address and in all, and when a cap is reached the longest idle
// connection (then the slowest half-sent one) is closed to make room; a
// request is handed to the workers only once it is whole, and its answer is
// written back by the same poll thread with a deadline of its own. Range is
// not served (every answer is whole), so no request builds more than one
// answer. Every socket has TCP_NODELAY: an answer leaves in one write, and
// a kept-alive request is not held by delayed acknowledgements.
//
// Threads: the poll thread and the workers are the server's own; handlers
// run on the workers. Not an interface of zivida-ctl: only serve*.cpp, the
// serve tests and the serve fuzz target include it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http {

/* ------------------------------------------------------------------------ */
/* Limits                                                                    */
/* ------------------------------------------------------------------------ */

constexpr size_t kMaxHead = 16384;        // bytes of request line and headers
constexpr size_t kMaxTarget = 2048;       // bytes of path and query
constexpr size_t kMaxHeaders = 64;        // header lines
constexpr size_t kMaxQueryParams = 32;    // parameters a query may carry at all
constexpr size_t kMaxBody = 65536;        // bytes of a request body (a settings text)
constexpr int64_t kIdleMs = 5000;         // a connection with no request pending is closed after this
constexpr int64_t kRequestMs = 5000;      // a request's head and body must arrive within this
constexpr int64_t kWriteMs = 10000;       // an answer must be taken by the client within this
constexpr int kMaxRequestsPerConnection = 1000;

/* ------------------------------------------------------------------------ */
/* Requests and answers                                                      */
/* ------------------------------------------------------------------------ */

using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;   // as sent: GET, HEAD, POST, PUT, ...
  std::string target;   // path and query as sent
  std::string path;     // the path, percent-decoded
  Params query;         // the query's parameters, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string peer;     // the client's address (numeric)
  bool http10 = false;  // HTTP/1.0: the connection closes after the answer
  bool close = false;   // the client asked to close after the answer

  // The value of a header (name in lower case); null when absent.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;   // close the connection after this answer
  int delayMs = 0;      // hold the answer back this long (the poll thread waits, no worker)
};

enum class Parse { Incomplete, Done, Bad };

// Parses the head of a request at the start of data. Incomplete: more bytes
// are needed (and data is within kMaxHead). Done: *headSize bytes are the
// head, *req holds method, target, path, query, headers and the close
// flags, *bodySize the Content-Length. Bad: *bad holds the answer (4xx or
// 5xx, its text saying why) and the connection is to be closed.
Parse parseHead(std::string_view data, Request* req, size_t* headSize, size_t* bodySize,
                Response* bad);

// Splits a query ("a=1&b=2") into percent-decoded parameters ('+' is a
// blank). False for a bad escape or more than kMaxQueryParams parameters.
bool parseQuery(std::string_view query, Params* out);
// Percent-decodes text; false for a '%' not followed by two hex digits.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string* out);

// The bytes of an answer: status line, headers (Content-Length, Connection
// when closing), blank line and, unless head is set, the body.
std::string serialize(const Response& res, bool head, bool keepAlive,
                      const std::vector<std::pair<std::string, std::string>>& extraHeaders);

// The reason phrase of a status code.
const char* reasonPhrase(int status);

/* ------------------------------------------------------------------------ */
/* The server                                                                */
/* ------------------------------------------------------------------------ */

using Handler = std::function<void(const Request&, Response*)>;

struct ServerConfig {
  int maxConnections = 512;     // in all (lowered to what the descriptor limit allows)
  int maxPerAddress = 64;       // from one client address
  int workers = 8;              // handler threads
  // Requests that may take long (actions that wait for zivida-dacq) run on
  // workers of their own, so that they never hold up the reads.
  int slowWorkers = 2;
  std::function<bool(const Request&)> isSlow;
  // Headers added to every answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on a numeric IPv4 or IPv6 address; port 0 takes a
  // free one. Returns the port, or -1 with errno set.
  int listen(const std::string& host, int port);
  // Starts the poll thread and the workers with handler.
  void start(Handler handler);
  // Ends the server: every connection is closed, the threads are joined.
  // Handlers still running are waited for; they should watch stopping().
  void stop();
  // True once stop() has begun (for handlers that wait).
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

 private:
  struct Connection;
  struct Job {
    uint64_t id;          // of the connection
    Request request;
  };
  struct Done {
    uint64_t id;
    Response response;
    bool head;            // a HEAD request: no body
    bool keepAlive;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
  };

  void pollLoop();
  void workerLoop(Queue* queue);
  bool acceptAll();
  void makeRoom(const std::string& peer);
  void readFrom(Connection& c, int64_t nowMs);
  void tryRequest(Connection& c, int64_t nowMs);
  void answerNow(Connection& c, Response res, int64_t nowMs);
  void writeTo(Connection& c, int64_t nowMs);
  void finishWrite(Connection& c, int64_t nowMs);
  void takeDone(int64_t nowMs);
  void closeConnection(Connection& c);
  void reap();
  void wakePoll();

  ServerConfig config_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: workers and stop() wake the poll thread
  std::atomic<bool> stop_{false};
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;  // poll thread only
  std::map<std::string, int> perAddress_;                        // poll thread only
  uint64_t nextId_ = 1;                                          // poll thread only
  int live_ = 0;                 // connections not yet closed; poll thread only
  Queue quick_, slow_;
  std::mutex doneMutex_;
  std::vector<Done> done_;  // under doneMutex_: answers for the poll thread
  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace http
