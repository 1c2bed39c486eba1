/*
 * Parses ONNX files into protobuf messages to read or change their metadata, fetch single tensors,
 * or rebuild the net they were written from. The functions that look into the graph wrap the
 * parsed model in a WrittenGraph, which finds tensors by the names onnx_writer.cpp gives them, so
 * a name changed there must be changed here too. Changed files go back through replace_file, which
 * renames a complete temporary file over the old one.
 */
#include "model_file.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

namespace cbfit::onnx_export {
namespace {

namespace fs = std::filesystem;

onnx::ModelProto load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot open the model file");
  // The extra parentheses around the first iterator stop this line from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  onnx::ModelProto model;
  // An empty file parses as a message with no fields set, so the test for a graph is what rejects
  // it.
  if (!model.ParseFromString(bytes) || !model.has_graph()) {
    throw std::runtime_error(path.string() + ": not an ONNX model");
  }
  return model;
}

std::string serialise(const onnx::ModelProto& model, const fs::path& path) {
  std::string bytes;
  if (!model.SerializeToString(&bytes)) throw std::runtime_error(path.string() + ": serialisation failed");
  return bytes;
}

// The initialisers of a graph by name, and what the writer's names say about the graph.
class WrittenGraph {
 public:
  // The map points into the model's own tensors, so the model must outlive this object and stay
  // unchanged. If a name occurs twice, emplace keeps the first.
  WrittenGraph(const onnx::ModelProto& model, fs::path path) : model_(model), path_(std::move(path)) {
    for (const onnx::TensorProto& t : model.graph().initializer()) tensors_.emplace(t.name(), &t);
  }

  bool has(const std::string& name) const { return tensors_.count(name) > 0; }

  // Reads the raw byte form that GraphBuilder::float_init writes; 12 bytes give three floats.
  std::vector<float> floats(const std::string& name) const {
    const onnx::TensorProto& t = tensor(name);
    if (t.data_type() != onnx::TensorProto::FLOAT || t.raw_data().size() % sizeof(float) != 0) {
      fail("initialiser " + name + " is not raw float32 data");
    }
    std::vector<float> v(t.raw_data().size() / sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not get.
    if (!v.empty()) std::memcpy(v.data(), t.raw_data().data(), t.raw_data().size());
    return v;
  }

  float scalar(const std::string& name) const {
    const std::vector<float> v = floats(name);
    if (v.size() != 1) fail("initialiser " + name + " is not a single number");
    return v.front();
  }

  // Integers are read from int64_data, the field int_init fills, not from raw bytes. For a Slice
  // start, the first value is the column.
  std::int64_t first_int(const std::string& name) const {
    const onnx::TensorProto& t = tensor(name);
    if (t.data_type() != onnx::TensorProto::INT64 || t.int64_data_size() < 1) {
      fail("initialiser " + name + " holds no int64 value");
    }
    return t.int64_data(0);
  }

  std::vector<std::int64_t> dims(const std::string& name) const {
    const onnx::TensorProto& t = tensor(name);
    return {t.dims().begin(), t.dims().end()};
  }

  // The op of the node that consumes `input`, or nothing.
  std::optional<std::string> consumer_op(const std::string& input) const {
    // Takes the first consumer in node order. A SiLU layer's linear output feeds a Sigmoid and
    // then a Mul, and since the writer emits the Sigmoid first, the layer is not mistaken for a
    // plain one followed by a scaling Mul.
    for (const onnx::NodeProto& n : model_.graph().node()) {
      for (const std::string& in : n.input()) {
        if (in == input) return n.op_type();
      }
    }
    return std::nullopt;
  }

  bool has_node_named(const std::string& name) const {
    for (const onnx::NodeProto& n : model_.graph().node()) {
      if (n.name() == name) return true;
    }
    return false;
  }

  // Being noreturn, it can end a branch of a function that returns a value.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(path_.string() + ": " + what + " (not a file of the cbfit ONNX writer?)");
  }

 private:
  const onnx::TensorProto& tensor(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) fail("no initialiser " + name);
    return *it->second;
  }

  const onnx::ModelProto& model_;
  fs::path path_;
  std::map<std::string, const onnx::TensorProto*> tensors_;
};

ColumnAffine affine(const WrittenGraph& g, const std::string& prefix) {
  return {g.floats(prefix + "_scale"), g.floats(prefix + "_shift")};
}

}  // namespace

void replace_file(const fs::path& path, const std::string& bytes) {
  fs::path temp = path;
  // The += extends the file name itself, so a.onnx becomes a.onnx.partial in the same directory.
  // That keeps both names on one file system, which rename needs.
  temp += ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + temp.string() + " for writing");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late error such as a full disk shows in the check below;
    // the destructor would hide it.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw std::runtime_error("cannot write " + temp.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
}

MetadataEntries read_metadata(const fs::path& path) {
  const onnx::ModelProto model = load(path);
  MetadataEntries entries;
  for (const onnx::StringStringEntryProto& e : model.metadata_props()) entries.emplace_back(e.key(), e.value());
  return entries;
}

// All entries are applied in memory first, so an empty key throws before the file is touched. A
// key repeated in `entries` ends with its last value.
void set_metadata(const fs::path& path, const MetadataEntries& entries) {
  onnx::ModelProto model = load(path);
  for (const auto& [key, value] : entries) {
    if (key.empty()) throw std::runtime_error(path.string() + ": a metadata key is empty");
    bool replaced = false;
    for (onnx::StringStringEntryProto& e : *model.mutable_metadata_props()) {
      if (e.key() == key) {
        e.set_value(value);
        replaced = true;
      }
    }
    if (!replaced) {
      onnx::StringStringEntryProto& e = *model.add_metadata_props();
      e.set_key(key);
      e.set_value(value);
    }
  }
  replace_file(path, serialise(model, path));
}

NamedTensor read_initializer(const fs::path& path, const std::string& name) {
  const onnx::ModelProto model = load(path);
  const WrittenGraph g(model, path);
  return {g.dims(name), g.floats(name)};
}

bool is_folded(const fs::path& path) {
  const onnx::ModelProto model = load(path);
  const WrittenGraph g(model, path);
  // emit_branch writes this tensor with an empty prefix for the main branch and with "spot_" for
  // the spot term.
  return g.has("dir_angle_weight") || g.has("spot_dir_angle_weight");
}

FeedForwardNet read_onnx(const fs::path& path) {
  const onnx::ModelProto model = load(path);
  const WrittenGraph g(model, path);
  if (g.has("dir_angle_weight")) {
    g.fail("the direction features are folded into the first layer; the net cannot be read back");
  }
  if (g.has("spot_gate_one")) g.fail("the file has a gated spot term; the net cannot be read back");
  const onnx::GraphProto& graph = model.graph();
  // Dimension 0 is the free batch size; dimension 1 is the input width read below.
  if (graph.input_size() != 1 || graph.input(0).type().tensor_type().shape().dim_size() != 2) {
    g.fail("the graph does not have one input of shape [N, n]");
  }
  FeedForwardNet net;
  net.n_in = graph.input(0).type().tensor_type().shape().dim(1).dim_value();
  if (g.has("dir_a_scale")) {
    net.direction = DirectionFeatures{g.first_int("dir_a_starts"), g.scalar("dir_a_scale"), g.first_int("dir_b_starts"),
                                      g.scalar("dir_b_scale")};
  }
  if (g.has("input_affine_scale")) net.input_affine = affine(g, "input_affine");
  // The writer numbers the layers from 0 without gaps, so the first missing name ends the net.
  for (std::size_t k = 0; g.has("dense" + std::to_string(k) + "_weight"); ++k) {
    const std::string p = "dense" + std::to_string(k);
    const std::vector<std::int64_t> d = g.dims(p + "_weight");
    if (d.size() != 2) g.fail(p + "_weight is not a matrix");
    // The weight is stored as outputs by inputs, so dims of [256, 10] mean a layer that takes 10
    // values and gives 256.
    DenseLayer l{d[1], d[0], g.floats(p + "_weight"), g.floats(p + "_bias"), Activation::kNone};
    const std::optional<std::string> next = g.consumer_op(p + "_linear");
    // Without a consumer `next` is empty and equals neither string, so the layer keeps kNone.
    if (next == "Tanh") l.activation = Activation::kTanh;
    if (next == "Sigmoid") l.activation = Activation::kSilu;
    net.layers.push_back(std::move(l));
  }
  if (net.layers.empty()) g.fail("no dense layers");
  if (g.has("basis_matrix")) {
    const std::vector<std::int64_t> d = g.dims("basis_matrix");
    if (d.size() != 2) g.fail("basis_matrix is not a matrix");
    // Unlike the dense weights, the basis is stored with its inputs, the coefficients, as rows.
    net.basis = OutputBasis{d[0], d[1], g.floats("basis_matrix"), g.floats("basis_offset")};
  }
  if (g.has("output_affine_scale")) net.output_affine = affine(g, "output_affine");
  if (g.has("l3_starts")) {
    // The node's name tells the kinds apart because it is set on creation and survives the
    // renaming of the last output to "output".
    net.third_light =
        ThirdLightMix{g.first_int("l3_starts"), g.scalar("l3_scale"),
                      g.has_node_named("diluted_light_Add") ? ThirdLightKind::kFlux : ThirdLightKind::kFraction};
  }
  net.doc = model.doc_string();
  for (const onnx::StringStringEntryProto& e : model.metadata_props()) net.metadata.emplace_back(e.key(), e.value());
  try {
    (void)serialize_onnx(net);  // the parts must fit together
  } catch (const std::invalid_argument& e) {
    // Turns the writer's complaint into a std::runtime_error that names the file.
    g.fail(e.what());
  }
  return net;
}

}  // namespace cbfit::onnx_export
