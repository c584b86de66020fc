// Benchmarks of zivida-ctl: what an action costs a script from the call to
// the answer (against a thread that answers as zivida-dacq's dispatcher
// does), next to a plain NetVar read and the text view of a spectrum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "services/services.h"
#include "tools/ctl/ctl.h"

namespace {

// A run directory of its own, with stdout sent to /dev/null while it lives.
class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/zivida-ctl-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    netvarClose();
    eventsReset();
    platformSetHome(dir_);
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~BenchHome() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    netvarClose();
    eventsReset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int run(std::vector<std::string> words) {
    std::vector<std::string> line = {"zivida-ctl", "--home", dir_};
    line.insert(line.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : line) argv.push_back(w.data());
    argv.push_back(nullptr);
    return ctlMain(static_cast<int>(line.size()), argv.data());
  }

 private:
  std::string dir_;
  int saved_ = -1;
};

// Answers every USR1 and USR2 like the dispatcher: EXEC_Signal, then
// EXEC_Action back to 0.
class Answerer {
 public:
  Answerer() {
    pid_t pid = getpid();
    assignNetInt("PID_EXEC", 0, 1, pid);
    handles_[0] = eventCreate(("Sig" + std::to_string(pid) + "_USR1").c_str());
    handles_[1] = eventCreate(("Sig" + std::to_string(pid) + "_USR2").c_str());
    action_ = getNetIntMem("EXEC_Action");
    signal_ = getNetIntMem("EXEC_Signal");
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (eventWaitAny(handles_, 2, 1) < 0) continue;
        std::atomic_ref<int>(*signal_).store(0, std::memory_order_release);
        std::atomic_ref<int>(*action_).store(0, std::memory_order_release);
      }
    });
  }
  ~Answerer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  int handles_[2];
  int* action_;
  int* signal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ActionRoundTrip(benchmark::State& state) {
  BenchHome home;
  Answerer program;
  for (auto _ : state) {
    if (home.run({"--timeout", "10", "reset"}) != kCtlOk) state.SkipWithError("not answered");
  }
}
BENCHMARK(BM_ActionRoundTrip)->UseRealTime();

void BM_GetInt(benchmark::State& state) {
  BenchHome home;
  assignNetInt("DACQ_Alive", 0, 1, 12345);
  for (auto _ : state) {
    if (home.run({"get", "DACQ_Alive"}) != kCtlOk) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_GetInt);

void BM_FormatSpectrum(benchmark::State& state) {
  std::vector<uint32_t> cells(static_cast<size_t>(state.range(0)));
  for (size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<uint32_t>((k * 2654435761u) >> 20);
  for (auto _ : state) {
    std::string text = ctlFormatSpectrum("bench", cells.data(), cells.size(), 120, 64);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatSpectrum)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
