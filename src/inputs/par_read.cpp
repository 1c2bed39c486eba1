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

  const auto global_column = table.find_column("l3");
  const double global_l3 = global_column ? table.number(0, *global_column) : kFreeMarker;
  out.l3_by_band.reserve(band_list.size());
  for (const std::string& band : band_list) {
    const auto own = table.find_column(band + "_l3");
    out.l3_by_band.push_back(own ? table.number(0, *own) : global_l3);
  }
  return out;
}

}  // namespace cbfit
