// The residuals figure, the log-probability row of the chains figure, the truth marks and the PDF
// copies, rendered for real (PLplot with cairo).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "plotting/chains_figure.h"
#include "plotting/corner_plot.h"
#include "plotting/lc_figure.h"
#include "plotting/plot_page.h"
#include "plotting/residuals_figure.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

// Pixels of exactly (or, with a tolerance, nearly) this colour.
std::size_t pixels_near(const Raster& page, std::uint32_t rgb, int tolerance = 0) {
  std::size_t n = 0;
  for (const std::uint32_t p : page.pixels) {
    bool near = true;
    for (int shift : {0, 8, 16})
      near = near &&
             std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) <= tolerance;
    n += near ? 1 : 0;
  }
  return n;
}

constexpr std::uint32_t kSteelBlue = 0x4682B4;

ResidualPanel panel(std::string band, std::string color, double scale, bool spread) {
  ResidualPanel p;
  p.band = std::move(band);
  p.color = std::move(color);
  for (int i = 0; i < 200; ++i) {
    p.phase.push_back((i + 0.5) / 200.0);
    p.residual.push_back(scale * std::sin(i * 1.7));
  }
  if (spread)
    for (int g = 0; g < 100; ++g) {
      p.spread_lo.push_back(-0.3 * scale);
      p.spread_hi.push_back(0.3 * scale);
    }
  p.rms = scale / std::sqrt(2.0);
  p.reduced_chi2 = 1.02;
  return p;
}

TEST(ResidualsFigure, OnePanelPerBandEachOnItsOwnScaleWithTheSpreadShaded) {
  // Residuals a thousand times apart: each panel still fills its height with its points.
  const std::vector<ResidualPanel> panels{panel("SDSS_g", "royalblue", 0.001, true),
                                          panel("SDSS_r", "darkorange", 1.0, false)};
  const Raster page = render_residuals_figure(panels);
  EXPECT_EQ(page.width, kResidualsWidth);
  EXPECT_EQ(page.height, static_cast<int>((0.7 + 0.7 + 1.9 * 2) * 300));
  // The dots of both bands, the first band's spread as a light royal-blue band (30 % over white).
  EXPECT_GT(pixels_near(page, 0x4169E1), 2000u);
  EXPECT_GT(pixels_near(page, 0xFF8C00), 2000u);
  // The first band's spread: 30 % black over white, in its panel only (rows of the page's halves).
  const auto grey_in_rows = [&](int first, int end) {
    std::size_t n = 0;
    for (int row = first; row < end; ++row)
      for (int col = 0; col < page.width; ++col) {
        const std::uint32_t p = page.pixels[static_cast<std::size_t>(row * page.width + col)] & 0xFFFFFFu;
        n += p == 0xB3B3B3u || p == 0xB2B2B2u ? 1 : 0;
      }
    return n;
  };
  const int middle = static_cast<int>((0.7 + 1.9) * 300);
  EXPECT_GT(grey_in_rows(0, middle), 20000u);
  EXPECT_LT(grey_in_rows(middle, page.height), 2000u);  // anti-aliased text alone

  std::vector<ResidualPanel> bad{panel("a", "royalblue", 1.0, true)};
  bad[0].spread_hi.pop_back();
  EXPECT_THROW((void)render_residuals_figure(bad), std::invalid_argument);
  EXPECT_THROW((void)render_residuals_figure({}), std::invalid_argument);

  const testing::TempDir dir;
  draw_residuals_figure(panels, dir / "lc_residuals.png");
  EXPECT_GT(std::filesystem::file_size(dir / "lc_residuals.png"), 1000u);
}

Chain walks(std::size_t steps, std::size_t walkers, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.1);
  Chain c{steps, walkers, dim, std::vector<double>(steps * walkers * dim)};
  for (std::size_t w = 0; w < walkers; ++w)
    for (std::size_t k = 0; k < dim; ++k) {
      double x = static_cast<double>(k);
      for (std::size_t s = 0; s < steps; ++s) c.data[(s * walkers + w) * dim + k] = x += step(rng);
    }
  return c;
}

LogProbs log_probs_of(const Chain& c) {
  LogProbs lp{c.steps, c.walkers, std::vector<double>(c.steps * c.walkers)};
  // One value per step: i / walkers is the step, a whole number by design.
  for (std::size_t i = 0; i < lp.data.size(); ++i)
    lp.data[i] = -1000.0 / (1.0 + static_cast<double>(i / c.walkers));  // NOLINT(bugprone-integer-division)
  return lp;
}

TEST(ChainsFigure, LogProbabilityRowFirstAndTruthsMarked) {
  const Chain stage1 = walks(700, 8, 2, 3);
  const Chain stage2 = walks(60, 8, 2, 4);
  const LogProbs lp1 = log_probs_of(stage1), lp2 = log_probs_of(stage2);
  const std::vector<std::string> labels{"q", "incl"};
  const Raster plain = render_chains_figure({&stage1, 500}, {&stage2, 0}, labels);
  const Raster with_lp = render_chains_figure({&stage1, 500, &lp1}, {&stage2, 0, &lp2}, labels);
  EXPECT_EQ(with_lp.height - plain.height, static_cast<int>(1.6 * 300));
  EXPECT_EQ(pixels_near(plain, kSteelBlue), 0u);
  // One stage's log-probabilities alone give no row.
  EXPECT_EQ(render_chains_figure({&stage1, 500, &lp1}, {&stage2, 0}, labels).height, plain.height);

  const std::vector<std::optional<double>> truths{0.0, std::nullopt};
  const Raster marked = render_chains_figure({&stage1, 500}, {&stage2, 0}, labels, truths);
  EXPECT_GT(pixels_near(marked, kSteelBlue), 2000u);  // a line across both columns of q's row

  LogProbs short_lp = lp2;
  short_lp.steps -= 1;
  EXPECT_THROW((void)render_chains_figure({&stage1, 500, &lp1}, {&stage2, 0, &short_lp}, labels),
               std::invalid_argument);
}

TEST(CornerPlot, TruthsAreMarkedAndAPdfCopyShowsThePlot) {
  std::mt19937_64 rng(9);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::size_t n = 2000, dim = 3;
  std::vector<double> samples(n * dim);
  for (double& v : samples) v = g(rng);
  const std::vector<std::string> labels{"q", "incl", "f"};
  EXPECT_EQ(pixels_near(render_corner(samples, n, dim, labels), kSteelBlue), 0u);
  const std::vector<std::optional<double>> truths{0.5, std::nullopt, -0.5};
  EXPECT_GT(pixels_near(render_corner(samples, n, dim, labels, truths), kSteelBlue), 3000u);

  const testing::TempDir dir;
  draw_corner(samples, n, dim, labels, dir / "corner.png", truths, dir / "corner.pdf");
  const std::string pdf = testing::read_file(dir / "corner.pdf");
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
  EXPECT_GT(pdf.size(), 10000u);
}

TEST(LcFigure, APdfCopyIsWrittenBesideThePngAndAFailureLeavesNoFile) {
  std::vector<PlotSeries> series{
      {SeriesKind::points, Panel::upper, {0.1, 0.5, 0.9}, {1.0, 0.8, 0.9}, {}, "royalblue", "a"},
      {SeriesKind::points, Panel::lower, {0.1, 0.5, 0.9}, {0.0, 0.01, -0.01}, {}, "royalblue", ""}};
  const testing::TempDir dir;
  draw_lc_figure(series, dir / "lc.png", 1, dir / "lc.pdf");
  EXPECT_EQ(testing::read_file(dir / "lc.pdf").rfind("%PDF-", 0), 0u);
  try {
    draw_lc_figure(series, dir / "lc2.png", 1, dir / "no_such_folder" / "lc.pdf");
    ADD_FAILURE();
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_folder/lc.pdf"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "no_such_folder" / "lc.pdf"));
}

// Stamped discs look as cairo's path-drawn ones: the same pixels inked, nearly all to the level.
TEST(PlotPage, StampedDotsMatchPathDrawnDotsAndBarsCoverTheirSpan) {
  using plotting_detail::Frame;
  using plotting_detail::PlotPage;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(3000), y(3000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = u(rng), y[i] = 0.5 + 0.2 * std::sin(6 * x[i]) + 0.05 * u(rng);
  const Frame frame{100, 100, 1100, 700, 0, 1, 0, 1};
  const Rgb blue{65, 105, 225};
  PlotPage drawn_page(1200, 800, 300);
  drawn_page.draw_dots(frame, x, y, 6.25, blue, 1.0);
  const Raster drawn = drawn_page.finish();
  PlotPage stamped_page(1200, 800, 300);
  stamped_page.stamp_dots(frame, x, y, 6.25, blue);
  const Raster stamped = stamped_page.finish();
  std::size_t inked = 0, far = 0;
  for (std::size_t i = 0; i < drawn.pixels.size(); ++i) {
    const std::uint32_t a = drawn.pixels[i], b = stamped.pixels[i];
    inked += a != 0xFFFFFFFFu ? 1 : 0;
    int d = 0;
    for (int shift : {0, 8, 16})
      d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    far += d > 32 ? 1 : 0;
  }
  EXPECT_GT(inked, 30000u);
  EXPECT_LT(static_cast<double>(far), 0.01 * static_cast<double>(inked));

  // A bar 4 pixels wide about x = 500 (within 1/16 pixel), from page row 300 to 400 (its ends
  // widened by 2).
  PlotPage bar_page(1200, 800, 300);
  const Frame pixels{0, 0, 1200, 800, 0, 1200, 800, 0};  // world = page pixels, y downwards
  bar_page.stamp_error_bars(pixels, std::vector<double>{500.0}, std::vector<double>{302.0}, std::vector<double>{398.0},
                            4.0, blue);
  const Raster bar = bar_page.finish();
  const auto at = [&](int col, int row) { return bar.pixels[static_cast<std::size_t>(row * 1200 + col)] & 0xFFFFFFu; };
  EXPECT_EQ(at(499, 300), 0x4169E1u);
  EXPECT_EQ(at(501, 399), 0x4169E1u);
  EXPECT_EQ(at(497, 350), 0xFFFFFFu);
  EXPECT_EQ(at(503, 350), 0xFFFFFFu);
  EXPECT_EQ(at(500, 299), 0xFFFFFFu);
  EXPECT_EQ(at(500, 400), 0xFFFFFFu);
}

// A trace doubling back on itself is laid on once, as one stroke: its pixels take the opacity of
// the line, not twice it; beyond the line's reach the page stays white.
TEST(PlotPage, TracesAreLaidOnOnceWhereTheyCrossThemselves) {
  using plotting_detail::Frame;
  using plotting_detail::PlotPage;
  PlotPage page(400, 200, 300);
  const Frame pixels{0, 0, 400, 200, 0, 400, 200, 0};  // world = page pixels, y downwards
  page.draw_trace(pixels, std::vector<double>{50, 350, 50}, std::vector<double>{100.5, 100.5, 100.5}, 2.0, Rgb{0, 0, 0},
                  0.5);
  const Raster out = page.finish();
  const auto grey = [&](int col, int row) { return out.pixels[static_cast<std::size_t>(row * 400 + col)] & 0xFFu; };
  EXPECT_EQ(grey(200, 100), 127u);  // white under half-opaque black, once (twice would give 63)
  EXPECT_EQ(grey(200, 98), 255u);
  EXPECT_EQ(grey(200, 102), 255u);
  EXPECT_EQ(grey(20, 100), 255u);
}

// Many traces at once (their coverage found on several threads) give the page of drawing them
// one by one.
TEST(PlotPage, TracesDrawnTogetherEqualTracesDrawnOneByOne) {
  using plotting_detail::Frame;
  using plotting_detail::PlotPage;
  std::mt19937_64 rng(4);
  std::normal_distribution<double> step(0.0, 0.05);
  std::vector<std::vector<double>> xs(9), ys(9);
  for (std::size_t t = 0; t < xs.size(); ++t) {
    double v = 0.5;
    for (int s = 0; s < 400; ++s) {
      xs[t].push_back(s);
      ys[t].push_back(v = std::clamp(v + step(rng), -0.2, 1.2));  // beyond the frame at times
    }
  }
  const Frame frame{50, 40, 950, 560, 0, 399, 0, 1};
  PlotPage together(1000, 600, 300);
  together.draw_traces(frame, xs, ys, 2.08, Rgb{0, 0, 0}, 0.3);
  PlotPage one_by_one(1000, 600, 300);
  for (std::size_t t = 0; t < xs.size(); ++t) one_by_one.draw_trace(frame, xs[t], ys[t], 2.08, Rgb{0, 0, 0}, 0.3);
  const Raster a = together.finish(), b = one_by_one.finish();
  EXPECT_TRUE(a.pixels == b.pixels);
  std::size_t outside = 0;  // nothing beyond the frame
  for (int row = 0; row < 600; ++row)
    for (int col = 0; col < 1000; ++col)
      if (row < 40 || row >= 560 || col < 50 || col >= 950)
        outside += a.pixels[static_cast<std::size_t>(row * 1000 + col)] != 0xFFFFFFFFu ? 1 : 0;
  EXPECT_EQ(outside, 0u);
}

}  // namespace
}  // namespace cbfit
