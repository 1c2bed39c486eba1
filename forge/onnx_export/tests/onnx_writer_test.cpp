// The writer's graphs, run by ONNX Runtime, against the double-precision reference evaluator.
#include "onnx_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "ort_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace cbfit::onnx_export;
using cbfit::onnx_export::testing::io_shape;
using cbfit::onnx_export::testing::open_session;
using cbfit::onnx_export::testing::run_rows;

// Weights are uniform in +-1/sqrt(n_in), +-0.25 for 16 inputs, so the weighted sums stay of order
// one at any width; biases lie in +-0.5. The draws come from the caller's generator, so the order
// of calls decides the values.
DenseLayer layer(std::mt19937& rng, std::int64_t n_in, std::int64_t n_out, Activation act) {
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  DenseLayer l{n_in, n_out, {}, {}, act};
  for (std::int64_t i = 0; i < n_in * n_out; ++i) l.weight.push_back(u(rng) / std::sqrt(float(n_in)));
  for (std::int64_t i = 0; i < n_out; ++i) l.bias.push_back(u(rng) * 0.5F);
  return l;
}

// Every optional stage switched on: direction features (optional), scaling, tanh and SiLU
// layers, a basis, output scaling and third-light mixing of both kinds.
FeedForwardNet full_net(ThirdLightKind kind, bool direction = false) {
  // The fixed seed makes two calls with equal arguments build equal nets, which
  // SerialisationIsDeterministic relies on.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  FeedForwardNet net;
  net.n_in = 10;
  if (direction) net.direction = DirectionFeatures{};
  // The direction features are appended after the ten inputs, so the input scaling and the first
  // layer must both take the larger width.
  const std::int64_t width = direction ? 10 + kDirectionFeatureWidth : 10;
  net.input_affine = ColumnAffine{{}, {}};
  for (std::int64_t j = 0; j < width; ++j) {
    net.input_affine->scale.push_back(1.5F + u(rng));
    net.input_affine->shift.push_back(u(rng));
  }
  // Each layer's output width is the next one's input width, 24, 16 and then 6, and the last must
  // equal the basis's number of coefficients.
  net.layers.push_back(layer(rng, width, 24, Activation::kTanh));
  net.layers.push_back(layer(rng, 24, 16, Activation::kSilu));
  net.layers.push_back(layer(rng, 16, 6, Activation::kNone));
  net.basis = OutputBasis{6, 40, {}, {}};
  for (int i = 0; i < 6 * 40; ++i) net.basis->matrix.push_back(u(rng) * 0.1F);
  for (int i = 0; i < 40; ++i) net.basis->offset.push_back(0.9F + 0.05F * u(rng));
  net.output_affine = ColumnAffine{std::vector<float>(40, 0.5F), std::vector<float>(40, 0.25F)};
  // Third light is read from input 9 and scaled by 0.6, so an input of 1 means l3 = 0.6.
  net.third_light = ThirdLightMix{9, 0.6F, kind};
  return net;
}

// The gated form: a spot-free branch (the spot's columns and l3 scaled to 0) whose 50 values are
// mirrored into 100, plus a spot branch with direction features, times the spot gate.
FeedForwardNet gated_net(ThirdLightKind kind) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  FeedForwardNet net;
  net.n_in = 10;
  net.input_affine = ColumnAffine{{}, {}};
  for (std::int64_t j = 0; j < 10; ++j) {
    // Columns 5 to 9 get scale and shift 0, so this branch cannot react to the spot's position,
    // radius or contrast, nor to third light. Without that the spot-free outputs could not be
    // equal bit for bit.
    const bool spot_or_l3 = j >= 5;
    net.input_affine->scale.push_back(spot_or_l3 ? 0.0F : 1.5F + u(rng));
    net.input_affine->shift.push_back(spot_or_l3 ? 0.0F : u(rng));
  }
  net.layers.push_back(layer(rng, 10, 16, Activation::kTanh));
  net.layers.push_back(layer(rng, 16, 6, Activation::kNone));
  net.basis = OutputBasis{6, 50, {}, {}};
  for (int i = 0; i < 6 * 50; ++i) net.basis->matrix.push_back(u(rng) * 0.1F);
  for (int i = 0; i < 50; ++i) net.basis->offset.push_back(0.9F + 0.05F * u(rng));
  // The mirrored result has 100 values, which the spot basis below must match for the two to be
  // combined.
  net.output_gather = mirror_gather(50);
  SpotTerm spot;
  spot.direction = DirectionFeatures{};
  spot.input_affine = ColumnAffine{{}, {}};
  for (std::int64_t j = 0; j < 13; ++j) {
    spot.input_affine->scale.push_back(1.5F + u(rng));
    spot.input_affine->shift.push_back(u(rng));
  }
  spot.layers.push_back(layer(rng, 13, 16, Activation::kTanh));
  spot.layers.push_back(layer(rng, 16, 5, Activation::kNone));
  spot.basis = OutputBasis{5, 100, {}, std::vector<float>(100, 0.1F)};
  for (int i = 0; i < 5 * 100; ++i) spot.basis->matrix.push_back(u(rng));
  net.spot_term = spot;
  net.third_light = ThirdLightMix{9, 0.6F, kind};
  return net;
}

fs::path temp_file(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "_XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return tmpl;
}

// Each net is written, loaded and run, and the float outputs are compared value by value with
// evaluate_reference. Three of the four combinations of third-light kind and direction features
// are covered.
TEST(OnnxWriter, RuntimeMatchesReferenceForEveryStage) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> rows(16, std::vector<double>(10));
  for (auto& r : rows)
    for (double& v : r) v = u(rng);
  rows[0][9] = 0.0;  // no third light
  rows[1][9] = 1.0;  // the largest third light, l3 = 0.6

  for (const auto& [kind, direction] :
       {std::pair{ThirdLightKind::kFlux, false}, std::pair{ThirdLightKind::kFraction, false},
        std::pair{ThirdLightKind::kFlux, true}}) {
    const FeedForwardNet net = full_net(kind, direction);
    const fs::path path = temp_file("cbfit_writer");
    write_onnx(net, path);
    auto s = open_session(path);
    const auto io = io_shape(s);
    EXPECT_EQ(io.input_name, "input");
    EXPECT_EQ(io.output_name, "output");
    EXPECT_EQ(io.input_dims, (std::vector<std::int64_t>{-1, 10}));
    EXPECT_EQ(io.output_dims, (std::vector<std::int64_t>{-1, 40}));
    std::vector<std::vector<float>> frows;
    // The runtime takes the rows rounded to float while the reference keeps the doubles, so the
    // 2e-6 tolerance has to cover that rounding too.
    for (const auto& r : rows) frows.emplace_back(r.begin(), r.end());
    const auto out = run_rows(s, frows);
    ASSERT_EQ(out.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto ref = evaluate_reference(net, rows[r]);
      ASSERT_EQ(out[r].size(), ref.size());
      for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[r][i], ref[i], 2e-6) << r << "," << i;
    }
    fs::remove(path);
  }
}

TEST(OnnxWriter, ThirdLightMixingIsExact) {
  // A constant curve c mixed with l3 gives (1 - l3) c + l3; a fraction gives (1 - l3) c.
  FeedForwardNet net;
  net.n_in = 10;
  // With all weights 0 the outputs are the biases, 0.75 and 0.5, whatever the inputs, so only the
  // mixing is left to test.
  net.layers.push_back(DenseLayer{10, 2, std::vector<float>(20, 0.0F), {0.75F, 0.5F}, Activation::kNone});
  for (const auto kind : {ThirdLightKind::kFlux, ThirdLightKind::kFraction}) {
    net.third_light = ThirdLightMix{9, 0.6F, kind};
    const fs::path path = temp_file("cbfit_l3");
    write_onnx(net, path);
    auto s = open_session(path);
    std::vector<float> row(10, 0.3F);
    row[9] = 0.5F;  // l3 = 0.3
    const auto out = run_rows(s, {row});
    // The product is formed in float before it is widened, so the expected value carries the float
    // rounding of l3. With l3 = 0.3 the first output is 0.75 * 0.7 + 0.3 = 0.825 for flux and
    // 0.525 for a fraction.
    const double l3 = double{0.5F * 0.6F};
    const double add = kind == ThirdLightKind::kFlux ? l3 : 0.0;
    EXPECT_NEAR(out[0][0], 0.75 * (1 - l3) + add, 1e-7);
    EXPECT_NEAR(out[0][1], 0.5 * (1 - l3) + add, 1e-7);
    fs::remove(path);
  }
}

TEST(OnnxWriter, DirectionFeaturesAreTheUnitVector) {
  // An identity layer on the three appended columns returns the direction itself.
  FeedForwardNet net;
  net.n_in = 10;
  net.direction = DirectionFeatures{};
  std::vector<float> w(3 * 13, 0.0F);
  // Weights are stored row by row, one row of 13 per output. The ones land at 10, 24 and 38, so
  // output i copies column 10 + i.
  for (int i = 0; i < 3; ++i) w[static_cast<std::size_t>(i * 13 + 10 + i)] = 1.0F;
  net.layers.push_back(DenseLayer{13, 3, w, {0.0F, 0.0F, 0.0F}, Activation::kNone});
  const fs::path path = temp_file("cbfit_dir");
  write_onnx(net, path);
  auto s = open_session(path);
  struct Case {
    float colat, lon;  // degrees
  };
  // The two poles are taken with different longitudes, where x and y must vanish anyway. Case{60,
  // 300} gives about (0.433, -0.75, 0.5), which tells the axes and signs apart.
  for (const Case c : {Case{90, 90}, Case{0, 123}, Case{180, 0}, Case{60, 300}}) {
    std::vector<float> row(10, 0.5F);
    row[5] = c.colat / 180.0F;
    row[6] = c.lon / 360.0F;
    const auto out = run_rows(s, {row});
    const double a = c.colat * M_PI / 180, b = c.lon * M_PI / 180;
    EXPECT_NEAR(out[0][0], std::sin(a) * std::cos(b), 1e-6) << c.colat << " " << c.lon;
    EXPECT_NEAR(out[0][1], std::sin(a) * std::sin(b), 1e-6) << c.colat << " " << c.lon;
    EXPECT_NEAR(out[0][2], std::cos(a), 1e-6) << c.colat << " " << c.lon;
  }
  fs::remove(path);
}

// Four versions of one star run together: spotted, radius 0, radius 0 with the other spot inputs
// moved, and contrast 1. The last three must agree exactly, which needs a gate of exactly 0 rather
// than a small one.
TEST(OnnxWriter, GatedSpotTermIsExactlyAbsentWithoutASpot) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto relteff = [&] { return 0.7 + 0.6 * u(rng); };
  for (const auto kind : {ThirdLightKind::kFlux, ThirdLightKind::kFraction}) {
    const FeedForwardNet net = gated_net(kind);
    const fs::path path = temp_file("cbfit_gated");
    write_onnx(net, path);
    auto s = open_session(path);
    EXPECT_EQ(io_shape(s).output_dims, (std::vector<std::int64_t>{-1, 100}));
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<double> spotted(10);
      for (double& v : spotted) v = u(rng);
      // The radius input stays in 0.5 to 1 and relteff lies 0.25 away from 1, so the gate is open
      // for this row.
      spotted[7] = 0.5 + 0.5 * u(rng);       // radius 30-60 deg
      spotted[8] = trial % 2 ? 0.75 : 1.25;  // a clear contrast
      // The same star with the spot's unused inputs moved: radius 0 (colat, long, relteff free),
      // or relteff 1 (colat, long, radius free).
      std::vector<double> no_radius = spotted, no_radius_moved = spotted, no_contrast = spotted;
      no_radius[7] = 0.0;
      no_radius_moved[7] = 0.0;
      no_radius_moved[5] = u(rng);
      no_radius_moved[6] = u(rng);
      no_radius_moved[8] = relteff();
      no_contrast[8] = 1.0;
      const std::vector<std::vector<double>> rows = {spotted, no_radius, no_radius_moved, no_contrast};
      std::vector<std::vector<float>> frows;
      for (const auto& r : rows) frows.emplace_back(r.begin(), r.end());
      const auto out = run_rows(s, frows);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto ref = evaluate_reference(net, rows[r]);
        for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[r][i], ref[i], 2e-6) << r << "," << i;
      }
      double spot_effect = 0.0;
      for (std::size_t k = 0; k < 100; ++k) {
        EXPECT_EQ(out[2][k], out[1][k]) << k;  // bit for bit
        EXPECT_EQ(out[3][k], out[1][k]) << k;
        // The spot-free curve is 50 values mirrored, so value 0 equals value 99 and value 49
        // equals value 50. The spot branch is not mirrored, so a remainder of it would break this
        // as well.
        EXPECT_EQ(out[1][k], out[1][99 - k]) << k;  // symmetric about phase 0
        spot_effect = std::max(spot_effect, double{std::abs(out[0][k] - out[1][k])});
      }
      // Without this check a gate that never opens would pass the test.
      EXPECT_GT(spot_effect, 1e-4);  // a spot of some size and contrast does change the output
    }
    fs::remove(path);
  }
}

// Both nets are built afresh, so the bytes must follow from the net's contents alone. The second
// check makes sure that the third-light kind shows in the bytes.
TEST(OnnxWriter, SerialisationIsDeterministic) {
  EXPECT_EQ(serialize_onnx(full_net(ThirdLightKind::kFlux)), serialize_onnx(full_net(ThirdLightKind::kFlux)));
  EXPECT_NE(serialize_onnx(full_net(ThirdLightKind::kFlux)), serialize_onnx(full_net(ThirdLightKind::kFraction)));
}

// Each case takes a net that the tests above write successfully and applies a single edit, so the
// exception can be put down to that edit.
TEST(OnnxWriter, RejectsInconsistentNets) {
  const auto broken = [](auto&& edit) {
    FeedForwardNet net = full_net(ThirdLightKind::kFlux);
    edit(net);
    return net;
  };
  // Several edits sit right at a limit: column 10 when the inputs are 0 to 9, 39 scales for 40
  // outputs, 5 coefficients for a last layer of 6.
  const std::vector<FeedForwardNet> cases = {
      broken([](FeedForwardNet& n) { n.layers.clear(); }),
      broken([](FeedForwardNet& n) { n.n_in = 9; }),
      broken([](FeedForwardNet& n) { n.layers[1].weight.pop_back(); }),
      broken([](FeedForwardNet& n) { n.layers[2].bias.push_back(0.0F); }),
      broken([](FeedForwardNet& n) { n.basis->n_coef = 5; }),
      broken([](FeedForwardNet& n) { n.output_affine->scale.resize(39); }),
      broken([](FeedForwardNet& n) { n.input_affine->shift.resize(3); }),
      broken([](FeedForwardNet& n) { n.third_light->column = 10; }),
      broken([](FeedForwardNet& n) {
        n.direction = DirectionFeatures{5, 1.0F, 10, 1.0F};
      }),
      broken([](FeedForwardNet& n) {
        n.metadata = {{"k", "1"}, {"k", "2"}};
      }),
      broken([](FeedForwardNet& n) {
        n.metadata = {{"", "1"}};
      }),
      broken([](FeedForwardNet& n) {
        // Valid source positions are 0 to 39, so 40 is the first one out of range.
        n.output_gather = {0, 40};
      }),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THROW(serialize_onnx(cases[i]), std::invalid_argument) << "case " << i;
  }
  const auto broken_gated = [](auto&& edit) {
    FeedForwardNet net = gated_net(ThirdLightKind::kFlux);
    edit(net);
    return net;
  };
  const std::vector<FeedForwardNet> gated_cases = {
      broken_gated([](FeedForwardNet& n) { n.output_gather.pop_back(); }),  // 99 values against the spot term's 100
      broken_gated([](FeedForwardNet& n) { n.spot_term->gate.relteff_column = 10; }),
      broken_gated([](FeedForwardNet& n) { n.spot_term->layers.clear(); }),
      broken_gated([](FeedForwardNet& n) { n.spot_term->input_affine->scale.resize(10); }),
  };
  for (std::size_t i = 0; i < gated_cases.size(); ++i) {
    EXPECT_THROW(serialize_onnx(gated_cases[i]), std::invalid_argument) << "gated case " << i;
  }
  // An inconsistent net is an invalid_argument, while a path that cannot be written is a
  // runtime_error. Neither type derives from the other, so a caller can tell them apart.
  EXPECT_THROW(write_onnx(full_net(ThirdLightKind::kFlux), "/nonexistent-dir/x.onnx"), std::runtime_error);
}

}  // namespace
