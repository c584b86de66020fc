// monitor/monitor.h: publication of the statistics counters, the flush
// requests, the statistics thread and the heartbeat thread.
//
// The counters themselves live in counters/, below every folder that
// counts; this folder sits above them all and only reads the counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "counters/counters.h"
#include "protocol/protocol.h"

// Sets every counter, every DACQ_Stats and DACQ_ChannelHits element to 0 and prints
// "Data Acquisition Statistics counters now cleared\n".
void clearStats();
// Copies the counters into the DACQ_Stats elements (gLive.stats) and the
// hits of each board and channel into DACQ_ChannelHits.
void publishStats();
// Copies the hits of each board and channel into DACQ_ChannelHits.
void publishChannelHits();

// FlushRequest: one flag per BoardIndex (entry 0 unused). The heartbeat
// raises it, the board's acquisition thread clears it after serving it, the
// start action clears all eight.
extern std::atomic<int32_t> FlushRequest[kBoardCount + 1];

// Thread bodies, started by start-up; they never return.
void statisticsThread(void* arg);
void heartbeatThread(void* arg);
// Arms the capture of every channel's next trace every kWaveformArmMs
// (services/waveforms.h), so each slot is refreshed at most that often.
void waveformThread(void* arg);
