#pragma once
// The posterior sample table "MCMC_result.csv" and the corner plot "step2_corner.png".
//
// The table's header is written first (the file truncated to it); then the stored stage-2 chain is
// read back (less its first `discard` steps), the corner plot of its samples drawn, and one row appended per sample, step-major
// (all walkers of the first step, then of the second, ...), under a progress display. Columns: the
// nine shared parameters, "<band>_l3" per band, "<band>_l1", "<band>_l2" per band, "r1", "r2",
// "pot". A not-a-number value is an empty field.
// Main thread only; the sessions are on loan. Errors: OutputError when the chain store cannot be
// read back, ModelError from a model, OutputError naming a file that cannot be written; the header and
// every complete row before a failure stay in the file.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "parameters/layout.h"
#include "model/row_runner.h"

namespace cbfit {

[[nodiscard]] std::string sample_table_header(std::span<const std::string> band);

// The derived quantities of one sample: l1, l2 of every band (band by band) and r1, r2, pot.
struct DerivedQuantities {
  std::vector<double> luminosities;
  std::array<double, 3> r1r2pot{};
};

// Allocation-free evaluation of the derived quantities: one passband-luminosity run per band and
// one radius-and-potential run per sample.
class PropertyEvaluator {
 public:
  PropertyEvaluator(const ParameterLayout& layout, const std::vector<ModelSession>& luminosity_sessions, const ModelSession& r_model);
  // Rebuilds the parameters of `theta` (see params()) and runs the models.
  const DerivedQuantities& derived_quantities(std::span<const double> theta);
  [[nodiscard]] const FullParameters& params() const noexcept { return params_; }

 private:
  const ParameterLayout* layout_;
  std::vector<RowRunner> pblum_;
  RowRunner r_model_;
  FullParameters params_;
  DerivedQuantities out_;
};

struct SampleTableFiles {
  std::filesystem::path chain = "step2.h5";
  std::filesystem::path table = "MCMC_result.csv";
  std::filesystem::path corner = "step2_corner.png";
  bool progress = true;
  std::size_t discard = 0;  // leading steps of the chain left out (a burn-in)
};

// Appends one row per sample (`rows` x dim values, row-major) to the table at `path`, under a
// progress display when `progress` is set.
void append_sample_rows(std::span<const double> samples, std::size_t rows, std::size_t dim,
                        PropertyEvaluator& evaluator, const std::filesystem::path& path, bool progress);

void write_sample_table(const std::vector<std::string>& band, const ParameterLayout& layout,
                        const std::vector<ModelSession>& lc_sessions, const std::vector<ModelSession>& luminosity_sessions,
                        const ModelSession& radius_session, const SampleTableFiles& files = {});

}  // namespace cbfit
