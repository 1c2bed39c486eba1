#include "inputs/csv_table.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/errors.h"

namespace cbfit {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the text into records of fields. A record that is one empty unquoted field is an empty
// line and is dropped.
std::vector<CsvTable::Row> split_records(std::string_view text, const std::string& source) {
  std::vector<CsvTable::Row> records;
  CsvTable::Row current;
  std::string field;
  bool quoted_field = false;  // the current field began with a quote
  bool in_quotes = false;
  std::size_t line = 1;
  current.line = 1;

  auto end_record = [&] {
    current.fields.push_back(std::move(field));
    field.clear();
    const bool empty_line = current.fields.size() == 1 && current.fields[0].empty() && !quoted_field;
    if (!empty_line) records.push_back(std::move(current));
    current = CsvTable::Row{};
    quoted_field = false;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        if (c == '\n') ++line;
        field.push_back(c);
      }
      continue;
    }
    if (current.fields.empty() && field.empty() && !quoted_field) current.line = line;
    switch (c) {
      case '"':
        if (trim_blanks(field).empty()) {
          field.clear();
          quoted_field = true;
          in_quotes = true;
        } else {
          field.push_back(c);
        }
        break;
      case ',':
        current.fields.push_back(std::move(field));
        field.clear();
        quoted_field = false;
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') break;  // CRLF: the \n ends the record
        field.push_back(c);
        break;
      case '\n':
        end_record();
        ++line;
        break;
      default:
        field.push_back(c);
    }
  }
  if (in_quotes) throw InputError(source + ": a quoted field opened on line " + std::to_string(current.line) +
                                  " is never closed");
  if (!field.empty() || !current.fields.empty() || quoted_field) end_record();
  return records;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  text = trim_blanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

CsvTable CsvTable::parse(std::string_view text, std::string source) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = split_records(text, source);
  if (records.empty()) throw InputError(source + ": the table is empty (no header row)");
  CsvTable table;
  table.source_ = std::move(source);
  table.header_ = std::move(records.front().fields);
  records.erase(records.begin());
  table.rows_ = std::move(records);
  return table;
}

CsvTable CsvTable::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path.string() + ": cannot open the file for reading");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw InputError(path.string() + ": cannot read the file");
  return parse(buffer.str(), path.string());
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
  const Row& r = rows_.at(row);
  const std::string where = source_ + ", line " + std::to_string(r.line) + ", column \"" + header_.at(column) + "\"";
  if (column >= r.fields.size()) throw InputError(where + ": the cell is missing");
  const std::string& cell = r.fields[column];
  if (trim_blanks(cell).empty()) throw InputError(where + ": the cell is empty");
  if (auto v = parse_number(cell)) return *v;
  throw InputError(where + ": \"" + cell + "\" is not a finite number");
}

}  // namespace cbfit
