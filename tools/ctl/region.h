// tools/ctl/region.h: the figures of a region of interest of a spectrum,
// written once for `zivida-ctl spectrum region` and for serve's
// /api/spectra/NAME/region.
//
// A region is the cells first to last (both included). Its background is
// the straight line through the mean counts of the edge cells at either
// end (kRegionEdgeCells cells each, fewer in a narrow region), the
// usual estimate of a continuum under a peak; the figures of the peak are
// those of the counts above that line:
//   sum       the counts of every cell of the region (gross area)
//   net       sum less the background under the line, with its uncertainty
//             from Poisson counts in the cells and in the edge means
//   centroid  the mean cell of the net counts, with the uncertainty of a
//             mean of net-count positions (Poisson counts in each cell)
//   fwhm      the full width at half the net maximum, the half-maximum
//             crossings interpolated linearly between cells of the net
//             counts smoothed over about a tenth of the width (a noisy
//             top cell would set the maximum too high), the smoothing's
//             own width taken out; its uncertainty is that of a Gaussian
//             of the same width, fwhm / sqrt(2 net)
// Cell positions are the cell numbers (a cell's counts sit at its number).
// Pure arithmetic on a copy of the cells: no I/O, any thread.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kRegionEdgeCells = 3;

struct RegionFigures {
  uint32_t first = 0, last = 0;  // the region, cells
  double sum = 0;                // counts in the region
  double background = 0;         // counts under the background line
  double leftLevel = 0, rightLevel = 0;  // the line's counts per cell at the edges
  double net = 0, netError = 0;
  // Defined only when net > 0 (else NaN): no peak above the line.
  double centroid = 0, centroidError = 0;
  double fwhm = 0, fwhmError = 0;  // NaN also when no half-maximum crossing lies inside
  double peakCell = 0;             // the cell of the largest net count
};

// Computes the figures of cells first to last of a spectrum of length
// cells. Returns true, or false with *why saying what is wrong with the
// region (first above last, last beyond the spectrum, an empty spectrum).
bool regionCompute(const uint32_t* cells, uint32_t length, uint32_t first, uint32_t last,
                   RegionFigures* out, std::string* why);

// The figures as one JSON object (NaN as null). With a calibration (gain
// not 0) the positions and widths are also given in energy: "centroid_kev"
// and so on, value = offset + gain x cell.
std::string regionJson(const RegionFigures& r, double offset, double gain);
// The figures as the lines `zivida-ctl spectrum region` prints.
std::string regionText(const std::string& name, const RegionFigures& r, double offset, double gain);
