// cbfit-train-toyset --n N --seed S --out FILE [--bands A,B]: writes a toy training set (smooth
// analytic curves in the synthesiser's file layout) for developing and testing the pipeline.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "toy_set.h"
#include "util/command_line.h"

namespace {

using cbfit::command_line::UsageError;

constexpr const char* kUsage = "usage: cbfit-train-toyset --n N --seed S --out FILE [--bands A,B]";

std::uint64_t count(const std::string& flag, const std::string& v) {
  const std::optional<long long> x = cbfit::command_line::whole_integer(v);
  if (!x || *x < 0) throw UsageError(flag + ": not a count: " + v);
  return static_cast<std::uint64_t>(*x);
}

// Every name takes a value; an option left without one gets the usage line.
cbfit::command_line::Grammar toy_set_grammar() {
  cbfit::command_line::Grammar g;
  g.not_an_option = "";
  g.missing_value = kUsage;
  return g;
}

int run(const std::vector<std::string>& words) {
  std::size_t n = 0;
  std::uint64_t seed = 1;
  std::string out;
  std::vector<std::string> bands = cbfit::train::standard_band_names();
  static_cast<void>(cbfit::command_line::read_options(
      words, toy_set_grammar(), [&](const std::string& flag, const std::optional<std::string>& value) {
        const std::string& v = *value;
        if (flag == "--n")
          n = static_cast<std::size_t>(count(flag, v));
        else if (flag == "--seed")
          seed = count(flag, v);
        else if (flag == "--out")
          out = v;
        else if (flag == "--bands") {
          bands.clear();
          std::istringstream s(v);
          for (std::string b; std::getline(s, b, ',');) bands.push_back(b);
        } else {
          throw UsageError("unknown flag " + flag);
        }
      }));
  if (n == 0 || out.empty()) throw UsageError(kUsage);
  cbfit::train::write_training_set(cbfit::train::make_toy_set(n, seed, bands), out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every error, a usage error too, is the one line and status 1.
  return cbfit::command_line::run_main({"cbfit-train-toyset", "", 1}, std::cerr,
                                       [&] { return run(cbfit::command_line::arguments(argc, argv)); });
}
