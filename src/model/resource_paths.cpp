/*
 * Builds the paths of the model files from the location of the running executable, looked up anew
 * on each call, without checking that the file itself exists.
 */
#include "model/resource_paths.h"

#include <system_error>

#include "util/errors.h"

namespace cbfit {
namespace fs = std::filesystem;

fs::path resource_dir_for(const fs::path& exe_dir) {
  // The error code keeps a failed probe from throwing; it counts as no folder. When neither place
  // has O_model, the executable's own folder is returned.
  std::error_code ec;
  if (fs::is_directory(exe_dir / "O_model", ec)) return exe_dir;
  fs::path installed = exe_dir.parent_path() / "share" / "cbfit";
  if (fs::is_directory(installed / "O_model", ec)) return installed;
  return exe_dir;
}

fs::path resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ModelError("cannot find the folder of the running program: " + ec.message());
  return resource_dir_for(exe.parent_path());
}

std::string resource_path(std::string_view relative_path) {
  fs::path p = resource_dir();
  // An absolute `relative_path` would replace the resource directory instead of extending it.
  p /= fs::path(relative_path);  // "/" is this platform's separator already
  return p.string();
}

std::string light_curve_model_path(std::string_view passband) {
  return resource_path("O_model/" + std::string(passband) + "_lc.onnx");
}
std::string luminosity_model_path(std::string_view passband) {
  return resource_path("O_model/" + std::string(passband) + "_pblum.onnx");
}
std::string radius_model_path() { return resource_path("O_model/model_r1_r2.onnx"); }

}  // namespace cbfit
