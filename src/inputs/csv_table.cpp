/*
 * Turns comma-separated text into records with a one-character-at-a-time state machine, and builds
 * tables from those records. A reader feeds its text to one CsvRecordSplitter in order and then
 * calls finish, which hands over a last record that no newline ended. The splitter passes records
 * to a sink, which stores or ignores them; take_header then moves the first stored record out of
 * the rows. Cells stay text until number or cell_number converts one, so a malformed number is an
 * error when it is asked for, not when the table is read.
 */
#include "inputs/csv_table.h"

#include <charconv>
#include <cmath>

#include "inputs/input_file.h"
#include "util/errors.h"

namespace cbfit {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  text = trim_blanks(text);
  // One optional sign only: "+-1" or "++1" is not a number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Once the plus is gone, "-1" would parse, so a second sign must be caught here.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All three tests are needed: "1e999" sets ec, "1.5x" stops before the end, and from_chars
  // itself accepts "nan" and "inf".
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

CsvRecordSplitter::CsvRecordSplitter(std::string source) : source_(std::move(source)) {}

void CsvRecordSplitter::end_record(const RecordSink& sink) {
  current_.fields.push_back(std::move(field_));
  field_.clear();
  // A line with nothing on it gives one empty unquoted field and is skipped; a line holding only
  // "" is a record with one empty field, and a line of blanks is also a record.
  const bool empty_line = current_.fields.size() == 1 && current_.fields[0].empty() && !quoted_field_;
  if (!empty_line) sink(current_);
  // The sink may have moved from the record, so it is cleared to a known state before reuse.
  current_.fields.clear();
  current_.line = 0;
  quoted_field_ = false;
}

void CsvRecordSplitter::unquoted(char c, const RecordSink& sink) {
  if (current_.fields.empty() && field_.empty() && !quoted_field_) current_.line = line_;
  switch (c) {
    case '"':
      // Only blanks may precede an opening quote, and they are dropped; after other text, as in
      // 5", the quote is an ordinary character.
      if (trim_blanks(field_).empty()) {
        field_.clear();
        quoted_field_ = true;
        in_quotes_ = true;
      } else {
        field_.push_back(c);
      }
      break;
    case ',':
      current_.fields.push_back(std::move(field_));
      field_.clear();
      quoted_field_ = false;
      break;
    case '\r':
      pending_cr_ = true;  // a CRLF ends the record at its \n; a lone \r is field text
      break;
    case '\n':
      end_record(sink);
      ++line_;
      break;
    default:
      field_.push_back(c);
  }
}

// The pending flags are members, so a piece may end between two doubled quotes or between \r and
// \n and the next call still decides correctly.
void CsvRecordSplitter::feed(std::string_view piece, const RecordSink& sink) {
  for (const char c : piece) {
    if (pending_quote_) {
      pending_quote_ = false;
      if (c == '"') {
        field_.push_back('"');
        continue;
      }
      // The quote before c closed the field, so c itself, often a comma or line end, goes on to be
      // handled as unquoted. With "a""b", the second quote of the pair is stored and the last one
      // closes, giving a"b.
      in_quotes_ = false;
    } else if (in_quotes_) {
      if (c == '"') {
        pending_quote_ = true;
      } else {
        // Line breaks inside quotes count too, or later records would report line numbers that are
        // too low.
        if (c == '\n') ++line_;
        field_.push_back(c);
      }
      continue;
    }
    if (pending_cr_) {
      pending_cr_ = false;
      if (c != '\n') field_.push_back('\r');
    }
    unquoted(c, sink);
  }
}

void CsvRecordSplitter::finish(const RecordSink& sink) {
  // A quote as the very last character has no successor to decide its meaning, so it closes the
  // field.
  if (pending_quote_) {
    pending_quote_ = false;
    in_quotes_ = false;
  }
  if (in_quotes_)
    throw InputError(source_ + ": a quoted field opened on line " + std::to_string(current_.line) + " is never closed");
  if (pending_cr_) {
    pending_cr_ = false;
    field_.push_back('\r');
  }
  // Text that ended with a newline leaves nothing here, so no extra record appears.
  if (!field_.empty() || !current_.fields.empty() || quoted_field_) end_record(sink);
}

void for_each_csv_record(const std::filesystem::path& path, std::uintmax_t max_bytes, const RecordSink& sink) {
  InputFile file(path, max_bytes);
  CsvRecordSplitter splitter(path.string());
  std::vector<char> buffer(std::size_t{1} << 20);
  bool first = true;
  for (std::size_t n; (n = file.read(buffer)) > 0;) {
    std::string_view piece(buffer.data(), n);
    // The mark can only stand at the start of the file; the same bytes in later pieces are data.
    if (first && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
    first = false;
    splitter.feed(piece, sink);
  }
  splitter.finish(sink);
}

double cell_number(const CsvTable::Row& row, std::size_t column, std::string_view column_name,
                   const std::string& source) {
  const auto where = [&] { return error_place(source, row.line, column_name); };
  // Rows are not padded to the header's length, so a short row is detected only here.
  if (column >= row.fields.size()) throw InputError(where() + ": the cell is missing");
  const std::string& cell = row.fields[column];
  if (trim_blanks(cell).empty()) throw InputError(where() + ": the cell is empty");
  if (auto v = parse_number(cell)) return *v;
  throw InputError(where() + ": \"" + cell + "\" is not a finite number");
}

CsvTable CsvTable::parse(std::string_view text, std::string source) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  CsvTable table;
  table.source_ = std::move(source);
  CsvRecordSplitter splitter(table.source_);
  const RecordSink collect = [&table](Row& record) { table.rows_.push_back(std::move(record)); };
  splitter.feed(text, collect);
  splitter.finish(collect);
  table.take_header();
  return table;
}

CsvTable CsvTable::read(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  CsvTable table;
  table.source_ = path.string();
  for_each_csv_record(path, max_bytes, [&table](Row& record) { table.rows_.push_back(std::move(record)); });
  table.take_header();
  return table;
}

CsvTable CsvTable::read_first_rows(const std::filesystem::path& path, std::size_t rows, std::uintmax_t max_bytes) {
  CsvTable table;
  table.source_ = path.string();
  for_each_csv_record(path, max_bytes, [&table, rows](Row& record) {
    // Counts the header: with rows = 2, records are kept at sizes 0, 1 and 2, and with rows = 0
    // only the header stays.
    if (table.rows_.size() <= rows) table.rows_.push_back(std::move(record));  // the header, then `rows` rows
  });
  table.take_header();
  return table;
}

void CsvTable::take_header() {
  if (rows_.empty()) throw InputError(source_ + ": the table is empty (no header row)");
  header_ = std::move(rows_.front().fields);
  // Row 0 is now the first data row, while each row's line still gives its place in the file.
  rows_.erase(rows_.begin());
}

std::optional<std::size_t> CsvTable::find_column(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i)
    if (header_[i] == name) return i;
  return std::nullopt;
}

std::size_t CsvTable::require_column(std::string_view name) const {
  if (auto idx = find_column(name)) return *idx;
  throw InputError(source_ + ": the required column \"" + std::string(name) + "\" is missing");
}

double CsvTable::number(std::size_t row, std::size_t column) const {
  // A row or column index outside the table throws std::out_of_range, while a row shorter than the
  // header gives InputError from cell_number.
  return cell_number(rows_.at(row), column, header_.at(column), source_);
}

}  // namespace cbfit
