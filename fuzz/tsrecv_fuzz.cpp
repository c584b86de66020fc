// fuzz/tsrecv_fuzz.cpp: zivida-tsrecv's protocol checker, decoders and
// recording path on arbitrary bytes. The first byte picks mode, format and
// word order; the rest is the byte stream of one connection, fed unit by
// unit as the server does, and every block the checker accepts is recorded
// into a run file on /dev/shm (a tmpfs), which must then complete with
// one row per hit in every hit table. The row decoder also gets the whole
// input unchecked. Nothing may read or write outside the units, and no
// size taken from the stream may grow memory past kTsMaxBlockSize.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tsrecv/record.h"
#include "tools/tsrecv/tsrecv.h"

namespace {

// The rows of the blocks into a fresh run file, its columns checked, then
// the end of its run.
void record(int format, int order, const std::vector<std::vector<uint8_t>>& blocks) {
  const std::string path = "/dev/shm/zivida-tsrecv-fuzz-" + std::to_string(getpid()) + ".h5";
  unlink(path.c_str());
  RunFile file;
  RunInfo info;
  info.format = format;
  info.chunkRows = 1024;
  info.compress = order != 0;
  std::string error;
  if (file.create(path, info, &error) != 0) __builtin_trap();
  RowDecoder decoder(format, order, 1);
  std::vector<BoardTotals> totals(1);
  std::vector<uint64_t> times;
  Column* c = file.boardColumns(1);
  for (const auto& b : blocks) decoder.decode(b.data(), b.size(), c, &totals[0], &times);
  const uint64_t hits = c[kColTimestamp].rows();
  if (hits != static_cast<uint64_t>(totals[0].hits) || times.size() != hits ||
      c[kColChannel].rows() != hits || c[kColTrailer2].rows() != hits ||
      c[kColSampleCount].rows() != hits || c[kColSampleOffset].rows() != hits ||
      (format == 4 && c[kColEventCount].rows() != hits) ||
      c[kColSamples].rows() < static_cast<uint64_t>(totals[0].samples) ||
      c[kColScanPosition].rows() != kScanPositionsPerHit * c[kColScanHit].rows() ||
      c[kColSyncKind].rows() != c[kColSyncTimestamp].rows() ||
      c[kColJumpHit].rows() != c[kColJumpStep].rows())
    __builtin_trap();
  for (int col = 0; col < kBoardColumns; ++col)
    if (!(kBoardColumnRows[col].format4Only && format != 4)) c[col].publish();
  if (!file.finish("now", totals, {true}, 0, &error)) __builtin_trap();
  unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = 1 + data[0] % 6;
  int format = (data[0] >> 3) & 1 ? 4 : 3;
  int order = (data[0] >> 4) & 1;
  ++data;
  --size;

  // The decoders alone, on the whole input.
  TsCounts c;
  tsDecodeFormat3(data, size, &c);
  tsDecodeFormat4(data, size, order, &c);
  record(format, order, {std::vector<uint8_t>(data, data + size)});

  TsStream stream(mode, format, order);
  std::vector<std::vector<uint8_t>> accepted;
  std::vector<uint8_t> unit;
  size_t pos = 0;
  while (pos < size) {
    size_t need = stream.need();
    if (need == 0 || need > static_cast<size_t>(kTsMaxBlockSize)) __builtin_trap();
    size_t have = unit.size();
    if (have > need) __builtin_trap();
    size_t take = need - have;
    if (take > size - pos) break;
    unit.insert(unit.end(), data + pos, data + pos + take);
    pos += take;
    TsStream::Action a = stream.feed(unit.data(), &c);
    if (a.data != nullptr &&
        (a.data < unit.data() || a.data + a.dataBytes > unit.data() + unit.size()))
      __builtin_trap();
    if (a.decoded) accepted.emplace_back(a.data, a.data + a.dataBytes);
    if (a.close) break;
    if (!a.keep) unit.clear();
  }
  if (!accepted.empty()) record(format, order, accepted);
  return 0;
}
