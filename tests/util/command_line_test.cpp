/*
 * Pins down how command-line words become options, values, messages and exit statuses. A Grammar
 * sets the reading rules and the wording of errors; Options reads the words on construction and is
 * then emptied by the take calls, while read_options hands each option to a callback instead.
 * Usage faults travel as UsageError, which run_main and run_commands turn into text on a stream
 * and a status. Most tests loop over a table of cases and print a case's name or text when it
 * fails.
 */
#include "util/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cbfit::command_line {
namespace {

// Three grammars as the programs use them: values only, each repeat kept; flags and repeats that
// replace; names read as options whatever they look like, with help words.
Grammar kept_repeats() {
  // No flags are set, so each option consumes the next word whatever it looks like: --b --c reads
  // as --b with the value --c.
  Grammar g;
  g.not_an_option = "unexpected argument '{}'";
  g.missing_value = "{}: missing value";
  g.repeat_replaces = false;
  g.missing_option = "missing {}";
  return g;
}
Grammar with_flags() {
  // Sets only the flags, so the tests using this grammar also pin the default wording and the
  // default handling of repeats.
  Grammar g;
  g.flags = {"--resume"};
  return g;
}
Grammar bare_names() {
  Grammar g;
  g.flags = {"--dry"};
  g.help = {"--help", "-h"};
  g.not_an_option = "";
  g.missing_value = "{}: missing value (or unknown flag)";
  return g;
}

// Catches UsageError alone; an exception of another type passes through to gtest and fails the
// test.
std::string usage_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(CommandLine, ReadingRefusesWordsOutOfPlace) {
  struct Case {
    const char* name;
    Grammar grammar;
    std::vector<std::string> words;
    std::string message;  // "" when the words read
  };
  const Case cases[] = {
      {"values", kept_repeats(), {"--a", "1", "--b", "--c"}, ""},
      {"value missing at the end", kept_repeats(), {"--a", "1", "--b"}, "--b: missing value"},
      {"word without dashes", kept_repeats(), {"x", "1"}, "unexpected argument 'x'"},
      {"a flag takes no value", with_flags(), {"--resume", "--n", "3"}, ""},
      {"flag wording", with_flags(), {"--n"}, "option --n needs a value"},
      {"bare word read as a name", bare_names(), {"x", "1"}, ""},
      {"bare word without value", bare_names(), {"--dry", "x"}, "x: missing value (or unknown flag)"},
      {"a value may look like an option", kept_repeats(), {"--a", "--b"}, ""},
  };
  for (const Case& c : cases) {
    // The constructor does the reading and throws on a bad word, so the object itself is never
    // used.
    EXPECT_EQ(usage_message([&] { Options options(c.words, c.grammar); }), c.message) << c.name;
  }
}

TEST(CommandLine, ReadsInOrderAndStopsAtHelp) {
  struct Case {
    const char* name;
    bool help_anywhere;
    std::vector<std::string> words;
    bool read_to_end;
    std::string seen;
  };
  const Case cases[] = {
      {"in order", false, {"--a", "1", "--dry", "--b", "2"}, true, "--a=1 --dry --b=2 "},
      {"help stops reading", false, {"--a", "1", "-h", "--b"}, false, "--a=1 "},
      {"help as a value is a value", false, {"--a", "--help"}, true, "--a=--help "},
      {"help anywhere reads nothing", true, {"--a", "--help"}, false, ""},
  };
  for (const Case& c : cases) {
    Grammar g = bare_names();
    g.help_anywhere = c.help_anywhere;
    std::string seen;
    const bool to_end = read_options(c.words, g, [&](const std::string& o, const std::optional<std::string>& v) {
      // A flag arrives without a value, so --dry is recorded with no equals sign.
      seen += o + (v ? "=" + *v : "") + " ";
    });
    EXPECT_EQ(to_end, c.read_to_end) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
  // An error of the caller's stops the reading where it stands, before a later fault.
  const std::vector<std::string> words{"--bad", "1", "--late"};
  EXPECT_EQ(usage_message([&] {
              static_cast<void>(read_options(words, bare_names(), [](const std::string& o, const auto&) {
                throw UsageError("unknown flag " + o);
              }));
            }),
            "unknown flag --bad");
}

TEST(CommandLine, TakesValuesAndRefusesTheRest) {
  const std::vector<std::string> words{"--c", "3", "--b", "1", "--b", "2", "--resume"};
  Options replaced(words, with_flags());
  // The second --b replaced the first, so one take returns 2 and leaves no --b behind.
  EXPECT_EQ(replaced.take("--b"), "2");
  EXPECT_FALSE(replaced.has("--b"));
  EXPECT_TRUE(replaced.take_flag("--resume"));
  EXPECT_FALSE(replaced.take_flag("--resume"));
  EXPECT_EQ(replaced.take_or("--d", "7"), "7");
  EXPECT_EQ(usage_message([&] { static_cast<void>(replaced.take("--d")); }), "missing option --d");
  // reject_rest reports --c without removing it, so the next line can still take it; after that
  // nothing is left to refuse.
  EXPECT_EQ(usage_message([&] { replaced.reject_rest(); }), "unknown option --c");
  EXPECT_EQ(replaced.take("--c"), "3");
  replaced.reject_rest();

  const std::vector<std::string> values{"--z", "0", "--b", "1", "--b", "2", "--a", "9"};
  Options kept(values, kept_repeats());
  EXPECT_EQ(usage_message([&] { kept.reject_rest(); }), "unknown option --a");  // by name, not by place
  // With repeats kept, take removes the earliest value, 1, and take_all then collects what
  // remains, 2.
  EXPECT_EQ(kept.take("--b"), "1");
  EXPECT_EQ(kept.take_all("--b"), std::vector<std::string>{"2"});
  EXPECT_EQ(usage_message([&] { static_cast<void>(kept.take("--b")); }), "missing --b");
}

TEST(CommandLine, ReadsWholeNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> number;
    std::optional<long long> integer;
  };
  // 1e3 is a number but not an integer, and 12x is neither because of the trailing letter. The
  // twenty nines exceed the range of long long, about 9.2e18, while as a double they round to
  // 1e20.
  const Case cases[] = {
      {"12", 12.0, 12}, {"-3", -3.0, -3},    {"+5", 5.0, 5},
      {"0.5", 0.5, {}}, {"1e3", 1000.0, {}}, {"12x", {}, {}},
      {"", {}, {}},     {"abc", {}, {}},     {"99999999999999999999", 1e20, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_number(c.text), c.number) << c.text;
    EXPECT_EQ(whole_integer(c.text), c.integer) << c.text;
  }
}

TEST(CommandLine, CommandsTurnErrorsIntoMessagesAndStatuses) {
  // A command's return value becomes the exit status, as the 5 from ok shows.
  const std::vector<Command> commands{
      {"ok", [](Options o) { return o.take_or("--status", "0") == "5" ? 5 : 0; }},
      {"strict",
       [](const Options& o) {
         o.reject_rest();
         return 0;
       }},
      {"fails", [](const Options&) -> int { throw std::runtime_error("cannot read x.csv"); }},
  };
  const Program program{"prog", "usage: prog ok|strict|fails\n"};
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  // A UsageError gives status 2 and the usage text after the message; another exception, as from
  // fails, gives status 1 and the message alone.
  const Case cases[] = {
      {{"ok", "--status", "5"}, 5, ""},
      {{}, 2, "prog: missing command\nusage: prog ok|strict|fails\n"},
      {{"nope"}, 2, "prog: unknown command 'nope'\nusage: prog ok|strict|fails\n"},
      // The options are read before the command is looked up.
      {{"nope", "x"}, 2, "prog: unexpected argument 'x'\nusage: prog ok|strict|fails\n"},
      {{"strict", "--q", "1"}, 2, "prog: unknown option --q\nusage: prog ok|strict|fails\n"},
      {{"fails"}, 1, "prog: cannot read x.csv\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(run_commands(program, c.words, Grammar{}, commands, err), c.status) << c.err;
    EXPECT_EQ(err.str(), c.err);
  }
  // A program whose usage errors are one line with status 1.
  std::ostringstream err;
  // The third initialiser is the status for usage errors; program above leaves it out and gets 2.
  EXPECT_EQ(run_main({"tool", "", 1}, err, []() -> int { throw UsageError("usage: tool --n N"); }), 1);
  EXPECT_EQ(err.str(), "tool: usage: tool --n N\n");
}

TEST(CommandLine, ArgumentsLeaveOutTheProgramName) {
  std::array<char, 5> name{"prog"}, first{"--a"}, second{"1"};
  // Unlike the argv of main, this array has no null pointer at its end, so arguments must stop at
  // the count it is given.
  std::array<char*, 3> argv{name.data(), first.data(), second.data()};
  EXPECT_EQ(arguments(3, argv.data()), (std::vector<std::string>{"--a", "1"}));
}

}  // namespace
}  // namespace cbfit::command_line
