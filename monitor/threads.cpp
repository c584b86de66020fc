// monitor/threads.cpp: the statistics thread and the heartbeat thread.
//
// Both are started once by start-up and run until the process ends, at the
// highest normal priority level. The statistics thread publishes counters
// and their rates every DACQ_StatsTime seconds while a run goes, and turns
// the spectrum "Stat" into the rate spectrum "Rate" when both exist with the
// same length. The heartbeat raises a flush request for every board that
// sent no block during its interval and publishes the counters.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "monitor/monitor.h"
#include "boardcontrol/boardcontrol.h"
#include "platform/platform.h"
#include "services/livevars.h"
#include "services/services.h"
#include "services/settings.h"
#include "services/waveforms.h"

namespace {

// The statistics thread handles at most this many spectrum cells; a longer
// "Stat"/"Rate" pair has its first kMaxRateCells cells turned into rates.
constexpr uint32_t kMaxRateCells = 65536;

struct StatisticsMemory {
  int32_t previous[kStatsCount];       // counter values at the last cycle
  int32_t rates[kStatsCount];          // last computed counter rates
  uint32_t previousCells[kMaxRateCells + 1];
  uint32_t rateCells[kMaxRateCells + 1];
  uint32_t snapshot[kMaxRateCells];
};
StatisticsMemory gStatMemory;  // the statistics thread's alone

// The period in seconds as a safe divisor and sleep: a value of 0 or less
// set by the run control counts as 1.
int32_t safePeriod(int* statsTime) {
  int32_t t = netGet(statsTime);
  return t > 0 ? t : 1;
}

// Sleeps one period of periodMs() milliseconds, reading the period again
// every 100 ms: a huge value set by mistake is undone as soon as the run
// control corrects it, instead of holding the thread for years.
template <typename Period>
void sleepOnePeriod(Period periodMs) {
  constexpr int64_t kSliceMs = 100;
  const int64_t start = platformNowNs();
  for (;;) {
    const int64_t elapsedMs = (platformNowNs() - start) / 1000000;
    const int64_t left = periodMs() - elapsedMs;
    if (left <= 0) return;
    platformSleepMs(left < kSliceMs ? left : kSliceMs);
  }
}

uint32_t loadCell(uint32_t* cell) {
  return std::atomic_ref<uint32_t>(*cell).load(std::memory_order_relaxed);
}
void storeCell(uint32_t* cell, uint32_t value) {
  std::atomic_ref<uint32_t>(*cell).store(value, std::memory_order_relaxed);
}

}  // namespace

void statisticsThread(void*) {
  printf("Statistics thread starting\n");
  if (platformSetCurrentThreadPriority(ThreadPriority::HighestNormal) != 0)
    reportSystemErrorToConsole("SetThreadPriority");

  StatisticsMemory& m = gStatMemory;
  memset(&m, 0, sizeof m);
  int* statsElement[kStatsCount];
  int* rateElement[kStatsCount];
  for (int i = 0; i < kStatsCount; ++i) {
    statsElement[i] = getNetIntArrayMem(netName("DACQ_Stats"), i);
    rateElement[i] = getNetIntArrayMem(netName("DACQ_Rates"), i);
  }
  int* state = getNetIntMem(netName("DACQ_State"));
  int* statsTime = getNetIntMem(netName("DACQ_StatsTime"));
  uint32_t* stat = nullptr;
  uint32_t* rate = nullptr;
  uint32_t statLength = 0, rateLength = 0;

  for (;;) {
    sleepOnePeriod([&] { return static_cast<int64_t>(safePeriod(statsTime)) * 1000; });

    if (netGet(state) != 2) {
      for (int i = 0; i < kStatsCount; ++i) netPut(rateElement[i], 0);
      if (stat) sasReleaseSpecMem("Stat", stat);
      if (rate) sasReleaseSpecMem("Rate", rate);
      stat = rate = nullptr;
      statLength = rateLength = 0;
      continue;
    }
    if (stat == nullptr && (stat = sasGetSpecMem("Stat")) != nullptr)
      statLength = sasGetSpecLen("Stat") >> 2;
    if (rate == nullptr && (rate = sasGetSpecMem("Rate")) != nullptr)
      rateLength = sasGetSpecLen("Rate") >> 2;
    if (statLength != rateLength) continue;

    for (int i = 0; i < kStatsCount; ++i) netPut(statsElement[i], statsValue(i));
    publishChannelHits();
    uint32_t cells = statLength < kMaxRateCells ? statLength : kMaxRateCells;
    if (stat && cells > 0)
      for (uint32_t k = 0; k < cells; ++k) m.snapshot[k] = loadCell(&stat[k]);

    int32_t t = safePeriod(statsTime);
    for (int i = 0; i < kStatsCount; ++i) {
      int32_t now = statsValue(i);
      // Counters only count up: the step is taken modulo 2^32, so a wrap
      // (a byte counter at 3 GB/s passes 2^31 every second) is a step, never
      // a fall. The rate is that step per second, unsigned in the bits of
      // the int element.
      uint32_t delta = static_cast<uint32_t>(now) - static_cast<uint32_t>(m.previous[i]);
      m.rates[i] = static_cast<int32_t>(delta / static_cast<uint32_t>(t));
      m.previous[i] = now;
    }
    if (rate && cells > 0) {
      for (uint32_t k = 0; k < cells; ++k) {
        m.rateCells[k] = (m.snapshot[k] - m.previousCells[k]) / static_cast<uint32_t>(t);
        m.previousCells[k] = m.snapshot[k];
      }
    }
    for (int i = 0; i < kStatsCount; ++i) netPut(rateElement[i], m.rates[i]);
    uint32_t rateCells = rateLength < kMaxRateCells ? rateLength : kMaxRateCells;
    if (rate && rateCells > 0)
      for (uint32_t k = 0; k < rateCells; ++k) storeCell(&rate[k], m.rateCells[k]);
  }
}

void heartbeatThread(void*) {
  printf("Heartbeat thread starting\n");
  if (platformSetCurrentThreadPriority(ThreadPriority::HighestNormal) != 0)
    reportSystemErrorToConsole("SetThreadPriority");
  for (int b = 1; b <= kBoardCount; ++b) FlushRequest[b].store(0, std::memory_order_relaxed);

  for (;;) {
    int32_t noted[kBoardCount + 1];
    for (int b = 1; b <= kBoardCount; ++b) noted[b] = statsValue(statBlocksSentIndex(b));
    sleepOnePeriod([] {
      int32_t p = boardPushEnable();
      return static_cast<int64_t>(p > 0 ? p : 60) * 16;
    });
    if (boardPushEnable() > 0) {
      for (int b = 1; b <= kBoardCount; ++b)
        if (statsValue(statBlocksSentIndex(b)) == noted[b])
          FlushRequest[b].store(1, std::memory_order_release);
    }
    publishStats();
  }
}

void waveformThread(void*) {
  if (platformSetCurrentThreadPriority(ThreadPriority::HighestNormal) != 0)
    reportSystemErrorToConsole("SetThreadPriority");
  // A plain sleep: a late arming only makes a waveform older, never wrong.
  for (;;) {
    waveformsArmAll();
    platformSleepMs(kWaveformArmMs);
  }
}
