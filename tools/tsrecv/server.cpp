// tools/tsrecv/server.cpp: the socket side of zivida-tsrecv: one thread per
// channel, each with a poll loop over its listening socket and connections.
//
// The connections of a channel are served one at a time in the order they
// were accepted, so that a channel's data file keeps the order of the
// client's runs (a client closes one connection before it opens the next,
// but its last blocks may still be unread when the next one arrives). A
// connection that waits behind one which has been silent for kIdleHandOverMs
// takes over; the silent one is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tools/tsrecv/record.h"
#include "tools/tsrecv/tsrecv.h"

namespace {

constexpr int kIdleHandOverMs = 2000;
constexpr int kDrainQuietMs = 150;
constexpr int kRecvSliceMs = 50;   // longest wait of one blocking read
constexpr int kServeSliceMs = 20;  // reading between looks at accept and signal
constexpr int kDrainMaxMs = 3000;
constexpr int kMaxReportedErrors = 20;  // per channel, on stderr

// Written once when SIGTERM or SIGINT has come; every channel thread polls
// its read end.
int gSignalPipe[2] = {-1, -1};

void tellChannelsToStop() {
  char byte = 1;
  ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

struct Connection {
  int fd = -1;
  std::unique_ptr<TsStream> stream;
  std::vector<uint8_t> buffer;  // grows to the block size, at most kTsMaxBlockSize
  size_t have = 0;
  int64_t lastActivity = 0;
  std::string peer;
  void* run = nullptr;  // the recorder's run it joined (with --record)
  std::string closedWhy;  // why serve ended it: the peer closed, or which error
};

struct Channel {
  int number = 0;
  int port = 0;
  int listenFd = -1;
  int dataFd = -1;
  std::deque<Connection> connections;  // [0] is served
  TsCounts counts;
  int reportedErrors = 0;
};

class Server {
 public:
  explicit Server(const TsrecvOptions& o) : o_(o) {}
  int run();

 private:
  bool bindAll();
  bool openDataFiles();
  void acceptOn(Channel& ch);
  // Reads the served connection for at most kServeSliceMs: 1 when data came,
  // 0 when none came, -1 when the connection is to be closed.
  int serve(Channel& ch, Connection& c);
  void closeServed(Channel& ch, const char* why);
  void serveChannel(Channel& ch);
  void reportError(Channel& ch, const std::string& text);
  void writeSummary();
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  TsrecvOptions o_;
  std::deque<Channel> channels_;  // never relocated
  Recorder* recorder_ = nullptr;  // with --record
};

void Server::log(const char* format, ...) {
  if (o_.quiet) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

bool resolveHost(const std::string& host, in_addr* address) {
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool Server::bindAll() {
  in_addr address{};
  if (!resolveHost(o_.host, &address)) {
    fprintf(stderr, "zivida-tsrecv: cannot resolve host %s\n", o_.host.c_str());
    return false;
  }
  channels_.resize(static_cast<size_t>(o_.channels));
  for (int c = 1; c <= o_.channels; ++c) {
    Channel& ch = channels_[static_cast<size_t>(c - 1)];
    ch.number = c;
    ch.port = o_.port + c - 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      fprintf(stderr, "zivida-tsrecv: socket failed: %s\n", strerror(errno));
      return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(ch.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
      fprintf(stderr, "zivida-tsrecv: cannot listen on %s:%d: %s\n", o_.host.c_str(), ch.port,
              strerror(errno));
      close(fd);
      return false;
    }
    ch.listenFd = fd;
  }
  return true;
}

bool Server::openDataFiles() {
  if (o_.outDir.empty()) return true;
  if (mkdir(o_.outDir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "zivida-tsrecv: cannot create %s: %s\n", o_.outDir.c_str(), strerror(errno));
    return false;
  }
  for (Channel& ch : channels_) {
    std::string path = o_.outDir + "/channel-" + std::to_string(ch.number) + ".dat";
    ch.dataFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (ch.dataFd < 0) {
      fprintf(stderr, "zivida-tsrecv: cannot write %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

void Server::reportError(Channel& ch, const std::string& text) {
  if (ch.reportedErrors >= kMaxReportedErrors) return;
  ++ch.reportedErrors;
  fprintf(stderr, "zivida-tsrecv: channel %d: %s\n", ch.number, text.c_str());
}

void Server::acceptOn(Channel& ch) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(ch.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: no more; other errors: try at the next poll
    if (ch.connections.size() >= static_cast<size_t>(kTsMaxPendingConnections)) {
      reportError(ch, "too many connections waiting; one refused");
      close(fd);
      continue;
    }
    // Served with blocking reads in slices of kRecvSliceMs, so a block is
    // read in one call; a reply that cannot leave within a second fails.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval slice{0, kRecvSliceMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
    timeval sendLimit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection c;
    c.fd = fd;
    c.stream = std::make_unique<TsStream>(o_.mode, o_.format, o_.wordOrder);
    c.lastActivity = nowMs();
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    c.peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    ch.connections.push_back(std::move(c));
    ch.counts.connections++;
    log("channel %d: connection from %s\n", ch.number, ch.connections.back().peer.c_str());
  }
}

void Server::closeServed(Channel& ch, const char* why) {
  Connection& c = ch.connections.front();
  log("channel %d: connection from %s closed (%s) after %lld blocks\n", ch.number, c.peer.c_str(),
      why, static_cast<long long>(c.stream->dataBlocks()));
  close(c.fd);
  if (c.run != nullptr) recorderLeave(recorder_, c.run, ch.number);
  ch.connections.pop_front();
}

int Server::serve(Channel& ch, Connection& c) {
  int64_t start = nowMs();
  bool got = false;
  while (nowMs() - start < kServeSliceMs) {
    size_t need = c.stream->need();
    if (c.buffer.size() < need) c.buffer.resize(need);
    ssize_t n = recv(c.fd, c.buffer.data() + c.have, need - c.have, MSG_WAITALL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return got ? 1 : 0;
      c.closedWhy = std::string("after a receive error: ") + strerror(errno);
      return -1;
    }
    if (n == 0) {
      c.closedWhy = "by the peer";
      return -1;
    }
    got = true;
    c.lastActivity = nowMs();
    c.have += static_cast<size_t>(n);
    if (c.have < need) continue;

    TsCounts before = ch.counts;
    TsStream::Action a = c.stream->feed(c.buffer.data(), &ch.counts);
    if (ch.counts.header_errors != before.header_errors ||
        ch.counts.sequence_errors != before.sequence_errors ||
        ch.counts.format_errors != before.format_errors) {
      reportError(ch, c.stream->lastError());
    }
    if (recorder_ != nullptr) {
      if (a.first && c.run == nullptr) c.run = recorderJoin(recorder_, ch.number);
      if (a.data != nullptr) {
        TsCounts delta;
        delta.sequence_errors = ch.counts.sequence_errors - before.sequence_errors;
        delta.header_errors = ch.counts.header_errors - before.header_errors;
        delta.format_errors = ch.counts.format_errors - before.format_errors;
        recorderBlock(recorder_, c.run, ch.number, a.decoded ? a.data : nullptr,
                      a.decoded ? a.dataBytes : 0, delta);
      }
    }
    if (a.close) {
      c.closedWhy = "after a block it cannot take";
      return -1;
    }
    if (!a.keep) c.have = 0;
    if (a.data != nullptr && a.dataBytes > 0 && ch.dataFd >= 0) {
      const uint8_t* p = a.data;
      size_t left = a.dataBytes;
      while (left > 0) {
        ssize_t w = write(ch.dataFd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          reportError(ch, std::string("data file write failed: ") + strerror(errno));
          close(ch.dataFd);
          ch.dataFd = -1;
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    bool isDataBlock = a.data != nullptr;
    if (isDataBlock && o_.closeAfter > 0 && c.stream->dataBlocks() >= o_.closeAfter) {
      c.closedWhy = "as --close-after asks";
      return -1;  // as asked: close after this block, without its reply
    }
    if (a.reply) {
      uint8_t reply[kTsReplyBytes] = {};
      reply[2] = static_cast<uint8_t>(o_.replyStatus >> 8);
      reply[3] = static_cast<uint8_t>(o_.replyStatus);
      if (send(c.fd, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
        c.closedWhy = std::string("after an error sending its reply: ") + strerror(errno);
        return -1;
      }
    }
  }
  return 1;  // the slice is used up; more may wait
}

void Server::writeSummary() {
  std::vector<TsCounts> counts;
  for (const Channel& ch : channels_) counts.push_back(ch.counts);
  std::string json = tsSummaryJson(counts, o_.port);
  if (o_.summaryPath.empty()) {
    fputs(json.c_str(), stdout);
    fflush(stdout);
    return;
  }
  std::string temp = o_.summaryPath + ".part";
  FILE* f = fopen(temp.c_str(), "w");
  if (f == nullptr || fputs(json.c_str(), f) < 0 || fclose(f) != 0 ||
      rename(temp.c_str(), o_.summaryPath.c_str()) != 0) {
    fprintf(stderr, "zivida-tsrecv: cannot write the summary %s: %s\n", o_.summaryPath.c_str(),
            strerror(errno));
  }
}

int Server::run() {
  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // SIGTERM and SIGINT are taken by sigwait on this thread once the
  // channels run; a signal that comes before the wait stays pending for it.
  sigset_t stopSignals;
  platformBlockStopSignals(&stopSignals);

  if (!bindAll() || !openDataFiles()) return 1;
  if (!o_.recordDir.empty()) recorder_ = recorderStart(recordOptions(o_));
  printf("listening on %s:%d-%d\n", o_.host.c_str(), o_.port, o_.port + o_.channels - 1);
  fflush(stdout);

  // One thread per channel: channels never share a lock or a counter, and
  // the summary is written after every thread has ended.
  std::vector<std::thread> threads;
  for (Channel& ch : channels_) threads.emplace_back([this, &ch] { serveChannel(ch); });
  int signo = 0;
  sigwait(&stopSignals, &signo);  // fails only for a set that is not valid
  tellChannelsToStop();
  for (auto& t : threads) t.join();
  if (recorder_ != nullptr) {
    // The runs still going end as at their last close.
    for (Channel& ch : channels_) {
      for (Connection& c : ch.connections) {
        if (c.run != nullptr) recorderLeave(recorder_, c.run, ch.number);
        c.run = nullptr;
      }
    }
    std::vector<int64_t> lost(channels_.size() * 2, 0);
    recorderStop(recorder_, &lost);
    for (size_t i = 0; i < channels_.size(); ++i) {
      channels_[i].counts.unrecorded_blocks = lost[2 * i];
      channels_[i].counts.unrecorded_bytes = lost[2 * i + 1];
    }
    recorder_ = nullptr;
  }
  writeSummary();
  return 0;
}

// The loop of one channel's thread. After a signal (the signal pipe stays
// readable for every thread) the channel drains: it goes on reading until
// it has been quiet for kDrainQuietMs (a client that has finished may still
// have blocks in flight), at most kDrainMaxMs.
void Server::serveChannel(Channel& ch) {
  bool draining = false;
  int64_t drainStart = 0;
  int64_t lastData = 0;
  for (;;) {
    // With a connection to serve, the listening socket and the signal are
    // only looked at between read slices.
    bool serving = !ch.connections.empty();
    pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {ch.listenFd, POLLIN, 0}};
    int timeout = serving ? 0 : draining ? 10 : 200;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      reportError(ch, std::string("poll failed: ") + strerror(errno));
      return;
    }
    int64_t now = nowMs();
    if (!draining && fds[0].revents != 0) {
      draining = true;
      drainStart = now;
      lastData = now;
    }
    if (fds[1].revents != 0) {
      acceptOn(ch);
      lastData = now;
    }
    if (serving) {
      int rc = serve(ch, ch.connections.front());
      if (rc != 0) lastData = nowMs();
      if (rc < 0) {
        std::string why = ch.connections.front().closedWhy;
        closeServed(ch, why.empty() ? "after an error" : why.c_str());
      }
    }
    if (ch.connections.size() > 1 &&
        nowMs() - ch.connections.front().lastActivity > kIdleHandOverMs) {
      closeServed(ch, "silent while another waits");
    }
    if (draining) {
      now = nowMs();
      if (now - lastData >= kDrainQuietMs || now - drainStart >= kDrainMaxMs) return;
    }
  }
}

}  // namespace

int tsrecvRun(const TsrecvOptions& options) {
  if (!options.convertInputs.empty()) {
    ConvertOptions c;
    c.inputs = options.convertInputs;
    c.to = options.convertTo;
    c.record = recordOptions(options);
    return recordConvert(c);
  }
  Server server(options);
  return server.run();
}
