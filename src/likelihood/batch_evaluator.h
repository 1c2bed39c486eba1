#pragma once
// The one road from positions to model products: a batch of positions (theta rows) becomes its
// parameters and model rows, then, per band, one run of the band's light-curve model and one of
// its passband-luminosity model over the whole batch, and one run of the radius-and-potential
// model. The likelihood, the best-fit products and the sample table all evaluate through it.
//
// Every buffer is sized at construction for at most `max_rows` positions, so evaluating a batch
// allocates nothing on our side. One evaluator per thread; the layout and the sessions are on loan
// and shared read-only. Errors: ModelError from a failing model run; std::invalid_argument for a
// batch larger than the capacity or a model that was not given.
#include <cstddef>
#include <span>
#include <vector>

#include "model/batch_runner.h"
#include "model/model_session.h"
#include "parameters/layout.h"
#include "parameters/model_row.h"

namespace cbfit {

// The sessions an evaluator may run; any of them may be left out when its products are not asked
// for.
struct EvaluatorModels {
  const std::vector<ModelSession>* light_curve = nullptr;  // one per band
  const std::vector<ModelSession>* luminosity = nullptr;   // one per band
  const ModelSession* radius = nullptr;
};

class BatchEvaluator {
 public:
  BatchEvaluator(const ParameterLayout& layout, EvaluatorModels models, std::size_t max_rows);

  [[nodiscard]] std::size_t max_rows() const noexcept { return max_rows_; }
  [[nodiscard]] std::size_t rows() const noexcept { return rows_; }
  [[nodiscard]] const ParameterLayout& layout() const noexcept { return *layout_; }

  // Takes `rows` positions (rows x dim values, row-major) and rebuilds their parameters.
  void set_positions(std::span<const double> positions, std::size_t rows);
  // Empties the batch, then adds positions one by one (at most max_rows).
  void clear() noexcept { rows_ = 0; }
  void add_position(std::span<const double> theta);
  // The parameters of position `row` of the batch.
  [[nodiscard]] const FullParameters& params(std::size_t row) const noexcept { return params_[row]; }

  // One run of band `band`'s light-curve model over the batch: rows x 100 fluxes on the model grid.
  std::span<const float> model_curves(std::size_t band);
  // One run of band `band`'s passband-luminosity model over the batch: rows x (l1, l2).
  std::span<const float> luminosities(std::size_t band);
  // One run of the radius-and-potential model over the batch (inputs q and f as they are):
  // rows x (r1, r2, pot).
  std::span<const float> radius_potential();

 private:
  void fill_model_rows(BatchRunner& runner, std::size_t band);

  const ParameterLayout* layout_;
  std::size_t max_rows_;
  std::size_t rows_ = 0;
  std::vector<FullParameters> params_;
  std::vector<BatchRunner> light_curve_;
  std::vector<BatchRunner> luminosity_;
  std::vector<BatchRunner> radius_;  // none or one
};

}  // namespace cbfit
