// services/waveforms.h: the last trace of each board and channel, in the
// shared file `waveforms` of the run directory, for the page's
// oscilloscope view (zivida-ctl serve, /api/traces/B/C).
//
// Writer: zivida-dacq. Start-up maps the file (waveformsOpen); a thread of
// its own arms every channel a few times a second (waveformsArmAll, every
// kWaveformArmMs); the acquisition thread of a board, when a block it has
// read holds a hit of an armed channel, copies that trace into the
// channel's slot and disarms it (waveformCapture). So a slot is written at
// most once per arming period whatever the rate, and the data path pays one
// relaxed load per block read (waveformWantedOn), nothing per hit. One
// thread serves a board at a time, so a slot has one writer; a slot's
// sequence is odd while it is written (a seqlock).
//
// Readers: any process, through waveformRead, which treats the file as
// hostile: the header must match this layout exactly, the slot must be
// complete and unchanged across the copy, and its numbers in range.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

constexpr uint32_t kWaveformMagic = 0x3146575Au;  // "ZWF1", little-endian
constexpr uint32_t kWaveformVersion = 1;
constexpr uint32_t kWaveformSamplesMax = 1024;    // a longer trace keeps its first ones
constexpr int kWaveformArmMs = 250;

// The file: a header, then one slot per board and channel by channelHitsIndex.
struct WaveformHeader {
  uint32_t magic;       // kWaveformMagic
  uint32_t version;     // kWaveformVersion
  uint32_t slots;       // kChannelHitsCount
  uint32_t slotBytes;   // sizeof(WaveformSlot)
  uint32_t samplesMax;  // kWaveformSamplesMax
  uint32_t reserved[11];
};
struct WaveformSlot {
  uint32_t sequence;       // even: complete; odd: being written; 0: never written
  uint32_t board;          // 1 to 8
  uint32_t channel;        // 0 to 15
  uint32_t samples;        // samples held, at most kWaveformSamplesMax
  uint32_t traceSamples;   // samples the trace had
  uint32_t trailer1;       // first and second trailer values
  uint32_t trailer2;
  uint32_t reserved0;
  uint64_t timestamp;      // 48-bit board timestamp of the hit
  int64_t capturedNs;      // CLOCK_REALTIME of the capture, ns
  uint32_t reserved[12];
  uint16_t sample[kWaveformSamplesMax];
};
static_assert(sizeof(WaveformHeader) == 64 && sizeof(WaveformSlot) == 96 + 2 * kWaveformSamplesMax);
constexpr size_t kWaveformFileBytes = sizeof(WaveformHeader) + kChannelHitsCount * sizeof(WaveformSlot);

// zivida-dacq start-up: creates or opens the file and maps it. 0, or -1
// (the program goes on without waveforms; the reason is on stderr).
int waveformsOpen();
void waveformsClose();
// Arms every channel (no file: nothing).
void waveformsArmAll();

// The armed channels of each board, a bit per channel (index board - 1):
// what the data path reads once per block read.
extern std::atomic<uint16_t> gWaveformWant[kBoardCount];
inline bool waveformWantedOn(int board) {
  return gWaveformWant[board - 1].load(std::memory_order_relaxed) != 0;
}
inline bool waveformWanted(int board, int channel) {
  return (gWaveformWant[board - 1].load(std::memory_order_relaxed) >> channel) & 1;
}
// Copies the trace of an ADC hit of board and channel (checked by the
// caller): its timestamp, first two trailer values and count samples, into
// its slot, and disarms the channel.
[[gnu::cold]] void waveformCapture(int board, int channel, uint64_t timestamp, uint32_t trailer1,
                                   uint32_t trailer2, const uint16_t* samples, int count);

// One trace as read back.
struct Waveform {
  int board = 0, channel = 0;
  uint32_t traceSamples = 0;
  uint32_t trailer1 = 0, trailer2 = 0;
  uint64_t timestamp = 0;
  int64_t capturedNs = 0;
  std::vector<uint16_t> samples;
};
// Reads the last trace of board (1-8) and channel (0-15) from the run
// directory's file. 1 with *out; 0 when the channel has had no trace (or
// there is no file); -1 with *why for a file that is not of this layout or
// a slot that never reads complete.
int waveformRead(int board, int channel, Waveform* out, std::string* why);
// The same for the run directory home, opened without following a link at
// home or the file (readers that do not use the process's run directory).
int waveformReadIn(const std::string& home, int board, int channel, Waveform* out,
                   std::string* why);
// The checks of waveformRead on bytes already read: header (64 bytes) and
// slot. Same results.
int waveformCheck(const uint8_t* header, const uint8_t* slot, int board, int channel,
                  Waveform* out, std::string* why);
