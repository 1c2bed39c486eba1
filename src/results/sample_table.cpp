#include "results/sample_table.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "fitting/sampler/chain_store.h"
#include "plotting/corner_plot.h"
#include "util/number_text.h"
#include "util/text_files.h"
#include "util/progress.h"

namespace cbfit {

std::string sample_table_header(std::span<const std::string> band) {
  std::string header;
  for (std::string_view name : kSharedNames) header.append(name).push_back(',');
  for (const std::string& b : band) header.append(b).append("_l3,");
  for (const std::string& b : band) header.append(b).append("_l1,").append(b).append("_l2,");
  header.append("r1,r2,pot\n");
  return header;
}

PropertyEvaluator::PropertyEvaluator(const ParameterLayout& layout, const std::vector<ModelSession>& luminosity_sessions,
                                     const ModelSession& r_model)
    : layout_(&layout), r_model_(r_model) {
  pblum_.reserve(luminosity_sessions.size());
  for (const ModelSession& s : luminosity_sessions) pblum_.emplace_back(s);
  params_.l3_values.resize(layout.l3.size());
  out_.luminosities.resize(2 * luminosity_sessions.size());
}

const DerivedQuantities& PropertyEvaluator::derived_quantities(std::span<const double> theta) {
  full_parameters(theta, *layout_, params_);
  for (std::size_t b = 0; b < pblum_.size(); ++b) {
    const auto l = pblum_[b].run(model_row(params_.shared_values, params_.l3_values[b]));
    out_.luminosities[2 * b] = l[0];
    out_.luminosities[2 * b + 1] = l[1];
  }
  const std::array<double, 2> qf{params_.shared_values[0], params_.shared_values[4]};
  const auto r = r_model_.run(qf);
  out_.r1r2pot = {r[0], r[1], r[2]};
  return out_;
}

void append_sample_rows(std::span<const double> samples, std::size_t rows, std::size_t dim,
                        PropertyEvaluator& evaluator, const std::filesystem::path& path, bool show_progress) {
  LineAppender table(path);
  std::string line;
  std::optional<ProgressBar> progress;
  if (show_progress) progress.emplace(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const DerivedQuantities& d = evaluator.derived_quantities(samples.subspan(r * dim, dim));
    const FullParameters& p = evaluator.params();
    line.clear();
    auto put = [&line](double v) {
      append_number(line, v);
      line.push_back(',');
    };
    for (double v : p.shared_values) put(v);
    for (double v : p.l3_values) put(v);
    for (double v : d.luminosities) put(v);
    for (double v : d.r1r2pot) put(v);
    line.back() = '\n';
    table.append(line);
    if (progress) progress->update();
  }
  if (progress) progress->close();
}

void write_sample_table(const std::vector<std::string>& band, const ParameterLayout& layout,
                        const std::vector<ModelSession>& lc_sessions, const std::vector<ModelSession>& luminosity_sessions,
                        const ModelSession& radius_session, const SampleTableFiles& files) {
  const std::vector<std::string> bands(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(lc_sessions.size()));
  write_text_file(files.table, sample_table_header(bands));

  const Chain chain = read_chain(files.chain);
  const std::size_t kept_steps = chain.steps - std::min(files.discard, chain.steps);
  const std::size_t rows = kept_steps * chain.walkers;
  const std::size_t dim = chain.dim;
  // [s][w][k] is already step-major rows; the kept steps are the last ones.
  const std::span<const double> samples = std::span<const double>(chain.data).last(rows * dim);

  const std::vector<std::string> labels = free_names(layout, bands);
  draw_corner(samples, rows, dim, labels, files.corner);

  PropertyEvaluator evaluator(layout, luminosity_sessions, radius_session);
  append_sample_rows(samples, rows, dim, evaluator, files.table, files.progress);
}

}  // namespace cbfit
