// Fuzz target: what "zivida-ctl serve" makes of a client's bytes: the
// request head (request line, query string, headers), then the spectrum
// query of its parameters against a spectrum whose cell count the first
// four input bytes give. Input: cells (4 bytes, little-endian), then the
// request bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "tools/ctl/serve.h"
#include "tools/ctl/serve_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t cells = getLE32(data);
  std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  http::Request req;
  http::Response bad;
  size_t headSize = 0, bodySize = 0;
  http::Parse p = http::parseHead(bytes, &req, &headSize, &bodySize, &bad);
  if (p == http::Parse::Incomplete && bytes.size() >= http::kMaxHead) __builtin_trap();
  if (p == http::Parse::Bad && (bad.status < 400 || bad.status > 505 || bad.body.empty())) {
    __builtin_trap();
  }
  if (p != http::Parse::Done) return 0;
  if (headSize > bytes.size() || headSize > http::kMaxHead) __builtin_trap();
  if (req.target.size() > http::kMaxTarget || req.target.empty() || req.target[0] != '/') __builtin_trap();
  if (req.query.size() > http::kMaxQueryParams || req.headers.size() > http::kMaxHeaders) __builtin_trap();
  for (const auto& [name, value] : req.headers) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are kept in lower case
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
  }
  // The spectrum query: when taken, it lies within the spectrum and asks
  // for at most the bins one answer holds.
  serve::CellQuery q;
  if (serve::parseCellQuery(req.query, cells, &q).empty()) {
    if (q.first > q.last || q.last >= cells || q.rebin == 0 || q.rebin > q.last - q.first + 1) {
      __builtin_trap();
    }
    if ((q.last - q.first) / q.rebin + 1 > static_cast<uint64_t>(serve::kMaxBins)) __builtin_trap();
  }
  // An answer carries its length whatever the request was.
  http::Response res;
  res.body = req.path;
  std::string out = http::serialize(res, req.method == "HEAD", !req.close, {});
  if (out.find("Content-Length: " + std::to_string(req.path.size()) + "\r\n") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
