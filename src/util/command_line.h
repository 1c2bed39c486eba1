#pragma once
// The command line of the programs: options with a value ("--name value", the value being the
// next word whatever it is), flags ("--name"), a word asking for the usage text, subcommands,
// and the one error type of them all.
//
// Each program keeps its own words: the texts of the errors are part of its Grammar, "{}" in
// them standing for the word as written (with its dashes).
// Errors: UsageError; what() is the whole message. run_main and run_commands print it as
// "<program>: <message>" followed by the usage text and return Program::usage_status (2 unless
// the program says otherwise); any other std::exception is printed as "<program>: <message>"
// alone, status 1.
// Threads: values and free functions only; nothing is shared between calls.
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cbfit::command_line {

// A command line that does not follow the program's grammar.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a program reads its words, and what it says when they are wrong.
struct Grammar {
  std::vector<std::string> flags;  // options without a value, as written ("--resume")
  std::vector<std::string> help;   // words that ask for the usage text ("--help", "-h")
  // true: a help word counts anywhere, even as an option's value; false: only where an option
  // may stand, and reading stops there.
  bool help_anywhere = false;
  // A word that does not start with "--" where an option is due; an empty wording reads it as an
  // option's name like any other (the caller then refuses the name).
  std::string not_an_option = "unexpected argument '{}'";
  std::string missing_value = "option {} needs a value";
  // For Options: whether a repeated option replaces the earlier value (true) or each is kept and
  // taken one at a time, the first first (false).
  bool repeat_replaces = true;
  std::string missing_option = "missing option {}";
  std::string unknown_option = "unknown option {}";
};

// `wording` with its first "{}" replaced by `word`.
[[nodiscard]] std::string fill(std::string_view wording, std::string_view word);

// The arguments after the program's name.
[[nodiscard]] std::vector<std::string> arguments(int argc, char** argv);

// Reads `words` in order, calling `each(option, value)` as each option is read (value nullopt
// for a flag), so that the caller's checks run in the order of the words. Returns false when a
// help word is met (with help_anywhere before anything is read); reading stops there.
// Throws UsageError (not_an_option, missing_value), or what `each` throws.
[[nodiscard]] bool read_options(
    std::span<const std::string> words, const Grammar& grammar,
    const std::function<void(const std::string& option, const std::optional<std::string>& value)>& each);

// The options of a command line, read first and then taken one by one, each check where the
// program makes it; what is left at the end is refused by reject_rest.
class Options {
 public:
  // Throws UsageError as read_options does.
  Options(std::span<const std::string> words, Grammar grammar);

  [[nodiscard]] bool help() const { return help_; }  // a help word was met
  [[nodiscard]] bool has(std::string_view option) const;
  // The value, removed; UsageError (missing_option) when the option is not there.
  [[nodiscard]] std::string take(std::string_view option);
  [[nodiscard]] std::string take_or(std::string_view option, std::string fallback);
  // Every value of a repeatable option, in the order given.
  [[nodiscard]] std::vector<std::string> take_all(std::string_view option);
  // Whether the flag was given; removed.
  [[nodiscard]] bool take_flag(std::string_view option);
  // UsageError (unknown_option) naming the first option left, in the order of their names.
  void reject_rest() const;

 private:
  Grammar grammar_;
  std::multimap<std::string, std::string, std::less<>> values_;
  bool help_ = false;
};

// `text` read whole as a number (std::stod: leading blanks, a sign, "inf" and hexadecimal
// allowed), or nullopt.
[[nodiscard]] std::optional<double> whole_number(const std::string& text);
// `text` read whole as an integer (std::stoll), or nullopt.
[[nodiscard]] std::optional<long long> whole_integer(const std::string& text);

// A program's name, the usage text printed after a usage error, and the status it returns then.
struct Program {
  std::string_view name;
  std::string_view usage;
  int usage_status = 2;
};

// Runs `body` and returns its status; turns its exceptions into the messages and statuses above,
// written to `err`.
int run_main(const Program& program, std::ostream& err, const std::function<int()>& body);

struct Command {
  std::string_view name;
  std::function<int(Options)> run;
};

// A program of subcommands: words[0] names the command, the other words are its options, read
// with `grammar` before the command is looked up. Errors "missing command" and
// "unknown command '<word>'", then as run_main.
int run_commands(const Program& program, std::span<const std::string> words, const Grammar& grammar,
                 const std::vector<Command>& commands, std::ostream& err);

}  // namespace cbfit::command_line
