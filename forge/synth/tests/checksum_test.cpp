// The synthesiser's output, bit for bit: a checksum of every number it returns for a few parameter
// sets drawn with a fixed seed, against the value stored here. A change that is meant to alter
// the physics updates the stored value (the failure message prints the new one); a change that
// only restructures the code must leave it as it is.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "atmosphere_fixture.h"
#include "synth.h"

namespace cbfit::synth {
namespace {

// FNV-1a over the bit patterns of the doubles.
class Checksum {
 public:
  void add(double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int byte = 0; byte < 8; ++byte, bits >>= 8) {
      hash_ = (hash_ ^ (bits & 0xFFU)) * 0x100000001B3ULL;
    }
  }
  void add(std::span<const double> values) {
    for (const double v : values) add(v);
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ULL;
};

// Sets drawn uniformly inside the validity box from a fixed seed (the draws are spelt out, so that
// they do not depend on the standard library's distributions).
std::vector<SynthParams> drawn_sets(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<SynthParams> sets;
  for (std::size_t s = 0; s < n; ++s) {
    std::array<double, 10> a{};
    for (std::size_t k = 0; k < a.size(); ++k) {
      const double u = static_cast<double>(engine() >> 11) * 0x1.0p-53;
      a[k] = validity_box()[k].lo + u * (validity_box()[k].hi - validity_box()[k].lo);
    }
    sets.push_back(from_array(a));
  }
  return sets;
}

// Model-atmosphere intensities with the power-2 limb darkening (moments in half powers of mu),
// from the miniature tables of the atmosphere tests.
std::shared_ptr<const AtmosphereTable> fixture_atmosphere() {
  PhysicsOptions p;
  p.atmosphere = AtmosphereModel::wd2003;
  p.ld_law = LimbDarkeningLaw::power2;
  p.ld_table = LimbDarkeningTable::cs2022;
  p.tables = testing::write_fixture_tables().string();
  return AtmosphereTable::load(p);
}

std::uint64_t synthesis_checksum(OutlineTreatment outline, bool model_atmosphere) {
  const std::vector<Band> bands = parse_band_list("Johnson_B,TESS_T");
  const std::array<double, 3> extra_phases{0.0123, 0.25, 0.5};
  SynthOptions options;
  options.outline = outline;
  if (model_atmosphere) options.atmosphere = fixture_atmosphere();
  Checksum sum;
  for (const SynthParams& p : drawn_sets(8, 20270101)) {
    const SynthResult r = synthesize(p, bands, options, extra_phases);
    for (const auto& curve : r.flux) sum.add(curve);
    for (const auto& fractions : r.lfrac) sum.add(fractions);
    for (const auto& curve : r.extra_flux) sum.add(curve);
    sum.add(r.r1);
    sum.add(r.r2);
    sum.add(r.pot);
  }
  return sum.value();
}

TEST(Synthesize, FixedSeedOutputsKeepTheirChecksum) {
  struct Case {
    OutlineTreatment outline;
    bool model_atmosphere;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {OutlineTreatment::projected, false, 0xcb6a63bdbb3a2295ULL},
      {OutlineTreatment::cell_ramp, false, 0x67d86c7ac190429aULL},
      {OutlineTreatment::projected, true, 0x75cd4db9dc6ef783ULL},
  };
  for (const Case& c : cases) {
    const std::uint64_t got = synthesis_checksum(c.outline, c.model_atmosphere);
    EXPECT_EQ(got, c.checksum) << outline_treatment_name(c.outline) << (c.model_atmosphere ? ", model atmosphere" : "")
                               << ": the outputs' checksum is now 0x" << std::hex << got;
  }
}

}  // namespace
}  // namespace cbfit::synth
