// Fixed-seed checksums of synthesised training sets: any change in the arithmetic of the
// generator or the synthesiser (order of sums, a step moved across a rounding) changes them.
// The expected values were computed with this code (IEEE doubles, no contraction into fused
// multiply-adds: the default x86-64 build) and change only with a deliberate change of the physics
// or the numerics.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"

namespace cbfit::synth {
namespace {

namespace fs = std::filesystem;

// FNV-1a over the bytes of the values, in order.
class Checksum {
 public:
  void add(const std::vector<double>& values) {
    for (const double v : values) {
      unsigned char bytes[sizeof v];
      std::memcpy(bytes, &v, sizeof v);
      for (const unsigned char b : bytes) hash_ = (hash_ ^ b) * 0x100000001b3ULL;
    }
  }
  std::string hex() const {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash_));
    return buf;
  }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

std::vector<double> read_dataset(hid_t file, const char* name) {
  const hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
  if (ds < 0) throw std::runtime_error(std::string("no dataset ") + name);
  const hid_t space = H5Dget_space(ds);
  std::vector<double> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  H5Sclose(space);
  const herr_t status = H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(ds);
  if (status < 0) throw std::runtime_error(std::string("cannot read dataset ") + name);
  return values;
}

// The checksum of the file's datasets, in the file's order.
std::string file_checksum(const fs::path& path, bool geometry_only) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path.string());
  Checksum sum;
  const std::vector<const char*> names = geometry_only ? std::vector<const char*>{"inputs", "r1r2pot"}
                                                       : std::vector<const char*>{"inputs", "flux", "lfrac", "r1r2pot"};
  for (const char* name : names) sum.add(read_dataset(file, name));
  H5Fclose(file);
  return sum.hex();
}

// The published tables: $CBFIT_ATMOSPHERE_TABLES, else the shared folder beside the repository
// or beside the folder of worktrees.
std::optional<fs::path> published_tables() {
  if (const char* env = std::getenv("CBFIT_ATMOSPHERE_TABLES"); env != nullptr && *env != '\0') return fs::path(env);
  for (const char* up : {"../shared/reference/atmospheres", "../../shared/reference/atmospheres"}) {
    const fs::path candidate = fs::path(CBFIT_SOURCE_DIR) / up;
    if (fs::exists(candidate / "SOURCE.md")) return candidate;
  }
  return std::nullopt;
}

enum class Physics { grey, wd2003_power2, wd2003_sqrt };

struct Case {
  const char* name;
  Physics physics;
  OutlineTreatment outline;
  bool geometry_only;
  const char* checksum;
};

class GeneratorChecksum : public ::testing::TestWithParam<Case> {};

TEST_P(GeneratorChecksum, FixedSeedOutputIsUnchanged) {
  const Case& c = GetParam();
  GenerateOptions g;
  g.n = 4;
  g.seed = 2027;
  g.threads = 2;
  g.geometry_only = c.geometry_only;
  g.synth.ns = 12;
  g.synth.nphi = 24;
  g.synth.outline = c.outline;
  if (c.physics != Physics::grey) {
    const auto tables = published_tables();
    if (!tables) GTEST_SKIP() << "the published atmosphere tables are not beside the repository";
    PhysicsOptions p;
    p.atmosphere = AtmosphereModel::wd2003;
    p.ld_law = c.physics == Physics::wd2003_power2 ? LimbDarkeningLaw::power2 : LimbDarkeningLaw::sqrt;
    p.ld_table = c.physics == Physics::wd2003_power2 ? LimbDarkeningTable::cs2022 : LimbDarkeningTable::ck2004;
    p.tables = tables->string();
    g.synth.atmosphere = AtmosphereTable::load(p);
  }
  const fs::path path = fs::temp_directory_path() /
                        ("cbfit_generator_checksum_" + std::string(c.name) + "_" + std::to_string(::getpid()) + ".h5");
  g.out = path.string();
  std::ostringstream progress;
  generate_training_set(g, progress, false);
  const std::string got = file_checksum(path, c.geometry_only);
  fs::remove(path);
  EXPECT_EQ(progress.str().find("failed"), std::string::npos) << progress.str();
  EXPECT_EQ(got, c.checksum);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, GeneratorChecksum,
    ::testing::Values(
        Case{"grey", Physics::grey, OutlineTreatment::projected, false, "d42d803f68981211"},
        Case{"grey_cell_ramp", Physics::grey, OutlineTreatment::cell_ramp, false, "774c8baac146c98d"},
        Case{"geometry_only", Physics::grey, OutlineTreatment::projected, true, "c3c787ce910ee32f"},
        Case{"wd2003_power2", Physics::wd2003_power2, OutlineTreatment::projected, false, "4e55678b9feabaff"},
        Case{"wd2003_sqrt", Physics::wd2003_sqrt, OutlineTreatment::projected, false, "1007405512bedbb5"}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// The direct call with phases off the grid, and a spot on the edge of the disc, covers what the
// generator does not use.
TEST(SynthesizeChecksum, ExtraPhasesAndSpotAreUnchanged) {
  SynthParams p;
  p.q = 0.4;
  p.t1 = 6500;
  p.incl = 82;
  p.t2_t1 = 0.93;
  p.f = 0.35;
  p.colat = 70;
  p.lon = 40;
  p.radius = 25;
  p.relteff = 0.85;
  p.l3 = 0.1;
  SynthOptions opt;
  opt.ns = 12;
  opt.nphi = 24;
  const std::vector<double> extra{0.0, 0.137, 0.5, 0.731, 1.0};
  const SynthResult r = synthesize(p, standard_bands(), opt, extra);
  Checksum sum;
  for (const auto& curve : r.flux) sum.add(std::vector<double>(curve.begin(), curve.end()));
  for (const auto& l : r.lfrac) sum.add({l[0], l[1]});
  for (const auto& curve : r.extra_flux) sum.add(curve);
  sum.add({r.r1, r.r2, r.pot});
  EXPECT_EQ(sum.hex(), "fd3f77d20175f54e");
}

}  // namespace
}  // namespace cbfit::synth
