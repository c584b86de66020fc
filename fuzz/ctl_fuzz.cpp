// Fuzz target: zivida-ctl's text view of a spectrum, for any cells, terminal
// width and row limit. Input: width (2 bytes), rows (2 bytes), then the
// cells (4 bytes each, little-endian).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/ctl/ctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int width = static_cast<int16_t>(getLE16(data));
  int rows = static_cast<int16_t>(getLE16(data + 2));
  std::vector<uint32_t> cells((size - 4) / 4);
  for (size_t k = 0; k < cells.size(); ++k) cells[k] = getLE32(data + 4 + 4 * k);
  std::string text = ctlFormatSpectrum("fuzz", cells.data(), cells.size(), width, rows);
  // Every row ends its line; the view never grows past one line per cell
  // plus the three lines of summary and heading.
  size_t lines = 0;
  for (char c : text) lines += (c == '\n');
  if (text.empty() || text.back() != '\n' || lines > cells.size() + 3) __builtin_trap();
  return 0;
}
