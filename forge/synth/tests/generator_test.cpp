// Training-set design and file layout.
#include "generator.h"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "atmosphere_fixture.h"

namespace cbfit::synth {
namespace {

// A file in the temporary folder named for this process, so that runs at the same time (other
// build folders, other checkouts) do not write the same file.
std::filesystem::path temp_file(const std::string& stem) {
  // Tests of one process share the process number, so the stem alone keeps their files apart; each
  // file needs its own stem.
  return std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ".h5");
}

// There are as many points as strata, so in each dimension n distinct stratum numbers mean that no
// stratum is empty and none is hit twice. With n = 50, a point at t = 0.37 gives 18.5 and counts
// for stratum 18.
TEST(LatinHypercube, EveryStratumOnceInsideTheBox) {
  const std::size_t n = 50;
  const auto pts = latin_hypercube(n, 11);
  const auto box = validity_box();
  for (std::size_t d = 0; d < 10; ++d) {
    std::set<std::size_t> strata;
    for (const auto& p : pts) {
      const double t = (p[d] - box[d].lo) / (box[d].hi - box[d].lo);
      // The range is asserted before the cast below, since a negative t has no valid unsigned
      // stratum number and t = 1 would give a stratum beyond the last one, 49.
      ASSERT_GE(t, 0.0);
      ASSERT_LT(t, 1.0);
      strata.insert(static_cast<std::size_t>(t * static_cast<double>(n)));
    }
    EXPECT_EQ(strata.size(), n) << "dimension " << d;
  }
  // The design depends on its seed alone: the same seed repeats each point exactly, while another
  // seed already moves the first one.
  EXPECT_EQ(latin_hypercube(n, 11), pts);
  EXPECT_NE(latin_hypercube(n, 12)[0], pts[0]);
}

TEST(Generator, WritesTheTrainingFileLayout) {
  const auto path = temp_file("cbfit_synth_generator_test");
  GenerateOptions g;
  g.n = 3;
  g.seed = 5;
  g.out = path.string();
  g.threads = 2;
  g.synth.ns = 12;
  g.synth.nphi = 24;
  std::ostringstream progress;
  generate_training_set(g, progress, false);
  EXPECT_NE(progress.str().find("3/3 sets"), std::string::npos);

  const hid_t f = H5Fopen(g.out.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  auto dims_of = [&](const char* name) {
    const hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    const hid_t sp = H5Dget_space(ds);
    // The rank is asked for first because the vector must have room for that many sizes before
    // HDF5 fills it.
    std::vector<hsize_t> d(static_cast<std::size_t>(H5Sget_simple_extent_ndims(sp)));
    H5Sget_simple_extent_dims(sp, d.data(), nullptr);
    H5Sclose(sp);
    H5Dclose(ds);
    return d;
  };
  // The first axis is the set, here 3; then come 10 parameters, or 19 bands with 100 grid phases,
  // or 19 bands with one light fraction per star.
  EXPECT_EQ(dims_of("inputs"), (std::vector<hsize_t>{3, 10}));
  EXPECT_EQ(dims_of("flux"), (std::vector<hsize_t>{3, 19, 100}));
  EXPECT_EQ(dims_of("lfrac"), (std::vector<hsize_t>{3, 19, 2}));
  EXPECT_EQ(dims_of("r1r2pot"), (std::vector<hsize_t>{3, 3}));
  long long completed = 0;
  const hid_t a = H5Aopen(f, "completed", H5P_DEFAULT);
  H5Aread(a, H5T_NATIVE_LLONG, &completed);
  H5Aclose(a);
  EXPECT_EQ(completed, 3);
  const hid_t bands = H5Aopen(f, "bands", H5P_DEFAULT);
  // The names are read with the attribute's own type, so each takes `width` bytes and name i
  // starts at byte i * width; the last of the 19 is at 18 * width.
  const hid_t type = H5Aget_type(bands);
  const std::size_t width = H5Tget_size(type);
  std::vector<char> buf(width * 19);
  H5Aread(bands, type, buf.data());
  EXPECT_STREQ(buf.data(), "Cousins_I");
  EXPECT_STREQ(buf.data() + 18 * width, "ZTF_r");
  H5Tclose(type);
  H5Aclose(bands);
  // Every flux row is a normalised curve: its maximum is 1 (before l3 it was; with l3 too).
  std::vector<double> flux(3 * 19 * 100);
  const hid_t ds = H5Dopen2(f, "flux", H5P_DEFAULT);
  H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, flux.data());
  H5Dclose(ds);
  H5Fclose(f);
  // The sets and bands are flattened into one row number, set * 19 + band: row 20 is band 1 of set
  // 1 and starts at value 2000.
  for (std::size_t row = 0; row < 3 * 19; ++row) {
    double mx = 0;
    for (std::size_t k = 0; k < 100; ++k) mx = std::max(mx, flux[row * 100 + k]);
    EXPECT_DOUBLE_EQ(mx, 1.0);
  }
  std::filesystem::remove(path);
}

TEST(LatinHypercube, ASliceOfTheBoxMapsTheSameStrataOntoItsRanges) {
  // A range of no width, as for f, is allowed and pins that parameter.
  const DesignBox box = parse_design_box("q=0.05:0.12,f=0:0,incl=85:90");
  EXPECT_EQ(box[0], (DesignRange{0.05, 0.12}));
  EXPECT_EQ(box[4], (DesignRange{0.0, 0.0}));
  EXPECT_EQ(box[1], (DesignRange{4000, 8000}));  // not named: the whole range
  const auto full = latin_hypercube(40, 3);
  const auto slice = latin_hypercube(40, 3, box);
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_DOUBLE_EQ(slice[i][1], full[i][1]);
    // A point keeps its relative place when the range shrinks. A q of 0.525 lies halfway through
    // the whole range 0.05 to 1, so the slice has it at 0.05 + 0.5 * 0.07 = 0.085.
    EXPECT_NEAR((slice[i][0] - 0.05) / 0.07, (full[i][0] - 0.05) / 0.95, 1e-12);
    EXPECT_EQ(slice[i][4], 0.0);
    EXPECT_GE(slice[i][2], 85.0);
  }
  EXPECT_EQ(latin_hypercube(40, 3, full_design_box()), full);
  // In order: below the whole range's lower end of 0.05, ends reversed, unknown parameter, no
  // colon, not numbers, and text left over after a number.
  for (const char* bad : {"q=0.01:0.5", "q=0.5:0.2", "mass=0:1", "q=0.1", "q=a:b", "q=0.1:0.2x"}) {
    EXPECT_THROW(parse_design_box(bad), std::invalid_argument) << bad;
  }
}

long long completed_of(const std::string& path) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  const hid_t a = H5Aopen(f, "completed", H5P_DEFAULT);
  // Starts at -1, which is no possible count, so a read that fails cannot pass for a run with
  // nothing completed.
  long long completed = -1;
  H5Aread(a, H5T_NATIVE_LLONG, &completed);
  H5Aclose(a);
  H5Fclose(f);
  return completed;
}

// The `count` values of dataset `name`, or none when the file has no such dataset.
std::vector<double> dataset_of(const std::string& path, const char* name, std::size_t count) {
  const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  std::vector<double> v;
  if (H5Lexists(f, name, H5P_DEFAULT) > 0) {
    v.resize(count);
    const hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
    // H5S_ALL reads the whole dataset whatever the size of the vector, so `count` must cover all
    // its elements or the read runs past the end.
    H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(ds);
  }
  H5Fclose(f);
  return v;
}

// Sized for four sets of ten parameters; a test that calls this must generate with n = 4.
std::vector<double> inputs_of(const std::string& path) { return dataset_of(path, "inputs", 4 * 10); }

TEST(Generator, ResumesAStoppedRunOfTheSameDesignOnly) {
  const auto path = temp_file("cbfit_synth_resume_test").string();
  GenerateOptions g;
  g.n = 4;
  g.seed = 9;
  g.out = path;
  g.threads = 2;
  // The radius is pinned so that the design differs from the full box, which one of the refused
  // edits below switches to.
  g.box = parse_design_box("radius=0:0");
  g.synth.ns = 12;
  g.synth.nphi = 24;
  std::ostringstream progress;
  generate_training_set(g, progress, false);
  const std::vector<double> whole = inputs_of(path);
  {
    // A run stopped after two sets: the rest of the file is as yet unwritten.
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t a = H5Aopen(f, "completed", H5P_DEFAULT);
    // Only the counter goes back to 2. The rows of the last two sets keep their values from the
    // first run, so the resumption shows in the progress text and in the counter's return to 4.
    const long long two = 2;
    H5Awrite(a, H5T_NATIVE_LLONG, &two);
    H5Aclose(a);
    H5Fclose(f);
  }
  // Stays set in the copies made below, so each of them also asks to continue this file.
  g.resume = true;
  std::ostringstream resumed;
  generate_training_set(g, resumed, false);
  EXPECT_NE(resumed.str().find("resuming"), std::string::npos) << resumed.str();
  EXPECT_NE(resumed.str().find("after 2 completed sets"), std::string::npos) << resumed.str();
  EXPECT_EQ(completed_of(path), 4);
  EXPECT_EQ(inputs_of(path), whole);

  // Another seed, size, box, outline treatment or physics is another design: refused, and the file
  // stays as it is.
  for (const auto& edit : std::vector<std::function<void(GenerateOptions&)>>{
           [](GenerateOptions& o) { o.seed = 10; }, [](GenerateOptions& o) { o.n = 5; },
           [](GenerateOptions& o) { o.box = full_design_box(); },
           [](GenerateOptions& o) { o.synth.outline = OutlineTreatment::cell_ramp; },
           [](GenerateOptions& o) {
             PhysicsOptions p;
             p.atmosphere = AtmosphereModel::wd2003;
             p.tables = testing::write_fixture_tables().string();
             o.synth.atmosphere = AtmosphereTable::load(p);
           }}) {
    // Each edit works on a fresh copy, so a refusal is due to that one difference and not to the
    // edits before it.
    GenerateOptions other = g;
    edit(other);
    std::ostringstream ignored;
    EXPECT_THROW(generate_training_set(other, ignored, false), std::runtime_error);
    EXPECT_EQ(completed_of(path), 4);
    EXPECT_EQ(inputs_of(path), whole);
  }
  std::filesystem::remove(path);
}

TEST(Generator, AGeometryOnlyFileHoldsTheFullSynthesissRadiiAndPotentials) {
  GenerateOptions g;
  g.n = 4;
  g.seed = 21;
  g.threads = 2;
  g.synth.ns = 12;
  g.synth.nphi = 24;
  g.out = temp_file("cbfit_synth_full_rows_test").string();
  std::ostringstream progress;
  generate_training_set(g, progress, false);
  GenerateOptions geometry = g;
  geometry.geometry_only = true;
  // The name is kept apart because geometry.out is later pointed at the full file, and both files
  // must be removed at the end.
  const std::string geometry_file = temp_file("cbfit_synth_geometry_rows_test").string();
  geometry.out = geometry_file;
  generate_training_set(geometry, progress, false);

  EXPECT_EQ(completed_of(geometry.out), 4);
  EXPECT_EQ(inputs_of(geometry.out), inputs_of(g.out));
  EXPECT_EQ(dataset_of(geometry.out, "r1r2pot", 4 * 3), dataset_of(g.out, "r1r2pot", 4 * 3));
  EXPECT_TRUE(dataset_of(geometry.out, "flux", 1).empty());
  // A file of the other kind is not continued.
  geometry.resume = true;
  // The seed, size and box match those of the full file, which leaves the kind of file as the
  // reason for the refusal.
  geometry.out = g.out;
  EXPECT_THROW(generate_training_set(geometry, progress, false), std::runtime_error);
  std::filesystem::remove(g.out);
  std::filesystem::remove(geometry_file);
}

}  // namespace
}  // namespace cbfit::synth
