// tools/ctl/region.cpp: the figures of a region of interest (region.h).
#include "tools/ctl/region.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSigmaToFwhm = 2.3548200450309493;  // 2 sqrt(2 ln 2)

// The linear half-maximum crossing between cells a and b (net counts da on
// the high side, db on the low side of half).
double crossing(double a, double da, double b, double db, double half) {
  // The signed step b - a lets one formula serve both sides of the peak. With a = 10, da = 60, b =
  // 9, db = 40 and half = 50 it gives 10 - 10 / 20 = 9.5.
  return da == db ? a : a + (b - a) * (da - half) / (da - db);
}

std::string number(double v, const char* format) {
  // JSON has no NaN or infinity, so an undefined figure has to become null here; regionJson relies
  // on this for each figure it formats.
  if (!std::isfinite(v)) return "null";
  char text[64];
  snprintf(text, sizeof text, format, v);
  return text;
}

// "v +- e" for the text view, "-" when undefined.
std::string withError(double v, double e, const char* format) {
  if (!std::isfinite(v)) return "-";
  return number(v, format) + " +- " + number(e, format);
}

}  // namespace

// *out is reset before the checks, so a refused region leaves default figures, and *why is written
// only on refusal. The order matters: the empty spectrum goes first so that length - 1 cannot
// wrap, and after the other two checks the region holds at least one cell.
bool regionCompute(const uint32_t* cells, uint32_t length, uint32_t first, uint32_t last,
                   RegionFigures* out, std::string* why) {
  *out = RegionFigures();
  if (length == 0) {
    *why = "the spectrum has no cells";
    return false;
  }
  if (first > last) {
    *why = "the first cell " + std::to_string(first) + " is above the last " + std::to_string(last);
    return false;
  }
  if (last >= length) {
    *why = "the last cell " + std::to_string(last) + " is beyond the spectrum (cells 0 to " +
           std::to_string(length - 1) + ")";
    return false;
  }
  RegionFigures& r = *out;
  r.first = first;
  r.last = last;
  const uint32_t n = last - first + 1;
  // A quarter of the region at most, so the two edges stay apart: 20 cells give k = 3, 10 give 2.
  // Under 4 cells the quotient is 0 and k is raised to 1, which the divisions by k need.
  uint32_t k = n / 4 < kRegionEdgeCells ? n / 4 : kRegionEdgeCells;
  if (k == 0) k = 1;
  double leftSum = 0, rightSum = 0;
  for (uint32_t j = 0; j < k; ++j) {
    leftSum += cells[first + j];
    rightSum += cells[last - j];
  }
  r.leftLevel = leftSum / k;
  r.rightLevel = rightSum / k;
  // The line through the edge means, each at the middle of its edge cells.
  const double xl = first + (k - 1) / 2.0, xr = last - (k - 1) / 2.0;
  // In a region of one cell both edges are that cell and xr equals xl; the line is then flat
  // instead of dividing by zero.
  const double slope = xr > xl ? (r.rightLevel - r.leftLevel) / (xr - xl) : 0;
  auto line = [&](double x) { return r.leftLevel + slope * (x - xl); };

  double centroidSum = 0;
  double best = -std::numeric_limits<double>::infinity();
  uint32_t peak = first;
  for (uint32_t i = first; i <= last; ++i) {
    const double c = cells[i], d = c - line(i);
    r.sum += c;
    // Cells below the line count with their negative net, so that these weights add up to the same
    // net that divides the sum later.
    centroidSum += d * i;
    if (d > best) {
      best = d;
      peak = i;
    }
  }
  // A straight line summed over n cells is n times its value at the middle: levels 10 to 19 over
  // ten cells give 10 x 14.5 = 145.
  r.background = n * line((first + last) / 2.0);
  const double edgeVariance = leftSum / (double(k) * k) + rightSum / (double(k) * k);
  r.net = r.sum - r.background;
  // The background is n / 2 times the sum of the two edge means, hence the squared factor. With n
  // = 20, k = 3, 30 counts in each edge and sum = 1000: edgeVariance = 60 / 9, and the error is
  // sqrt(1000 + 100 x 6.67), about 40.8.
  r.netError = std::sqrt(r.sum + (n / 2.0) * (n / 2.0) * edgeVariance);
  r.peakCell = peak;
  // Without a positive net the divisions below have no meaning. The region itself is valid, so the
  // call still succeeds and the sum, background and net stay usable.
  if (!(r.net > 0)) {
    r.centroid = r.centroidError = r.fwhm = r.fwhmError = kNaN;
    return true;
  }
  r.centroid = centroidSum / r.net;
  double spread = 0;
  // Weighted with the gross counts, not the net ones, because the background's counts fluctuate
  // too.
  for (uint32_t i = first; i <= last; ++i) spread += cells[i] * (i - r.centroid) * (i - r.centroid);
  r.centroidError = std::sqrt(spread) / r.net;

  // The half-maximum crossings on either side of the largest net count, on
  // the net counts smoothed over a window of about a tenth of the width
  // (from the second moment), so that one high cell of a noisy peak does
  // not set the maximum; the window's own width is taken out again
  // (variances add: a box of w cells adds (w^2 - 1) / 12).
  double moment = 0;
  for (uint32_t i = first; i <= last; ++i) moment += (cells[i] - line(i)) * (i - r.centroid) * (i - r.centroid);
  moment = moment > 0 ? moment / r.net : 0;
  // A sigma of 10 cells gives 2.35, cut to w = 2, a window of 5 cells. Below a sigma of about 4.25
  // cells w is 0 and the net counts stay unsmoothed.
  const int w = static_cast<int>(kSigmaToFwhm * std::sqrt(moment) / 10);  // half-window
  std::vector<double> smooth(n);
  for (uint32_t j = 0; j < n; ++j) {
    double sum = 0;
    int used = 0;
    for (int o = -w; o <= w; ++o) {
      const int64_t at = static_cast<int64_t>(j) + o;
      // The window is cut off at the ends of the region and averaged over the cells left; offset 0
      // is always inside, so used is never 0.
      if (at < 0 || at >= static_cast<int64_t>(n)) continue;
      sum += cells[first + at] - line(static_cast<double>(first + at));
      ++used;
    }
    smooth[j] = sum / used;
  }
  uint32_t top = 0;
  for (uint32_t j = 1; j < n; ++j)
    if (smooth[j] > smooth[top]) top = j;
  const double half = smooth[top] / 2;
  double left = kNaN, right = kNaN;
  // Walking outward from the top stops at the first cell below half, so a second peak further out
  // does not widen the result. Positions here count from the region's first cell, which is enough
  // since only their difference is used.
  for (uint32_t j = top; j > 0; --j) {
    if (smooth[j - 1] < half) {
      left = crossing(j, smooth[j], j - 1, smooth[j - 1], half);
      break;
    }
  }
  for (uint32_t j = top; j + 1 < n; ++j) {
    if (smooth[j + 1] < half) {
      right = crossing(j, smooth[j], j + 1, smooth[j + 1], half);
      break;
    }
  }
  r.fwhm = smooth[top] > 0 ? right - left : kNaN;  // NaN when a side has no crossing
  if (w > 0 && std::isfinite(r.fwhm)) {
    // For w = 2 the box adds (25 - 1) / 12 = 2 to the variance: a measured width of 24 cells
    // becomes about 23.77. If nothing positive remains, the measured width is kept.
    const double sigma2 = (r.fwhm / kSigmaToFwhm) * (r.fwhm / kSigmaToFwhm) - ((2.0 * w + 1) * (2.0 * w + 1) - 1) / 12;
    r.fwhm = sigma2 > 0 ? kSigmaToFwhm * std::sqrt(sigma2) : r.fwhm;
  }
  r.fwhmError = std::isfinite(r.fwhm) ? r.fwhm / std::sqrt(2 * r.net) : kNaN;
  return true;
}

std::string regionJson(const RegionFigures& r, double offset, double gain) {
  std::string out = "{\"first\": " + std::to_string(r.first) + ", \"last\": " +
                    std::to_string(r.last) + ", \"sum\": " + number(r.sum, "%.0f") +
                    ", \"background\": " + number(r.background, "%.3f") +
                    ", \"left_level\": " + number(r.leftLevel, "%.4g") +
                    ", \"right_level\": " + number(r.rightLevel, "%.4g") +
                    ", \"net\": " + number(r.net, "%.3f") +
                    ", \"net_error\": " + number(r.netError, "%.3f") +
                    ", \"centroid\": " + number(r.centroid, "%.4f") +
                    ", \"centroid_error\": " + number(r.centroidError, "%.4f") +
                    ", \"fwhm\": " + number(r.fwhm, "%.4f") +
                    ", \"fwhm_error\": " + number(r.fwhmError, "%.4f") +
                    ", \"peak_cell\": " + number(r.peakCell, "%.0f");
  // A gain of 0 means no calibration. The offset moves positions only; widths and errors scale
  // with the size of the gain, so a negative gain keeps them positive. Undefined figures stay NaN
  // through the arithmetic and come out as null.
  if (gain != 0) {
    out += ", \"calibration\": {\"offset\": " + number(offset, "%.9g") + ", \"gain\": " +
           number(gain, "%.9g") + "}" +
           ", \"centroid_kev\": " + number(offset + gain * r.centroid, "%.4f") +
           ", \"centroid_error_kev\": " + number(std::fabs(gain) * r.centroidError, "%.4f") +
           ", \"fwhm_kev\": " + number(std::fabs(gain) * r.fwhm, "%.4f") +
           ", \"fwhm_error_kev\": " + number(std::fabs(gain) * r.fwhmError, "%.4f");
  }
  return out + "}";
}

std::string regionText(const std::string& name, const RegionFigures& r, double offset,
                       double gain) {
  std::string out = "region of " + name + ": cells " + std::to_string(r.first) + " to " +
                    std::to_string(r.last) + " (" + std::to_string(r.last - r.first + 1) +
                    " cells)\n";
  out += "sum         " + number(r.sum, "%.0f") + "\n";
  out += "background  " + number(r.background, "%.1f") + " (line from " +
         number(r.leftLevel, "%.4g") + " to " + number(r.rightLevel, "%.4g") +
         " counts per cell)\n";
  out += "net         " + withError(r.net, r.netError, "%.1f") + "\n";
  out += "centroid    " + withError(r.centroid, r.centroidError, "%.3f") + " cells";
  // Unlike the JSON, the text leaves the energy out when the figure is undefined. With offset 5
  // and gain 0.5, a centroid at cell 1000 reads 505 keV.
  if (gain != 0 && std::isfinite(r.centroid))
    out += "   " + withError(offset + gain * r.centroid, std::fabs(gain) * r.centroidError, "%.3f") +
           " keV";
  out += "\nFWHM        " + withError(r.fwhm, r.fwhmError, "%.3f") + " cells";
  if (gain != 0 && std::isfinite(r.fwhm))
    out += "   " + withError(std::fabs(gain) * r.fwhm, std::fabs(gain) * r.fwhmError, "%.3f") +
           " keV";
  out += "\n";
  if (!std::isfinite(r.centroid)) out += "(no counts above the background line)\n";
  return out;
}
