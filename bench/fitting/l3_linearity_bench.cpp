// How closely the light-curve surrogates follow the third light's exact form
// F(l3) = (1 - l3) F(0) + l3: for every band's model in a folder, `draws` parameter sets drawn
// uniformly over the validity box (seed 30), each run at its own l3 and at l3 = 0; prints per band
// the RMS, the 99th percentile and the largest |F(l3) - ((1 - l3) F(0) + l3)| over all grid
// phases, in normalised flux.
//
//     build/bench/fitting/cbfit_l3_linearity_bench [O_MODEL_FOLDER [DRAWS]]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "model/model_session.h"
#include "model/row_runner.h"
#include "parameters/model_contract.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(CBFIT_SOURCE_DIR) / "O_model";
  const std::size_t draws = argc > 2 ? std::stoul(argv[2]) : 2000;
  std::vector<fs::path> models;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().string().ends_with("_lc.onnx")) models.push_back(entry.path());
  std::sort(models.begin(), models.end());
  std::printf("band,draws,rms,p99,max\n");
  for (const fs::path& file : models) {
    const cbfit::ModelSession session(file, cbfit::make_session_options(), cbfit::ModelKind::light_curve);
    std::mt19937_64 rng(30);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::vector<double>> rows, zero_rows;
    std::vector<double> l3s;
    for (std::size_t i = 0; i < draws; ++i) {
      std::vector<double> row(cbfit::kModelRowWidth);
      for (std::size_t k = 0; k < cbfit::kModelRowWidth; ++k) {
        const auto& b = cbfit::kValidityBox[k];
        row[k] = (b.low + u(rng) * (b.high - b.low)) / cbfit::kModelRowDivisors[k];
      }
      l3s.push_back(row.back() * cbfit::kModelRowDivisors.back());
      rows.push_back(row);
      row.back() = 0.0;
      zero_rows.push_back(row);
    }
    const auto with = cbfit::run_model(session, rows);
    const auto without = cbfit::run_model(session, zero_rows);
    const auto read = [](const Ort::Value& v, std::size_t i) {
      return v.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                 ? static_cast<double>(v.GetTensorData<float>()[i])
                 : v.GetTensorData<double>()[i];
    };
    std::vector<double> errors;
    double squares = 0.0;
    for (std::size_t i = 0; i < draws; ++i)
      for (std::size_t p = 0; p < cbfit::kLightCurveWidth; ++p) {
        const std::size_t at = i * cbfit::kLightCurveWidth + p;
        const double e = std::abs(read(with[0], at) - ((1.0 - l3s[i]) * read(without[0], at) + l3s[i]));
        errors.push_back(e);
        squares += e * e;
      }
    std::sort(errors.begin(), errors.end());
    const std::string band = file.filename().string().substr(0, file.filename().string().size() - 8);
    std::printf("%s,%zu,%.3g,%.3g,%.3g\n", band.c_str(), draws, std::sqrt(squares / static_cast<double>(errors.size())),
                errors[static_cast<std::size_t>(0.99 * static_cast<double>(errors.size() - 1))], errors.back());
  }
}
