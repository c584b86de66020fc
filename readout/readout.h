// readout/readout.h: block decoding, timestamp tracking and time ordering,
// and the encoders of the two output formats.
//
// dacq_readout(b) turns the RTDEx stream of board b into encoded hits, one
// trace per call, staged in 32-bit units in the board's EventBuffer. The
// histogrammers (histogram/) and the output buffers (output/) read the
// staged event after the pass: EventLength[b] units from the start of
// EventBuffer[b].
//
// Byte order: the EventBuffer holds the bytes as they go on the wire.
// Format-4 words are 32-bit little-endian; format-3 words are 16-bit
// little-endian, two to a unit, the first in the lower bytes. Write and read
// them with putLE16/putLE32/getLE16/getLE32 of platform/platform.h.
//
// Threads: everything per board is touched only by the acquisition thread
// that serves the board (with one thread for all boards, by that thread).
#pragma once

#include <cstdint>

#include "boardcontrol/boardcontrol.h"

constexpr int kEventBufferUnits = 16384;              // 32-bit units
constexpr int kEventBufferBytes = kEventBufferUnits * 4;

struct ReadoutStaging {
  alignas(64) uint8_t EventBuffer[kBoardSlots][kEventBufferBytes];
  int32_t StagedLength[kBoardSlots];  // units placed during the current pass
  int32_t EventLength[kBoardSlots];   // units of the event handed on
  int32_t EventCount[kBoardSlots];    // events since the thread started
};

extern ReadoutStaging gStaging;

// Address of unit u of board b's EventBuffer.
inline uint8_t* eventUnit(int board, int unit) {
  return gStaging.EventBuffer[board] + static_cast<size_t>(unit) * 4;
}
