#include "inputs/par_read.h"

#include "inputs/csv_table.h"
#include "util/errors.h"

namespace cbfit {

StartingValues ParRead(const std::filesystem::path& location, std::span<const std::string> band_list) {
  const CsvTable table = CsvTable::read(location);
  std::array<std::size_t, kSharedCount> columns{};
  for (std::size_t i = 0; i < kSharedCount; ++i) columns[i] = table.require_column(kSharedNames[i]);
  if (table.rows().empty()) throw InputError(location.string() + ": the table has no data row");

  StartingValues out;
  for (std::size_t i = 0; i < kSharedCount; ++i) out.shared9_in[i] = table.number(0, columns[i]);

  // The "l3" cell is read only for a band without a column of its own: an unused cell may be empty.
  const auto global_column = table.find_column("l3");
  out.l3_by_band.reserve(band_list.size());
  for (const std::string& band : band_list) {
    const auto column = table.find_column(band + "_l3");
    if (column) out.l3_by_band.push_back(table.number(0, *column));
    else out.l3_by_band.push_back(global_column ? table.number(0, *global_column) : kFreeMarker);
  }
  return out;
}

}  // namespace cbfit
