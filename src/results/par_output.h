#pragma once
// The parameter summary "Par_output.csv": every column of the posterior sample table summarised by
// its median and the distances of its 84th and 16th percentiles from it, plus r² of the best fit.
//
// The file is UTF-8 with a byte-order mark. Header: an empty cell, the table's column names, "r^2".
// Rows "Value", "84%-value", "16%-value". Empty cells of the table (not-a-number values) are left
// out of a column's statistics. Prints six explanatory lines on `console`.
// Errors: OutputError when the sample table (the run's own output) is missing or unreadable
// (nothing written then), or when the summary cannot be written (before the lines are printed).
#include <filesystem>
#include <iosfwd>

#include "results/sample_table.h"

namespace cbfit {

struct ParOutputFiles {
  std::filesystem::path table = "MCMC_result.csv";
  std::filesystem::path summary = "Par_output.csv";
};

// Reads the sample table back from files.table.
void write_summary(double r_squared, std::ostream& console, const ParOutputFiles& files = {});
// From the columns of the sample table just written (as write_sample_table returns them), with
// the same result as reading it back; the table is read back only when a column holds a value
// whose text would not be read as that number (infinite or subnormal).
void write_summary(const SampleColumns& table, double r_squared, std::ostream& console,
                   const ParOutputFiles& files = {});

}  // namespace cbfit
