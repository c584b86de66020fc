// tools/ctl/serve_http.cpp: the HTTP/1.1 server of "zivida-ctl serve": the
// request parser, the poll thread that owns every connection, and the
// workers that run the handlers (see serve_http.h for the limits and why).
#include "tools/ctl/serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/number.h"

namespace http {

/* ------------------------------------------------------------------------ */
/* Parsing                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

// Folding with 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases. strchr
// also matches the string's own terminator, hence the extra test that keeps a zero byte out.
bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fills *bad with a plain-text answer and returns Parse::Bad, so parseHead can refuse in one
// return statement. close is set because after a malformed head there is no telling where the next
// request would start.
Parse refuse(Response* bad, int status, std::string why) {
  bad->status = status;
  bad->type = "text/plain; charset=utf-8";
  bad->body = std::move(why) + "\n";
  bad->close = true;
  return Parse::Bad;
}

// A header value: optional blanks around it, no control byte inside but tab.
bool headerValue(std::string_view raw, std::string* out) {
  size_t a = 0, b = raw.size();
  while (a < b && (raw[a] == ' ' || raw[a] == '\t')) ++a;
  while (b > a && (raw[b - 1] == ' ' || raw[b - 1] == '\t')) --b;
  for (size_t i = a; i < b; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // A bare CR in the middle of a value is refused here too; parseHead strips just the one that
    // ends the line. Bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  out->assign(raw.substr(a, b - a));
  return true;
}

// True when a comma-separated header value holds token (any case).
bool hasToken(const std::string& value, std::string_view token) {
  // The token must be given in lower case, since only the list's parts are lowered. For
  // "keep-alive, Close" the parts are "keep-alive" and " Close", which is trimmed and lowered to
  // "close". The loop runs once even for an empty value and ends when at passes the size.
  size_t at = 0;
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    std::string part;
    headerValue(std::string_view(value).substr(at, comma - at), &part);
    if (lowerText(part) == token) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace

// The name must be in lower case, as parseHead stores names that way. Of repeated headers the
// first is returned. The pointer leads into headers and holds only while that vector is unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// Turns %XX into one byte: "%41" gives 4 * 16 + 1 = 65, 'A'. On false, *out may hold the part
// decoded so far, so callers must not use it.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;  // fewer than two characters follow
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Splits at '&' and '=' before decoding, so an escaped separator stays data: "k=a%26b" gives k the
// value "a&b". Empty parts are skipped, and a key without '=' gets an empty value, so "a=1&&b"
// holds a="1" and b="".
bool parseQuery(std::string_view query, Params* out) {
  out->clear();
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(at, amp - at);
    at = amp + 1;
    if (part.empty()) continue;
    if (out->size() >= kMaxQueryParams) return false;
    size_t eq = part.find('=');
    std::string key, value;
    if (!percentDecode(part.substr(0, eq), true, &key)) return false;
    if (eq != std::string_view::npos && !percentDecode(part.substr(eq + 1), true, &value)) {
      return false;
    }
    out->emplace(std::move(key), std::move(value));
  }
  return true;
}

// Parses from the start of data on each call and resets *req first, so after Incomplete the caller
// simply calls again with more bytes. *headSize is set only on Done and counts from the start of
// data, skipped blank lines included; the body begins right there. *bad is filled only on Bad.
Parse parseHead(std::string_view data, Request* req, size_t* headSize, size_t* bodySize,
                Response* bad) {
  *req = Request{};
  *bodySize = 0;
  size_t pos = 0;
  // Blank lines before the request line are skipped (a client's stray CRLF
  // after a body).
  for (int k = 0; k < 4 && pos < data.size(); ++k) {
    if (data.compare(pos, 2, "\r\n") == 0) pos += 2;
    else if (data[pos] == '\n') pos += 1;
    else break;
  }
  bool first = true;
  bool haveLength = false, haveHost = false;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // No line end yet: more bytes may bring it, unless the limit is already used up. Whether the
      // request line was still being read picks 414 or 431.
      if (data.size() < kMaxHead) return Parse::Incomplete;
      return first ? refuse(bad, 414, "request line over " + std::to_string(kMaxHead) + " bytes")
                   : refuse(bad, 431, "request head over " + std::to_string(kMaxHead) + " bytes");
    }
    // The line end is there but lies past the limit. Without this test a head that arrives in one
    // large read would pass where the same head in small pieces is refused.
    if (nl + 1 > kMaxHead) {
      return first ? refuse(bad, 414, "request line over " + std::to_string(kMaxHead) + " bytes")
                   : refuse(bad, 431, "request head over " + std::to_string(kMaxHead) + " bytes");
    }
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      // A missing first space carries over into sp2, so one test catches both. Exactly two spaces
      // are required: "GET /a b HTTP/1.1" has three and gets 400.
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(bad, 400, "not an HTTP request line");
      }
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (method.empty() || method.size() > 16) return refuse(bad, 400, "not an HTTP method");
      for (char c : method)
        if (!isTchar(static_cast<unsigned char>(c))) return refuse(bad, 400, "not an HTTP method");
      if (version == "HTTP/1.0") {
        req->http10 = true;
      } else if (version != "HTTP/1.1") {
        // Only a version shaped like "HTTP/x.y" (8 characters) earns a 505: "HTTP/2.0" does, while
        // "HTTP/2" falls through to the 400.
        if (version.size() == 8 && version.compare(0, 5, "HTTP/") == 0) {
          return refuse(bad, 505, "only HTTP/1.1 and HTTP/1.0 are served");
        }
        return refuse(bad, 400, "not an HTTP request line");
      }
      if (target.size() > kMaxTarget) {
        return refuse(bad, 414, "request of " + std::to_string(target.size()) +
                                    " bytes refused: at most " + std::to_string(kMaxTarget));
      }
      if (target.empty() || target[0] != '/') return refuse(bad, 400, "the target must be a path");
      // The raw target must be visible ASCII; a space or other byte can come only as a percent
      // escape, which is decoded after this test.
      for (char c : target) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return refuse(bad, 400, "a byte in the target is not allowed");
      }
      req->method.assign(method);
      req->target.assign(target);
      // The split at '?' comes before decoding, so "%3F" in the path stays part of the path. '+'
      // is kept as it is in the path but means a space in the query.
      size_t q = target.find('?');
      if (!percentDecode(target.substr(0, q), false, &req->path)) {
        return refuse(bad, 400, "bad percent escape in the path");
      }
      if (q != std::string_view::npos && !parseQuery(target.substr(q + 1), &req->query)) {
        return refuse(bad, 400, "bad query: a bad percent escape, or over " +
                                    std::to_string(kMaxQueryParams) + " parameters");
      }
      continue;
    }
    if (line.empty()) break;  // the end of the head
    // A line that starts with a blank would continue the header above it, which the line-by-line
    // parse has no way to join.
    if (line[0] == ' ' || line[0] == '\t') return refuse(bad, 400, "folded header lines are not taken");
    if (req->headers.size() >= kMaxHeaders) {
      return refuse(bad, 431, "over " + std::to_string(kMaxHeaders) + " header lines");
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refuse(bad, 400, "a header line without a name");
    // A blank between name and colon is refused by this as well, since a blank is not a token
    // character.
    for (size_t i = 0; i < colon; ++i)
      if (!isTchar(static_cast<unsigned char>(line[i]))) return refuse(bad, 400, "a bad header name");
    std::string name = lowerText(line.substr(0, colon));
    std::string value;
    if (!headerValue(line.substr(colon + 1), &value)) {
      return refuse(bad, 400, "a control byte in header " + name);
    }
    if (name == "content-length") {
      uint64_t n = 0;
      // A repeated Content-Length is accepted only if it gives the same number: 5 and 5 pass, 5
      // and 6 get 400, because the two would put the start of the next request in different
      // places. Hex prefixes are refused explicitly.
      if (!parseUnsigned(value, 0, UINT64_MAX, &n) || value.compare(0, 2, "0x") == 0 ||
          value.compare(0, 2, "0X") == 0 || (haveLength && n != *bodySize)) {
        return refuse(bad, 400, "a bad Content-Length");
      }
      haveLength = true;
      *bodySize = static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX));
    } else if (name == "transfer-encoding") {
      // Without decoding chunks the end of the body is unknown, and its bytes would be read as the
      // next request. The refusal closes the connection, so that cannot happen.
      return refuse(bad, 501, "a body in chunks (Transfer-Encoding) is not taken: send Content-Length");
    } else if (name == "host") {
      if (haveHost) return refuse(bad, 400, "Host given twice");
      haveHost = true;
    } else if (name == "connection") {
      if (hasToken(value, "close")) req->close = true;
    }
    req->headers.emplace_back(std::move(name), std::move(value));
  }
  // HTTP/1.0 clients may leave Host out; HTTP/1.1 demands it.
  if (!req->http10 && !haveHost) return refuse(bad, 400, "an HTTP/1.1 request without Host");
  *headSize = pos;
  return Parse::Done;
}

// A status not listed still gets a well-formed status line: 418 would go out as "HTTP/1.1 418
// Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
  }
  return "Status";
}

std::string serialize(const Response& res, bool head, bool keepAlive,
                      const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  std::string out;
  out.reserve(256 + (head ? 0 : res.body.size()));
  out += "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  out += "Content-Type: " + res.type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  for (const auto& [k, v] : extraHeaders) out += k + ": " + v + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += res.body;
  return out;
}

/* ------------------------------------------------------------------------ */
/* The server                                                                */
/* ------------------------------------------------------------------------ */

namespace {

// The steady clock does not jump when the system time is set, so deadlines made from it keep their
// length.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr size_t kMaxQueued = 64;       // requests waiting for a worker (per kind)
constexpr int64_t kAcceptPauseMs = 100; // out of descriptors: accept again after this
// This is both the stack buffer of one recv and the slack that readFrom allows above a full
// request.
constexpr size_t kReadChunk = 16384;

}  // namespace

// One client connection; the poll thread's alone.
struct Server::Connection {
  // The usual round is Reading, Busy while a worker has the request, Writing, then Reading again.
  // Delayed comes between Busy and Writing when the handler asked for a delay. An answer made by
  // the poll thread itself goes from Reading straight to Writing.
  enum class State { Reading, Busy, Delayed, Writing };
  // Workers hand answers back under this id rather than a pointer or descriptor. A descriptor
  // number is reused after close, so an answer could otherwise reach a different client.
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  State state = State::Reading;
  std::string in;             // bytes read and not yet taken as a request
  bool haveHead = false;      // in holds a parsed head of headSize bytes
  size_t headSize = 0, bodySize = 0;
  Request req;                // the parsed head
  int64_t sinceMs = 0;        // Reading: when the wait for this request began
  int64_t requestStartMs = 0; // Reading: when its first byte came (0: none yet)
  std::string out;            // Writing, Delayed: the answer
  // Bytes of out already sent, so a write that was cut short goes on from there.
  size_t outAt = 0;
  int64_t deadlineMs = 0;     // Writing: the write deadline; Delayed: when to write
  bool closeAfter = false;
  bool peerClosed = false;    // the client has shut its side: no more reads
  bool dead = false;          // closed; the record goes at the next reap
  // Requests taken from in so far, counted when taken and not when answered.
  int requests = 0;
};

Server::Server(ServerConfig config) : config_(std::move(config)) {}

// The threads must be joined before the descriptors close: the poll thread polls both, and workers
// write to wakeFd_.
Server::~Server() {
  stop();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

// Takes a numeric address, not a host name; a colon in it selects IPv6. Returns the port really
// bound, so port 0 gives the one the kernel chose. On failure it returns -1 with errno set.
int Server::listen(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    // inet_pton returns 0 for malformed text without setting errno, so EINVAL is set here for the
    // caller.
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return errno = EINVAL, -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return errno = EINVAL, -1;
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With this an IPv6 listener takes no IPv4 connections in mapped form, whatever the system
  // default is.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, and the caller needs the reason bind or listen failed.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  listenFd_ = fd;
  return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The handler, the connection limits and wakeFd_ are all set before the first thread starts,
// because the threads read them without a lock.
void Server::start(Handler handler) {
  handler_ = std::move(handler);
  // The connection cap fits the descriptor limit, raised to the hard limit
  // if need be, with room for the run directory's files and the workers'.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlim_t want = static_cast<rlim_t>(config_.maxConnections) + 128;
    if (rl.rlim_cur < want && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = std::min(want, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
      // The limit is read back because setrlimit may have failed; the cap must follow the limit in
      // force.
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
      // With maxConnections 1024, want is 1152; if the hard limit is 256, the cap becomes 256 -
      // 128 = 128. It does not go below 8.
      config_.maxConnections = std::max(8, static_cast<int>(rl.rlim_cur) - 128);
    }
  }
  config_.maxPerAddress = std::min(config_.maxPerAddress, config_.maxConnections);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  poller_ = std::thread([this] { pollLoop(); });
  for (int i = 0; i < config_.workers; ++i) workers_.emplace_back([this] { workerLoop(&quick_); });
  // Slow requests have their own queue and threads, so a run of them cannot take up the workers
  // that serve the quick ones.
  for (int i = 0; i < config_.slowWorkers; ++i) workers_.emplace_back([this] { workerLoop(&slow_); });
}

// The poll thread is joined first, as it is the one that queues jobs. Handlers already running are
// waited for; jobs still in a queue are dropped unanswered.
void Server::stop() {
  if (stop_.exchange(true, std::memory_order_acq_rel)) {
    // already stopping: the first caller joins
  }
  wakePoll();
  if (poller_.joinable()) poller_.join();
  for (Queue* q : {&quick_, &slow_}) {
    // stop_ is set without the queue's mutex, so a worker may have just seen it false and not yet
    // be asleep. Taking the lock before notifying makes sure that worker is either waiting, and
    // gets the wake-up, or has yet to test stop_.
    std::lock_guard<std::mutex> lock(q->mutex);
    q->wake.notify_all();
  }
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

// Adds one to the eventfd counter, which makes wakeFd_ readable and ends the wait in poll. Workers
// call it after each answer, and stop calls it so the poll thread sees the flag at once.
void Server::wakePoll() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the poll thread
}

// Runs one job at a time and touches no connection: the answer goes into done_ with the
// connection's id, and takeDone does the rest on the poll thread. The handler runs outside the
// lock, so other workers can take jobs meanwhile.
void Server::workerLoop(Queue* queue) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->wake.wait(lock, [&] { return stopping() || !queue->jobs.empty(); });
      if (stopping()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    Done d;
    d.id = job.id;
    d.head = job.request.method == "HEAD";
    // An HTTP/1.0 request is answered and then closed, whatever its Connection header says.
    d.keepAlive = !job.request.http10 && !job.request.close;
    try {
      handler_(job.request, &d.response);
    } catch (...) {
      // The handler may have filled part of the response before it threw; starting afresh keeps
      // that part from being sent.
      d.response = Response{};
      d.response.status = 500;
      d.response.body = "internal error\n";
    }
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_.push_back(std::move(d));
    }
    // This must follow the push, so that the poll thread finds the answer when it wakes.
    wakePoll();
  }
}

// Closes a connection's socket at once; its record goes at the next turn
// of the poll loop (reap), so that a caller further up still holding it
// only sees it dead.
void Server::closeConnection(Connection& c) {
  // A second call does nothing, so live_ and the per-address count drop exactly once per
  // connection.
  if (c.dead) return;
  close(c.fd);
  c.fd = -1;
  c.dead = true;
  --live_;
  auto pa = perAddress_.find(c.peer);
  // Entries that reach zero are removed, or the map would grow with every address ever seen.
  if (pa != perAddress_.end() && --pa->second <= 0) perAddress_.erase(pa);
}

void Server::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->dead) it = connections_.erase(it);
    else ++it;
  }
}

// Closes one waiting connection to make room for a new one from peer: the
// longest idle one first, then the one whose request has been coming in the
// longest. Only connections that wait for a request are taken; those being
// answered are not. The choice is among peer's own connections when peer is
// at its cap.
void Server::makeRoom(const std::string& peer) {
  auto at = perAddress_.find(peer);
  bool peerFull = at != perAddress_.end() && at->second >= config_.maxPerAddress;
  bool allFull = live_ >= config_.maxConnections;
  if (!peerFull && !allFull) return;
  Connection* victim = nullptr;
  // An idle connection goes before one with a request under way, then the earlier time goes first.
  // With A idle since 5000, B idle since 2000 and C sending since 1000, B is closed.
  auto worse = [](const Connection* a, const Connection* b) {  // a goes before b
    bool aIdle = a->requestStartMs == 0, bIdle = b->requestStartMs == 0;
    if (aIdle != bIdle) return aIdle;
    return aIdle ? a->sinceMs < b->sinceMs : a->requestStartMs < b->requestStartMs;
  };
  for (auto& [id, c] : connections_) {
    if (c->dead || c->state != Connection::State::Reading) continue;
    if (peerFull && !allFull && c->peer != peer) continue;
    if (victim == nullptr || worse(c.get(), victim)) victim = c.get();
  }
  if (victim != nullptr) closeConnection(*victim);
}

// Takes every waiting connection; false when out of descriptors (the poll
// loop then pauses accepting for a moment rather than spin).
bool Server::acceptAll() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // EAGAIN, with nothing left to take, returns true like other passing errors; poll reports the
    // listener again if connections remain.
    if (fd < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    char text[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    }
    std::string peer = text;
    makeRoom(peer);
    auto full = perAddress_.find(peer);
    // makeRoom may have found nobody to close, so the limits are tested again before the new
    // connection is counted.
    if (live_ >= config_.maxConnections ||
        (full != perAddress_.end() && full->second >= config_.maxPerAddress)) {
      close(fd);  // nothing to make room with: every connection is being answered
      continue;
    }
    int one = 1;
    // Small answers go out at once rather than wait for the client to acknowledge earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    c->peer = peer;
    c->sinceMs = nowMs();
    ++perAddress_[peer];
    ++live_;
    connections_.emplace(c->id, std::move(c));
  }
}

// Reads until the socket is drained, the client ends its side or the cap is reached. Bytes beyond
// the cap stay in the kernel's buffer, and poll reports them again once the connection is back in
// Reading.
void Server::readFrom(Connection& c, int64_t now) {
  char buf[kReadChunk];
  // Never more than one request's worth is held: the head, then its body.
  const size_t cap = kMaxHead + kMaxBody + kReadChunk;
  while (c.in.size() < cap) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The request clock starts at the first byte and is not reset by later ones, so trickling
      // bytes does not extend the deadline.
      if (c.in.empty()) c.requestStartMs = now;
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      closeConnection(c);  // failed
      return;
    }
    c.peerClosed = true;  // the client sends no more; what it sent is still answered
    break;
  }
  tryRequest(c, now);
  // Still Reading means the request is incomplete, and with the client's side shut the rest cannot
  // come.
  if (!c.dead && c.peerClosed && c.state == Connection::State::Reading) closeConnection(c);
}

// Answers from the poll thread without a worker, for requests refused before they are queued. The
// state is set before writeTo, which may send everything and close the connection before it
// returns; the caller must not count on it being open.
void Server::answerNow(Connection& c, Response res, int64_t now) {
  bool keepAlive = !res.close;
  c.out = serialize(res, false, keepAlive, config_.headers);
  c.outAt = 0;
  c.closeAfter = !keepAlive;
  c.state = Connection::State::Writing;
  c.deadlineMs = now + kWriteMs;
  writeTo(c, now);
}

// Takes at most one request out of in, and may be called whenever bytes are added. While the body
// is still arriving, haveHead saves parsing the head again for each chunk.
void Server::tryRequest(Connection& c, int64_t now) {
  if (c.state != Connection::State::Reading) return;
  if (!c.haveHead) {
    Response bad;
    switch (parseHead(c.in, &c.req, &c.headSize, &c.bodySize, &bad)) {
      case Parse::Incomplete:
        return;
      case Parse::Bad:
        answerNow(c, std::move(bad), now);
        return;
      case Parse::Done:
        break;
    }
    c.haveHead = true;
    bool noBody = c.req.method == "GET" || c.req.method == "HEAD";
    if (noBody && c.bodySize > 0) {
      Response r;
      r.status = 413;
      r.body = "a " + c.req.method + " request to this server carries no body\n";
      r.close = true;
      answerNow(c, std::move(r), now);
      return;
    }
    // Refused from the declared length, before the body is waited for. It also bounds the sum of
    // headSize and bodySize below, which a huge Content-Length could otherwise overflow.
    if (c.bodySize > kMaxBody) {
      Response r;
      r.status = 413;
      r.body = "a body of " + std::to_string(c.bodySize) + " bytes refused: at most " +
               std::to_string(kMaxBody) + "\n";
      r.close = true;
      answerNow(c, std::move(r), now);
      return;
    }
  }
  if (c.in.size() < c.headSize + c.bodySize) return;
  Job job;
  job.id = c.id;
  job.request = std::move(c.req);
  job.request.body = c.in.substr(c.headSize, c.bodySize);
  job.request.peer = c.peer;
  // What remains in in is the start of the next request, if the client sent one on without
  // waiting. The body was copied out just above, so the order matters.
  c.in.erase(0, c.headSize + c.bodySize);
  c.haveHead = false;
  c.req = Request{};
  ++c.requests;
  // isSlow runs on the poll thread, so time spent in it holds up every connection.
  bool slow = config_.slowWorkers > 0 && config_.isSlow && config_.isSlow(job.request);
  Queue& q = slow ? slow_ : quick_;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // The state doubles as the sign of success: with 64 jobs waiting, the 65th is not pushed, the
    // state stays Reading and the 503 below is sent.
    if (q.jobs.size() < kMaxQueued) {
      q.jobs.push_back(std::move(job));
      c.state = Connection::State::Busy;
    }
  }
  if (c.state != Connection::State::Busy) {
    Response r;
    r.status = 503;
    r.body = "too many requests waiting; try again\n";
    r.headers.emplace_back("Retry-After", "1");
    r.close = true;
    answerNow(c, std::move(r), now);
    return;
  }
  q.wake.notify_one();
}

// Sends as much as the socket takes. If 6000 of 10000 bytes go, outAt is 6000 and POLLOUT brings
// the rest later. The deadline was set when writing began and is not extended by progress.
void Server::writeTo(Connection& c, int64_t now) {
  while (c.outAt < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      c.outAt += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the poll thread waits
    if (n < 0 && errno == EINTR) continue;
    closeConnection(c);
    return;
  }
  finishWrite(c, now);
}

void Server::finishWrite(Connection& c, int64_t now) {
  if (c.closeAfter || c.peerClosed || c.requests >= kMaxRequestsPerConnection) {
    shutdown(c.fd, SHUT_WR);
    closeConnection(c);
    return;
  }
  c.out.clear();
  // clear alone keeps the capacity, and an idle connection would go on holding the memory of its
  // largest answer.
  c.out.shrink_to_fit();
  c.outAt = 0;
  c.state = Connection::State::Reading;
  c.sinceMs = now;
  // Bytes left over belong to a request already begun, so its clock starts now rather than at the
  // time of the previous request.
  c.requestStartMs = c.in.empty() ? 0 : now;
  // poll reports only what is still in the socket, so a request already read into in has to be
  // tried here. This cannot recurse far: tryRequest either queues the job or sends a refusal that
  // closes the connection.
  tryRequest(c, now);  // a request sent on behind the last one
}

void Server::takeDone(int64_t now) {
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(doneMutex_);
    // The swap keeps the lock short; serializing and sending happen without it, so workers are not
    // held up.
    done.swap(done_);
  }
  for (Done& d : done) {
    auto it = connections_.find(d.id);
    if (it == connections_.end() || it->second->dead) continue;
    Connection& c = *it->second;
    // The request limit is tested here as well as in finishWrite, so that the last answer allowed
    // carries "Connection: close" and the client is told.
    bool keepAlive = d.keepAlive && !d.response.close && c.requests < kMaxRequestsPerConnection;
    c.out = serialize(d.response, d.head, keepAlive, config_.headers);
    c.outAt = 0;
    c.closeAfter = !keepAlive;
    // A delayed answer waits in the connection, not in a sleeping worker. The poll loop sends it
    // when deadlineMs comes.
    if (d.response.delayMs > 0) {
      c.state = Connection::State::Delayed;
      c.deadlineMs = now + d.response.delayMs;
      continue;
    }
    c.state = Connection::State::Writing;
    c.deadlineMs = now + kWriteMs;
    writeTo(c, now);
  }
}

void Server::pollLoop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  int64_t acceptAgainMs = 0;
  while (!stopping()) {
    // Records are erased only here, at the top of a turn, when no reference to a connection is
    // held any more.
    reap();
    int64_t now = nowMs();
    // Deadlines: idle and slow requests closed, late writes dropped, held
    // answers released.
    std::vector<uint64_t> expired;
    // Caps the wait at one second, so deadlines set later in this turn are still looked at soon
    // enough.
    int64_t next = now + 1000;
    for (auto& [id, cp] : connections_) {
      Connection& c = *cp;
      // A Busy connection keeps this value and does not expire: its handler takes as long as it
      // takes.
      int64_t due = INT64_MAX;
      switch (c.state) {
        case Connection::State::Reading:
          due = c.requestStartMs ? c.requestStartMs + kRequestMs : c.sinceMs + kIdleMs;
          break;
        case Connection::State::Writing:
        case Connection::State::Delayed:
          due = c.deadlineMs;
          break;
        case Connection::State::Busy:
          break;
      }
      if (due <= now) expired.push_back(id);
      else next = std::min(next, due);
    }
    for (uint64_t id : expired) {
      auto it = connections_.find(id);
      if (it == connections_.end() || it->second->dead) continue;
      Connection& c = *it->second;
      if (c.state == Connection::State::Delayed) {
        c.state = Connection::State::Writing;
        c.deadlineMs = now + kWriteMs;
        writeTo(c, now);
      } else if (c.state == Connection::State::Reading && c.requestStartMs != 0) {
        // A request too slow to come: said in one write if the socket takes
        // it, then the connection goes.
        std::string text = serialize(
            Response{408, "text/plain; charset=utf-8",
                     "the request did not arrive within " + std::to_string(kRequestMs) + " ms\n",
                     {}, true, 0},
            false, false, config_.headers);
        ssize_t n = send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        closeConnection(c);
      } else {
        // Either an idle connection, with no request to answer, or a write past its deadline,
        // where nothing more can be added to a half-sent answer.
        closeConnection(c);
      }
    }

    fds.clear();
    ids.clear();
    // ids runs parallel to fds. The wake descriptor is always at index 0, and the zeros are
    // placeholders that are not looked up.
    fds.push_back({wakeFd_, POLLIN, 0});
    ids.push_back(0);
    // During a pause the listener is left out altogether; poll would otherwise return at once for
    // the connections still waiting.
    if (now >= acceptAgainMs) {
      fds.push_back({listenFd_, POLLIN, 0});
      ids.push_back(0);
    }
    const size_t firstConnection = fds.size();
    for (auto& [id, c] : connections_) {
      if (c->dead) continue;
      // Busy and Delayed connections are left out: poll reports a hang-up even with no events
      // asked for, and the loop would spin on it.
      short events = c->state == Connection::State::Reading   ? POLLIN
                     : c->state == Connection::State::Writing ? POLLOUT
                                                              : 0;
      if (events == 0) continue;
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
    }
    int timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(next - now, 1000)));
    if (now < acceptAgainMs) timeout = std::min<int>(timeout, static_cast<int>(acceptAgainMs - now));
    int n = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll leaves revents at the zeros pushed above, so the turn goes on and
    // handles only finished answers.
    if (n < 0 && errno != EINTR) break;
    if (stopping()) break;
    now = nowMs();
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // The counter is emptied before takeDone looks at done_. In the other order, an answer
      // pushed in between would lose its wake-up and wait for the timeout. The descriptor is
      // non-blocking, so the loop ends when the counter is zero.
      while (read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
    takeDone(now);
    if (firstConnection == 2 && (fds[1].revents & POLLIN)) {
      if (!acceptAll()) acceptAgainMs = now + kAcceptPauseMs;
    }
    for (size_t k = firstConnection; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      // Looked up by id because acceptAll may have closed this connection to make room, and a new
      // client may already have the same descriptor number.
      auto it = connections_.find(ids[k]);
      if (it == connections_.end() || it->second->dead) continue;
      Connection& c = *it->second;
      // Error and hang-up events come this way too; recv or send then reports the failure and the
      // connection is closed.
      if (c.state == Connection::State::Reading) readFrom(c, now);
      else if (c.state == Connection::State::Writing) writeTo(c, now);
    }
  }
  // closeConnection only marks records dead and leaves connections_ as it is, so the loop's
  // iterator stays valid. Answers not yet fully sent are dropped.
  for (auto& [id, c] : connections_) closeConnection(*c);
  connections_.clear();
}

}  // namespace http
