#include "results/par_output.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "fitting/stats.h"
#include "inputs/csv_table.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/text_files.h"

namespace cbfit {
namespace {

// The sample table is this program's own output: a failure to read it back is an OutputError, with
// the reader's message.
template <typename F>
auto reading_own_output(F&& read) {
  try {
    return read();
  } catch (const InputError& e) {
    throw OutputError(e.what());
  }
}

CsvTable read_own_table(const std::filesystem::path& path) {
  return reading_own_output([&] { return CsvTable::read(path, kNoSizeLimit); });
}

// The summary of columns whose values `value(c, r)` (nullopt for an empty field) are taken in row
// order.
template <typename Value>
void write_summary_of(std::span<const std::string> names, std::size_t rows, Value&& value, double r_squared,
                      std::ostream& console, const ParOutputFiles& files) {
  std::string value_row = "Value", upper_row = "84%-value", lower_row = "16%-value";
  std::vector<double> column;
  for (std::size_t c = 0; c < names.size(); ++c) {
    column.clear();
    for (std::size_t r = 0; r < rows; ++r)
      if (const std::optional<double> v = value(c, r)) column.push_back(*v);
    std::sort(column.begin(), column.end());
    const double m = median_sorted(column);
    const double p84 = percentile_sorted(column, 84.0);
    const double p16 = percentile_sorted(column, 16.0);
    value_row.push_back(',');
    append_number(value_row, m);
    upper_row.push_back(',');
    append_number(upper_row, p84 - m);
    lower_row.push_back(',');
    append_number(lower_row, p16 - m);
  }
  std::string text = "\xEF\xBB\xBF";
  for (const std::string& name : names) text.append(",").append(name);
  text.append(",r^2\n");
  text.append(value_row).append(",");
  append_number(text, r_squared);
  text.append("\n").append(upper_row).append(",\n").append(lower_row).append(",\n");
  write_text_file(files.summary, text);

  console << "参数边界值已保存到 Par_output.csv\n"
          << "文件格式:\n"
          << "- 第一行：参数值（中位数）\n"
          << "- 第二行：正偏差（84%分位数 - 中位数）\n"
          << "- 第三行：负偏差（16%分位数 - 中位数，保持负号）\n"
          << "当前拟合优度 r\u00b2 = " << fixed_text(r_squared, 6) << '\n'
          << std::flush;
}

}  // namespace

void write_summary(double r_squared, std::ostream& console, const ParOutputFiles& files) {
  const CsvTable table = read_own_table(files.table);
  const auto value = [&table](std::size_t c, std::size_t r) -> std::optional<double> {
    const auto& fields = table.rows()[r].fields;
    if (c < fields.size() && fields[c].empty()) return std::nullopt;  // a not-a-number value
    return reading_own_output([&] { return table.number(r, c); });
  };
  write_summary_of(table.header(), table.rows().size(), value, r_squared, console, files);
}

void write_summary(const SampleColumns& table, double r_squared, std::ostream& console, const ParOutputFiles& files) {
  // The shortest text of a finite, normal (or zero) number reads back as that number; anything
  // else is left to the reader of the file, which judges such text as it always does.
  const bool reads_back = std::all_of(table.values.begin(), table.values.end(), [](const std::vector<double>& column) {
    return std::all_of(column.begin(), column.end(), [](double v) {
      const int kind = std::fpclassify(v);
      return kind == FP_NORMAL || kind == FP_ZERO || kind == FP_NAN;
    });
  });
  const std::size_t rows = table.values.empty() ? 0 : table.values.front().size();
  const bool complete = table.values.size() == table.names.size() &&
                        std::all_of(table.values.begin(), table.values.end(),
                                    [rows](const std::vector<double>& column) { return column.size() == rows; });
  if (!reads_back || !complete) return write_summary(r_squared, console, files);
  const auto value = [&table](std::size_t c, std::size_t r) -> std::optional<double> {
    const double v = table.values[c][r];
    if (std::isnan(v)) return std::nullopt;
    return v;
  };
  write_summary_of(table.names, rows, value, r_squared, console, files);
}

}  // namespace cbfit
