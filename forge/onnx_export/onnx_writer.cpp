/*
 * Turns a FeedForwardNet into an ONNX model and also evaluates the same net in double precision as
 * a reference for it. Both routes start with validate, whose checks let the later code index
 * weights and columns without tests of its own. Both then apply the same steps in the same order:
 * main branch, output gather, gated spot term, output scaling, third light. A step changed in
 * build_model or emit_branch must be changed in evaluate_reference or reference_branch too, or the
 * two no longer describe one function. The fixed tensor names are what model_file.cpp uses to read
 * files back.
 */
#include "onnx_writer.h"

#include <onnx/onnx_pb.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace cbfit::onnx_export {
namespace {

static_assert(std::endian::native == std::endian::little,
              "ONNX raw tensor data is little-endian; this writer copies memory as it is");

constexpr std::int64_t kIrVersion = 8;
// The graph passes the starts, ends and axes of Slice as input tensors, a form that needs opset 10
// or later.
constexpr std::int64_t kOpsetVersion = 13;

// Throws std::invalid_argument, which read_onnx catches to add the file name.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("onnx writer: " + what);
}

void check_affine(const ColumnAffine& a, std::int64_t width, const char* name) {
  require(static_cast<std::int64_t>(a.scale.size()) == width && static_cast<std::int64_t>(a.shift.size()) == width,
          std::string(name) + " needs " + std::to_string(width) + " scales and shifts");
}

// Checks one branch (direction features, input scaling, dense layers, basis) on an input row of
// n_in values; returns its output width.
std::int64_t validate_branch(std::int64_t n_in, const std::optional<DirectionFeatures>& direction,
                             const std::optional<ColumnAffine>& input_affine, const std::vector<DenseLayer>& layers,
                             const std::optional<OutputBasis>& basis, const std::string& branch) {
  require(!layers.empty(), branch + "needs at least one dense layer");
  // Follows the width of the row from step to step, so each part is checked against what the part
  // before it gives.
  std::int64_t width = n_in;
  if (direction) {
    const DirectionFeatures& d = *direction;
    require(d.a_column >= 0 && d.a_column < n_in && d.b_column >= 0 && d.b_column < n_in,
            "direction-feature column outside the input row");
    // Counts the three components of the unit vector, not the five sines the graph works with:
    // layers and input scaling are given in unfolded form. With 10 inputs the first layer must
    // take 13 values.
    width += kDirectionFeatureWidth;
  }
  if (input_affine) check_affine(*input_affine, width, "input affine");
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const DenseLayer& l = layers[k];
    const std::string tag = branch + "layer " + std::to_string(k);
    require(l.n_in == width, tag + " takes " + std::to_string(l.n_in) + " values but gets " + std::to_string(width));
    require(l.n_out > 0, tag + " has no outputs");
    require(static_cast<std::int64_t>(l.weight.size()) == l.n_in * l.n_out, tag + " weight size is not n_out x n_in");
    require(static_cast<std::int64_t>(l.bias.size()) == l.n_out, tag + " bias size is not n_out");
    width = l.n_out;
  }
  if (basis) {
    const OutputBasis& b = *basis;
    require(b.n_coef == width, branch + "output basis takes " + std::to_string(b.n_coef) + " coefficients but gets " +
                                   std::to_string(width));
    require(static_cast<std::int64_t>(b.matrix.size()) == b.n_coef * b.n_out &&
                static_cast<std::int64_t>(b.offset.size()) == b.n_out,
            branch + "output basis matrix or offset has the wrong size");
    width = b.n_out;
  }
  return width;
}

void validate(const FeedForwardNet& net) {
  require(net.n_in > 0, "input width must be positive");
  require(!net.layers.empty(), "a net needs at least one dense layer");
  std::int64_t width = validate_branch(net.n_in, net.direction, net.input_affine, net.layers, net.basis, "");
  // An empty gather means the row passes through unchanged, not a row of no columns.
  if (!net.output_gather.empty()) {
    for (const std::int64_t c : net.output_gather) {
      require(c >= 0 && c < width, "output gather column " + std::to_string(c) + " outside the output row");
    }
    width = static_cast<std::int64_t>(net.output_gather.size());
  }
  if (net.spot_term) {
    const SpotTerm& t = *net.spot_term;
    const std::int64_t spot_width =
        validate_branch(net.n_in, t.direction, t.input_affine, t.layers, t.basis, "spot term ");
    // Compared after the gather because the spot values are added to the gathered row, element by
    // element.
    require(spot_width == width,
            "spot term gives " + std::to_string(spot_width) + " values, the main branch " + std::to_string(width));
    require(t.gate.radius_column >= 0 && t.gate.radius_column < net.n_in && t.gate.relteff_column >= 0 &&
                t.gate.relteff_column < net.n_in,
            "spot gate column outside the input row");
  }
  if (net.output_affine) check_affine(*net.output_affine, width, "output affine");
  for (std::size_t i = 0; i < net.metadata.size(); ++i) {
    require(!net.metadata[i].first.empty(), "a metadata key is empty");
    // Compares each key with those before it, so the second of two equal keys is the one that
    // fails.
    for (std::size_t j = 0; j < i; ++j) {
      require(net.metadata[j].first != net.metadata[i].first, "metadata key \"" + net.metadata[i].first + "\" repeats");
    }
  }
  // The column refers to the raw input row, as for the spot gate, not to the output being mixed.
  if (net.third_light) {
    require(net.third_light->column >= 0 && net.third_light->column < net.n_in,
            "third-light column outside the input row");
  }
}

// Builds the graph node by node; every tensor name is unique.
class GraphBuilder {
 public:
  // Keeps a reference, so the graph must outlive the builder. The methods that add tensors return
  // the tensor's name, which callers pass on as the input of the next node.
  explicit GraphBuilder(onnx::GraphProto& graph) : graph_(graph) {}

  std::string float_init(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (const std::int64_t d : dims) t.add_dims(d);
    // Copies the floats byte for byte; this relies on the little-endian check at the top.
    std::string raw(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
    t.set_raw_data(raw);
    return name;
  }

  std::string int_init(const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t v : values) t.add_int64_data(v);
    return name;
  }

  // ONNX wants nodes listed after those whose results they use, so calls must follow the order of
  // computation. The node name joins output and op, as in "l3_Mul", and the returned reference
  // lets the caller add attributes.
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
    onnx::NodeProto& n = *graph_.add_node();
    n.set_op_type(op);
    n.set_name(output + "_" + op);
    for (const std::string& in : inputs) n.add_input(in);
    n.add_output(output);
    return n;
  }

  // Applies x * scale + shift per column; returns the result name.
  std::string affine(const std::string& x, const ColumnAffine& a, const std::string& prefix) {
    // The [1, width] shape lets one row of scales and shifts broadcast over all N rows.
    const auto width = static_cast<std::int64_t>(a.scale.size());
    const std::string s = float_init(prefix + "_scale", {1, width}, a.scale);
    const std::string c = float_init(prefix + "_shift", {1, width}, a.shift);
    node("Mul", {x, s}, prefix + "_scaled");
    node("Add", {prefix + "_scaled", c}, prefix);
    return prefix;
  }

 private:
  onnx::GraphProto& graph_;
};

void set_matrix_type(onnx::ValueInfoProto& v, const std::string& name, std::int64_t width) {
  v.set_name(name);
  onnx::TypeProto_Tensor& t = *v.mutable_type()->mutable_tensor_type();
  t.set_elem_type(onnx::TensorProto::FLOAT);
  onnx::TensorShapeProto& shape = *t.mutable_shape();
  // A symbolic first dimension leaves the number of rows per run open; only the width is fixed.
  shape.add_dim()->set_dim_param("N");
  shape.add_dim()->set_dim_value(width);
}

void set_int_attribute(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
  onnx::AttributeProto& a = *node.add_attribute();
  a.set_name(name);
  // An attribute states its type apart from its value, and readers rely on that field to know
  // which value is set.
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(value);
}

// Emits dense layer k on x (Gemm and its activation); returns the result name.
std::string dense(GraphBuilder& g, const std::string& x, const DenseLayer& l, std::size_t k,
                  const std::string& prefix = "") {
  const std::string p = prefix + "dense" + std::to_string(k);
  const std::string w = g.float_init(p + "_weight", {l.n_out, l.n_in}, l.weight);
  const std::string b = g.float_init(p + "_bias", {l.n_out}, l.bias);
  // transB = 1 makes Gemm compute x * W^T + b, which fits a weight stored as [n_out, n_in] to rows
  // of shape [N, n_in].
  set_int_attribute(g.node("Gemm", {x, w, b}, p + "_linear"), "transB", 1);
  switch (l.activation) {
    case Activation::kNone:
      return p + "_linear";
    case Activation::kTanh:
      g.node("Tanh", {p + "_linear"}, p + "_tanh");
      return p + "_tanh";
    case Activation::kSilu:
      g.node("Sigmoid", {p + "_linear"}, p + "_sigmoid");
      // SiLU is x * sigmoid(x), so the linear output is used twice; reference_branch computes the
      // same as s / (1 + exp(-s)).
      g.node("Mul", {p + "_linear", p + "_sigmoid"}, p + "_silu");
      return p + "_silu";
  }
  // Reached only by a value that matches no case above, which is then treated as linear.
  return p + "_linear";
}

// The first dense layer of a net with direction features, rewritten to act on [input, sines]:
// the input scaling x * scale + shift and the products that make the unit vector from the five
// sines are multiplied into its weights and bias (in double, rounded once to float32).
DenseLayer folded_first_layer(std::int64_t n_in, const std::optional<ColumnAffine>& input_affine, const DenseLayer& l) {
  // The given layer has one column per input and unit-vector component, the folded one a column
  // per input and sine: for 10 inputs, 13 become 15.
  const std::int64_t width = n_in + kDirectionFeatureWidth;
  const std::int64_t folded_width = n_in + kDirectionAngleCount;
  // A net without input scaling folds as scale 1 and shift 0, so one loop serves both cases.
  const auto scale = [&](std::int64_t j) {
    return input_affine ? double{input_affine->scale[static_cast<std::size_t>(j)]} : 1.0;
  };
  const auto shift = [&](std::int64_t j) {
    return input_affine ? double{input_affine->shift[static_cast<std::size_t>(j)]} : 0.0;
  };
  DenseLayer f{folded_width, l.n_out, std::vector<float>(static_cast<std::size_t>(folded_width * l.n_out)),
               std::vector<float>(static_cast<std::size_t>(l.n_out)), l.activation};
  for (std::int64_t o = 0; o < l.n_out; ++o) {
    double bias = l.bias[static_cast<std::size_t>(o)];
    std::array<double, kDirectionFeatureWidth> unit{};  // weights of the unit vector's components
    for (std::int64_t j = 0; j < width; ++j) {
      const double w = l.weight[static_cast<std::size_t>(o * width + j)];
      // Since w * (scale * x + shift) = (w * scale) * x + w * shift, the shifts gather in the
      // bias. With w = 2, scale 0.5, shift 3 and bias 1, the folded weight is 1 and the bias 7.
      bias += w * shift(j);
      if (j < n_in) {
        f.weight[static_cast<std::size_t>(o * folded_width + j)] = static_cast<float>(w * scale(j));
      } else {
        // The graph never forms the unit vector itself, so these weights are held back and spread
        // over the sines below.
        unit[static_cast<std::size_t>(j - n_in)] = w * scale(j);
      }
    }
    // sin a cos b = (s0 + s1) / 2, sin a sin b = (s3 - s2) / 2, cos a = s4
    const std::array<double, kDirectionAngleCount> on_sines = {unit[0] / 2, unit[0] / 2, -unit[1] / 2, unit[1] / 2,
                                                               unit[2]};
    // The sine weights come after the n_in input weights, matching the column order of the Concat
    // in emit_branch.
    for (std::int64_t i = 0; i < kDirectionAngleCount; ++i) {
      f.weight[static_cast<std::size_t>(o * folded_width + n_in + i)] =
          static_cast<float>(on_sines[static_cast<std::size_t>(i)]);
    }
    f.bias[static_cast<std::size_t>(o)] = static_cast<float>(bias);
  }
  return f;
}

// Emits one branch on "input": direction features (folded into the first layer) or the input
// scaling, the dense layers and the basis; every tensor name starts with `prefix`. Returns the
// branch's output name.
std::string emit_branch(GraphBuilder& g, std::int64_t n_in, const std::optional<DirectionFeatures>& direction,
                        const std::optional<ColumnAffine>& input_affine, const std::vector<DenseLayer>& layers,
                        const std::optional<OutputBasis>& basis, const std::string& prefix) {
  // Each branch starts again from the raw graph input, so the spot branch does not depend on the
  // main one.
  std::string x = "input";
  // Becomes 1 once the folded layer has been emitted, so that the loop below does not emit layer 0
  // again.
  std::size_t first_layer = 0;
  if (direction) {
    // The angles, their sines and the input joined; the first layer takes the rest (see header).
    const DirectionFeatures& d = *direction;
    const std::int64_t n = kDirectionAngleCount;
    // One row per angle, zero except in the two angle columns, so a single Gemm picks the columns,
    // scales them and forms all the sums.
    std::vector<float> angle_weight(static_cast<std::size_t>(n * n_in), 0.0F);
    const auto set_angle = [&](std::int64_t angle, float a_sign, float b_sign) {
      // Adding instead of assigning keeps both terms if a_column and b_column are the same.
      angle_weight[static_cast<std::size_t>(angle * n_in + d.a_column)] += a_sign * d.a_scale;
      angle_weight[static_cast<std::size_t>(angle * n_in + d.b_column)] += b_sign * d.b_scale;
    };
    // The five rows give a + b, a - b, a + b, a - b and a. A quarter turn added to the last three
    // makes their sines cosines: cos(a + b), cos(a - b) and cos a. For a = 90 degrees and b = 0
    // the sines are 1, 1, 0, 0, 0, so sin a cos b = (1 + 1) / 2 = 1, while the other two
    // components are 0.
    set_angle(0, 1.0F, 1.0F);
    set_angle(1, 1.0F, -1.0F);
    set_angle(2, 1.0F, 1.0F);
    set_angle(3, 1.0F, -1.0F);
    set_angle(4, 1.0F, 0.0F);
    const float quarter_turn = std::numbers::pi_v<float> / 2.0F;
    const std::vector<float> angle_offset = {0.0F, 0.0F, quarter_turn, quarter_turn, quarter_turn};
    onnx::NodeProto& gemm = g.node("Gemm",
                                   {"input", g.float_init(prefix + "dir_angle_weight", {n, n_in}, angle_weight),
                                    g.float_init(prefix + "dir_angle_offset", {n}, angle_offset)},
                                   prefix + "dir_angles");
    set_int_attribute(gemm, "transB", 1);
    g.node("Sin", {prefix + "dir_angles"}, prefix + "dir_sines");
    // The raw input goes first and the sines after it, as folded_first_layer lays out its weights.
    set_int_attribute(g.node("Concat", {"input", prefix + "dir_sines"}, prefix + "input_features"), "axis", 1);
    x = prefix + "input_features";
    // The input scaling is already inside these weights, so no scaling nodes are emitted on this
    // path. Index 0 keeps the name dense0, and later layers keep their own numbers.
    x = dense(g, x, folded_first_layer(n_in, input_affine, layers.front()), 0, prefix);
    first_layer = 1;
  } else if (input_affine) {
    x = g.affine(x, *input_affine, prefix + "input_affine");
  }
  for (std::size_t k = first_layer; k < layers.size(); ++k) x = dense(g, x, layers[k], k, prefix);

  if (basis) {
    const OutputBasis& b = *basis;
    // Stored with the coefficients as rows, so MatMul takes [N, n_coef] to [N, n_out] without a
    // transpose.
    const std::string m = g.float_init(prefix + "basis_matrix", {b.n_coef, b.n_out}, b.matrix);
    const std::string c = g.float_init(prefix + "basis_offset", {b.n_out}, b.offset);
    g.node("MatMul", {x, m}, prefix + "basis_product");
    g.node("Add", {prefix + "basis_product", c}, prefix + "basis_sum");
    x = prefix + "basis_sum";
  }
  return x;
}

onnx::ModelProto build_model(const FeedForwardNet& net) {
  // Runs before anything is built, because the steps below take the widths and columns as given.
  validate(net);
  onnx::ModelProto model;
  model.set_ir_version(kIrVersion);
  model.set_producer_name("cbfit-forge");
  model.set_producer_version("1");
  model.set_doc_string(net.doc);
  onnx::OperatorSetIdProto& opset = *model.add_opset_import();
  opset.set_domain("");
  opset.set_version(kOpsetVersion);
  for (const auto& [key, value] : net.metadata) {
    onnx::StringStringEntryProto& entry = *model.add_metadata_props();
    entry.set_key(key);
    entry.set_value(value);
  }

  onnx::GraphProto& graph = *model.mutable_graph();
  graph.set_name("feed_forward");
  GraphBuilder g(graph);

  // The main branch has no prefix and the spot branch uses "spot_", so both can have a dense0
  // without sharing a tensor name.
  std::string x = emit_branch(g, net.n_in, net.direction, net.input_affine, net.layers, net.basis, "");
  if (!net.output_gather.empty()) {
    const std::string columns = g.int_init("output_gather_columns", net.output_gather);
    // Gather on axis 1 picks columns in the listed order and may repeat them, as the lists from
    // mirror_gather do.
    set_int_attribute(g.node("Gather", {x, columns}, "gathered"), "axis", 1);
    x = "gathered";
  }
  if (net.spot_term) {
    const SpotTerm& t = *net.spot_term;
    const std::string z = emit_branch(g, net.n_in, t.direction, t.input_affine, t.layers, t.basis, "spot_");
    // Cuts out column c as the range [c, c + 1). Slice keeps both dimensions, so the [N, 1] result
    // broadcasts across a row of outputs.
    const auto column = [&](std::int64_t c, const std::string& name) {
      g.node("Slice",
             {"input", g.int_init(name + "_starts", {c}), g.int_init(name + "_ends", {c + 1}),
              g.int_init(name + "_axes", {1})},
             name);  // [N, 1]
      return name;
    };
    // An empty dims list makes a scalar, which broadcasts against any shape.
    const std::string one = g.float_init("spot_gate_one", {}, {1.0F});
    // column() adds its Slice while the arguments are being evaluated, before node() adds the Mul,
    // so the nodes stay in order of computation.
    g.node("Mul",
           {column(t.gate.radius_column, "spot_radius_input"),
            g.float_init("spot_radius_scale", {}, {t.gate.radius_scale})},
           "spot_radius");
    g.node("Cos", {"spot_radius"}, "spot_radius_cos");
    g.node("Sub", {one, "spot_radius_cos"}, "spot_cap");
    g.node("Sub", {column(t.gate.relteff_column, "spot_relteff_input"), one}, "spot_contrast");
    // The gate is (1 - cos(scaled radius)) * (relteff - 1). It is 0 when the radius is 0 or
    // relteff is 1, and the output is then that of the main branch alone. A scaled radius of a
    // quarter turn and relteff 0.9 give 1 * -0.1 = -0.1.
    g.node("Mul", {"spot_cap", "spot_contrast"}, "spot_gate");
    g.node("Mul", {z, "spot_gate"}, "spot_gated");
    g.node("Add", {x, "spot_gated"}, "with_spot");
    x = "with_spot";
  }
  // Comes after the spot term, so the scaling applies to the sum of both branches.
  if (net.output_affine) x = g.affine(x, *net.output_affine, "output_affine");

  if (net.third_light) {
    const ThirdLightMix& t = *net.third_light;
    const std::string starts = g.int_init("l3_starts", {t.column});
    const std::string ends = g.int_init("l3_ends", {t.column + 1});
    const std::string axes = g.int_init("l3_axes", {1});
    g.node("Slice", {"input", starts, ends, axes}, "l3_input");  // [N, 1]
    const std::string scale = g.float_init("l3_scale", {}, {t.scale});
    // A constant of its own beside spot_gate_one, since a net may have either part without the
    // other and tensor names must not repeat.
    const std::string one = g.float_init("one", {}, {1.0F});
    g.node("Mul", {"l3_input", scale}, "l3");
    g.node("Sub", {one, "l3"}, "binary_share");
    // Scales the light by 1 - l3; the flux kind then adds l3 back, while the fraction kind stops
    // here. With light 0.9, an input of 0.5 and scale 0.6, l3 is 0.3: the fraction kind gives 0.9
    // * 0.7 = 0.63, the flux kind 0.63 + 0.3 = 0.93.
    g.node("Mul", {x, "binary_share"}, "binary_light");
    x = "binary_light";
    if (t.kind == ThirdLightKind::kFlux) {
      g.node("Add", {x, "l3"}, "diluted_light");
      x = "diluted_light";
    }
  }
  // The last node's result is renamed to the graph output.
  graph.mutable_node(graph.node_size() - 1)->set_output(0, "output");

  set_matrix_type(*graph.add_input(), "input", net.n_in);
  // The name must match the one just given to the last node's result. The spot term, output
  // scaling and third light keep the width, so output_width need not consider them.
  set_matrix_type(*graph.add_output(), "output", output_width(net));
  return model;
}

}  // namespace

// Lists the columns forwards and then backwards, with the last one twice: half = 3 gives 0, 1, 2,
// 2, 1, 0. A half of 0 gives an empty list, which the writer takes as no gather.
std::vector<std::int64_t> mirror_gather(std::int64_t half) {
  std::vector<std::int64_t> columns;
  for (std::int64_t k = 0; k < half; ++k) columns.push_back(k);
  for (std::int64_t k = half - 1; k >= 0; --k) columns.push_back(k);
  return columns;
}

// Asks the last step that can change the width first: the gather, then the basis, then the last
// layer. It does not validate, and a net with none of these gives 0.
std::int64_t output_width(const FeedForwardNet& net) {
  if (!net.output_gather.empty()) return static_cast<std::int64_t>(net.output_gather.size());
  if (net.basis) return net.basis->n_out;
  return net.layers.empty() ? 0 : net.layers.back().n_out;
}

std::string serialize_onnx(const FeedForwardNet& net) {
  const onnx::ModelProto model = build_model(net);
  std::string bytes;
  if (!model.SerializeToString(&bytes)) throw std::runtime_error("onnx writer: serialisation failed");
  return bytes;
}

void write_onnx(const FeedForwardNet& net, const std::filesystem::path& path) {
  // Serialising comes before the file is opened, so a net that fails validation leaves an existing
  // file at `path` as it was.
  const std::string bytes = serialize_onnx(net);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so that a failure in this last write is seen by the check
  // below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// One branch in double precision on the float32 input row `raw`.
std::vector<double> reference_branch(const std::vector<double>& raw, const std::optional<DirectionFeatures>& direction,
                                     const std::optional<ColumnAffine>& input_affine,
                                     const std::vector<DenseLayer>& layers, const std::optional<OutputBasis>& basis) {
  std::vector<double> x = raw;
  if (direction) {
    // float32 angles, as the graph computes them
    const DirectionFeatures& d = *direction;
    const float a = static_cast<float>(raw[static_cast<std::size_t>(d.a_column)]) * d.a_scale;
    const float b = static_cast<float>(raw[static_cast<std::size_t>(d.b_column)]) * d.b_scale;
    // Forms the unit vector directly, where the graph gets it from the five sines; the two agree
    // up to rounding.
    x.push_back(std::sin(double{a}) * std::cos(double{b}));
    x.push_back(std::sin(double{a}) * std::sin(double{b}));
    x.push_back(std::cos(double{a}));
  }
  if (input_affine) {
    // Also covers the three components appended above, since validate requires a scale and shift
    // for each of them.
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = x[j] * input_affine->scale[j] + input_affine->shift[j];
  }
  for (const DenseLayer& l : layers) {
    std::vector<double> y(static_cast<std::size_t>(l.n_out));
    for (std::size_t i = 0; i < y.size(); ++i) {
      double s = l.bias[i];
      // x.size() equals the layer's n_in by validation, so row i of the weights starts at i *
      // x.size().
      for (std::size_t j = 0; j < x.size(); ++j) s += double{l.weight[i * x.size() + j]} * x[j];
      switch (l.activation) {
        case Activation::kNone:
          break;
        case Activation::kTanh:
          s = std::tanh(s);
          break;
        case Activation::kSilu:
          s = s / (1.0 + std::exp(-s));
          break;
      }
      y[i] = s;
    }
    x = std::move(y);
  }
  if (basis) {
    const OutputBasis& b = *basis;
    // Starts from the offset and adds each coefficient times its row of the matrix, whose row c
    // starts at c * y.size().
    std::vector<double> y(b.offset.begin(), b.offset.end());
    for (std::size_t c = 0; c < x.size(); ++c) {
      for (std::size_t i = 0; i < y.size(); ++i) y[i] += x[c] * b.matrix[c * y.size() + i];
    }
    x = std::move(y);
  }
  return x;
}

}  // namespace

std::vector<double> evaluate_reference(const FeedForwardNet& net, const std::vector<double>& row) {
  validate(net);
  if (static_cast<std::int64_t>(row.size()) != net.n_in) {
    throw std::invalid_argument("onnx writer: reference row has " + std::to_string(row.size()) +
                                " values, the net takes " + std::to_string(net.n_in));
  }
  // The input arrives as float32, as it does in a session.
  std::vector<double> raw(row.size());
  // The detour through float drops what a session would never see: 0.1 becomes about 0.1000000015.
  for (std::size_t j = 0; j < row.size(); ++j) raw[j] = static_cast<double>(static_cast<float>(row[j]));
  std::vector<double> x = reference_branch(raw, net.direction, net.input_affine, net.layers, net.basis);
  if (!net.output_gather.empty()) {
    std::vector<double> y;
    // Reads from x while filling a separate row, because a column may be picked more than once.
    for (const std::int64_t c : net.output_gather) y.push_back(x[static_cast<std::size_t>(c)]);
    x = std::move(y);
  }
  if (net.spot_term) {
    const SpotTerm& t = *net.spot_term;
    const std::vector<double> z = reference_branch(raw, t.direction, t.input_affine, t.layers, t.basis);
    // Multiplied in float32, like the graph's Mul, before the cosine is taken in double.
    const float radius = static_cast<float>(raw[static_cast<std::size_t>(t.gate.radius_column)]) * t.gate.radius_scale;
    const double gate = (1.0 - std::cos(double{radius})) * (raw[static_cast<std::size_t>(t.gate.relteff_column)] - 1.0);
    // validate has made sure that z has as many values as the gathered x.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += gate * z[i];
  }
  if (net.output_affine) {
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = x[j] * net.output_affine->scale[j] + net.output_affine->shift[j];
  }
  if (net.third_light) {
    const double l3 = raw[static_cast<std::size_t>(net.third_light->column)] * net.third_light->scale;
    for (double& v : x) {
      // The share is taken off before l3 is added, as in the graph; the other order would scale
      // the added light too.
      v *= 1.0 - l3;
      if (net.third_light->kind == ThirdLightKind::kFlux) v += l3;
    }
  }
  return x;
}

}  // namespace cbfit::onnx_export
