// cbfit-make-fixtures <outdir>: writes the ONNX fixture models of the test suite into outdir.
#include <exception>
#include <iostream>

#include "fixture_set.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cbfit-make-fixtures <outdir>\n";
    return 2;
  }
  try {
    for (const auto& p : cbfit::onnx_export::write_fixture_models(argv[1])) {
      std::cout << p.generic_string() << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "cbfit-make-fixtures: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
