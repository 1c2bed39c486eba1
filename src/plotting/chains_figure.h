#pragma once
// The chains figure: the walkers' traces of every free parameter for both sampling stages, one
// row of panels per parameter (stage 1 left, stage 2 right), step on the x axis. The burn-in of
// each stage is shaded grey and ends at a dashed line; what lies right of it is what the run's
// figures and summaries use. Long chains are drawn at every m-th step (at most 1000 points per
// walker), which keeps the traces' look.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "plotting/crop.h"
#include "util/chain.h"

namespace cbfit {

struct TraceStage {
  const Chain* chain = nullptr;  // the stage's whole chain (borrowed)
  std::size_t burn_in = 0;       // steps discarded at its start
  // The stage's log-probabilities (borrowed), the same steps and walkers as the chain. When both
  // stages have them, a first row of panels shows them (its y range set by the steps after the
  // burn-in).
  const LogProbs* log_prob = nullptr;
};

// Draws both stages, with one label per parameter, and returns the uncropped page (12 inches wide,
// 1.6 inches per row of panels, at 300 dpi). Both chains need `labels.size()` parameters
// (std::invalid_argument otherwise). Non-finite values are left out of the y range. `truths`,
// when given, holds per parameter a true value, marked by a steel-blue line, or nothing.
// OutputError when the plotting library fails. Not thread-safe (PLplot): one figure at a time.
Raster render_chains_figure(const TraceStage& stage1, const TraceStage& stage2, std::span<const std::string> labels,
                            std::span<const std::optional<double>> truths = {});

// render_chains_figure, cropped to the drawn content plus 0.1 inch, written to `png_path`; drawn
// one row of panels at a time, so that at most two such strips of the page are in memory.
// Throws OutputError naming the file when it cannot be drawn or written.
void draw_chains_figure(const TraceStage& stage1, const TraceStage& stage2, std::span<const std::string> labels,
                        const std::filesystem::path& png_path, std::span<const std::optional<double>> truths = {});

}  // namespace cbfit
