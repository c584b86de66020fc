// services/waveforms.cpp: the shared file of the last trace per channel.
#include "services/waveforms.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

// Keeps one trace per channel in a file that the writing process maps, and that readers open for
// themselves and copy with pread. waveformsOpen lays out a header and zeroed slots,
// waveformsArmAll sets a want bit per channel, and waveformCapture clears that bit and fills the
// slot. Writer and readers share no lock: a slot's sequence is odd while a capture writes it, even
// once complete and 0 before the first capture, and the read side retries on it. Until
// waveformsOpen has published the mapping, arming does nothing and a capture stores no trace.
std::atomic<uint16_t> gWaveformWant[kBoardCount];

namespace {

constexpr const char* kWaveformFile = "waveforms";
constexpr int kReadAttempts = 50;

std::atomic<uint8_t*> gMap{nullptr};

WaveformSlot* slotAt(uint8_t* map, int index) {
  return reinterpret_cast<WaveformSlot*>(map + sizeof(WaveformHeader) + index * sizeof(WaveformSlot));
}

// The sequence has to stay the first four bytes of a slot: readSlotFd fetches just those again to
// see whether the slot changed.
uint32_t sequenceOf(const uint8_t* slot) {
  uint32_t s;
  memcpy(&s, slot, 4);
  return s;
}

}  // namespace

// A second call while the file is mapped returns 0 and leaves the captured traces alone.
int waveformsOpen() {
  if (gMap.load(std::memory_order_acquire) != nullptr) return 0;
  int fd = platformOpenFile(kWaveformFile, O_RDWR | O_CREAT | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "zivida-dacq: no waveforms: %s\n", platformProblemText());
    return -1;
  }
  // A new layout every start-up: the slots of an earlier program are stale.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, kWaveformFileBytes) != 0) {
    fprintf(stderr, "zivida-dacq: no waveforms: %s: %s\n", platformPath(kWaveformFile).c_str(),
            strerror(errno));
    close(fd);
    return -1;
  }
  void* map = mmap(nullptr, kWaveformFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "zivida-dacq: no waveforms: cannot map %s: %s\n",
            platformPath(kWaveformFile).c_str(), strerror(errno));
    return -1;
  }
  WaveformHeader h{};
  h.magic = kWaveformMagic;
  h.version = kWaveformVersion;
  h.slots = kChannelHitsCount;
  h.slotBytes = sizeof(WaveformSlot);
  h.samplesMax = kWaveformSamplesMax;
  memcpy(map, &h, sizeof h);
  // Published last, with release, so a thread that sees the pointer also sees the finished header.
  gMap.store(static_cast<uint8_t*>(map), std::memory_order_release);
  return 0;
}

// No capture may be running: waveformCapture keeps using the pointer it loaded, which munmap makes
// invalid.
void waveformsClose() {
  for (auto& w : gWaveformWant) w.store(0, std::memory_order_relaxed);
  uint8_t* map = gMap.exchange(nullptr, std::memory_order_acq_rel);
  if (map != nullptr) munmap(map, kWaveformFileBytes);
}

void waveformsArmAll() {
  if (gMap.load(std::memory_order_acquire) == nullptr) return;
  for (auto& w : gWaveformWant) w.store(0xFFFF, std::memory_order_relaxed);
}

// Boards count from 1 and channels from 0. The sequence is loaded and then stored, not incremented
// atomically, so a slot can have only one writer at a time.
void waveformCapture(int board, int channel, uint64_t timestamp, uint32_t trailer1,
                     uint32_t trailer2, const uint16_t* samples, int count) {
  const int index = channelHitsIndex(board, channel);
  // Clears only this channel's bit, channel 3 with the mask 0xFFF7, and does so even when nothing
  // is stored below.
  gWaveformWant[board - 1].fetch_and(static_cast<uint16_t>(~(1u << channel)), std::memory_order_relaxed);
  uint8_t* map = gMap.load(std::memory_order_acquire);
  if (map == nullptr || count < 0) return;
  WaveformSlot* s = slotAt(map, index);
  std::atomic_ref<uint32_t> sequence(s->sequence);
  const uint32_t seq = sequence.load(std::memory_order_relaxed);
  // A sequence of 6 becomes 7 here and 8 at the end. The fence keeps the odd value ahead of the
  // data writes, and the final release store keeps the even one behind them.
  sequence.store(seq | 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const uint32_t n = static_cast<uint32_t>(count);
  s->board = static_cast<uint32_t>(board);
  s->channel = static_cast<uint32_t>(channel);
  s->traceSamples = n;
  // A longer trace is cut to the slot's room, while traceSamples keeps the full length so that a
  // reader can tell.
  s->samples = n < kWaveformSamplesMax ? n : kWaveformSamplesMax;
  s->trailer1 = trailer1;
  s->trailer2 = trailer2;
  s->timestamp = timestamp;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  s->capturedNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  memcpy(s->sample, samples, s->samples * sizeof(uint16_t));
  sequence.store((seq | 1) + 1, std::memory_order_release);
}

// Returns 1 with out filled, 0 when the channel has no trace yet, and -1 with the reason in why.
int waveformCheck(const uint8_t* header, const uint8_t* slot, int board, int channel,
                  Waveform* out, std::string* why) {
  WaveformHeader h;
  memcpy(&h, header, sizeof h);
  if (h.magic != kWaveformMagic || h.version != kWaveformVersion ||
      h.slots != static_cast<uint32_t>(kChannelHitsCount) || h.slotBytes != sizeof(WaveformSlot) ||
      h.samplesMax != kWaveformSamplesMax) {
    *why = "the waveforms file is not of this layout";
    return -1;
  }
  WaveformSlot s;
  memcpy(&s, slot, sizeof s);
  if (s.sequence == 0) return 0;
  if (s.sequence & 1) {
    *why = "the trace is being written";
    return -1;
  }
  // The sample count comes from the file, so it is bounded here before assign uses it to copy from
  // the fixed array.
  if (s.board != static_cast<uint32_t>(board) || s.channel != static_cast<uint32_t>(channel) ||
      s.samples > kWaveformSamplesMax || s.samples > s.traceSamples) {
    *why = "the slot of board " + std::to_string(board) + " channel " + std::to_string(channel) +
           " is damaged";
    return -1;
  }
  out->board = board;
  out->channel = channel;
  out->traceSamples = s.traceSamples;
  out->trailer1 = s.trailer1 & 0xFFFF;
  out->trailer2 = s.trailer2 & 0xFFFF;
  // Keeps the low 48 bits of the timestamp, as the trailers above keep their low 16.
  out->timestamp = s.timestamp & ((uint64_t{1} << 48) - 1);
  out->capturedNs = s.capturedNs;
  out->samples.assign(s.sample, s.sample + s.samples);
  return 1;
}

namespace {

// Reads the slot of board and channel from an open file (closed here).
int readSlotFd(int fd, int board, int channel, Waveform* out, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    *why = "the waveforms file is not a plain file";
    return -1;
  }
  uint8_t header[sizeof(WaveformHeader)];
  std::vector<uint8_t> slot(sizeof(WaveformSlot));
  const off_t at = static_cast<off_t>(sizeof(WaveformHeader) +
                                      channelHitsIndex(board, channel) * sizeof(WaveformSlot));
  int rc = -1;
  *why = "the waveforms file is shorter than its layout";
  if (pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
    // Sequences 8 then 9, or 7 and 7, lead to another try after 200 microseconds; 8 and 8 settle
    // the result, good or bad. Fifty tries bound the sleeping to about 10 ms.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      if (pread(fd, slot.data(), slot.size(), at) != static_cast<ssize_t>(slot.size())) break;
      uint8_t again[4];
      if (pread(fd, again, 4, at) != 4) break;
      // Unchanged across the copy and complete: a trace of one capture.
      if (sequenceOf(again) == sequenceOf(slot.data())) {
        rc = waveformCheck(header, slot.data(), board, channel, out, why);
        if (rc >= 0 || (sequenceOf(again) & 1) == 0) break;
      }
      usleep(200);
    }
  }
  close(fd);
  return rc;
}

// Has to pass before readSlotFd, which turns board and channel into a file offset without checking
// them.
bool validChannel(int board, int channel, std::string* why) {
  if (board >= 1 && board <= kBoardCount && channel >= 0 && channel < kChannelsPerBoard) return true;
  *why = "no such board and channel";
  return false;
}

}  // namespace

int waveformRead(int board, int channel, Waveform* out, std::string* why) {
  if (!validChannel(board, channel, why)) return -1;
  int fd = platformOpenFile(kWaveformFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // no program has written one
  return readSlotFd(fd, board, channel, out, why);
}

// Like waveformRead, but for the run directory given by home; a home that cannot be opened counts
// as no trace and leaves why unset.
int waveformReadIn(const std::string& home, int board, int channel, Waveform* out,
                   std::string* why) {
  if (!validChannel(board, channel, why)) return -1;
  int homeFd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homeFd < 0) return 0;
  // O_NONBLOCK keeps the open from waiting if the name is a FIFO, which readSlotFd then refuses as
  // not a regular file.
  int fd = openat(homeFd, kWaveformFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved before close, which may change errno.
  int e = errno;
  close(homeFd);
  if (fd < 0) {
    if (e == ENOENT) return 0;
    *why = e == ELOOP ? "the waveforms file is a link; not read" : strerror(e);
    return -1;
  }
  return readSlotFd(fd, board, channel, out, why);
}
