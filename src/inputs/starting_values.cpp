#include "inputs/starting_values.h"

#include "inputs/csv_table.h"
#include "util/errors.h"

namespace cbfit {

StartingValues read_starting_values(const std::filesystem::path& location, std::span<const std::string> bands) {
  // Only the first row is used: a long file costs no more memory than that row.
  const CsvTable table = CsvTable::read_first_rows(location, 1);
  std::array<std::size_t, kSharedCount> columns{};
  for (std::size_t i = 0; i < kSharedCount; ++i) columns[i] = table.require_column(kSharedNames[i]);
  if (table.rows().empty()) throw InputError(location.string() + ": the table has no data row");

  StartingValues out;
  for (std::size_t i = 0; i < kSharedCount; ++i) out.shared[i] = table.number(0, columns[i]);

  // The "l3" cell is read only for a band without a column of its own: an unused cell may be empty.
  const auto global_column = table.find_column("l3");
  out.l3_by_band.reserve(bands.size());
  for (const std::string& band : bands) {
    const auto column = table.find_column(band + "_l3");
    if (column)
      out.l3_by_band.push_back(table.number(0, *column));
    else
      out.l3_by_band.push_back(global_column ? table.number(0, *global_column) : kFreeMarker);
  }
  return out;
}

}  // namespace cbfit
