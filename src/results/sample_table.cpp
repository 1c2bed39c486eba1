/*
 * Turns the stored chain into a CSV table of parameters and derived quantities, with a corner plot
 * on the way. write_sample_table builds the header, splits it into column names, reads the chain
 * and draws the plot; emit_sample_rows then has PropertyEvaluator work through the samples in
 * blocks. Each value goes both into the row text and, if wanted, into an in-memory column. Header
 * and rows are built separately, so the order of fields has to be kept the same in both.
 */
#include "results/sample_table.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>

#include "plotting/corner_plot.h"
#include "sampler/chain_store.h"
#include "util/number_text.h"
#include "util/progress.h"
#include "util/text_files.h"

namespace cbfit {

// For bands g and r the part after the shared names reads g_l3, r_l3, g_l1, g_l2, r_l1, r_l2, r1,
// r2, pot: third lights are grouped, luminosities paired by band. The text ends in a line break,
// which write_sample_table removes to add columns.
std::string sample_table_header(std::span<const std::string> bands) {
  std::string header;
  for (std::string_view name : kSharedNames) header.append(name).push_back(',');
  for (const std::string& b : bands) header.append(b).append("_l3,");
  for (const std::string& b : bands) header.append(b).append("_l1,").append(b).append("_l2,");
  header.append("r1,r2,pot\n");
  return header;
}

PropertyEvaluator::PropertyEvaluator(const ParameterLayout& layout,
                                     const std::vector<ModelSession>& luminosity_sessions, const ModelSession& r_model,
                                     std::size_t block_rows)
    : evaluator_(layout, EvaluatorModels{nullptr, &luminosity_sessions, &r_model}, block_rows),
      luminosities_(luminosity_sessions.size()) {
  // derived() writes by index and does not resize, so the single-sample result gets its two slots
  // per band here.
  one_.luminosities.resize(2 * luminosity_sessions.size());
}

// The stored spans describe the latest block only, so its rows must be read before the next call.
void PropertyEvaluator::evaluate_block(std::span<const double> samples, std::size_t rows) {
  evaluator_.set_positions(samples, rows);
  for (std::size_t b = 0; b < luminosities_.size(); ++b) luminosities_[b] = evaluator_.luminosities(b);
  radius_potential_ = evaluator_.radius_potential();
}

// `out.luminosities` must already hold two entries per band. Band 1 of row 4 is read from 8 and 9
// of that band's span and lands in 2 and 3; the radii and potential of row 4 start at 12.
void PropertyEvaluator::derived(std::size_t row, DerivedQuantities& out) const {
  for (std::size_t b = 0; b < luminosities_.size(); ++b) {
    out.luminosities[2 * b] = luminosities_[b][2 * row];
    out.luminosities[2 * b + 1] = luminosities_[b][2 * row + 1];
  }
  for (std::size_t k = 0; k < 3; ++k) out.r1r2pot[k] = radius_potential_[3 * row + k];
}

// The reference points to a member that the next call overwrites, and the call also replaces the
// results of a block evaluated before.
const DerivedQuantities& PropertyEvaluator::derived_quantities(std::span<const double> theta) {
  evaluate_block(theta, 1);
  derived(0, one_);
  return one_;
}

namespace {

// The rows of append_sample_rows, block by block, handed to `emit`.
void emit_sample_rows(std::span<const double> samples, std::size_t rows, std::size_t dim, PropertyEvaluator& evaluator,
                      const std::function<void(std::string_view)>& emit, bool show_progress, SampleColumns* kept) {
  std::string block_text;
  DerivedQuantities d;
  d.luminosities.resize(2 * evaluator.bands());
  std::optional<ProgressBar> progress;
  if (show_progress) progress.emplace(rows);
  const std::size_t block = evaluator.block_rows();
  for (std::size_t first = 0; first < rows; first += block) {
    // The last block may be shorter: 600 rows in blocks of 256 run as 256, 256 and 88.
    const std::size_t n = std::min(block, rows - first);
    evaluator.evaluate_block(samples.subspan(first * dim, n * dim), n);
    block_text.clear();
    std::size_t column = 0;
    auto put = [&block_text, &column, kept](double v) {
      append_number(block_text, v);
      block_text.push_back(',');
      // `column` counts the fields of the current row, so `kept` needs at least one column per
      // field; write_sample_table sizes it from the header.
      if (kept) kept->values[column++].push_back(v);
    };
    for (std::size_t r = 0; r < n; ++r) {
      column = 0;
      evaluator.derived(r, d);
      const FullParameters& p = evaluator.params(r);
      // The sequence of these calls fixes the fields of a row; a change here needs the same change
      // in the header.
      for (double v : p.shared_values) put(v);
      for (double v : p.l3_values) put(v);
      for (double v : d.luminosities) put(v);
      for (double v : d.r1r2pot) put(v);
      if (evaluator.layout().phase_offset) put(p.phase_offset);
      for (double v : p.error_scale) put(v);
      // A shared scale has a single header column, so just the first value is written, not one per
      // band.
      if (evaluator.layout().model_error_scale_shared && !p.model_error_scale.empty())
        put(p.model_error_scale.front());
      else
        for (double v : p.model_error_scale) put(v);
      // Every field is followed by a comma; the row's last one is turned into the line break.
      block_text.back() = '\n';
    }
    // The block's rows reach the file before the next block is evaluated.
    emit(block_text);
    if (progress) progress->update(n);
  }
  if (progress) progress->close();
}

}  // namespace

void append_sample_rows(std::span<const double> samples, std::size_t rows, std::size_t dim,
                        PropertyEvaluator& evaluator, const std::filesystem::path& path, bool show_progress,
                        SampleColumns* kept) {
  // No header is written on this path, and the rows go straight to the named file without a
  // temporary one.
  LineAppender table(path);
  emit_sample_rows(
      samples, rows, dim, evaluator, [&table](std::string_view text) { table.append(text); }, show_progress, kept);
}

SampleColumns write_sample_table(const std::vector<std::string>& band_names, const ParameterLayout& layout,
                                 const std::vector<ModelSession>& lc_sessions,
                                 const std::vector<ModelSession>& luminosity_sessions,
                                 const ModelSession& radius_session, const SampleTableFiles& files) {
  // Only the bands that have a light-curve session get columns, so `band_names` must be at least
  // as long as the session list.
  const std::vector<std::string> bands(band_names.begin(),
                                       band_names.begin() + static_cast<std::ptrdiff_t>(lc_sessions.size()));
  std::string header = sample_table_header(bands);
  // A fitted phase offset and fitted error scales follow the derived quantities.
  header.pop_back();
  // The optional columns must follow the order in which emit_sample_rows puts them: phase offset,
  // error scales, model error scales.
  if (layout.phase_offset) header.append(",phase_offset");
  if (layout.error_scale)
    for (const std::string& b : bands) header.append(",").append(b).append("_error_scale");
  if (layout.model_error_scale && layout.model_error_scale_shared)
    header.append(",model_error_scale");
  else if (layout.model_error_scale)
    for (const std::string& b : bands) header.append(",").append(b).append("_model_error_scale");
  header.push_back('\n');
  // Written under a temporary name and renamed when complete: a failure leaves no partial table.
  OutputFile table_file(files.table);
  table_file.write(header);
  SampleColumns table;
  // The closing line break ends the last name, so the search always finds a separator. For
  // "r1,pot" plus the break, names start at 0 and 3, and `at` ends at 7, the header's size.
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t end = header.find_first_of(",\n", at);
    table.names.push_back(header.substr(at, end - at));
    at = end + 1;
  }
  table.values.resize(table.names.size());

  const Chain chain = read_chain(files.chain);
  // The minimum keeps the unsigned subtraction from wrapping. Of 100 steps with 30 discarded, 70
  // remain, or 560 rows for 8 walkers; discarding 150 leaves no rows.
  const std::size_t kept_steps = chain.steps - std::min(files.discard, chain.steps);
  const std::size_t rows = kept_steps * chain.walkers;
  const std::size_t dim = chain.dim;
  // [s][w][k] is already step-major rows; the kept steps are the last ones.
  const std::span<const double> samples = std::span<const double>(chain.data).last(rows * dim);

  const std::vector<std::string> labels = free_names(layout, bands);
  draw_corner(samples, rows, dim, labels, files.corner, files.truths, files.corner_pdf);

  PropertyEvaluator evaluator(layout, luminosity_sessions, radius_session);
  for (std::vector<double>& column : table.values) column.reserve(rows);
  emit_sample_rows(
      samples, rows, dim, evaluator, [&table_file](std::string_view text) { table_file.write(text); }, files.progress,
      &table);
  // Reached only after the last row is written; an exception from the chain, the plot or a model
  // skips it.
  table_file.commit();
  return table;
}

}  // namespace cbfit
