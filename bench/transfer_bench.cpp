// bench/transfer_bench.cpp: throughput of the output path on loopback.
//
// BM_XferToTsrecv: format-4 events through xfer_event -> xfer_block ->
// transferMultiTxData (mode 3, 65536-byte blocks) to a zivida-tsrecv
// process that checks and decodes every block; one sending thread per
// channel, as the acquisition threads do.
// BM_XferBlocksOnly: the same blocks to zivida-tsrecv with no events
// appended (each block counted full): the transfer client's own share.
// BM_PlainTcp: the same number of 65536-byte blocks per channel written with
// send() to a plain sink process that reads and drops them (one reader
// thread per connection): what loopback TCP gives at this block size.
// Compare bytes_per_second of the two at the same channel count.
// BM_XferEventOnly and BM_XferEventAfterSend: the appends alone, without a
// destination.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "output/output.h"
#include "output/output_state.h"
#include "platform/platform.h"
#include "readout/readout.h"
#include "readout/readout_state.h"
#include "services/settings.h"
#include "transfer/transfer.h"

namespace {

constexpr int kBlockBytes = 65536;
constexpr int64_t kBytesPerChannel = 128ll << 20;  // per iteration

std::string tsrecvBinary() {
  if (const char* build = std::getenv("ZIVIDA_BUILD_DIR"))
    return std::string(build) + "/bin/zivida-tsrecv";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin/zivida-tsrecv").string();
}

// Runs fn with stdout sent to /dev/null (the transfer client's progress lines).
template <typename Fn>
void quietly(Fn fn) {
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
}

struct Child {
  pid_t pid = -1;
  int port = 0;
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// zivida-tsrecv on channels consecutive ports; waits for its listening line.
Child startTsrecv(int channels, const std::string& dir) {
  std::mt19937 rng(std::random_device{}());
  std::string binary = tsrecvBinary();
  std::string outPath = dir + "/tsrecv.out";
  for (int attempt = 0; attempt < 30; ++attempt) {
    Child c;
    c.port = 20000 + static_cast<int>(rng() % 30000);
    std::vector<std::string> args = {binary, "--port", std::to_string(c.port), "--channels",
                                     std::to_string(channels), "--mode", "3", "--format", "4",
                                     "--summary", dir + "/summary.json", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      std::FILE* f = std::fopen(outPath.c_str(), "r");
      char line[128] = "";
      if (f) {
        std::fgets(line, sizeof(line), f);
        std::fclose(f);
      }
      if (std::strstr(line, "listening on")) return c;
      if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c.stop();
  }
  std::fprintf(stderr, "zivida-tsrecv did not start (%s)\n", binary.c_str());
  std::exit(1);
}

// A plain sink process: accepts channels connections on consecutive ports
// and reads each with its own thread until the peer closes.
Child startPlainSink(int channels) {
  int listeners[kOutputBoards] = {};
  Child c;
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 30; ++attempt) {
    c.port = 20000 + static_cast<int>(rng() % 30000);
    int bound = 0;
    for (; bound < channels; ++bound) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(c.port + bound));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        break;
      }
      listeners[bound] = fd;
    }
    if (bound == channels) break;
    for (int i = 0; i < bound; ++i) close(listeners[i]);
  }
  c.pid = fork();
  if (c.pid == 0) {
    std::vector<std::thread> readers;
    for (int i = 0; i < channels; ++i) {
      readers.emplace_back([fd = listeners[i]] {
        for (;;) {
          int conn = accept(fd, nullptr, nullptr);
          if (conn < 0) continue;
          static thread_local uint8_t buf[kBlockBytes];
          while (recv(conn, buf, sizeof(buf), 0) > 0) {
          }
          close(conn);
        }
      });
    }
    for (auto& t : readers) t.join();
    _exit(0);
  }
  for (int i = 0; i < channels; ++i) close(listeners[i]);
  return c;
}

// A format-4 hit as readout stages it: four items and a trace item with
// samples - 8 packed words; 10 + samples / 2 units (18 for 16 samples).
void stageHit(int b, int samples) {
  uint8_t* p = eventUnit(b, 0);
  const uint32_t items[10] = {0x81700012, 0x03456789, 0x81D00005, 0x03456789, 0xC0230123,
                              0x03456789, 0xC0330456, 0x03456789, 0x40230000, 0x03456789};
  for (int i = 0; i < 10; ++i) putLE32(p + 4 * i, items[i]);
  putLE32(p + 32, items[8] + static_cast<uint32_t>(samples));
  for (int i = 0; i < samples / 2; ++i) putLE32(p + 40 + 4 * i, 0x7FFF7FEF);
  gStaging.Cells[b].EventLength = 10 + samples / 2;
}

// The channels as start-up configures them for the bench's block size.
TransferChannelSettings channelSettings() {
  TransferChannelSettings channel;
  channel.blockSize = kBlockBytes;
  return channel;
}

void setUpOutput(const std::string& dir) {
  platformSetHome(dir);
  settingsUseLocalCells();
  ReadoutSettings s;
  s.format = 4;
  readoutSetSettings(s);
  netPut(gLive.multFactor, 1);
  netPut(gLive.txEnable, 1);
  transferSetDefaultMode(3);
  prepareOutputBuffers(32, kBlockBytes - 32);
}

std::string benchDir() {
  std::string dir = std::filesystem::temp_directory_path().string() + "/zivida-bench-" +
                    std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// The output path to a receiver: zivida-tsrecv, or the plain sink (which
// separates the sender's cost from the receiver's). blocksOnly: no events,
// every block flushed as a full one (the client's cost without appends).
void runXfer(benchmark::State& state, bool toTsrecv, bool blocksOnly = false) {
  const int channels = static_cast<int>(state.range(0));
  const int samples = static_cast<int>(state.range(1));
  const int64_t eventBytes = 4 * (10 + samples / 2);
  std::string dir = benchDir();
  setUpOutput(dir);
  Child server = toTsrecv ? startTsrecv(channels, dir) : startPlainSink(channels);
  quietly([&] {
    for (int b = 1; b <= channels; ++b) {
      outputActivate(b);
      stageHit(b, samples);
      openBoardTransfer("127.0.0.1", server.port, b, channelSettings());
    }
  });
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int b = 1; b <= channels; ++b) {
      threads.emplace_back([b, eventBytes, blocksOnly] {
        if (blocksOnly) {
          // A block of data units below the buffer length (the marker and
          // the header reserve fit), one pending event.
          for (int64_t i = 0; i < kBytesPerChannel / kBlockBytes; ++i) {
            gOutput.Cells[b].OutputFill.store((kBlockBytes - 64) / 4, std::memory_order_relaxed);
            gOutput.Cells[b].PendingEvents.store(1, std::memory_order_relaxed);
            xfer_block(b);
          }
          return;
        }
        int64_t events = kBytesPerChannel / eventBytes;
        for (int64_t i = 0; i < events; ++i) xfer_event(b, 0);
        xfer_block(b);
      });
    }
    for (auto& t : threads) t.join();
  }
  int64_t blocks = statsValue(kStatBlocksSent);
  quietly([&] {
    for (int b = 1; b <= channels; ++b) closeBoardTransfer(b);
  });
  server.stop();
  // Bytes on the wire: every block is blockSize bytes.
  state.SetBytesProcessed(blocks * kBlockBytes);
  state.counters["event_bytes"] = static_cast<double>(eventBytes);
  statsZero();
  std::filesystem::remove_all(dir);
}

void BM_XferToTsrecv(benchmark::State& state) { runXfer(state, true); }
void BM_XferToPlainSink(benchmark::State& state) { runXfer(state, false); }
void BM_XferBlocksOnly(benchmark::State& state) { runXfer(state, true, true); }

void BM_PlainTcp(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  Child sink = startPlainSink(channels);
  std::vector<int> fds;
  for (int c = 0; c < channels; ++c) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(sink.port + c));
    while (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fds.push_back(fd);
  }
  int64_t blocks = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < channels; ++c) {
      threads.emplace_back([fd = fds[c]] {
        static thread_local uint8_t block[kBlockBytes];
        for (int64_t i = 0; i < kBytesPerChannel / kBlockBytes; ++i) sendAll(fd, block, kBlockBytes);
      });
    }
    for (auto& t : threads) t.join();
    blocks += channels * (kBytesPerChannel / kBlockBytes);
  }
  for (int fd : fds) close(fd);
  sink.stop();
  state.SetBytesProcessed(blocks * kBlockBytes);
}

// The sender's own cost: xfer_event and the flush bookkeeping without a
// destination (no send). afterSend: the caches as a send leaves them; after
// each block, untimed, the buffer's 64 KiB are copied elsewhere (as the
// kernel copies a block into its own buffers), so that the appends find the
// buffer's lines out of the first-level cache, closer to a run.
void runAppends(benchmark::State& state, bool afterSend) {
  std::string dir = benchDir();
  setUpOutput(dir);
  netPut(gLive.txEnable, 0);
  outputActivate(1);
  stageHit(1, 16);
  static uint8_t elsewhere[4][kBlockBytes];
  int k = 0;
  for (auto _ : state) {
    for (int i = 0; i < 910; ++i) xfer_event(1, 0);  // about one block
    if (afterSend) {
      state.PauseTiming();
      memcpy(elsewhere[k], gOutput.buffer[1].bytes, kBlockBytes);
      k = (k + 1) & 3;
      benchmark::ClobberMemory();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * 910 * 72);
  statsZero();
  std::filesystem::remove_all(dir);
}

void BM_XferEventOnly(benchmark::State& state) { runAppends(state, false); }
void BM_XferEventAfterSend(benchmark::State& state) { runAppends(state, true); }

}  // namespace

BENCHMARK(BM_XferEventOnly);
BENCHMARK(BM_XferEventAfterSend);
// Args: channels, trace samples per hit (16: 72-byte events; 1984: 4032-byte).
BENCHMARK(BM_XferToTsrecv)->Args({1, 16})->Args({8, 16})->Args({1, 1984})->Args({8, 1984})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XferToPlainSink)->Args({1, 16})->Args({8, 16})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XferBlocksOnly)->Args({1, 16})->Args({8, 16})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcp)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
