// cbfit-train-toyset --n N --seed S --out FILE [--bands A,B]: writes a toy training set (smooth
// analytic curves in the synthesiser's file layout) for developing and testing the pipeline.
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "toy_set.h"

int main(int argc, char** argv) {
  std::size_t n = 0;
  std::uint64_t seed = 1;
  std::string out;
  std::vector<std::string> bands = cbfit::train::standard_band_names();
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i], v = argv[i + 1];
      if (flag == "--n") n = std::stoul(v);
      else if (flag == "--seed") seed = std::stoull(v);
      else if (flag == "--out") out = v;
      else if (flag == "--bands") {
        bands.clear();
        std::istringstream s(v);
        for (std::string b; std::getline(s, b, ',');) bands.push_back(b);
      } else {
        throw std::invalid_argument("unknown flag " + flag);
      }
    }
    if (n == 0 || out.empty() || argc % 2 == 0) {
      throw std::invalid_argument("usage: cbfit-train-toyset --n N --seed S --out FILE [--bands A,B]");
    }
    cbfit::train::write_training_set(cbfit::train::make_toy_set(n, seed, bands), out);
  } catch (const std::exception& e) {
    std::cerr << "cbfit-train-toyset: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
