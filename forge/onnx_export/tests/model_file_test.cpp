// Existing model files: reading back the net, the folded direction features against the earlier
// graph, and metadata edits.
#include "model_file.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "onnx_writer.h"
#include "ort_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace cbfit::onnx_export;
using cbfit::onnx_export::testing::open_session;
using cbfit::onnx_export::testing::run_rows;

// Written by the writer before the direction features were folded: Slice, Mul, Sin, Cos and
// Concat nodes, then the input scaling and a 13 -> 8 tanh -> 4 layer, a basis to 6 values and
// third light.
const fs::path kSeparateNodesFile = fs::path(CBFIT_WRITER_TESTDATA_DIR) / "separate_direction_nodes.onnx";

// mkstemp fills in the six X characters in place, which is why it gets the string's own writable
// buffer, and it creates the file, so the name is taken at once. Only the name is kept; each test
// removes the file itself.
fs::path temp_file(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "_XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return tmpl;
}

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened is not
// reported here: it gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every call seeds the generator with 4, so the same arguments give the same weights. The widths
// run 4 -> 5 -> 3, then 3 -> 7 with a basis; the output scaling has to follow the final width, 7
// or 3.
FeedForwardNet small_net(bool basis, ThirdLightKind kind, Activation act) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  FeedForwardNet net;
  net.n_in = 4;
  // The last column gets scale 0 and shift 0, so it does not reach the layers; it is the
  // third-light column, 3, set below.
  net.input_affine = ColumnAffine{{1.5F, 0.5F, 2.0F, 0.0F}, {0.1F, -0.2F, 0.3F, 0.0F}};
  net.layers.push_back(DenseLayer{4, 5, std::vector<float>(20), std::vector<float>(5), act});
  net.layers.push_back(DenseLayer{5, 3, std::vector<float>(15), std::vector<float>(3), Activation::kNone});
  for (DenseLayer& l : net.layers) {
    for (float& w : l.weight) w = u(rng);
    for (float& b : l.bias) b = u(rng);
  }
  if (basis) net.basis = OutputBasis{3, 7, std::vector<float>(21, 0.25F), std::vector<float>(7, 0.5F)};
  net.output_affine = ColumnAffine{std::vector<float>(basis ? 7 : 3, 2.0F), std::vector<float>(basis ? 7 : 3, 1.0F)};
  net.third_light = ThirdLightMix{3, 0.6F, kind};
  net.doc = "a small net";
  net.metadata = {{"cbfit.validity_box", "{\"q\": [0.05, 1]}"}};
  return net;
}

// Comparing bytes rather than fields covers the whole net at once: the net read back is serialised
// again and must repeat the file. The three nets vary the basis, the third-light kind and the
// first activation.
TEST(ModelFile, ReadsBackTheNetItWasWrittenFrom) {
  const std::vector<FeedForwardNet> nets = {small_net(true, ThirdLightKind::kFlux, Activation::kTanh),
                                            small_net(false, ThirdLightKind::kFraction, Activation::kSilu),
                                            small_net(true, ThirdLightKind::kFraction, Activation::kNone)};
  for (std::size_t i = 0; i < nets.size(); ++i) {
    const fs::path path = temp_file("cbfit_readback");
    write_onnx(nets[i], path);
    EXPECT_FALSE(is_folded(path));
    EXPECT_EQ(serialize_onnx(read_onnx(path)), file_bytes(path)) << "net " << i;
    fs::remove(path);
  }
}

// The net read from the separate-node file is written again in folded form, and both graphs then
// run on the same rows. The source has to be the old file, since read_onnx refuses a folded one.
TEST(ModelFile, FoldedDirectionFeaturesGiveTheEarlierGraphsOutputs) {
  ASSERT_FALSE(is_folded(kSeparateNodesFile));
  const FeedForwardNet net = read_onnx(kSeparateNodesFile);
  ASSERT_TRUE(net.direction.has_value());
  EXPECT_EQ(net.direction->a_column, 5);
  EXPECT_EQ(net.direction->b_column, 6);

  const fs::path folded = temp_file("cbfit_folded");
  write_onnx(net, folded);
  EXPECT_TRUE(is_folded(folded));
  EXPECT_THROW(read_onnx(folded), std::runtime_error);

  // Four nodes to the first layer's pre-activation: Gemm (angles), Sin, Concat, Gemm.
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(file_bytes(folded)));
  std::vector<std::string> ops;
  // Collecting stops at the first Tanh, so the list holds only the nodes up to the first layer's
  // weighted sum.
  for (const onnx::NodeProto& n : model.graph().node()) {
    if (n.op_type() == "Tanh") break;
    ops.push_back(n.op_type());
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"Gemm", "Sin", "Concat", "Gemm"}));

  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  std::vector<std::vector<float>> rows(512, std::vector<float>(10));
  for (auto& r : rows)
    for (float& v : r) v = u(rng);
  // The exact ends of the range are set by hand rather than left to the random draws.
  rows[0][5] = 0.0F, rows[0][6] = 0.0F;  // pole, long 0
  rows[1][5] = 1.0F, rows[1][6] = 1.0F;  // the other pole, long 360
  auto old_session = open_session(kSeparateNodesFile);
  auto new_session = open_session(folded);
  const auto before = run_rows(old_session, rows);
  const auto after = run_rows(new_session, rows);
  double worst = 0.0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < before[r].size(); ++i)
      worst = std::max(worst, double{std::abs(after[r][i] - before[r][i])});
  }
  // 2e-6 is about 17 float steps at 1 (one step is 1.2e-7): room for rounding, but not for a
  // changed formula.
  EXPECT_LT(worst, 2e-6);
  fs::remove(folded);
}

// The expected list has b still in second place and c at the end, so the order of the entries is
// tested too. The edit is checked through read_metadata, through the runtime and by reading the
// net back.
TEST(ModelFile, SetMetadataReplacesAndAppendsAndKeepsTheRest) {
  const fs::path path = temp_file("cbfit_meta");
  FeedForwardNet net = small_net(true, ThirdLightKind::kFlux, Activation::kTanh);
  net.metadata = {{"a", "1"}, {"b", "2"}};
  write_onnx(net, path);
  set_metadata(path, {{"b", "two"}, {"c", "3"}});
  EXPECT_EQ(read_metadata(path), (MetadataEntries{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
  EXPECT_FALSE(fs::exists(fs::path(path) += ".partial"));

  auto session = open_session(path);  // the runtime sees the same entries
  Ort::AllocatorWithDefaultOptions alloc;
  const Ort::ModelMetadata meta = session.GetModelMetadata();
  EXPECT_STREQ(meta.LookupCustomMetadataMapAllocated("b", alloc).get(), "two");
  EXPECT_STREQ(meta.LookupCustomMetadataMapAllocated("c", alloc).get(), "3");

  // The graph is untouched: the net reads back as it was written, with the new metadata.
  FeedForwardNet expected = net;
  expected.metadata = {{"a", "1"}, {"b", "two"}, {"c", "3"}};
  EXPECT_EQ(serialize_onnx(read_onnx(path)), serialize_onnx(expected));
  fs::remove(path);
}

TEST(ModelFile, BadFilesAreNamed) {
  const fs::path missing = fs::temp_directory_path() / "cbfit_no_such_model.onnx";
  const fs::path garbage = temp_file("cbfit_garbage");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(garbage) << "not a model";
  const fs::path foreign = temp_file("cbfit_foreign");  // a valid model without the writer's names
  {
    onnx::ModelProto m;
    m.mutable_graph()->set_name("g");
    std::ofstream(foreign, std::ios::binary) << m.SerializeAsString();
  }
  // Each failure has to be a runtime_error whose text contains the path. ADD_FAILURE records a
  // missing error without leaving the loop, so the other files are still tried.
  for (const fs::path& p : {missing, garbage, foreign}) {
    try {
      (void)read_onnx(p);
      ADD_FAILURE() << "no error for " << p;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(set_metadata(missing, {{"k", "v"}}), std::runtime_error);
  EXPECT_THROW(set_metadata(garbage, {{"k", "v"}}), std::runtime_error);
  EXPECT_EQ(file_bytes(garbage), "not a model");  // nothing written over
  fs::remove(garbage);
  fs::remove(foreign);
}

}  // namespace
