// fuzz/tsrecv_fuzz.cpp: zivida-tsrecv's protocol checker and decoders on
// arbitrary bytes. The first byte picks mode, format and word order; the
// rest is the byte stream of one connection, fed unit by unit as the server
// does. Nothing may read or write outside the units, and no size taken from
// the stream may grow memory past kTsMaxBlockSize.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/tsrecv/tsrecv.h"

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

  TsStream stream(mode, format, order);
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
    if (a.close) break;
    if (!a.keep) unit.clear();
  }
  return 0;
}
