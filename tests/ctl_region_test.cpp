// Tests of the region-of-interest figures against analytic Gaussians on
// straight backgrounds, and of their edges and undefined cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/json.h"
#include "tools/ctl/region.h"

namespace {

// Expected counts of a Gaussian of area A at mean mu, width sigma, on a
// background a + b x cell, rounded to whole counts.
// noise: counts scattered by noise x sqrt(expected) (Gaussian, a fixed
// seed; 1 is Poisson-like, more is a sample repeated noise^2 times).
std::vector<uint32_t> gaussian(uint32_t cells, double area, double mu, double sigma, double a,
                               double b, double noise = 0) {
  std::vector<uint32_t> c(cells);
  uint64_t rng = 12345;
  auto unit = [&] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(rng >> 11) + 1) / 9007199254740993.0;
  };
  for (uint32_t i = 0; i < cells; ++i) {
    double g = area / (std::sqrt(2 * M_PI) * sigma) * std::exp(-(i - mu) * (i - mu) / (2 * sigma * sigma));
    double expected = g + a + b * i;
    double z = std::sqrt(-2 * std::log(unit())) * std::cos(2 * M_PI * unit());
    c[i] = static_cast<uint32_t>(std::max(0.0, std::round(expected + noise * std::sqrt(expected) * z)));
  }
  return c;
}

TEST(Region, FiguresOfAnalyticGaussiansOnStraightBackgrounds) {
  struct Case {
    double area, mu, sigma, a, b;
    uint32_t first, last;
    double noise;
  };
  const Case cases[] = {
      {1e6, 1000, 20, 0, 0, 900, 1100, 0},        // the done-when region
      {2e5, 1000.37, 20, 0, 0, 880, 1120, 0},     // a mean between cells
      {5e5, 300.5, 4, 50, 0, 270, 331, 0},        // narrow, on a flat continuum
      {5e5, 2000, 35, 400, -0.1, 1800, 2200, 0},  // wide, on a falling continuum
      {1e5, 120, 2.5, 10, 0.05, 100, 140, 0},     // a few cells wide
      {2.6e5, 1000, 20, 8, 0, 900, 1100, 1},      // Poisson-like counts
      {2.6e5, 1000, 20, 8, 0, 900, 1100, 2.5},    // a sample counted six times
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> cells = gaussian(4096, c.area, c.mu, c.sigma, c.a, c.b, c.noise);
    RegionFigures r;
    std::string why;
    ASSERT_TRUE(regionCompute(cells.data(), 4096, c.first, c.last, &r, &why)) << why;
    const double fwhm = 2 * std::sqrt(2 * std::log(2.0)) * c.sigma;
    const double n = c.last - c.first + 1;
    double gross = 0;
    for (uint32_t i = c.first; i <= c.last; ++i) gross += cells[i];
    EXPECT_EQ(r.sum, gross) << c.mu;
    // The line under the peak is the background given (its edges hold
    // almost no peak counts), within the rounding of the cells.
    if (c.noise == 0) EXPECT_NEAR(r.background, n * (c.a + c.b * (c.first + c.last) / 2), n * 0.5 + 1) << c.mu;
    EXPECT_NEAR(r.net, c.area, c.area * 2e-3 + n + 3 * c.noise * std::sqrt(gross)) << c.mu;
    EXPECT_NEAR(r.netError, std::sqrt(gross + n * n / 4 * 2 * (c.a + c.b * c.mu) / 3), 0.05 * r.netError + 1) << c.mu;
    EXPECT_NEAR(r.centroid, c.mu, c.noise == 0 ? 0.02 : 0.15) << c.mu;
    // Poisson spread of the positions: about sigma / sqrt(area) without background.
    if (c.a == 0) EXPECT_NEAR(r.centroidError, c.sigma / std::sqrt(c.area), 0.05 * c.sigma / std::sqrt(c.area)) << c.mu;
    EXPECT_NEAR(r.fwhm, fwhm, fwhm * (c.noise > 0 ? 0.03 : c.sigma < 5 ? 0.03 : 0.01)) << c.mu << " " << c.noise;
    EXPECT_NEAR(r.fwhmError, r.fwhm / std::sqrt(2 * r.net), 1e-9) << c.mu;
    EXPECT_NEAR(r.peakCell, c.mu, 1) << c.mu;
  }
}

TEST(Region, BadRegionsAreRefusedAndFlatOnesHaveNoPeak) {
  std::vector<uint32_t> cells(100, 7);
  RegionFigures r;
  std::string why;
  struct Bad {
    uint32_t length, first, last;
    const char* says;
  };
  const Bad bad[] = {{100, 50, 40, "the first cell 50 is above the last 40"},
                     {100, 10, 100, "the last cell 100 is beyond the spectrum (cells 0 to 99)"},
                     {0, 0, 0, "the spectrum has no cells"}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(regionCompute(cells.data(), b.length, b.first, b.last, &r, &why));
    EXPECT_EQ(why, b.says);
  }
  // A flat continuum: all of it background, no centroid or width.
  ASSERT_TRUE(regionCompute(cells.data(), 100, 10, 60, &r, &why));
  EXPECT_EQ(r.sum, 51 * 7);
  EXPECT_EQ(r.net, 0);
  EXPECT_TRUE(std::isnan(r.centroid));
  EXPECT_TRUE(std::isnan(r.fwhm));
  EXPECT_NE(regionText("flat", r, 0, 0).find("no counts above the background line"), std::string::npos);
  JsonValue v;
  ASSERT_TRUE(jsonParse(regionJson(r, 0, 0), &v, &why)) << why;
  EXPECT_EQ(v.find("centroid")->type, JsonValue::Type::Null);
  // One cell: its own background.
  ASSERT_TRUE(regionCompute(cells.data(), 100, 99, 99, &r, &why));
  EXPECT_EQ(r.net, 0);
  // A line in one cell: half its height is crossed half a cell either side.
  std::vector<uint32_t> spike(200, 0);
  spike[120] = 1000;
  ASSERT_TRUE(regionCompute(spike.data(), 200, 100, 140, &r, &why));
  EXPECT_EQ(r.centroid, 120);
  EXPECT_EQ(r.centroidError, 0);
  EXPECT_EQ(r.fwhm, 1);
  EXPECT_EQ(r.net, 1000);
}

TEST(Region, CalibratedFiguresInJsonAndText) {
  std::vector<uint32_t> cells = gaussian(2048, 1e5, 1000, 20, 0, 0);
  RegionFigures r;
  std::string why;
  ASSERT_TRUE(regionCompute(cells.data(), 2048, 900, 1100, &r, &why));
  JsonValue v;
  ASSERT_TRUE(jsonParse(regionJson(r, 10, 0.5), &v, &why)) << why;
  EXPECT_NEAR(v.find("centroid")->number, 1000, 0.01);
  EXPECT_NEAR(v.find("centroid_kev")->number, 510, 0.01);
  EXPECT_NEAR(v.find("fwhm_kev")->number, 0.5 * v.find("fwhm")->number, 1e-3);
  EXPECT_EQ(v.find("first")->whole, 900);
  ASSERT_TRUE(jsonParse(regionJson(r, 0, 0), &v, &why)) << why;
  EXPECT_EQ(v.find("centroid_kev"), nullptr);
  std::string text = regionText("peak", r, 10, 0.5);
  EXPECT_NE(text.find("region of peak: cells 900 to 1100 (201 cells)"), std::string::npos) << text;
  EXPECT_NE(text.find("keV"), std::string::npos) << text;
}

}  // namespace
