#pragma once
// The ONNX fixture models of the test suite (closed forms in tests/fixtures/fixture_models.h).
// write_fixture_models(outdir) creates outdir/{affine,realistic,bad}/O_model/ and writes every
// fixture there. Output is byte-for-byte deterministic (fixed seeds, portable random numbers), so
// the committed copies can be checked against a fresh run.
// Errors: std::runtime_error (or std::filesystem::filesystem_error) naming the path that failed.
#include <filesystem>
#include <vector>

namespace cbfit::onnx_export {

// Writes all fixtures; returns the paths written, relative to outdir, in a fixed order.
std::vector<std::filesystem::path> write_fixture_models(const std::filesystem::path& outdir);

}  // namespace cbfit::onnx_export
