#pragma once
// A reader of comma-separated tables with a header row, as our users write them:
//  - fields separated by commas; a field may be quoted with double quotes, inside which commas,
//    line breaks and doubled quotes ("") stand for themselves;
//  - lines end with "\n" or "\r\n"; empty lines are skipped;
//  - a UTF-8 byte-order mark before the header is dropped.
// Columns are found by exact, case-sensitive name; when a name repeats, the first column counts.
// Numbers are read strictly: plain decimal or exponent notation, one optional sign, surrounding
// blanks allowed; anything else (an empty cell included) is an error naming file, line and column.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/input_file.h"

namespace cbfit {

class CsvTable {
 public:
  struct Row {
    std::size_t line = 0;  // 1-based line of the row's first character in the file
    std::vector<std::string> fields;
  };

  // Reads the whole file, which must be a regular file (also through a symbolic link) of at most
  // `max_bytes` bytes. Throws InputError naming the file when it is anything else, cannot be
  // read, has no header row, or ends inside a quoted field.
  [[nodiscard]] static CsvTable read(const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxTableBytes);
  // As read, but keeps only the header and the first `rows` data rows: the rest of the file is
  // checked as it streams past (a quoted field never closed is still an error) and never held,
  // so memory follows the rows kept, not the file's size.
  [[nodiscard]] static CsvTable read_first_rows(const std::filesystem::path& path, std::size_t rows,
                                                std::uintmax_t max_bytes = kMaxTableBytes);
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
  void take_header();  // the first record becomes the header; InputError when there is none

  std::string source_;
  std::vector<std::string> header_;
  std::vector<Row> rows_;
};

// Receives one record (header or row) at a time; it may move from the record.
using RecordSink = std::function<void(CsvTable::Row&)>;

// Splits table text, fed in pieces of any size, into records by the rules above (line numbers
// count from 1 across all pieces). A byte-order mark is not dropped here.
class CsvRecordSplitter {
 public:
  explicit CsvRecordSplitter(std::string source);  // `source` names the text in messages
  void feed(std::string_view piece, const RecordSink& sink);
  // Ends the text: hands over the last record; InputError when a quoted field is still open.
  void finish(const RecordSink& sink);

 private:
  void unquoted(char c, const RecordSink& sink);
  void end_record(const RecordSink& sink);

  std::string source_;
  CsvTable::Row current_;
  std::string field_;
  std::size_t line_ = 1;
  bool quoted_field_ = false;  // the current field began with a quote
  bool in_quotes_ = false;
  bool pending_quote_ = false;  // a quote inside quotes: closes them unless another follows
  bool pending_cr_ = false;     // a \r outside quotes: dropped when a \n follows
};

// Streams the records of a table file (header first) to `sink` without holding the file in
// memory; the file is checked as CsvTable::read checks it, and a byte-order mark is dropped.
void for_each_csv_record(const std::filesystem::path& path, std::uintmax_t max_bytes, const RecordSink& sink);

// The number in `column` of `row` (strict; see parse_number). Throws InputError naming `source`,
// the row's line and `column_name` when the cell is missing, empty or not a number.
[[nodiscard]] double cell_number(const CsvTable::Row& row, std::size_t column, std::string_view column_name,
                                 const std::string& source);

// Parses a whole field as a finite double (strict; see above). nullopt otherwise, also for
// "nan" and "inf", which no column of ours can use.
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

}  // namespace cbfit
