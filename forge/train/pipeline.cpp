/*
 * Trains neural surrogates for light curves, light fractions and stellar radii on synthesised sets
 * and exports them as ONNX files that ONNX Runtime must reproduce within a tolerance. run_pipeline
 * reads the sets into PipelineData, and train_families turns them into Export entries, each
 * pairing a graph description with a LibTorch closure for the same computation. export_all then
 * writes each graph and compares the two on random rows. With a held-out set, the light-curve
 * files are measured as written and rewritten with their error in the metadata, so that step has
 * to follow the export. The accuracy report comes last, because it covers the files in the output
 * folder.
 */
#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "accuracy_report.h"
#include "held_out_errors.h"
#include "model_metadata.h"
#include "ort_runner.h"
#include "training_set.h"

namespace cbfit::train {
namespace {

namespace fs = std::filesystem;
using onnx_export::FeedForwardNet;

// Column standardisation x * scale + shift in float32, the same operations the exported graph
// performs on its input.
struct ColumnScaler {
  // The leading dimension of one lets both tensors broadcast over the rows of an [n, d] input.
  torch::Tensor scale, shift;  // float32 [1, d]

  // Mean and spread are taken in float64 and rounded to float32 once, at the end. A column with
  // mean 4 and standard deviation 2 gets scale 0.5 and shift -2, so the value 6 becomes 1.
  static ColumnScaler fit(const torch::Tensor& x) {
    const auto xd = x.to(torch::kFloat64);
    const auto mean = xd.mean(0);
    auto sd = xd.std(0);
    // A column that does not vary would otherwise be divided by zero. With the spread replaced by
    // 1 it is merely centred, and comes out at about 0 for the training rows.
    const auto constant = sd < 1e-12;
    sd = torch::where(constant, torch::ones_like(sd), sd);
    return {(1.0 / sd).to(torch::kFloat32).unsqueeze(0), (-mean / sd).to(torch::kFloat32).unsqueeze(0)};
  }
  // Feeds a constant 0 for column j, so the network cannot depend on it.
  ColumnScaler without(std::int64_t j) const {
    // Copying a tensor shares its storage, so both are cloned before the in-place writes; without
    // that the scaler this is called on would change too. The column stays in place with value 0,
    // which keeps the input width and the other column numbers as they were.
    ColumnScaler c{scale.clone(), shift.clone()};
    c.scale.index_put_({0, j}, 0.0F);
    c.shift.index_put_({0, j}, 0.0F);
    return c;
  }
  torch::Tensor apply(const torch::Tensor& x) const { return x * scale + shift; }
  onnx_export::ColumnAffine affine() const { return {to_vector(scale), to_vector(shift)}; }
};

// One exported file with the LibTorch computation it must reproduce.
struct Export {
  // A bare file name: export_and_check and record_held_out_errors join it to the output folder.
  // The light-curve suffix is also how the latter recognises its files and recovers the band.
  fs::path file;
  FeedForwardNet net;
  // The closures capture the network and their tensors by value, so they can still be called after
  // the training function that made them has returned.
  std::function<torch::Tensor(const torch::Tensor&)> torch_forward;  // raw float32 rows in
};

// from_blob merely points at the vector's memory, so the clone gives the tensor storage of its own
// and the vector may go away afterwards. The shape's product must equal the vector's size; it is
// not checked here.
torch::Tensor as_tensor(const std::vector<double>& v, std::vector<std::int64_t> shape) {
  return torch::from_blob(const_cast<double*>(v.data()), shape, torch::kFloat64).clone();
}

// An empty list selects the set's bands in their stored order. Otherwise the indices follow the
// order of the request, which then fixes the order of the network's outputs and of the exported
// files.
std::vector<std::size_t> band_indices(const TrainingSet& set, const std::vector<std::string>& wanted) {
  std::vector<std::size_t> idx;
  if (wanted.empty()) {
    for (std::size_t b = 0; b < set.bands.size(); ++b) idx.push_back(b);
    return idx;
  }
  for (const auto& name : wanted) {
    const auto it = std::find(set.bands.begin(), set.bands.end(), name);
    if (it == set.bands.end()) throw std::runtime_error("band \"" + name + "\" is not in the training set");
    idx.push_back(static_cast<std::size_t>(it - set.bands.begin()));
  }
  return idx;
}

// Model input rows (the scaled parameters) as float32 [n, 10].
torch::Tensor model_inputs(const TrainingSet& set) {
  std::vector<double> rows;
  rows.reserve(set.rows * kParams);
  for (std::size_t r = 0; r < set.rows; ++r) {
    const auto row = model_input_row(set, r);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  return as_tensor(rows, {static_cast<std::int64_t>(set.rows), static_cast<std::int64_t>(kParams)}).to(torch::kFloat32);
}

// The completed rows of the files, one after the other, at most max_rows of them (0: all).
TrainingSet read_training_sets(const std::vector<fs::path>& files, std::size_t max_rows) {
  if (files.empty()) throw std::runtime_error("no training file given");
  std::vector<TrainingSet> parts;
  std::size_t rows = 0;
  for (const fs::path& f : files) {
    // The break has to come before the next read, because a remaining limit of 0 would be taken as
    // no limit. With max_rows 1000 and files of 600 and 700 rows, the second is read with a limit
    // of 400 and a third is not opened.
    if (max_rows > 0 && rows >= max_rows) break;
    parts.push_back(read_training_set(f, max_rows > 0 ? max_rows - rows : 0));
    rows += parts.back().rows;
  }
  if (parts.size() == 1) return std::move(parts.front());
  // The pointers are taken in a second pass, once parts has stopped growing; taken during the
  // first loop they could dangle when the vector reallocates.
  std::vector<const TrainingSet*> pointers;
  for (const TrainingSet& p : parts) pointers.push_back(&p);
  return concatenate(pointers);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The scaled column times 0.6 gives l3, so an input of 0.5 means a third light of 0.3. The slice
// keeps the result as [n, 1], which broadcasts over phases or over the two light fractions. The
// factor and column must agree with the ThirdLightMix in the exported graphs.
torch::Tensor third_light(const torch::Tensor& raw_rows) {
  return raw_rows.slice(1, kParams - 1, kParams) * 0.6F;  // l3 from its scaled input column
}

// The model input with the spot's direction appended when the options ask for it: the unit
// vector (sin colat cos long, sin colat sin long, cos colat), in float32 as the graph computes it.
// A spot at long 0 and at long 360 is the same spot; in these columns the network sees that.
torch::Tensor with_direction(const torch::Tensor& raw, bool direction) {
  if (!direction) return raw;
  // The column numbers and angle scales come from the default DirectionFeatures, the same
  // description the exported graph is given. The three new columns go behind the ten parameters,
  // making 13, so l3 keeps its column number and the scalers can still blank it by kParams - 1.
  const onnx_export::DirectionFeatures d;
  const auto a = raw.slice(1, d.a_column, d.a_column + 1) * d.a_scale;
  const auto b = raw.slice(1, d.b_column, d.b_column + 1) * d.b_scale;
  return torch::cat({raw, torch::sin(a) * torch::cos(b), torch::sin(a) * torch::sin(b), torch::cos(a)}, 1);
}

// The bands' light-curve networks: the bands of no group first (all of them without groups), then
// each group in the order given; groups left empty by the band selection are dropped.
std::vector<std::vector<std::size_t>> light_curve_groups(const TrainingSet& set, const std::vector<std::size_t>& bands,
                                                         const std::vector<std::vector<std::string>>& groups) {
  // -1 marks a band in no group, so adding 1 gives the slot in the result, with slot 0 for the
  // ungrouped bands. For bands A, B, C, D and groups {B, D} and {C} the result is {A}, {B, D},
  // {C}.
  std::vector<int> group_of(set.bands.size(), -1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Names are looked up among the set's bands rather than the selected ones, so a group may name
    // a band that this run leaves out, while an unknown name throws.
    for (const std::size_t b : band_indices(set, groups[g])) {
      if (group_of[b] >= 0) throw std::runtime_error("band \"" + set.bands[b] + "\" is in two light-curve groups");
      group_of[b] = static_cast<int>(g);
    }
  }
  std::vector<std::vector<std::size_t>> out(groups.size() + 1);
  // Within a group the bands follow the order of the selection, not the order in which the group
  // names them.
  for (const std::size_t b : bands) out[static_cast<std::size_t>(group_of[b] + 1)].push_back(b);
  std::erase_if(out, [](const std::vector<std::size_t>& g) { return g.empty(); });
  return out;
}

// The bands' names, comma-separated.
std::string band_list(const TrainingSet& set, const std::vector<std::size_t>& bands) {
  std::string list;
  for (const std::size_t b : bands) list += (list.empty() ? "" : ",") + set.bands[b];
  return list;
}

Mlp make_net(const FamilyOptions& o, std::int64_t n_in, std::int64_t n_out) {
  return Mlp(MlpShape{n_in, o.width, o.depth, n_out, o.activation});
}

// One network serves the bands passed in. Each band's curves, freed of third light, are reduced to
// K principal components; the network learns the standardised coefficients of the bands side by
// side, and each exported file takes its own band's K outputs and turns them back into 100 fluxes.
std::vector<Export> light_curve_models(const TrainingSet& set, const std::vector<std::size_t>& bands,
                                       const torch::Tensor& x, const PipelineOptions& opt, const Checkpoint& checkpoint,
                                       std::string& notes) {
  const auto n = static_cast<std::int64_t>(set.rows);
  const std::int64_t k = opt.pca_components;
  const auto nb = static_cast<std::int64_t>(set.bands.size());
  const auto flux = as_tensor(set.flux, {n, nb, static_cast<std::int64_t>(kPhases)});
  // This is l3 itself, straight from the set's parameters, whereas the model's input column holds
  // it scaled and third_light has to multiply by 0.6.
  const auto l3 = as_tensor(set.inputs, {n, static_cast<std::int64_t>(kParams)}).slice(1, 9, 10);

  std::vector<torch::Tensor> means, bases, scales, targets, weights;
  double worst_truncation = 0.0;
  for (const std::size_t b : bands) {
    // Inverts the mixing f = f0 (1 - l3) + l3, which needs l3 below 1. A flux of 0.86 with l3 =
    // 0.3 gives 0.56 / 0.7 = 0.8.
    const auto f0 = (flux.select(1, static_cast<std::int64_t>(b)) - l3) / (1.0 - l3);  // [n, 100]
    const auto mean = f0.mean(0);
    const auto centred = f0 - mean;
    const auto svd = torch::linalg_svd(centred, false);
    // The rows of V are orthonormal and sorted by falling singular value, so the first K carry the
    // largest variance. The reduced decomposition has at most min(n, 100) rows and the slice would
    // quietly return fewer than K, so K must not exceed that; the output offsets below count on
    // exactly K per band.
    const auto v = std::get<2>(svd).slice(0, 0, k);  // [K, 100]
    const auto coef = centred.mm(v.t());
    // The floor keeps the division by sd finite for a component whose coefficient does not vary.
    const auto sd = coef.std(0).clamp_min(1e-12);
    worst_truncation = std::max(worst_truncation, (centred - coef.mm(v)).abs().max().item<double>());
    means.push_back(mean);
    bases.push_back(v);
    scales.push_back(sd);
    targets.push_back(coef / sd);
    // Undoes the standardisation in the loss. Because the basis is orthonormal, a squared
    // coefficient error equals the squared flux error summed over the phases, so a squared error
    // in standardised units times sd^2 / 100 is its share of the mean squared flux error. A
    // component with sd 2 weighs 0.04, one with sd 0.2 weighs 0.0004.
    weights.push_back(sd * sd / static_cast<double>(kPhases));
  }
  notes += "- light curves: " + std::to_string(k) +
           " principal components per band; largest truncation "
           "error on the training set " +
           std::to_string(worst_truncation) + "\n";
  std::cerr << "[lc] PCA with " << k << " components, largest truncation error " << worst_truncation << "\n";

  // The curve without third light does not depend on l3: the network never sees it, which makes
  // the mixing in the graph exact.
  const bool dir = opt.direction_features;
  const torch::Tensor xf = with_direction(x, dir);
  const ColumnScaler scaler = ColumnScaler::fit(xf).without(kParams - 1);
  Mlp net = make_net(opt.lc, xf.size(1), k * static_cast<std::int64_t>(bands.size()));
  FitOptions fit_opt = opt.lc.fit;
  fit_opt.name = "lc";
  // The targets are joined in the order of bands, K columns each, and the weights in the same
  // order. The export loop relies on this layout to find a band's outputs.
  fit(net, scaler.apply(xf), torch::cat(targets, 1).to(torch::kFloat32), torch::cat(weights).to(torch::kFloat32),
      fit_opt, checkpoint);

  std::vector<Export> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // First output of this band: with 12 components the third band has outputs 24 to 35.
    const auto lo = static_cast<std::int64_t>(i) * k;
    // Folding the spread into the basis lets one matrix product take standardised outputs straight
    // to flux; adding the mean curve then completes the reconstruction.
    const auto basis = (scales[i].unsqueeze(1) * bases[i]).to(torch::kFloat32);  // [K, 100]
    const auto offset = means[i].to(torch::kFloat32);
    FeedForwardNet f;
    f.n_in = static_cast<std::int64_t>(kParams);
    if (dir) f.direction = onnx_export::DirectionFeatures{};
    f.input_affine = scaler.affine();
    f.layers = dense_layers(net, lo, lo + k);
    f.basis = onnx_export::OutputBasis{k, static_cast<std::int64_t>(kPhases), to_vector(basis), to_vector(offset)};
    // Column 9 and the factor 0.6 repeat what third_light does for the LibTorch side. If one is
    // changed without the other, the two computations differ and the comparison after export
    // measures it.
    f.third_light = onnx_export::ThirdLightMix{9, 0.6F, onnx_export::ThirdLightKind::kFlux};
    f.doc = "cbfit light-curve surrogate, band " + set.bands[bands[i]];
    // No flux error can be given yet, since it is measured on the finished file.
    // record_held_out_errors replaces this metadata when there is a held-out set.
    f.metadata = model_metadata(ModelFamily::light_curve, nullptr, set.physics);
    auto forward = [net, scaler, basis, offset, lo, k, dir](const torch::Tensor& raw) mutable {
      const auto y = net->forward(scaler.apply(with_direction(raw, dir))).slice(1, lo, lo + k).mm(basis) + offset;
      const auto l3v = third_light(raw);
      return y * (1.0F - l3v) + l3v;
    };
    out.push_back({set.bands[bands[i]] + "_lc.onnx", std::move(f), forward});
  }
  return out;
}

// How exactly the sum rule l1 + l2 + l3 = 1 holds in the training set, and the targets of the
// light-fraction networks. When the rule holds, the network learns l1_0 alone and the graph
// derives l2 (`outputs` 1 per band, else 2).
struct LightFractionTargets {
  double sum_rule = 0.0;  // the largest |l1 + l2 + l3 - 1| over the rows of the bands used
  bool complementary = false;
  std::int64_t outputs = 2;
  // Per band: the light fractions before the third light, l_0 = l / (1 - l3), standardised
  // ([rows, outputs]), with their means and standard deviations.
  std::vector<torch::Tensor> targets, means, scales;
};

LightFractionTargets light_fraction_targets(const TrainingSet& set, const std::vector<std::size_t>& bands) {
  LightFractionTargets t;
  const auto n = static_cast<std::int64_t>(set.rows);
  const auto nb = static_cast<std::int64_t>(set.bands.size());
  const auto lfrac = as_tensor(set.lfrac, {n, nb, 2});
  const auto l3 = as_tensor(set.inputs, {n, static_cast<std::int64_t>(kParams)}).slice(1, 9, 10);
  for (const std::size_t b : bands) {
    const auto l = lfrac.select(1, static_cast<std::int64_t>(b));
    // The sum keeps its dimension so that it is [n, 1] like l3; a flat [n] would broadcast against
    // it to an n x n matrix.
    t.sum_rule = std::max(t.sum_rule, (l.sum(1, true) + l3 - 1.0).abs().max().item<double>());
  }
  // The largest deviation over the used bands decides for all of them together, so one band that
  // breaks the rule gives each band two outputs. The network's output layout thus has the same
  // width per band.
  t.complementary = t.sum_rule < 1e-7;
  t.outputs = t.complementary ? 1 : 2;
  for (const std::size_t b : bands) {
    // Dividing by 1 - l3 removes the third light. Fractions 0.42 and 0.28 with l3 = 0.3 become 0.6
    // and 0.4, which add up to 1; that is why the first one alone is enough when the rule holds.
    const auto l0 = lfrac.select(1, static_cast<std::int64_t>(b)).slice(1, 0, t.outputs) / (1.0 - l3);
    const auto m = l0.mean(0);
    const auto s = l0.std(0).clamp_min(1e-12);
    t.targets.push_back((l0 - m) / s);
    t.means.push_back(m);
    t.scales.push_back(s);
  }
  return t;
}

// The output basis of one band's light fractions (float32), from the network's standardised
// outputs: with the sum rule exact, l1 = m + s y and l2 = 1 - l1 from one output; else each of
// l1, l2 from its own, scaled and offset.
std::pair<torch::Tensor, torch::Tensor> fraction_basis(const torch::Tensor& scale, const torch::Tensor& mean,
                                                       bool complementary) {
  torch::Tensor matrix, offset;
  if (complementary) {
    const double s = scale.item<double>(), m = mean.item<double>();
    // A 1 x 2 matrix that spreads the single output over both stars with opposite signs. With m =
    // 0.6, s = 0.1 and an output of 1 the fractions are 0.7 and 0.3, and they add up to 1 for
    // other outputs as well, apart from rounding.
    matrix = torch::tensor({{s, -s}}, torch::kFloat64);
    offset = torch::tensor({m, 1.0 - m}, torch::kFloat64);
  } else {
    matrix = torch::diag(scale);
    offset = mean;
  }
  return {matrix.to(torch::kFloat32), offset.to(torch::kFloat32)};
}

// Follows the same path as light_curve_models, but without principal components: the targets are
// the standardised fractions themselves, one or two per band, and fraction_basis supplies the
// matrix and offset that turn outputs back into l1 and l2.
std::vector<Export> light_fraction_models(const TrainingSet& set, const std::vector<std::size_t>& bands,
                                          const torch::Tensor& x, const PipelineOptions& opt,
                                          const Checkpoint& checkpoint, std::string& notes) {
  const LightFractionTargets t = light_fraction_targets(set, bands);
  const double sum_rule = t.sum_rule;
  const bool complementary = t.complementary;
  const std::int64_t p = t.outputs;
  notes += "- light fractions: largest |l1 + l2 + l3 - 1| in the training set " + std::to_string(sum_rule) +
           (complementary ? " (l2 derived as 1 - l1 exactly)\n" : " (l1 and l2 learnt separately)\n");

  const std::vector<torch::Tensor>& targets = t.targets;
  const std::vector<torch::Tensor>& means = t.means;
  const std::vector<torch::Tensor>& scales = t.scales;
  const bool dir = opt.direction_features;
  const torch::Tensor xf = with_direction(x, dir);
  const ColumnScaler scaler = ColumnScaler::fit(xf).without(kParams - 1);
  const auto width = p * static_cast<std::int64_t>(bands.size());
  Mlp net = make_net(opt.pblum, xf.size(1), width);
  FitOptions fit_opt = opt.pblum.fit;
  fit_opt.name = "pblum";
  // Each target has been scaled to unit spread, so equal weights make the bands and stars count
  // alike, however much their fractions vary.
  fit(net, scaler.apply(xf), torch::cat(targets, 1).to(torch::kFloat32), torch::ones({width}), fit_opt, checkpoint);

  std::vector<Export> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto lo = static_cast<std::int64_t>(i) * p;
    const auto basis = fraction_basis(scales[i], means[i], complementary);
    const torch::Tensor matrix = basis.first, offset = basis.second;
    FeedForwardNet f;
    f.n_in = static_cast<std::int64_t>(kParams);
    if (dir) f.direction = onnx_export::DirectionFeatures{};
    f.input_affine = scaler.affine();
    f.layers = dense_layers(net, lo, lo + p);
    f.basis = onnx_export::OutputBasis{p, 2, to_vector(matrix), to_vector(offset)};
    f.third_light = onnx_export::ThirdLightMix{9, 0.6F, onnx_export::ThirdLightKind::kFraction};
    f.doc = "cbfit light-fraction surrogate, band " + set.bands[bands[i]];
    f.metadata = model_metadata(ModelFamily::light_fraction, nullptr, set.physics);
    auto forward = [net, scaler, matrix, offset, lo, p, dir](const torch::Tensor& raw) mutable {
      const auto y = net->forward(scaler.apply(with_direction(raw, dir))).slice(1, lo, lo + p).mm(matrix) + offset;
      // Third light takes its share from both stars and adds nothing to either, so here the result
      // is scaled alone, without the + l3 term of the light curves. The two fractions then sum to
      // 1 - l3 under the sum rule.
      return y * (1.0F - third_light(raw));
    };
    out.push_back({set.bands[bands[i]] + "_pblum.onnx", std::move(f), forward});
  }
  return out;
}

// ---- the gated form (SurrogateForm::gated) ----

onnx_export::MetadataEntries gated_metadata(onnx_export::MetadataEntries entries) {
  // Has to be applied again whenever a gated file's metadata is rebuilt, because model_metadata is
  // not told the form.
  entries.emplace_back(kSurrogateFormKey, "gated");
  return entries;
}

// The spot gate of the rows, as the graph computes it, and its RMS over the training rows (the
// spot network's outputs are divided by it, so that they are of order one).
double gate_rms(const torch::Tensor& raw) {
  // The gate is (1 - cos radius) times (temperature ratio - 1), so it is zero for a spot of no
  // size and for one as hot as its surroundings. A radius of 60 degrees and a ratio of 0.9 give
  // 0.5 x -0.1 = -0.05.
  const onnx_export::SpotGate gate;
  const auto radius = raw.slice(1, gate.radius_column, gate.radius_column + 1) * gate.radius_scale;
  const auto contrast = raw.slice(1, gate.relteff_column, gate.relteff_column + 1) - 1.0F;
  const double rms = ((1.0F - torch::cos(radius)) * contrast).to(torch::kFloat64).square().mean().sqrt().item<double>();
  // A training set without spots has a gate of zero throughout. Returning 1 then keeps the later
  // divisions by this value finite.
  return rms > 1e-12 ? rms : 1.0;
}

// The plain network's scaling: the model row with the spot's four columns and l3 fed as 0.
ColumnScaler spot_free_scaler(const torch::Tensor& raw) {
  // The blanked columns are still fed, as zeros, so this branch accepts the same ten-column row as
  // the file. Its output cannot depend on the spot, which leaves the spot's whole effect to the
  // other branch.
  const onnx_export::DirectionFeatures d;
  const onnx_export::SpotGate gate;
  return ColumnScaler::fit(raw)
      .without(d.a_column)
      .without(d.b_column)
      .without(gate.radius_column)
      .without(gate.relteff_column)
      .without(kParams - 1);
}

// Principal components of rows y [n, m]: mean [m] and the basis scaled by each coefficient's
// spread [k, m]; `worst` is raised to the largest truncation error.
std::pair<torch::Tensor, torch::Tensor> scaled_components(const torch::Tensor& y, std::int64_t k, double& worst) {
  // Unlike the plain light-curve code, the spread is already multiplied into the returned basis,
  // so a network output of order one corresponds to a typical coefficient. The floor on the spread
  // keeps the basis rows from vanishing altogether, and `worst` accumulates over the calls for the
  // successive bands.
  const auto mean = y.mean(0);
  const auto centred = y - mean;
  const auto v = std::get<2>(torch::linalg_svd(centred, false)).slice(0, 0, k);
  const auto coef = centred.mm(v.t());
  worst = std::max(worst, (centred - coef.mm(v)).abs().max().item<double>());
  return {mean, coef.std(0).clamp_min(1e-12).unsqueeze(1) * v};
}

// The gated network's parts that both gated families share: `bands` outputs of `width` values
// each, the spot-free branch's and the spot branch's input scaling.
GatedParts gated_parts(const ColumnScaler& plain_scaler, const ColumnScaler& spot_scaler, std::int64_t bands,
                       std::int64_t width) {
  // The bases and offsets are left for the caller to fill in before the network is built; the
  // light curves also set the gather indices, which the light fractions do not use.
  GatedParts parts;
  parts.bands = bands;
  parts.width = width;
  parts.plain_scale = plain_scaler.scale;
  parts.plain_shift = plain_scaler.shift;
  parts.spot_scale = spot_scaler.scale;
  parts.spot_shift = spot_scaler.shift;
  return parts;
}

// Trains a spot-free branch and a spot branch together, directly on the whole curves instead of on
// principal components. The components serve as fixed output bases inside the network, and the
// export splits the result into one file per band, each with its slice of both branches.
std::vector<Export> light_curve_models_gated(const TrainingSet& set, const std::vector<std::size_t>& bands,
                                             const torch::Tensor& x, const PipelineOptions& opt,
                                             const Checkpoint& checkpoint, std::string& notes) {
  const auto n = static_cast<std::int64_t>(set.rows);
  const std::int64_t k = opt.pca_components;
  const auto nb = static_cast<std::int64_t>(set.bands.size());
  const auto phases = static_cast<std::int64_t>(kPhases);
  const std::int64_t half = phases / 2;
  // A view, not a copy: the round-5 design's curves alone take 4.3 GB.
  const auto flux = torch::from_blob(const_cast<double*>(set.flux.data()), {n, nb, phases}, torch::kFloat64);
  const auto l3 = as_tensor(set.inputs, {n, static_cast<std::int64_t>(kParams)}).slice(1, 9, 10);
  const double g_rms = gate_rms(x);

  // The spot-free part in the components of the curves' mirror-symmetric halves, the spot term in
  // those of the whole curves.
  std::vector<torch::Tensor> plain_bases, plain_offsets, spot_bases, targets;
  double worst_half = 0.0, worst_full = 0.0;
  for (const std::size_t b : bands) {
    const auto f0 = (flux.select(1, static_cast<std::int64_t>(b)) - l3) / (1.0 - l3);  // [n, 100]
    // Averages each curve with its reverse, pairing phase i with phase 99 - i, and keeps the first
    // 50 values, since the other 50 repeat them. Fluxes of 0.9 at index 3 and 0.8 at index 96 both
    // become 0.85. K must therefore not exceed 50 here.
    const auto symmetric_half = (0.5 * (f0 + f0.flip(1))).slice(1, 0, half);
    auto [plain_mean, plain_basis] = scaled_components(symmetric_half, k, worst_half);
    auto [full_mean, full_basis] = scaled_components(f0, k, worst_full);
    plain_bases.push_back(plain_basis.to(torch::kFloat32));
    plain_offsets.push_back(plain_mean.to(torch::kFloat32));
    // The basis is divided by the gate's RMS because the spot output is multiplied by the gate;
    // the network then need not learn large outputs to make up for small gate values.
    spot_bases.push_back((full_basis / g_rms).to(torch::kFloat32));
    targets.push_back(f0.to(torch::kFloat32));
  }
  notes += "- light curves (gated form): " + std::to_string(k) +
           " principal components per band of the "
           "symmetric half curves and " +
           std::to_string(k) +
           " of the whole curves; largest truncation errors on "
           "the training set " +
           std::to_string(worst_half) + " and " + std::to_string(worst_full) + "\n";
  std::cerr << "[lc] gated form, PCA with " << k << " components, largest truncation errors " << worst_half << ", "
            << worst_full << "\n";

  const bool dir = opt.direction_features;
  const torch::Tensor xf = with_direction(x, dir);
  // The plain branch is scaled from the bare ten columns: the direction columns in xf describe the
  // spot's position and would let it back in. The spot branch sees everything except l3.
  const ColumnScaler plain_scaler = spot_free_scaler(x);
  const ColumnScaler spot_scaler = ColumnScaler::fit(xf).without(kParams - 1);
  const auto nbands = static_cast<std::int64_t>(bands.size());
  GatedParts parts = gated_parts(plain_scaler, spot_scaler, nbands, phases);
  parts.plain_basis = torch::stack(plain_bases);
  parts.plain_offset = torch::stack(plain_offsets);
  // The same index list unfolds the half curve to 100 phases in the training network and in the
  // exported graph, so the two agree on the mirroring.
  const std::vector<std::int64_t> mirror = onnx_export::mirror_gather(half);
  parts.gather = torch::tensor(mirror, torch::kLong);
  parts.spot_basis = torch::stack(spot_bases);
  // The spot branch has no mean curve of its own. The average level is carried by the plain
  // branch's offset alone, and would be counted twice if both had one.
  parts.spot_offset = torch::zeros({nbands, phases});
  const MlpShape plain_shape{x.size(1), opt.lc.width, opt.lc.depth, k * nbands, opt.lc.activation};
  const MlpShape spot_shape{xf.size(1), opt.lc.width, opt.lc.depth, k * nbands, opt.lc.activation};
  GatedNet net(plain_shape, spot_shape, parts);
  FitOptions fit_opt = opt.lc.fit;
  fit_opt.name = "lc";
  const torch::Tensor curves = torch::cat(targets, 1);
  targets.clear();  // curves holds them; the per-band copies would double the memory while training
  // The input goes in unscaled, unlike in the plain form, because the network was handed both
  // scalers through its parts. The targets are fluxes rather than standardised coefficients, so a
  // uniform weight of 1/100 per phase is enough to give each band its mean squared flux error.
  fit(net, xf, curves, torch::full({nbands * phases}, 1.0F / static_cast<float>(phases)), fit_opt, checkpoint);

  std::vector<Export> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // Two offsets are in use in this loop: lo counts branch outputs, K per band, and column below
    // counts fluxes, 100 per band. With 12 components the third band starts at output 24 and at
    // flux 200.
    const auto lo = static_cast<std::int64_t>(i) * k;
    FeedForwardNet f;
    f.n_in = static_cast<std::int64_t>(kParams);
    f.input_affine = plain_scaler.affine();
    f.layers = dense_layers(net->plain(), lo, lo + k);
    // The plain basis yields the 50 values of the half curve, and the gather on the next line is
    // what brings them to full length before the spot term's 100 values are combined with them.
    f.basis = onnx_export::OutputBasis{k, half, to_vector(plain_bases[i]), to_vector(plain_offsets[i])};
    f.output_gather = mirror;
    onnx_export::SpotTerm spot;
    if (dir) spot.direction = onnx_export::DirectionFeatures{};
    spot.input_affine = spot_scaler.affine();
    spot.layers = dense_layers(net->spot(), lo, lo + k);
    spot.basis = onnx_export::OutputBasis{k, phases, to_vector(spot_bases[i]),
                                          std::vector<float>(static_cast<std::size_t>(phases), 0.0F)};
    f.spot_term = std::move(spot);
    f.third_light = onnx_export::ThirdLightMix{9, 0.6F, onnx_export::ThirdLightKind::kFlux};
    f.doc = "cbfit light-curve surrogate (gated form), band " + set.bands[bands[i]];
    f.metadata = gated_metadata(model_metadata(ModelFamily::light_curve, nullptr, set.physics));
    const auto column = static_cast<std::int64_t>(i) * phases;
    // No basis is applied here, as the network already returns whole curves without third light.
    // What remains is to cut out the band and mix the third light in.
    auto forward = [net, dir, column, phases](const torch::Tensor& raw) mutable {
      const auto y = net->forward(with_direction(raw, dir)).slice(1, column, column + phases);
      const auto l3v = third_light(raw);
      return y * (1.0F - l3v) + l3v;
    };
    out.push_back({set.bands[bands[i]] + "_lc.onnx", std::move(f), forward});
  }
  return out;
}

// Here the network works in standardised fractions: its bases are identities, and the conversion
// to l1 and l2 is applied afterwards, by the closure on the LibTorch side and by the two output
// bases in the file.
std::vector<Export> light_fraction_models_gated(const TrainingSet& set, const std::vector<std::size_t>& bands,
                                                const torch::Tensor& x, const PipelineOptions& opt,
                                                const Checkpoint& checkpoint, std::string& notes) {
  const LightFractionTargets t = light_fraction_targets(set, bands);
  const double sum_rule = t.sum_rule;
  const bool complementary = t.complementary;
  const std::int64_t p = t.outputs;
  notes += "- light fractions (gated form): largest |l1 + l2 + l3 - 1| in the training set " +
           std::to_string(sum_rule) +
           (complementary ? " (l2 derived as 1 - l1 exactly)\n" : " (l1 and l2 learnt separately)\n");

  const std::vector<torch::Tensor>& targets = t.targets;
  const std::vector<torch::Tensor>& means = t.means;
  const std::vector<torch::Tensor>& scales = t.scales;
  const double g_rms = gate_rms(x);
  const bool dir = opt.direction_features;
  const torch::Tensor xf = with_direction(x, dir);
  const ColumnScaler plain_scaler = spot_free_scaler(x);
  const ColumnScaler spot_scaler = ColumnScaler::fit(xf).without(kParams - 1);
  const auto nbands = static_cast<std::int64_t>(bands.size());
  GatedParts parts = gated_parts(plain_scaler, spot_scaler, nbands, p);
  // expand alone would give a view in which the bands share one matrix; contiguous turns it into a
  // real block with a copy per band.
  parts.plain_basis = torch::eye(p).expand({nbands, p, p}).contiguous();
  parts.plain_offset = torch::zeros({nbands, p});
  parts.spot_basis = (torch::eye(p) / static_cast<float>(g_rms)).expand({nbands, p, p}).contiguous();
  parts.spot_offset = torch::zeros({nbands, p});
  const MlpShape plain_shape{x.size(1), opt.pblum.width, opt.pblum.depth, p * nbands, opt.pblum.activation};
  const MlpShape spot_shape{xf.size(1), opt.pblum.width, opt.pblum.depth, p * nbands, opt.pblum.activation};
  GatedNet net(plain_shape, spot_shape, parts);
  FitOptions fit_opt = opt.pblum.fit;
  fit_opt.name = "pblum";
  fit(net, xf, torch::cat(targets, 1).to(torch::kFloat32), torch::ones({p * nbands}), fit_opt, checkpoint);

  std::vector<Export> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto lo = static_cast<std::int64_t>(i) * p;
    const auto basis = fraction_basis(scales[i], means[i], complementary);
    const torch::Tensor matrix = basis.first, offset = basis.second;
    // The closure applies the matrix to the sum of both branches, while the file applies it to
    // each branch before adding, so the spot branch needs the matrix with the 1 / RMS factor
    // included. Its offset is zero because the plain basis already adds the offset once.
    const auto spot_matrix = matrix / static_cast<float>(g_rms);
    FeedForwardNet f;
    f.n_in = static_cast<std::int64_t>(kParams);
    f.input_affine = plain_scaler.affine();
    f.layers = dense_layers(net->plain(), lo, lo + p);
    f.basis = onnx_export::OutputBasis{p, 2, to_vector(matrix), to_vector(offset)};
    onnx_export::SpotTerm spot;
    if (dir) spot.direction = onnx_export::DirectionFeatures{};
    spot.input_affine = spot_scaler.affine();
    spot.layers = dense_layers(net->spot(), lo, lo + p);
    spot.basis = onnx_export::OutputBasis{p, 2, to_vector(spot_matrix), {0.0F, 0.0F}};
    f.spot_term = std::move(spot);
    f.third_light = onnx_export::ThirdLightMix{9, 0.6F, onnx_export::ThirdLightKind::kFraction};
    f.doc = "cbfit light-fraction surrogate (gated form), band " + set.bands[bands[i]];
    f.metadata = gated_metadata(model_metadata(ModelFamily::light_fraction, nullptr, set.physics));
    auto forward = [net, matrix, offset, lo, p, dir](const torch::Tensor& raw) mutable {
      const auto y = net->forward(with_direction(raw, dir)).slice(1, lo, lo + p).mm(matrix) + offset;
      return y * (1.0F - third_light(raw));
    };
    out.push_back({set.bands[bands[i]] + "_pblum.onnx", std::move(f), forward});
  }
  return out;
}

Export radius_model(const TrainingSet& set, const PipelineOptions& opt, const Checkpoint& checkpoint) {
  // Seeding again makes the starting weights independent of how many random numbers the earlier
  // families drew.
  torch::manual_seed(opt.seed);
  const auto n = static_cast<std::int64_t>(set.rows);
  const auto inputs = as_tensor(set.inputs, {n, static_cast<std::int64_t>(kParams)});
  // Columns 0 and 4 are q and f, in the order the exported file expects its two inputs. They come
  // from the set's own parameters, not from the scaled rows the other networks use.
  const auto qf = torch::stack({inputs.select(1, 0), inputs.select(1, 4)}, 1).to(torch::kFloat32);
  const auto y = as_tensor(set.r1r2pot, {n, 3});
  const ColumnScaler in_scaler = ColumnScaler::fit(qf);
  const auto m = y.mean(0);
  const auto s = y.std(0).clamp_min(1e-12);
  Mlp net = make_net(opt.r1r2, 2, 3);
  FitOptions fit_opt = opt.r1r2.fit;
  fit_opt.name = "r1r2";
  // The third entry sets how much the potential counts against the two radii, which keep weight 1.
  // As the targets are standardised, the ratio does not depend on their units.
  const auto weight = torch::tensor({1.0F, 1.0F, static_cast<float>(opt.radius_pot_weight)});
  fit(net, in_scaler.apply(qf), ((y - m) / s).to(torch::kFloat32), weight, fit_opt, checkpoint);

  const auto scale = s.to(torch::kFloat32).unsqueeze(0);
  const auto shift = m.to(torch::kFloat32).unsqueeze(0);
  FeedForwardNet f;
  f.n_in = 2;
  f.input_affine = in_scaler.affine();
  f.layers = dense_layers(net);
  // Undoes the standardisation of the targets inside the graph, so the file returns r1, r2 and the
  // potential in the training set's units.
  f.output_affine = onnx_export::ColumnAffine{to_vector(scale), to_vector(shift)};
  f.doc = "cbfit radius-and-potential surrogate: (q, f) -> r1, r2, pot";
  f.metadata = model_metadata(ModelFamily::radius, nullptr);
  auto forward = [net, in_scaler, scale, shift](const torch::Tensor& raw) mutable {
    return net->forward(in_scaler.apply(raw)) * scale + shift;
  };
  return {"model_r1_r2.onnx", std::move(f), forward};
}

// Writes the file and checks ONNX Runtime against LibTorch on random rows; returns the largest
// absolute difference. Throws when it exceeds the tolerance.
double export_and_check(Ort::Env& env, const Export& e, const PipelineOptions& opt) {
  // The file is written before it is checked, so a network that fails the comparison leaves its
  // file in the folder while the exception ends the run.
  const fs::path path = opt.out_dir / e.file;
  onnx_export::write_onnx(e.net, path);
  // Uniform values in [0, 1) for each input. The rows need not resemble real systems, since what
  // is compared is the arithmetic of two implementations and not the quality of the fit.
  const auto raw = torch::rand({opt.check_rows, e.net.n_in});
  torch::Tensor expected;
  {
    torch::NoGradGuard no_grad;
    expected = e.torch_forward(raw).contiguous();
  }
  OrtRunner runner(env, path);
  const auto got = runner.run(to_vector(raw), opt.check_rows, e.net.n_in);
  const auto want = to_vector(expected);
  // The loop below indexes both vectors by the same position, so their sizes have to agree first.
  if (got.size() != want.size()) throw std::runtime_error(path.string() + ": output size differs from LibTorch");
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(double{got[i]} - double{want[i]}));
  }
  if (!(worst <= opt.check_tolerance)) {
    throw std::runtime_error(path.string() + ": ONNX Runtime differs from LibTorch by " + std::to_string(worst));
  }
  return worst;
}

// Each network's checkpoint: file stem, and what it trains; none without a checkpoint folder.
class Checkpoints {
 public:
  Checkpoints(const PipelineOptions& opt, std::chrono::steady_clock::time_point t0) : opt_(opt), t0_(t0) {}
  Checkpoint operator()(const std::string& stem, const std::string& label) const {
    Checkpoint c;
    // The default object, with no file and no deadline, is what the fit receives when no
    // checkpoint folder is set; a time limit then has no effect.
    if (opt_.checkpoint_dir.empty()) return c;
    c.file = opt_.checkpoint_dir / (stem + ".pt");
    c.label = label;
    // Counted from the start of the run, so the networks share one deadline instead of each
    // getting the full limit.
    if (opt_.time_limit) c.deadline = t0_ + *opt_.time_limit;
    return c;
  }

 private:
  // Held by reference, so the options must outlive this object; in run_pipeline they belong to the
  // caller and do.
  const PipelineOptions& opt_;
  std::chrono::steady_clock::time_point t0_;
};

// What the networks train on and are measured against.
struct PipelineData {
  bool own_radius_set = false;      // the radius model trains on its own files
  bool needs_training_set = false;  // some network trains on the training files
  TrainingSet set;                  // empty when no network needs it
  std::optional<TrainingSet> holdout;
  std::vector<std::size_t> bands;  // indices into band_source().bands
  torch::Tensor x;                 // model inputs of `set`

  // Without a training set, the bands are those of the held-out set.
  const TrainingSet& band_source() const { return needs_training_set || !holdout ? set : *holdout; }
};

PipelineData read_pipeline_data(const PipelineOptions& opt) {
  PipelineData d;
  d.own_radius_set = !opt.radius_train_files.empty();
  // The radius model needs the training files only when it has none of its own. A run of just the
  // radius model on its own files thus skips reading them.
  d.needs_training_set = opt.lc.enabled || opt.pblum.enabled || (opt.r1r2.enabled && !d.own_radius_set);
  if (d.needs_training_set) {
    d.set = read_training_sets(opt.train_files, opt.max_rows);
    if (d.set.rows < 16) throw std::runtime_error("too few completed rows to train on in the training files");
    std::cerr << "[train] " << d.set.rows << " rows, " << d.set.bands.size() << " bands from " << opt.train_files.size()
              << " file(s)\n";
  }
  if (!opt.holdout_file.empty()) d.holdout = read_training_set(opt.holdout_file);
  // Compared before training starts, so a mismatch costs no training time. Errors measured against
  // curves from other physics would mix that difference into the network's own error.
  if (d.holdout && d.needs_training_set && d.holdout->physics != d.set.physics)
    throw std::runtime_error(opt.holdout_file.string() + ": made with other physics than the training files");
  // Has to follow both reads, because band_source chooses between the two sets. The indices are
  // valid for the set it returns and must be used with that one.
  d.bands = band_indices(d.band_source(), opt.bands);
  if (d.needs_training_set) d.x = model_inputs(d.set);
  return d;
}

std::string input_notes(const PipelineOptions& opt) {
  return opt.direction_features ? "- inputs of the light-curve and light-fraction networks: the ten parameters and the "
                                  "spot's direction as a unit vector (computed in the graph)\n"
                                : "- inputs: the ten parameters\n";
}

// The trained networks, ready to export, with the report's notes and timings.
struct TrainedFamilies {
  std::vector<Export> exports;
  std::string notes;
  std::vector<std::pair<std::string, double>> timings;
  std::size_t radius_rows = 0;

  void add(std::vector<Export> v) { std::move(v.begin(), v.end(), std::back_inserter(exports)); }
  // The entry is added after the work has returned, so a family that throws leaves no timing.
  // Families appear in the order they were run.
  void timed(const std::string& name, auto&& make) {
    const auto t = std::chrono::steady_clock::now();
    make();
    timings.emplace_back(name, seconds_since(t));
  }
};

void train_light_curves(const PipelineOptions& opt, const PipelineData& d, const Checkpoints& checkpoint,
                        TrainedFamilies& out) {
  const auto groups = light_curve_groups(d.set, d.bands, opt.lc_groups);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each network from the run's seed, as if its bands trained alone.
    torch::manual_seed(opt.seed);
    // The stem counts the groups left after empty ones were dropped, so another band selection can
    // give the same stem to different bands. The label spells out the bands that the state belongs
    // to.
    const Checkpoint state =
        checkpoint("lc_" + std::to_string(g + 1), "light curves of " + band_list(d.set, groups[g]));
    out.add(opt.form == SurrogateForm::gated ? light_curve_models_gated(d.set, groups[g], d.x, opt, state, out.notes)
                                             : light_curve_models(d.set, groups[g], d.x, opt, state, out.notes));
  }
}

void train_radius_model(const PipelineOptions& opt, const PipelineData& d, const Checkpoints& checkpoint,
                        TrainedFamilies& out) {
  if (!d.own_radius_set) {
    out.exports.push_back(radius_model(d.set, opt, checkpoint("r1r2", "radius model")));
    return;
  }
  // The limit of 0 reads the files in full: max_rows applies to the training files alone.
  const TrainingSet radius_set = read_training_sets(opt.radius_train_files, 0);
  if (radius_set.rows < 16) throw std::runtime_error("too few completed rows in the radius model's training files");
  std::cerr << "[train] radius model: " << radius_set.rows << " rows from " << opt.radius_train_files.size()
            << " file(s)\n";
  out.radius_rows = radius_set.rows;
  out.exports.push_back(radius_model(radius_set, opt, checkpoint("r1r2", "radius model")));
}

// Trains the enabled families in order: light curves, light fractions, radius model.
TrainedFamilies train_families(const PipelineOptions& opt, const PipelineData& d, const Checkpoints& checkpoint) {
  TrainedFamilies out;
  out.notes = input_notes(opt);
  out.radius_rows = d.set.rows;
  if (opt.lc.enabled) out.timed("light curves", [&] { train_light_curves(opt, d, checkpoint, out); });
  if (opt.pblum.enabled) {
    out.timed("light fractions", [&] {
      // One network covers the selected bands together; the light-curve groups have no influence
      // here.
      const Checkpoint state = checkpoint("pblum", "light fractions of " + band_list(d.set, d.bands));
      out.add(opt.form == SurrogateForm::gated ? light_fraction_models_gated(d.set, d.bands, d.x, opt, state, out.notes)
                                               : light_fraction_models(d.set, d.bands, d.x, opt, state, out.notes));
    });
  }
  if (opt.r1r2.enabled) out.timed("radius model", [&] { train_radius_model(opt, d, checkpoint, out); });
  return out;
}

// Writes every file and checks it against LibTorch.
PipelineResult export_all(Ort::Env& env, const std::vector<Export>& exports, const PipelineOptions& opt) {
  // Stops at the first file that fails its check, with the files before it already written. The
  // largest difference over the files ends up in the report.
  PipelineResult result;
  for (const Export& e : exports) {
    const double d = export_and_check(env, e, opt);
    result.max_check_difference = std::max(result.max_check_difference, d);
    result.files.push_back(opt.out_dir / e.file);
    std::cerr << "[export] " << e.file.string() << ": ONNX Runtime matches LibTorch within " << d << "\n";
  }
  return result;
}

// The light-curve files carry their held-out error across phase, measured on the file itself.
void record_held_out_errors(Ort::Env& env, std::vector<Export>& exports, const PipelineOptions& opt,
                            const TrainingSet& holdout, const std::vector<std::string>& physics) {
  for (Export& e : exports) {
    if (!e.file.string().ends_with("_lc.onnx")) continue;
    // Drops the eight characters of the suffix, so "abc_lc.onnx" gives the band "abc", which must
    // be a band of the held-out set.
    const std::string band = e.file.string().substr(0, e.file.string().size() - 8);
    const FluxErrorModel error = flux_error_model(flux_errors(env, opt.out_dir / e.file, holdout, band));
    // Replaces the metadata as a whole, including the physics entry, so what was stored at
    // training time has to be supplied again; for the gated form that includes its key, added on
    // the next line.
    e.net.metadata = model_metadata(ModelFamily::light_curve, &error, physics);
    if (opt.form == SurrogateForm::gated) e.net.metadata = gated_metadata(std::move(e.net.metadata));
    // Overwrites the file that was just measured. The weights and graph are the same and the
    // metadata alone differs, so the recorded error still describes the file.
    onnx_export::write_onnx(e.net, opt.out_dir / e.file);
    std::cerr << "[metadata] " << e.file.string() << ": held-out RMS error " << error.rms << ", factor of rank "
              << error.rank << "\n";
  }
}

// What the accuracy report covers: the run's families, and a skipped family still when its files
// are in the folder.
ReportContext report_context(const PipelineOptions& opt, const PipelineData& d, const TrainedFamilies& trained,
                             double check_difference) {
  ReportContext ctx;
  ctx.out_dir = opt.out_dir;
  for (const std::size_t b : d.bands) ctx.bands.push_back(d.band_source().bands[b]);
  const auto all_present = [&](const std::string& suffix) {
    const auto present = [&](const std::string& band) { return fs::exists(opt.out_dir / (band + suffix)); };
    // all_of is true for an empty range, so without the first test a run with no bands would count
    // as having its files present.
    return !ctx.bands.empty() && std::all_of(ctx.bands.begin(), ctx.bands.end(), present);
  };
  ctx.with_lc = opt.lc.enabled || all_present("_lc.onnx");
  ctx.with_pblum = opt.pblum.enabled || all_present("_pblum.onnx");
  ctx.with_r1r2 = opt.r1r2.enabled || fs::exists(opt.out_dir / "model_r1_r2.onnx");
  ctx.notes = trained.notes;
  // The row counts differ when the radius model has its own files, and are the same number
  // otherwise.
  ctx.settings = describe_options(opt, d.set.rows, trained.radius_rows);
  ctx.timings = trained.timings;
  ctx.check_difference = check_difference;
  return ctx;
}

}  // namespace

// The three families start out enabled, with the light curves given the largest network. The name
// in each fit setting is set again by the training functions on their own copy.
PipelineOptions default_pipeline_options() {
  PipelineOptions o;
  o.lc = {true, 256, 3, onnx_export::Activation::kTanh, {"lc", 1500, 256, 2e-3, 1e-5, 0}};
  o.pblum = {true, 64, 2, onnx_export::Activation::kTanh, {"pblum", 1000, 256, 3e-3, 1e-5, 50}};
  o.r1r2 = {true, 64, 2, onnx_export::Activation::kTanh, {"r1r2", 1000, 256, 3e-3, 1e-5, 300}};
  return o;
}

PipelineResult run_pipeline(const PipelineOptions& opt) {
  // Taken before anything is read, so reading the sets counts towards the time limit as well as
  // towards the total reported at the end.
  const auto t0 = std::chrono::steady_clock::now();
  const Checkpoints checkpoint(opt, t0);
  torch::manual_seed(opt.seed);
  torch::set_num_threads(opt.threads);
  // Created ahead of the training, so a folder that cannot be made ends the run at once and not
  // after hours of fitting.
  fs::create_directories(opt.out_dir);

  const PipelineData data = read_pipeline_data(opt);
  TrainedFamilies trained = train_families(opt, data, checkpoint);

  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "cbfit-train");
  // The order matters: the held-out errors are measured by running the files this call writes, and
  // the report further down looks for files on disk.
  PipelineResult result = export_all(env, trained.exports, opt);
  if (data.holdout) record_held_out_errors(env, trained.exports, opt, *data.holdout, data.set.physics);

  ReportContext ctx = report_context(opt, data, trained, result.max_check_difference);
  // The corner section needs both kinds of light files and the held-out set to compare with. The
  // corner sets are not read unless these conditions hold.
  if (data.holdout && !opt.corner_files.empty() && ctx.with_lc && ctx.with_pblum) {
    std::vector<NamedSet> corners;
    for (const CornerFile& c : opt.corner_files) corners.push_back({c.name, c.design, read_training_set(c.file)});
    ctx.extra_sections = hard_corner_section(env, opt.out_dir, *data.holdout, corners, ctx.bands);
  }
  // Without a held-out set there is nothing to measure against, so the run ends with the exported
  // files and no report. When there is one, the report's path is the last entry in the result's
  // file list.
  if (data.holdout) {
    const fs::path report = write_accuracy_report(env, *data.holdout, ctx);
    result.files.push_back(report);
    std::cerr << "[report] " << report << "\n";
  }
  std::cerr << "[train] done in " << seconds_since(t0) << " s\n";
  return result;
}

}  // namespace cbfit::train
