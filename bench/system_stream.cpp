// bench/system_stream.cpp: the reference streams of bench/run_system_bench.
//
// Two roles, one process each, so that a reference run has the same shape
// as a run of the program (one sending process with one thread and one TCP
// connection per board, one receiving process with one thread per
// connection, as zivida-tsrecv):
//
//   bench_system_stream sink --port P --channels N
//     listens on P .. P+N-1, takes one connection on each, reads on one
//     thread per connection into a 65536-byte buffer and throws the bytes
//     away; ends when every connection has been opened and closed and
//     prints {"bytes": B} on stdout.
//
//   bench_system_stream send --port P --channels N --blocks K
//                            [--block-size S] [--replay FILE --format F]
//     one thread per channel connects to P+c-1, sizes its socket buffers as
//     the transfer client does (up to 4 MB), sends the 1024-byte mode-4 open
//     block and then K blocks of S bytes (default 65536) with send(), and
//     keeps the connections open until SIGTERM (as the program keeps its
//     channels open until stop), so the receiving end is measured the same
//     way in both. Without --replay a block is a fixed byte pattern; with it the
//     blocks are the data blocks recorded by zivida-tsrecv --out (format F),
//     each at the start of an S-byte block and sent in turn, so that a
//     zivida-tsrecv in mode 4 decodes exactly what the program sent it.
//
// The script measures both ends from outside (socket byte counts and
// /proc), so nothing here times itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/tsrecv/tsrecv.h"

namespace {

constexpr int kOpenBlock = 1024;
constexpr int kBufferTargetKB = 4096;

struct Options {
  std::string role;
  int port = 0;
  int channels = 1;
  long long blocks = 0;
  int blockSize = 65536;
  std::string replay;
  int format = 4;
};

bool parse(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->role = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--port") o->port = atoi(v);
    else if (key == "--channels") o->channels = atoi(v);
    else if (key == "--blocks") o->blocks = atoll(v);
    else if (key == "--block-size") o->blockSize = atoi(v);
    else if (key == "--replay") o->replay = v;
    else if (key == "--format") o->format = atoi(v);
    else return false;
  }
  if ((argc - 2) % 2 != 0) return false;
  if (o->port < 1 || o->channels < 1 || o->channels > 64 || o->port + o->channels - 1 > 65535)
    return false;
  if (o->blockSize < kOpenBlock || o->blockSize > (1 << 20)) return false;
  return o->role == "sink" || (o->role == "send" && o->blocks >= 0);
}

void sizeBuffers(int fd) {
  for (int kb = 32; kb <= kBufferTargetKB; kb += 32) {
    int bytes = kb * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) break;
  }
  for (int kb = 32; kb <= kBufferTargetKB; kb += 32) {
    int bytes = kb * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) break;
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

/* ------------------------------------------------------------------------ */
/* Sink                                                                      */
/* ------------------------------------------------------------------------ */

// One connection of the sink, on a thread of its own: accepts once, reads
// until the peer closes, returns the bytes read.
int64_t sinkChannel(int listenFd, size_t blockSize) {
  std::vector<uint8_t> buffer(blockSize);
  size_t have = 0;
  int64_t bytes = 0;
  int fd = -1;
  for (;;) {
    pollfd p = {fd >= 0 ? fd : listenFd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fd < 0) {
      fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      continue;
    }
    // As zivida-tsrecv reads: up to the rest of the current block.
    ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    bytes += n;
    have += static_cast<size_t>(n);
    if (have == buffer.size()) have = 0;
  }
  if (fd >= 0) close(fd);
  close(listenFd);
  return bytes;
}

int runSink(const Options& o) {
  std::vector<int> listenFds;
  for (int c = 0; c < o.channels; ++c) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(o.port + c);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 4) != 0) {
      fprintf(stderr, "bench_system_stream: cannot listen on port %d: %s\n", o.port + c,
              strerror(errno));
      return 2;
    }
    listenFds.push_back(fd);
  }
  printf("listening on 127.0.0.1:%d-%d\n", o.port, o.port + o.channels - 1);
  fflush(stdout);

  // One thread per connection, as zivida-tsrecv has: the sink must not be
  // what limits a stream of several connections.
  std::vector<int64_t> bytes(listenFds.size(), 0);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < listenFds.size(); ++c)
    threads.emplace_back([&, c] { bytes[c] = sinkChannel(listenFds[c], static_cast<size_t>(o.blockSize)); });
  int64_t total = 0;
  for (size_t c = 0; c < threads.size(); ++c) {
    threads[c].join();
    total += bytes[c];
  }
  printf("{\"bytes\": %" PRId64 "}\n", total);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Sender                                                                    */
/* ------------------------------------------------------------------------ */

// The recorded data blocks of FILE, each at the start of a zeroed block.
bool loadReplay(const Options& o, std::vector<std::vector<uint8_t>>* blocks) {
  FILE* f = fopen(o.replay.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> all;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.insert(all.end(), chunk, chunk + n);
  fclose(f);
  size_t pos = 0;
  size_t capacity = static_cast<size_t>(o.blockSize);
  while (pos < all.size()) {
    TsCounts counts;
    size_t left = std::min(all.size() - pos, capacity);
    int64_t end = o.format == 3 ? tsDecodeFormat3(all.data() + pos, left, &counts)
                                : tsDecodeFormat4(all.data() + pos, left, 0, &counts);
    if (end <= 0) return false;
    std::vector<uint8_t> block(capacity, 0);
    memcpy(block.data(), all.data() + pos, static_cast<size_t>(end));
    blocks->push_back(std::move(block));
    pos += static_cast<size_t>(end);
  }
  return !blocks->empty();
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendChannel(const Options& o, int channel, const std::vector<std::vector<uint8_t>>* blocks,
                 int* fdOut) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sizeBuffers(fd);
  sockaddr_in sa = loopback(o.port + channel);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  // The mode-4 open block: 1, the block size (little-endian), the block size
  // (big-endian) at 12 and 0xffffffff at 16.
  uint8_t open[kOpenBlock] = {};
  uint32_t size = static_cast<uint32_t>(o.blockSize);
  open[0] = 1;
  memcpy(open + 4, &size, 4);
  uint32_t big = htonl(size);
  memcpy(open + 12, &big, 4);
  memset(open + 16, 0xff, 4);
  bool ok = sendAll(fd, open, sizeof open);
  std::vector<uint8_t> pattern;
  if (blocks->empty()) {
    pattern.resize(static_cast<size_t>(o.blockSize));
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + channel);
  }
  for (long long b = 0; ok && b < o.blocks; ++b) {
    const std::vector<uint8_t>& block =
        blocks->empty() ? pattern : (*blocks)[static_cast<size_t>(b) % blocks->size()];
    ok = sendAll(fd, block.data(), block.size());
  }
  *fdOut = fd;
  return ok;
}

int runSend(const Options& o) {
  std::vector<std::vector<uint8_t>> blocks;
  if (!o.replay.empty() && !loadReplay(o, &blocks)) {
    fprintf(stderr, "bench_system_stream: no format %d blocks in %s\n", o.format,
            o.replay.c_str());
    return 2;
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(static_cast<size_t>(o.channels), 0);
  std::vector<int> fds(static_cast<size_t>(o.channels), -1);
  for (int c = 0; c < o.channels; ++c)
    threads.emplace_back([&, c] {
      size_t i = static_cast<size_t>(c);
      ok[i] = sendChannel(o, c, &blocks, &fds[i]);
    });
  for (auto& t : threads) t.join();
  for (int c = 0; c < o.channels; ++c) {
    if (!ok[static_cast<size_t>(c)]) {
      fprintf(stderr, "bench_system_stream: channel %d failed\n", c + 1);
      return 1;
    }
  }
  printf("{\"replay_blocks\": %zu}\n", blocks.size());
  fflush(stdout);
  // The connections stay open until SIGTERM ends the process.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr,
            "usage: bench_system_stream sink --port P --channels N\n"
            "       bench_system_stream send --port P --channels N --blocks K [--block-size S]\n"
            "                                [--replay FILE --format 3|4]\n");
    return 2;
  }
  return o.role == "sink" ? runSink(o) : runSend(o);
}
