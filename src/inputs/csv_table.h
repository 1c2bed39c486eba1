#pragma once
// A reader of comma-separated tables with a header row, as our users write them:
//  - fields separated by commas; a field may be quoted with double quotes, inside which commas,
//    line breaks and doubled quotes ("") stand for themselves;
//  - lines end with "\n" or "\r\n"; empty lines are skipped;
//  - a UTF-8 byte-order mark before the header is dropped.
// Columns are found by exact, case-sensitive name; when a name repeats, the first column counts.
// Numbers are read strictly: plain decimal or exponent notation, an optional sign, surrounding
// blanks allowed; anything else (an empty cell included) is an error naming file, line and column.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cbfit {

class CsvTable {
 public:
  struct Row {
    std::size_t line = 0;  // 1-based line of the row's first character in the file
    std::vector<std::string> fields;
  };

  // Reads the whole file. Throws InputError naming the file when it cannot be read, has no
  // header row, or ends inside a quoted field.
  [[nodiscard]] static CsvTable read(const std::filesystem::path& path);
  // Parses text already in memory; `source` names it in messages.
  [[nodiscard]] static CsvTable parse(std::string_view text, std::string source);

  [[nodiscard]] const std::vector<std::string>& header() const noexcept { return header_; }
  [[nodiscard]] const std::vector<Row>& rows() const noexcept { return rows_; }
  [[nodiscard]] const std::string& source() const noexcept { return source_; }

  // Index of the first column with exactly this name.
  [[nodiscard]] std::optional<std::size_t> find_column(std::string_view name) const;
  // As find_column; throws InputError naming the file and the column when it is absent.
  [[nodiscard]] std::size_t require_column(std::string_view name) const;

  // The number in row `row`, column `column`. Throws InputError naming file, line and column
  // when the cell is missing, empty or not a number.
  [[nodiscard]] double number(std::size_t row, std::size_t column) const;

 private:
  std::string source_;
  std::vector<std::string> header_;
  std::vector<Row> rows_;
};

// Parses a whole field as a finite double (strict; see above). nullopt otherwise, also for
// "nan" and "inf", which no column of ours can use.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

}  // namespace cbfit
