#pragma once
// The posterior sample table "MCMC_result.csv" and the corner plot "step2_corner.png".
//
// The table is written under a temporary name (util/text_files.h) and takes its name only when
// complete: the header first; then the stored stage-2 chain is read back (less its first
// `discard` steps), the corner plot of its samples drawn, and one row appended per sample, step-major
// (all walkers of the first step, then of the second, ...), under a progress display. Columns: the
// nine shared parameters, "<band>_l3" per band, "<band>_l1", "<band>_l2" per band, "r1", "r2",
// "pot". A not-a-number value is an empty field.
// Main thread only; the sessions are on loan. Errors: OutputError when the chain store cannot be
// read back, ModelError from a model, OutputError naming a file that cannot be written; after a
// failure the table of an earlier run, if any, stays as it was.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "likelihood/batch_evaluator.h"
#include "model/model_session.h"
#include "parameters/layout.h"

namespace cbfit {

[[nodiscard]] std::string sample_table_header(std::span<const std::string> bands);

// The derived quantities of one sample: l1, l2 of every band (band by band) and r1, r2, pot.
struct DerivedQuantities {
  std::vector<double> luminosities;
  std::array<double, 3> r1r2pot{};
};

// The rows of the table evaluated in blocks: the derived quantities of up to `block_rows` samples
// at once, with one run of every band's passband-luminosity model and one of the
// radius-and-potential model per block. Allocation-free after construction.
class PropertyEvaluator {
 public:
  static constexpr std::size_t kDefaultBlockRows = 256;
  PropertyEvaluator(const ParameterLayout& layout, const std::vector<ModelSession>& luminosity_sessions,
                    const ModelSession& r_model, std::size_t block_rows = kDefaultBlockRows);

  [[nodiscard]] std::size_t block_rows() const noexcept { return evaluator_.max_rows(); }
  [[nodiscard]] std::size_t bands() const noexcept { return luminosities_.size(); }
  [[nodiscard]] const ParameterLayout& layout() const noexcept { return evaluator_.layout(); }
  // Evaluates `rows` samples (rows x dim values, row-major; rows <= block_rows()).
  void evaluate_block(std::span<const double> samples, std::size_t rows);
  // The results of sample `row` of the last block: its parameters, luminosities and r1, r2, pot.
  [[nodiscard]] const FullParameters& params(std::size_t row) const noexcept { return evaluator_.params(row); }
  void derived(std::size_t row, DerivedQuantities& out) const;

  // One sample: a block of one row.
  const DerivedQuantities& derived_quantities(std::span<const double> theta);
  [[nodiscard]] const FullParameters& params() const noexcept { return evaluator_.params(0); }

 private:
  BatchEvaluator evaluator_;
  std::vector<std::span<const float>> luminosities_;  // per band, rows x (l1, l2) of the last block
  std::span<const float> radius_potential_;           // rows x (r1, r2, pot) of the last block
  DerivedQuantities one_;
};

// The table's columns as written: the names of its header and, per column, the value of every
// row in order (not-a-number where the field is empty). The summary is computed from them.
struct SampleColumns {
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;
};

struct SampleTableFiles {
  std::filesystem::path chain = "step2.h5";
  std::filesystem::path table = "MCMC_result.csv";
  std::filesystem::path corner = "step2_corner.png";
  bool progress = true;
  std::size_t discard = 0;                    // leading steps of the chain left out (a burn-in)
  std::vector<std::optional<double>> truths;  // per free parameter, a true value to mark, or none
  std::filesystem::path corner_pdf;           // a PDF copy of the corner plot, when not empty
};

// Appends one row per sample (`rows` x dim values, row-major) to the table at `path`, under a
// progress display when `progress` is set. The samples are evaluated block by block; every row of
// a block is written to the file before the next block is evaluated, so a failure leaves every
// row of the blocks before it. With `kept`, every row's values are also appended to its columns
// (which must number as the row's fields).
void append_sample_rows(std::span<const double> samples, std::size_t rows, std::size_t dim,
                        PropertyEvaluator& evaluator, const std::filesystem::path& path, bool progress,
                        SampleColumns* kept = nullptr);

// Writes the table and the corner plot; returns the table's columns.
SampleColumns write_sample_table(const std::vector<std::string>& bands, const ParameterLayout& layout,
                                 const std::vector<ModelSession>& lc_sessions,
                                 const std::vector<ModelSession>& luminosity_sessions,
                                 const ModelSession& radius_session, const SampleTableFiles& files = {});

}  // namespace cbfit
