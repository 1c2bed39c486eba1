/*
 * Holds a batch of decoded positions and feeds them to the models on request. Positions come in
 * through set_positions, or through clear and add_position, and are turned into parameters at
 * once; each product call then writes its input rows from those parameters and runs the model over
 * the filled part of the batch. No product is cached, so asking twice runs the model twice.
 */
#include "likelihood/batch_evaluator.h"

#include <stdexcept>
#include <string>

namespace cbfit {

BatchEvaluator::BatchEvaluator(const ParameterLayout& layout, EvaluatorModels models, std::size_t max_rows)
    : layout_(&layout), max_rows_(max_rows), params_(max_rows) {
  // Per-band vectors get their size here, and the scale vectors only when the layout fits those
  // scales.
  for (FullParameters& p : params_) {
    p.l3_values.resize(layout.l3.size());
    if (layout.error_scale) p.error_scale.resize(layout.l3.size());
    if (layout.model_error_scale) p.model_error_scale.resize(layout.l3.size());
  }
  if (models.light_curve != nullptr) {
    light_curve_.reserve(models.light_curve->size());
    for (const ModelSession& s : *models.light_curve) light_curve_.emplace_back(s, max_rows);
  }
  if (models.luminosity != nullptr) {
    luminosity_.reserve(models.luminosity->size());
    for (const ModelSession& s : *models.luminosity) luminosity_.emplace_back(s, max_rows);
  }
  if (models.radius != nullptr) radius_.emplace_back(*models.radius, max_rows);
}

void BatchEvaluator::set_positions(std::span<const double> positions, std::size_t rows) {
  if (rows > max_rows_)
    throw std::invalid_argument("BatchEvaluator: " + std::to_string(rows) + " positions for a batch of at most " +
                                std::to_string(max_rows_));
  // The row length is derived from the span, so positions must hold exactly rows equal rows: 24
  // values in 3 rows give a dimension of 8.
  const std::size_t dim = rows ? positions.size() / rows : 0;
  for (std::size_t r = 0; r < rows; ++r) full_parameters(positions.subspan(r * dim, dim), *layout_, params_[r]);
  rows_ = rows;
}

void BatchEvaluator::add_position(std::span<const double> theta) {
  if (rows_ == max_rows_)
    throw std::invalid_argument("BatchEvaluator: more positions than the batch of " + std::to_string(max_rows_));
  // The count goes up only after decoding, so a position that throws does not become part of the
  // batch.
  full_parameters(theta, *layout_, params_[rows_]);
  ++rows_;
}

void BatchEvaluator::fill_model_rows(BatchRunner& runner, std::size_t band) {
  for (std::size_t r = 0; r < rows_; ++r) {
    // All bands share the same nine parameters; the third light alone is taken per band. Values
    // are narrowed to float only here, on entry to the model.
    const auto row = model_row(params_[r].shared_values, params_[r].l3_values[band]);
    const std::span<float> in = runner.input_row(r);
    for (std::size_t k = 0; k < row.size(); ++k) in[k] = static_cast<float>(row[k]);
  }
}

std::span<const float> BatchEvaluator::model_curves(std::size_t band) {
  if (band >= light_curve_.size()) throw std::invalid_argument("BatchEvaluator: no light-curve model for this band");
  BatchRunner& runner = light_curve_[band];
  fill_model_rows(runner, band);
  return runner.run(rows_);
}

std::span<const float> BatchEvaluator::luminosities(std::size_t band) {
  if (band >= luminosity_.size())
    throw std::invalid_argument("BatchEvaluator: no passband-luminosity model for this band");
  BatchRunner& runner = luminosity_[band];
  fill_model_rows(runner, band);
  return runner.run(rows_);
}

std::span<const float> BatchEvaluator::radius_potential() {
  if (radius_.empty()) throw std::invalid_argument("BatchEvaluator: no radius-and-potential model");
  BatchRunner& runner = radius_.front();
  for (std::size_t r = 0; r < rows_; ++r) {
    const std::span<float> in = runner.input_row(r);
    // The indices follow the order of the shared parameters: q, t1, incl, t2_t1, f.
    in[0] = static_cast<float>(params_[r].shared_values[0]);  // q
    in[1] = static_cast<float>(params_[r].shared_values[4]);  // f
  }
  return runner.run(rows_);
}

}  // namespace cbfit
