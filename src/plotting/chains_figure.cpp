#include "plotting/chains_figure.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "plotting/axes_drawing.h"
#include "plotting/plot_page.h"
#include "util/errors.h"

namespace cbfit {
namespace {

using plotting_detail::Frame;
using plotting_detail::PlotPage;
using plotting_detail::RowRange;

constexpr double kDpi = 300;
constexpr double kWidthInches = 12;
constexpr double kRowInches = 1.6;
constexpr double kHeaderInches = 0.5;
constexpr double kFooterInches = 0.7;
constexpr double kLeft = 0.1, kRight = 0.97, kGap = 0.05;  // fractions of the width
constexpr double kRowGap = 0.12;                           // fraction of a row
constexpr std::size_t kMaxPointsPerTrace = 1000;
constexpr double kTracePt = 0.5;
constexpr double kTitlePt = 12;
constexpr int kTraceColor = 2;
constexpr int kMarkColor = 3;
constexpr int kTruthColor = 4;
constexpr double kTruthPt = 1.2;
const Rgb kTruthRgb{70, 130, 180};  // steelblue

// What the rows of panels show: with log-probabilities, row 0 is the log-probability and row
// r > 0 parameter r - 1; without, row r is parameter r.
struct TraceRows {
  bool log_prob = false;
  std::size_t count = 0;
};

double trace_value(const TraceStage& stage, const TraceRows& rows, std::size_t s, std::size_t w, std::size_t row) {
  if (rows.log_prob) return row == 0 ? stage.log_prob->at(s, w) : stage.chain->at(s, w, row - 1);
  return stage.chain->at(s, w, row);
}

// The y range of a row over a stage's steps; a log-probability over the steps after the burn-in
// (the early steps of a stage lie far below and would flatten the rest), when there are any.
std::pair<double, double> value_range(const TraceStage& stage, const TraceRows& rows, std::size_t k) {
  const Chain& chain = *stage.chain;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  const bool log_prob_row = rows.log_prob && k == 0;
  const std::size_t first = log_prob_row && stage.burn_in < chain.steps ? stage.burn_in : 0;
  for (std::size_t s = first; s < chain.steps; ++s)
    for (std::size_t w = 0; w < chain.walkers; ++w) {
      const double v = trace_value(stage, rows, s, w, k);
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (log_prob_row && lo < hi) {
    // Walkers stuck far below the rest would flatten the panel: its range starts at the 5th
    // percentile of the values shown (what lies below it runs off the panel's lower edge).
    std::vector<double> values;
    for (std::size_t s = first; s < chain.steps; ++s)
      for (std::size_t w = 0; w < chain.walkers; ++w)
        if (const double v = trace_value(stage, rows, s, w, k); std::isfinite(v)) values.push_back(v);
    std::sort(values.begin(), values.end());
    lo = std::max(lo, values[static_cast<std::size_t>(0.05 * static_cast<double>(values.size() - 1))]);
  }
  if (lo > hi) return {0.0, 1.0};
  if (lo == hi) {
    const double d = lo == 0 ? 0.5 : 0.05 * std::abs(lo);
    return {lo - d, hi + d};
  }
  const double margin = 0.05 * (hi - lo);
  return {lo - margin, hi + margin};
}

void draw_traces(PlotPage& page, const Frame& frame, const TraceStage& stage, const TraceRows& rows, std::size_t k,
                 std::optional<double> truth) {
  const Chain& chain = *stage.chain;
  // The burn-in: a grey band and a dashed line where it ends.
  if (stage.burn_in > 0) {
    const double end = std::min(static_cast<double>(stage.burn_in), frame.x_hi);
    page.fill_rect(frame.px(frame.x_lo), frame.top, frame.px(end), frame.bottom, 0.0, 0.08);
  }
  const std::size_t stride = std::max<std::size_t>(1, (chain.steps + kMaxPointsPerTrace - 1) / kMaxPointsPerTrace);
  page.use_frame(frame);
  // Many faint lines show where the walkers crowd; a single stuck walker stays visible.
  const double alpha = std::clamp(4.0 / static_cast<double>(chain.walkers), 0.08, 0.6);
  std::vector<std::vector<double>> x, y;  // one trace per walker that has two points to join
  for (std::size_t w = 0; w < chain.walkers; ++w) {
    std::vector<double> tx, ty;
    for (std::size_t s = 0; s < chain.steps; s += stride) {
      const double v = trace_value(stage, rows, s, w, k);
      if (!std::isfinite(v)) continue;
      tx.push_back(static_cast<double>(s + 1));
      ty.push_back(v);
    }
    if (tx.size() < 2) continue;
    x.push_back(std::move(tx));
    y.push_back(std::move(ty));
  }
  page.draw_traces(frame, x, y, page.px(kTracePt), Rgb{0, 0, 0}, alpha);
  if (truth) {
    page.set_color(kTruthColor, kTruthRgb);
    plwidth(page.px(kTruthPt));
    const double tx[2] = {frame.x_lo, frame.x_hi};
    const double ty[2] = {*truth, *truth};
    plline(2, tx, ty);
  }
  if (stage.burn_in > 0 && static_cast<double>(stage.burn_in) < frame.x_hi) {
    page.set_color(kMarkColor, Rgb{214, 39, 40});
    plwidth(page.px(1.0));
    const PLINT mark = page.dash_um(3.0), space = page.dash_um(2.0);
    plstyl(1, &mark, &space);
    const double bx[2] = {static_cast<double>(stage.burn_in), static_cast<double>(stage.burn_in)};
    const double by[2] = {frame.y_lo, frame.y_hi};
    plline(2, bx, by);
    plstyl(0, nullptr, nullptr);
  }
}

void title_at(const PlotPage& page, double x, double y_down, const std::string& text) {
  page.use_page_pixels();
  plschr(page.char_mm(kTitlePt), 1.0);
  plcol0(1);
  // PLplot's y runs upwards, so the distance from the top of the page is turned round.
  plptex(x, page.height() - y_down, 1, 0, 0.5, plotting_detail::plplot_literal(text).c_str());
}

TraceRows check_stages(const TraceStage& stage1, const TraceStage& stage2, std::size_t dim) {
  for (const TraceStage* stage : {&stage1, &stage2}) {
    if (stage->chain == nullptr || stage->chain->dim != dim || dim == 0)
      throw std::invalid_argument("chains figure: each stage needs one parameter per label");
    if (stage->log_prob != nullptr &&
        (stage->log_prob->steps != stage->chain->steps || stage->log_prob->walkers != stage->chain->walkers))
      throw std::invalid_argument("chains figure: a stage's log-probabilities and chain differ in size");
  }
  const bool log_prob = stage1.log_prob != nullptr && stage2.log_prob != nullptr;
  return TraceRows{log_prob, dim + (log_prob ? 1 : 0)};
}

// The label of every row, and its truth.
std::vector<std::string> row_labels(const TraceRows& rows, std::span<const std::string> labels) {
  std::vector<std::string> out;
  if (rows.log_prob) out.emplace_back("log prob");
  out.insert(out.end(), labels.begin(), labels.end());
  return out;
}
std::vector<std::optional<double>> row_truths(const TraceRows& rows, std::span<const std::optional<double>> truths) {
  std::vector<std::optional<double>> out(rows.count);
  const std::size_t first = rows.log_prob ? 1 : 0;
  for (std::size_t k = 0; k < truths.size() && first + k < rows.count; ++k) out[first + k] = truths[k];
  return out;
}

int page_width() { return static_cast<int>(kWidthInches * kDpi); }
// Ten parameters need 0.5 + 0.7 + 16 = 17.2 inches, which are then multiplied by the resolution.
int page_height(std::size_t dim) {
  return static_cast<int>((kHeaderInches + kFooterInches + kRowInches * static_cast<double>(dim)) * kDpi);
}

// Pixels that a panel's lines may reach beyond its frame.
constexpr double kLineReachPx = 10;

// The y range of every parameter of both stages, [stage][parameter].
using StageRanges = std::array<std::vector<std::pair<double, double>>, 2>;

StageRanges stage_ranges(const TraceStage& stage1, const TraceStage& stage2, const TraceRows& rows) {
  StageRanges ranges;
  for (std::size_t k = 0; k < rows.count; ++k) {
    ranges[0].push_back(value_range(stage1, rows, k));
    ranges[1].push_back(value_range(stage2, rows, k));
  }
  return ranges;
}

// Draws what of the figure falls into the rows that `page` keeps, in the same order whichever
// rows these are, so that a page drawn in strips equals one drawn whole. The outline pass leaves
// out the traces and the burn-in marks, which stay inside their frames.
void draw_chains_part(PlotPage& page, plotting_detail::StripPass pass, const TraceStage& stage1,
                      const TraceStage& stage2, const StageRanges& ranges, const TraceRows& trace_rows,
                      std::span<const std::string> labels, std::span<const std::optional<double>> truths) {
  using namespace plotting_detail;
  const std::size_t dim = labels.size();
  const RowRange rows = page.rows();
  const double w = page.width();
  const double column = (kRight - kLeft - kGap) / 2 * w;
  const double row = kRowInches * kDpi;
  const double top0 = kHeaderInches * kDpi;
  const double em = page.px(kTitlePt);
  const TraceStage* stages[2] = {&stage1, &stage2};
  const char* titles[2] = {"Stage 1", "Stage 2"};
  for (int c = 0; c < 2; ++c) {
    const TraceStage& stage = *stages[c];
    const double left = kLeft * w + c * (column + kGap * w);
    const double x_hi = static_cast<double>(std::max<std::size_t>(stage.chain->steps, 2));
    const AxisTicks x_ticks = nice_ticks(1.0, x_hi, 6);
    TickLabels x_labels;
    Frame last{};
    for (std::size_t k = 0; k < dim; ++k) {
      const auto [lo, hi] = ranges[static_cast<std::size_t>(c)][k];
      const double top = top0 + static_cast<double>(k) * row;
      const Frame frame{left, top, left + column, top + row * (1 - kRowGap), 1.0, x_hi, lo, hi};
      last = frame;
      const AxisTicks y_ticks = nice_ticks(lo, hi, 4);
      const TickLabels y_labels = make_tick_labels(page, y_ticks, lo, hi, frame.bottom - frame.top, false);
      // Turned tick labels run down from their ticks; the axis label is centred on the panel.
      const double reach =
          std::max(2 * y_labels.depth, page.text_width(labels[k], kTitlePt) / 2 - (frame.bottom - frame.top) / 2) +
          2 * em;
      if (!rows.meets(frame.top - reach, frame.bottom + reach)) continue;
      const bool panel_here = rows.meets(frame.top - kLineReachPx, frame.bottom + kLineReachPx);
      if (panel_here && pass == StripPass::full) draw_traces(page, frame, stage, trace_rows, k, truths[k]);
      if (panel_here) draw_frame(page, frame, x_ticks, y_ticks, AxisStyle{});
      draw_y_tick_labels(page, frame, y_labels);
      if (c == 0) draw_y_label(page, frame, y_labels.depth, labels[k]);
    }
    if (rows.meets(last.bottom - kLineReachPx, page.height())) {
      x_labels = make_tick_labels(page, x_ticks, 1.0, x_hi, column, true);
      draw_x_tick_labels(page, last, x_labels);
      draw_x_label(page, last, x_labels.depth, "Step");
    }
    if (rows.meets(0, top0)) title_at(page, left + column / 2, top0 - 0.5 * page.px(kTitlePt), titles[c]);
  }
}

}  // namespace

Raster render_chains_figure(const TraceStage& stage1, const TraceStage& stage2, std::span<const std::string> labels,
                            std::span<const std::optional<double>> truths) {
  const TraceRows rows = check_stages(stage1, stage2, labels.size());
  const std::vector<std::string> all_labels = row_labels(rows, labels);
  const std::vector<std::optional<double>> all_truths = row_truths(rows, truths);
  PlotPage page(page_width(), page_height(rows.count), kDpi);
  draw_chains_part(page, plotting_detail::StripPass::full, stage1, stage2, stage_ranges(stage1, stage2, rows), rows,
                   all_labels, all_truths);
  return page.finish();
}

void draw_chains_figure(const TraceStage& stage1, const TraceStage& stage2, std::span<const std::string> labels,
                        const std::filesystem::path& png_path, std::span<const std::optional<double>> truths) {
  const TraceRows rows = check_stages(stage1, stage2, labels.size());
  const std::vector<std::string> all_labels = row_labels(rows, labels);
  const std::vector<std::optional<double>> all_truths = row_truths(rows, truths);
  const std::size_t dim = rows.count;
  // One row of panels at a time, cut in the middle of the gaps between them, the last strip
  // holding the x labels: the page of many parameters would take a lot of memory.
  const double row = kRowInches * kDpi, top0 = kHeaderInches * kDpi;
  std::vector<int> bounds{0};
  for (std::size_t k = 1; k <= dim; ++k)
    bounds.push_back(static_cast<int>(top0 + static_cast<double>(k) * row - row * kRowGap / 2));
  bounds.push_back(page_height(dim));
  const StageRanges ranges = stage_ranges(stage1, stage2, rows);
  plotting_detail::write_figure_in_strips(png_path, static_cast<int>(0.1 * kDpi), page_width(), page_height(dim), kDpi,
                                          bounds, [&](PlotPage& page, plotting_detail::StripPass pass) {
                                            draw_chains_part(page, pass, stage1, stage2, ranges, rows, all_labels,
                                                             all_truths);
                                          });
}

}  // namespace cbfit
