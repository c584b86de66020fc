// monitor/monitor.cpp: the counters' publication into DACQ_Stats and the
// flush request flags.
#include "monitor/monitor.h"

#include <cstdio>

#include "platform/interference.h"
#include "services/livevars.h"
#include "services/services.h"

// Read by every acquisition thread at every pass: on lines of their own.
alignas(kInterferenceBytes) std::atomic<int32_t> FlushRequest[kBoardCount + 1];

void clearStats() {
  statsZero();
  for (int i = 0; i < kStatsCount; ++i) netPut(gLive.stats[i], 0);
  for (int i = 0; i < kChannelHitsCount; ++i) netPut(gLive.channelHits[i], 0);
  printf("Data Acquisition Statistics counters now cleared\n");
}

void publishChannelHits() {
  int32_t hits[kChannelHitsCount];
  statsChannelHits(hits);
  for (int i = 0; i < kChannelHitsCount; ++i) netPut(gLive.channelHits[i], hits[i]);
}

void publishStats() {
  for (int i = 0; i < kStatsCount; ++i) netPut(gLive.stats[i], statsValue(i));
  publishChannelHits();
}
