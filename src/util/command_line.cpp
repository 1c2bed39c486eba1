/*
 * Turns argument words into options, hands them out one at a time and maps failures to messages
 * and exit statuses. read_options makes the pass over the words; Options runs it in its
 * constructor and stores the pairs in a multimap, from which each take removes an entry. A program
 * therefore takes what it knows first and calls reject_rest last, when whatever remains is
 * unknown. run_commands works inside run_main, so a UsageError from the command itself is also
 * reported with the usage text.
 */
#include "util/command_line.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace cbfit::command_line {
namespace {

bool listed(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::string fill(std::string_view wording, std::string_view word) {
  std::string text(wording);
  // The inserted word is not searched again, so a word that itself contains "{}" comes out as
  // typed.
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, word);
  return text;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

bool read_options(std::span<const std::string> words, const Grammar& grammar,
                  const std::function<void(const std::string& option, const std::optional<std::string>& value)>& each) {
  if (grammar.help_anywhere &&
      std::any_of(words.begin(), words.end(), [&](const std::string& w) { return listed(grammar.help, w); })) {
    return false;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (listed(grammar.help, option)) return false;
    if (listed(grammar.flags, option)) {
      each(option, std::nullopt);
      continue;
    }
    if (!grammar.not_an_option.empty() && !option.starts_with("--")) {
      throw UsageError(fill(grammar.not_an_option, option));
    }
    if (i + 1 >= words.size()) throw UsageError(fill(grammar.missing_value, option));
    // The next word is consumed unexamined: in "--out --help", with help_anywhere false and
    // "--out" not a flag, "--help" becomes the value.
    each(option, words[++i]);
  }
  return true;
}

Options::Options(std::span<const std::string> words, Grammar grammar) : grammar_(std::move(grammar)) {
  help_ = !read_options(words, grammar_, [this](const std::string& option, const std::optional<std::string>& value) {
    // The multimap would otherwise keep both values. A flag is stored with an empty value so that
    // has and take_flag can find it.
    if (grammar_.repeat_replaces) values_.erase(option);
    values_.emplace(option, value.value_or(""));
  });
}

bool Options::has(std::string_view option) const { return values_.find(option) != values_.end(); }

std::string Options::take(std::string_view option) {
  // lower_bound lands on the oldest of equal keys, which a multimap keeps in insertion order; find
  // may return any of them.
  const auto it = values_.lower_bound(option);
  if (it == values_.end() || it->first != option) throw UsageError(fill(grammar_.missing_option, option));
  std::string value = std::move(it->second);
  values_.erase(it);
  return value;
}

std::string Options::take_or(std::string_view option, std::string fallback) {
  return has(option) ? take(option) : std::move(fallback);
}

std::vector<std::string> Options::take_all(std::string_view option) {
  std::vector<std::string> all;
  while (has(option)) all.push_back(take(option));
  return all;
}

// Removes one entry only: when repeats are kept, a flag given twice leaves one behind for
// reject_rest to refuse.
bool Options::take_flag(std::string_view option) {
  if (!has(option)) return false;
  static_cast<void>(take(option));
  return true;
}

void Options::reject_rest() const {
  if (!values_.empty()) throw UsageError(fill(grammar_.unknown_option, values_.begin()->first));
}

std::optional<double> whole_number(const std::string& text) {
  std::size_t used = 0;
  double v = 0.0;
  try {
    v = std::stod(text, &used);
  } catch (const std::logic_error&) {  // std::invalid_argument, std::out_of_range
    return std::nullopt;
  }
  // For "12ms" the conversion uses 2 of 4 characters, so the text is refused.
  return used == text.size() ? std::optional<double>(v) : std::nullopt;
}

std::optional<long long> whole_integer(const std::string& text) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::logic_error&) {  // std::invalid_argument, std::out_of_range
    return std::nullopt;
  }
  return used == text.size() ? std::optional<long long>(v) : std::nullopt;
}

int run_main(const Program& program, std::ostream& err, const std::function<int()>& body) {
  // UsageError is itself a std::exception, so its handler has to come first or the usage text
  // would never be printed.
  try {
    return body();
  } catch (const UsageError& e) {
    err << program.name << ": " << e.what() << '\n' << program.usage;
    return program.usage_status;
  } catch (const std::exception& e) {
    err << program.name << ": " << e.what() << '\n';
    return 1;
  }
}

int run_commands(const Program& program, std::span<const std::string> words, const Grammar& grammar,
                 const std::vector<Command>& commands, std::ostream& err) {
  return run_main(program, err, [&] {
    if (words.empty()) throw UsageError("missing command");
    // Reading the options before looking up the name means a bad option is reported ahead of an
    // unknown command. A help word raises no error here; the command sees it through help().
    Options options(words.subspan(1), grammar);
    const auto command =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == words.front(); });
    if (command == commands.end()) throw UsageError(fill("unknown command '{}'", words.front()));
    return command->run(std::move(options));
  });
}

}  // namespace cbfit::command_line
