/*
 * Builds feed-forward nets with closed-form or seeded random weights and writes them as ONNX files
 * into three trees under an output directory. The builder functions return a FeedForwardNet, and
 * Writer turns each net into a file and records its relative path, so the order of the write calls
 * is the order of the returned list. Each random net has its own generator, so its numbers depend
 * on its seed and on the order in which weights and biases are drawn, not on the nets written
 * before it.
 */
#include "fixture_set.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "fixture_models.h"
#include "onnx_writer.h"

namespace cbfit::onnx_export {
namespace {

namespace fs = std::filesystem;
namespace fx = cbfit::fixtures;

// Uniform numbers in [-a, a) from the exactly specified mt19937_64 stream; the conversion is
// written out here because the standard distributions differ between library implementations.
class PortableUniform {
 public:
  explicit PortableUniform(std::uint64_t seed) : engine_(seed) {}
  float operator()(double a) {
    // Keeps the top 53 of the 64 bits, the precision of a double, so u is exact. A draw of 2^63
    // becomes 2^52 * 2^-53 = 0.5, which maps to 0 below.
    const double u = static_cast<double>(engine_() >> 11) * 0x1.0p-53;  // [0, 1)
    return static_cast<float>((2.0 * u - 1.0) * a);
  }

 private:
  std::mt19937_64 engine_;
};

// Draws the weights output by output, then the biases. That order is part of the fixture: drawing
// one number more or less shifts every later number of the stream.
DenseLayer random_layer(PortableUniform& rng, std::int64_t n_in, std::int64_t n_out, Activation act,
                        double weight_range, double bias_centre, double bias_range) {
  DenseLayer l{n_in, n_out, {}, {}, act};
  l.weight.resize(static_cast<std::size_t>(n_in * n_out));
  for (float& w : l.weight) w = rng(weight_range);
  l.bias.resize(static_cast<std::size_t>(n_out));
  for (float& b : l.bias) b = static_cast<float>(bias_centre) + rng(bias_range);
  return l;
}

// A tanh MLP with `hidden` layers of `width` units whose outputs sit near `centre`.
FeedForwardNet random_mlp(std::uint64_t seed, std::int64_t n_in, std::int64_t width, int hidden, std::int64_t n_out,
                          double centre, double spread) {
  PortableUniform rng(seed);
  FeedForwardNet net;
  net.n_in = n_in;
  std::int64_t w_in = n_in;
  for (int h = 0; h < hidden; ++h) {
    // Uniform numbers in [-r, r) have variance r * r / 3, so r = sqrt(3 / w_in) gives 1 / w_in,
    // which keeps a sum over w_in inputs at about the size of one input. For w_in = 10, r is about
    // 0.548.
    net.layers.push_back(
        random_layer(rng, w_in, width, Activation::kTanh, std::sqrt(3.0 / static_cast<double>(w_in)), 0.0, 0.1));
    w_in = width;
  }
  // The tanh values fed in here lie within -1 and 1, so small weights keep the outputs near the
  // bias. With w_in = 256 and spread 0.2 the weights stay within 0.2 / 16 = 0.0125.
  net.layers.push_back(
      random_layer(rng, w_in, n_out, Activation::kNone, spread / std::sqrt(static_cast<double>(w_in)), centre, 0.01));
  net.doc = "cbfit test fixture (random weights, seed " + std::to_string(seed) + ")";
  return net;
}

// One layer without activation makes the output exactly weight * x + bias, so expected values
// follow from the closed forms.
FeedForwardNet affine_lc(int band) {
  FeedForwardNet net;
  net.n_in = fx::kInputs;
  DenseLayer l{fx::kInputs, fx::kPhases, {}, {}, Activation::kNone};
  for (int k = 0; k < fx::kPhases; ++k) {
    // Pushes all inputs of output k before the next output, the n_out x n_in layout the writer
    // stores.
    for (int j = 0; j < fx::kInputs; ++j) l.weight.push_back(fx::lc_weight(band, k, j));
    l.bias.push_back(fx::lc_bias(band, k));
  }
  net.layers.push_back(std::move(l));
  net.doc = "cbfit test fixture: affine light curve of band" + std::to_string(band);
  return net;
}

FeedForwardNet affine_pblum(int band) {
  FeedForwardNet net;
  net.n_in = fx::kInputs;
  DenseLayer l{fx::kInputs, 2, {}, {}, Activation::kNone};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < fx::kInputs; ++j) l.weight.push_back(fx::pblum_weight(band, i, j));
    l.bias.push_back(fx::pblum_bias(i));
  }
  net.layers.push_back(std::move(l));
  net.doc = "cbfit test fixture: affine light fractions of band" + std::to_string(band);
  return net;
}

FeedForwardNet affine_r1r2() {
  FeedForwardNet net;
  net.n_in = 2;
  DenseLayer l{2, 3, {}, {}, Activation::kNone};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) l.weight.push_back(fx::r1r2_weight(i, j));
    l.bias.push_back(fx::r1r2_bias(i));
  }
  net.layers.push_back(std::move(l));
  net.doc = "cbfit test fixture: affine r1, r2, pot";
  return net;
}

// Both write methods throw on failure before they record the path, so the list holds finished
// writes only.
class Writer {
 public:
  explicit Writer(fs::path outdir) : outdir_(std::move(outdir)) {}

  void model(const fs::path& rel, const FeedForwardNet& net) {
    fs::create_directories((outdir_ / rel).parent_path());
    write_onnx(net, outdir_ / rel);
    written_.push_back(rel);
  }

  void text(const fs::path& rel, const std::string& content) {
    fs::create_directories((outdir_ / rel).parent_path());
    // Binary mode stops newline translation, which would make the bytes differ between platforms.
    std::ofstream out(outdir_ / rel, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + (outdir_ / rel).string());
    written_.push_back(rel);
  }

  // Moves the list out, so it can be called only on a writer given up with std::move.
  std::vector<fs::path> done() && { return std::move(written_); }

 private:
  fs::path outdir_;
  std::vector<fs::path> written_;
};

}  // namespace

std::vector<fs::path> write_fixture_models(const fs::path& outdir) {
  Writer w(outdir);

  const fs::path affine = fs::path("affine") / "O_model";
  for (int b = 1; b <= fx::kAffineLcBands; ++b) {
    w.model(affine / ("band" + std::to_string(b) + "_lc.onnx"), affine_lc(b));
  }
  for (int b = 1; b <= fx::kAffinePblumBands; ++b) {
    w.model(affine / ("band" + std::to_string(b) + "_pblum.onnx"), affine_pblum(b));
  }
  w.model(affine / "model_r1_r2.onnx", affine_r1r2());

  const fs::path realistic = fs::path("realistic") / "O_model";
  const char* const bands[] = {"SDSS_g", "SDSS_r", "SDSS_i"};
  // The seeds run on through the loop: 1001 and 1002 for SDSS_g, up to 1006 for SDSS_i, and 1007
  // for the r1, r2 net. A model inserted in between would change every later fixture.
  std::uint64_t seed = 1001;
  for (const char* band : bands) {
    FeedForwardNet lc = random_mlp(seed++, 10, 256, 3, 100, 0.9, 0.2);
    lc.third_light = ThirdLightMix{9, 0.6F, ThirdLightKind::kFlux};
    w.model(realistic / (std::string(band) + "_lc.onnx"), lc);
    FeedForwardNet pblum = random_mlp(seed++, 10, 64, 1, 2, 0.5, 0.1);
    pblum.third_light = ThirdLightMix{9, 0.6F, ThirdLightKind::kFraction};
    w.model(realistic / (std::string(band) + "_pblum.onnx"), pblum);
  }
  FeedForwardNet r1r2 = random_mlp(seed, 2, 64, 1, 3, 0.5, 0.1);
  // Lifts only the third bias, from about 0.5 to about 3.5.
  r1r2.layers.back().bias[2] += 3.0F;  // pot is of order 3
  w.model(realistic / "model_r1_r2.onnx", r1r2);

  const fs::path bad = fs::path("bad") / "O_model";
  // These four are well-formed ONNX files that differ from the realistic ones in one width: 7
  // inputs instead of 10, or 99 and 3 outputs instead of 100 and 2.
  w.model(bad / "wrongin_lc.onnx", random_mlp(2001, 7, 16, 1, 100, 1.0, 0.1));
  w.model(bad / "wrongin_pblum.onnx", random_mlp(2002, 7, 16, 1, 2, 0.5, 0.1));
  w.model(bad / "wrongout_lc.onnx", random_mlp(2003, 10, 16, 1, 99, 1.0, 0.1));
  w.model(bad / "wrongout_pblum.onnx", random_mlp(2004, 10, 16, 1, 3, 0.5, 0.1));
  w.text(bad / "notamodel_lc.onnx", "This is a text file, not an ONNX model.\n");

  return std::move(w).done();
}

}  // namespace cbfit::onnx_export
