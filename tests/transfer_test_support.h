// tests/transfer_test_support.h: peers for the transfer and output tests.
//
// WireServer: a scripted in-test TCP server on 127.0.0.1 (kernel-chosen
// port) that records every byte of every connection, answers mode-1 units
// and injects the faults the client must survive.
// TsrecvProcess: a real zivida-tsrecv process on consecutive free ports,
// stopped with SIGTERM; its JSON summary is read with summaryCount.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/testsupport.h"

/* ------------------------------------------------------------------------ */
/* WireServer                                                                */
/* ------------------------------------------------------------------------ */

struct WireScript {
  size_t openBytes = 1024;   // first unit of a connection (0: none, mode 6)
  size_t blockBytes = 256;   // every further unit
  bool reply = false;        // 32-byte reply after every unit (mode 1)
  uint16_t status = 0;       // status of the replies
  int closeAfterUnits = -1;  // on the first connection: close after N units, no reply
  int resetAfterUnits = -1;  // on the first connection: reset after N units
  int partialReplyAt = -1;   // on the first connection: unit N gets 10 reply bytes, then close
};

class WireServer {
 public:
  explicit WireServer(const WireScript& script) : script_(script) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(listenFd_, 8) != 0) {
      ADD_FAILURE() << "WireServer cannot listen";
    }
    socklen_t len = sizeof(sa);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~WireServer() { stop(); }

  int port() const { return port_; }

  // Waits until the server has seen conns connections closed by the client
  // (or by the script) and returns the bytes of each connection.
  std::vector<std::vector<uint8_t>> waitConnections(size_t conns, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_ >= conns) return done_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ADD_FAILURE() << "only " << finished_ << " of " << conns << " connections ended";
    return done_;
  }

  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    close(listenFd_);
  }

 private:
  void loop() {
    int connection = 0;
    while (!stop_.load()) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd, connection++ == 0);
    }
  }

  void finish(std::vector<uint8_t>&& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(std::move(bytes));
    ++finished_;
  }

  void serve(int fd, bool first) {
    std::vector<uint8_t> bytes;
    size_t unitStart = 0;
    int units = 0;
    uint8_t buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (stop_.load()) break;
      if (r <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
      bool ended = false;
      for (;;) {
        size_t unit = (units == 0 && script_.openBytes > 0) ? script_.openBytes : script_.blockBytes;
        if (bytes.size() - unitStart < unit) break;
        unitStart += unit;
        ++units;
        if (first && units == script_.closeAfterUnits) {
          ended = true;
          break;
        }
        if (first && units == script_.resetAfterUnits) {
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
          ended = true;
          break;
        }
        uint8_t reply[32] = {};
        reply[2] = static_cast<uint8_t>(script_.status >> 8);
        reply[3] = static_cast<uint8_t>(script_.status);
        if (first && units == script_.partialReplyAt) {
          send(fd, reply, 10, MSG_NOSIGNAL);
          ended = true;
          break;
        }
        if (script_.reply) send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
      }
      if (ended) break;
    }
    close(fd);
    finish(std::move(bytes));
  }

  WireScript script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> done_;
  size_t finished_ = 0;
};

// A server that takes the protocol's bytes and never answers: with Reads
// it accepts and reads everything but never replies (a mode-1 server that
// hangs); with NeverReads it accepts and reads nothing (a receiver whose
// window stays at zero); with NeverAccepts it listens with a full accept
// queue, so a connect gets no answer at all (an unreachable host).
class SilentServer {
 public:
  enum Kind { Reads, NeverReads, NeverAccepts };
  explicit SilentServer(Kind kind) : kind_(kind) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(listenFd_, kind == NeverAccepts ? 0 : 8) != 0) {
      ADD_FAILURE() << "SilentServer cannot listen";
    }
    socklen_t len = sizeof(sa);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (kind == NeverAccepts) {
      fillAcceptQueue(sa);
    } else {
      thread_ = std::thread([this] { loop(); });
    }
  }
  ~SilentServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    close(listenFd_);
  }
  int port() const { return port_; }
  // Whether the connects filled the queue (NeverAccepts): a further connect
  // got no answer within 300 ms.
  bool queueFull() const { return queueFull_; }

 private:
  // Connects until one connect is not answered: from then on the kernel
  // drops every SYN to the port.
  void fillAcceptQueue(const sockaddr_in& sa) {
    for (int i = 0; i < 16 && !queueFull_; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fds_.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      queueFull_ = poll(&p, 1, 300) == 0;
    }
  }
  void loop() {
    uint8_t buf[65536];
    while (!stop_.load()) {
      // Connections the client closed stay open (and out of the poll) until
      // the end, so that no descriptor number is reused under the loop.
      std::vector<pollfd> polls{{listenFd_, POLLIN, 0}};
      if (kind_ == Reads)
        for (size_t i = 0; i < fds_.size(); ++i)
          if (!ended_[i]) polls.push_back({fds_[i], POLLIN, 0});
      if (poll(polls.data(), polls.size(), 20) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd >= 0) {
          fds_.push_back(fd);
          ended_.push_back(false);
        }
      }
      for (size_t i = 1; i < polls.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n;
        while ((n = recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN))
          for (size_t k = 0; k < fds_.size(); ++k)
            if (fds_[k] == polls[i].fd) ended_[k] = true;
      }
    }
  }
  Kind kind_;
  int listenFd_ = -1;
  int port_ = 0;
  bool queueFull_ = false;
  std::vector<int> fds_;
  std::vector<bool> ended_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A port on which nothing listens (bound once, then released).
inline int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

/* ------------------------------------------------------------------------ */
/* TsrecvProcess                                                             */
/* ------------------------------------------------------------------------ */

class TsrecvProcess {
 public:
  // Starts zivida-tsrecv with args (besides --port, --channels, --summary and
  // --quiet, which this adds) on a free run of channels ports. interruptIgnored:
  // the program starts with SIGINT ignored, as a shell starts a background job.
  bool start(const std::vector<std::string>& args, int channels, const std::string& dir,
             bool interruptIgnored = false) {
    const char* build = std::getenv("ZIVIDA_BUILD_DIR");
    std::string binary = std::string(build ? build : ".") + "/bin/zivida-tsrecv";
    summary_ = dir + "/summary.json";
    std::string outPath = dir + "/tsrecv.out";
    errPath_ = dir + "/tsrecv.err";
    // A listening line left by an earlier process in the same directory
    // must not be taken for this one's.
    std::remove(outPath.c_str());
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 30; ++attempt) {
      port_ = 20000 + static_cast<int>(rng() % 30000);
      std::vector<std::string> all = args;
      for (const std::string& a : {std::string("--port"), std::to_string(port_),
                                   std::string("--channels"), std::to_string(channels),
                                   std::string("--summary"), summary_, std::string("--quiet")})
        all.push_back(a);
      // Everything the child needs is built before fork: the test process
      // has threads, so the child only opens, dups and execs.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (interruptIgnored) signal(SIGINT, SIG_IGN);
        execv(binary.c_str(), argv.data());
        _exit(127);
      }
      for (int wait = 0; wait < 1000; ++wait) {
        if (readFile(outPath).find("listening on") != std::string::npos) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // could not bind: try other ports
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    ADD_FAILURE() << "zivida-tsrecv did not start: " << readFile(errPath_);
    return false;
  }

  int port() const { return port_; }

  // The signal (SIGTERM by default), wait, and the summary text; expects
  // exit code 0.
  std::string stop(int signo = SIGTERM) {
    if (pid_ <= 0) return "";
    kill(pid_, signo);
    // A program that does not end on the signal fails the test instead of
    // holding it for ever.
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 2000 && !ended; ++wait) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "zivida-tsrecv did not end on signal " << signo;
    }
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zivida-tsrecv status " << status;
    return readFile(summary_);
  }

  std::string errors() const { return readFile(errPath_); }

  ~TsrecvProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string summary_;
  std::string errPath_;
};

// A count of the summary: the totals for channel 0, else channel c's.
inline int64_t summaryCount(const std::string& json, const char* name, int channel = 0) {
  size_t from = 0;
  if (channel > 0) {
    from = json.find("\"channel\": " + std::to_string(channel) + ",");
    if (from == std::string::npos) return -1;
  }
  std::string key = std::string("\"") + name + "\": ";
  size_t at = json.find(key, from);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}
