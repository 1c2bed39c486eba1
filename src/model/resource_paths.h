#pragma once
// Where the surrogate model files lie.
//
// Resource directory: the folder that holds the running executable (found through
// /proc/self/exe, never the working directory). In an installed layout (<prefix>/bin/cbfit) the
// models lie under <prefix>/share/cbfit/O_model; that folder serves when the executable's own
// folder has no O_model.
// Errors: cbfit::ModelError when the running program's folder cannot be found.
#include <filesystem>
#include <string>
#include <string_view>

namespace cbfit {

// The resource directory for an executable lying in `exe_dir` (see above).
[[nodiscard]] std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);
// The resource directory of this process.
[[nodiscard]] std::filesystem::path resource_dir();
// `relative_path` ("/"-separated) joined to the resource directory. Only builds text.
[[nodiscard]] std::string resource_path(std::string_view relative_path);
[[nodiscard]] std::string light_curve_model_path(std::string_view passband);  // O_model/<passband>_lc.onnx
[[nodiscard]] std::string luminosity_model_path(std::string_view passband);   // O_model/<passband>_pblum.onnx
[[nodiscard]] std::string radius_model_path();                                // O_model/model_r1_r2.onnx

}  // namespace cbfit
