#pragma once
// Existing model files of the ONNX writer: their custom metadata, and the net a file was written
// from, so that shipped files can be rewritten (new metadata, a newer graph form) without
// retraining.
//
// read_onnx understands every file write_onnx produces, except files whose direction features are
// folded into the first layer (the current form): there the input scaling is no longer stored on
// its own, so the net cannot be recovered; is_folded() tells them apart. Files with the direction
// features in separate nodes (Slice, Mul, Sin, Cos, Concat; the writer's earlier form) read back
// into the same FeedForwardNet, and write_onnx then gives the folded form. Files with a gated spot
// term (onnx_writer.h, SpotTerm) are not read back either.
//
// Errors: std::runtime_error naming the file (unreadable, not an ONNX model, not written by the
// writer, or a graph whose parts do not fit together).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "onnx_writer.h"

namespace cbfit::onnx_export {

using MetadataEntries = std::vector<std::pair<std::string, std::string>>;

// The file's custom metadata (metadata_props), in file order.
MetadataEntries read_metadata(const std::filesystem::path& path);

// Sets each entry: a key the file already carries gets the new value in its place, a new key is
// appended; other entries and the graph stay as they are. The file is replaced only once the new
// contents are written in full beside it.
void set_metadata(const std::filesystem::path& path, const MetadataEntries& entries);

// Whether the file's direction features are in the folded form (see onnx_writer.h); in a gated
// file, those of its spot branch (the spot-free branch has none).
bool is_folded(const std::filesystem::path& path);

// A float32 initialiser of the graph by name (e.g. "basis_matrix"), with its dimensions.
struct NamedTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
};
NamedTensor read_initializer(const std::filesystem::path& path, const std::string& name);

// The net the file was written from, with its doc string and metadata.
FeedForwardNet read_onnx(const std::filesystem::path& path);

// Writes `bytes` to `path` through a temporary file beside it and a rename, so that a failure
// never leaves a half-written file behind.
void replace_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace cbfit::onnx_export
