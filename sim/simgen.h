// sim/simgen.h: internal to sim/. The per-board configuration and the block
// maker of the simulated crate, shared by the crate (sim.cpp) and the pure
// generator simGenerate.
//
// Cost: a board keeps four block buffers whose samples are written once; a
// block of the usual layout (whole traces from value 0) is made by writing
// only the header, the three timestamp words and the four trailer values of
// each trace into the next buffer (two 64-bit stores a trace with two values
// per word), from a table of candidate hits drawn once per board. Blocks of another layout (a cut trace, the rest of one, a
// block without header, the last block, a replayed block) are written value
// by value and mark their buffer for a rebuild before its next fast use.
// A pulse board also copies each trace's samples from a row of a pulse
// table built once (one memcpy a trace), so its blocks stay far cheaper to
// make than to decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace simgen {

constexpr uint16_t kMarkerAdc = 0xEAD;
constexpr uint16_t kMarkerSpecial = 0xDAC;
constexpr uint64_t kSyncPeriod = 0x10000;
constexpr uint64_t kTimestampLimit = uint64_t{1} << 48;
constexpr int kBuffers = 4;
// Candidate ADC hits (increment, channel, trailer values) drawn once per
// board and used in turn, so that the hot loop makes no random draw.
constexpr uint32_t kCandidates = 1024;
// A board with detector-like content (peaks, background, weights, pulse)
// draws this many, so that a line's centroid and width measured on one
// channel's spectrum are not those of a small repeated sample.
constexpr uint32_t kDetectorCandidates = 65536;
constexpr int kMaxLines = 16;
// Pulse shapes: the trace samples of a pulse board come from a table of
// rows (height level x noise variant) built once, kept within this size.
constexpr uint32_t kPulseLevels = 128;
constexpr uint32_t kPulseVariants = 8;
constexpr size_t kPulseTableBytes = size_t{1} << 20;
constexpr uint16_t kPulseBaseline = 0x100;

// A Gaussian line of the first trailer value.
struct Line {
  double mean = 0, sigma = 1, weight = 1;
};

enum NotReady : int { kNotReadyFail = 0, kNotReadyZero = 1 };

struct BoardConfig {
  uint32_t boardId = 0x82;
  uint32_t traceReg = 16;
  uint32_t width = 4;
  uint32_t channels = 16;
  uint64_t seed = 1;
  uint64_t hits = UINT64_MAX;       // UINT64_MAX: no end
  double rate = 0;                  // 0: as fast as read
  uint32_t tick = 100;
  uint64_t tsStart = 0;
  uint32_t id17Every = 0;
  uint32_t id18Every = 0;
  uint32_t shortEvery = 0;
  uint32_t failEvery = 0;
  uint32_t noheaderEvery = 0;
  uint32_t cutEvery = 0;
  uint32_t jumpEvery[4] = {0, 0, 0, 0};  // index 1 small, 2 medium, 3 large
  uint32_t badTrailerEvery = 0;
  uint32_t badTrailerMask = 0xF;
  uint64_t stallAfter = UINT64_MAX;  // UINT64_MAX: never
  uint32_t echoXor = 0;
  std::vector<uint32_t> failControls;
  int notReady = kNotReadyFail;
  std::string replay;
  bool traceFromRecord = false;  // trace and width of a replay taken from FILE.json
  bool widthFromRecord = false;
  // Detector-like content; all absent: the uniform candidates of the seed.
  Line lines[kMaxLines];            // peaks=
  int lineCount = 0;
  double background = 0;            // fraction of hits from the continuum
  double backgroundScale = 0;       // its mean in cells (0: a third of the highest line)
  bool pulse = false;               // pulse=RISE:DECAY:NOISE
  double rise = 0, decay = 0, noise = 0;  // in samples, samples, ADC units
  double channelWeights[16] = {};   // channel_weights=; all 0: equal
  bool weighted = false;

  bool detector() const { return lineCount > 0 || background > 0 || pulse || weighted; }
};

// What one block holds.
struct Tally {
  uint32_t adc = 0, sync16 = 0, special17 = 0, special18 = 0;
  uint32_t cut = 0, noheader = 0;
  uint32_t jumps[4] = {0, 0, 0, 0};
  uint32_t badTrailers = 0;
};

// One trace to place.
struct Trace {
  uint16_t header;
  uint8_t jump;
  uint8_t bad;
  uint64_t ts;
  uint16_t trailer[4];
};

// The crate-wide part of a configuration and the boards' configurations.
struct CrateConfig {
  int devices[kSimMaxDevices];  // device numbers in order
  int deviceCount = 0;
  uint32_t recordCap = 4096;
  BoardConfig board[kSimMaxDevices];  // by device number
  bool present[kSimMaxDevices] = {};
};

// Parses a ZIVIDA_SIM text. 0, or -1 with a message on stderr.
int parseConfig(const char* text, CrateConfig* out);

class BlockMaker {
 public:
  BlockMaker() = default;
  BlockMaker(const BlockMaker&) = delete;
  BlockMaker& operator=(const BlockMaker&) = delete;
  ~BlockMaker();

  // Prepares the maker for a board. 0, or -1 with a message (replay file).
  int init(const BoardConfig& config, int device);
  // Makes the next block. Returns its 4096 bytes (valid until the next call)
  // and what it holds, or null when the board makes no more blocks. When
  // hits is not null the block's traces are appended, with block index
  // blockIndex.
  const uint8_t* make(Tally* tally, std::vector<SimHit>* hits, uint32_t blockIndex);
  // Timestamp clock back to ts_start (a rising bit 9 of module register 0x39).
  void resetClock();
  // Traces of a whole block of the usual layout (for the rate model).
  uint32_t slotsPerBlock() const { return slots_; }

 private:
  bool nextRecord(Trace* t, Tally* tally);
  void nextCandidate();
  void buildCandidates();
  void cutTrace(Trace* t);
  void rebuild(int k);
  void putValue(uint8_t* b, uint32_t i, uint16_t v) const;
  void putTraceValue(uint8_t* b, uint32_t i, uint16_t v) const;
  void zeroValues(uint8_t* b, uint32_t from, uint32_t to) const;
  void patch(uint8_t* b, uint32_t pos, const Trace& t) const;
  void writeTrace(uint8_t* b, uint32_t pos, const Trace& t, int k, uint32_t slot) const;
  void traceValues(uint16_t* v, const Trace& t, int k, uint32_t slot) const;
  uint16_t sample(int k, uint32_t slot, uint32_t j) const;
  void buildDetectorCandidates();
  void buildPulses();
  // The sample bytes of a pulse with first trailer value t1 at ts.
  const uint8_t* pulseRow(uint32_t t1, uint64_t ts) const {
    uint32_t level = static_cast<uint32_t>((uint64_t{t1 & 0x7FFF} * pulseScale_) >> 32);
    if (level >= kPulseLevels) level = kPulseLevels - 1;
    return pulses_.data() + (level * pulseVariants_ + ((ts >> 4) & (pulseVariants_ - 1))) * rowBytes_;
  }
  // The baseline without a pulse, for the id-16 to 18 records.
  const uint8_t* quietRow() const { return pulses_.data() + kPulseLevels * pulseVariants_ * rowBytes_; }
  bool pulseRows() const { return rowBytes_ != 0; }
  const uint8_t* pulseSamples(const Trace& t) const {
    return (t.header & 0xFFF) == kMarkerAdc ? pulseRow(t.trailer[0], t.ts) : quietRow();
  }
  void note(std::vector<SimHit>* hits, uint32_t block, uint32_t pos, const Trace& t,
            bool cut) const;
  const uint8_t* makeReplay(Tally* tally);
  template <bool kTwoPerWord, bool kPulse>
  void fillPlain(uint8_t* b, Tally* tally);

  BoardConfig cfg_;
  bool twoPerWord_ = true;
  uint32_t stride_ = 2;   // bytes from one value to the next
  uint32_t values_ = 2048;
  uint32_t L_ = 32;
  uint32_t slots_ = 0;    // 0: L cannot be made, blocks of zeros
  uint32_t nch_ = 16;
  bool plain_ = true;     // no per-hit faults and no id-17/18 records
  alignas(64) uint8_t buf_[kBuffers][kSimBlockBytes];
  bool dirty_[kBuffers] = {};  // init() marks every buffer for a rebuild
  int next_ = 0;

  uint64_t rng_ = 0;
  struct Entry {
    uint64_t header;   // 0xEAD | channel << 12
    uint32_t inc;      // timestamp step, 1 to 2 x tick - 1
    uint32_t trailer;  // first | second trailer value << 16
  };
  std::vector<Entry> candidates_;  // kCandidates, or kDetectorCandidates
  uint64_t candMask_ = kCandidates - 1;
  std::vector<uint8_t> pulses_;    // rows of sample bytes, as placed in a block
  size_t rowBytes_ = 0;            // (L - 8) values
  uint32_t pulseVariants_ = 1;     // a power of two
  uint64_t pulseScale_ = 0;        // level = t1 x scale >> 32
  uint64_t drawn_ = 0;        // candidates taken so far
  uint64_t clock_ = 0;        // timestamp of the last ADC hit on the clock
  uint64_t nextSync_ = 0;
  uint64_t reference_ = 0;    // the decoder's previous ADC timestamp
  bool haveReference_ = false;
  uint64_t adcMade_ = 0;
  uint64_t blocksMade_ = 0;
  bool pending17_ = false, pending18_ = false;
  bool pendingJump_[4] = {false, false, false, false};
  bool haveCandidate_ = false;
  uint64_t candTs_ = 0;
  uint16_t candChannel_ = 0, candT1_ = 0, candT2_ = 0;
  std::vector<uint16_t> carry_;  // values of a cut trace still to place
  uint32_t carryFrom_ = 0;       // first value of carry_ not yet placed
  int replayFd_ = -1;
  bool ended_ = false;
};

}  // namespace simgen
