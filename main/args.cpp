/*
 * Parses the command line against a table of seven flags and builds the usage text from the same
 * table. Each entry names a Flags member through a member pointer. ParseArgs walks the arguments
 * once, splits each into a name and an optional value, looks the name up and stores the value
 * through that pointer, so a repeated flag keeps its last value. Help and errors return at once;
 * only a finished walk reaches ChooseMode.
 */
#include "args.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "quote.h"

namespace cli {
namespace {

// Each entry sets exactly one of text and boolean; ParseArgs and UsageText tell text flags from
// boolean ones by which member pointer is non-null.
struct FlagDef {
  const char *name;
  const char *help;
  std::string Flags::*text;  // set for the text flags
  bool Flags::*boolean;      // set for the boolean flags
  const char *defaultValue;  // shown in the usage of the text flags
};

// In name order, the order of the usage text.
const std::array<FlagDef, 7> kFlags = {{
    {"csv", "csv file name", &Flags::csv, nullptr, kDefaultCsv},
    {"input", "input file name", &Flags::input, nullptr, kDefaultInput},
    {"nolimit", "process single addresses in parallel with unlimited goroutines", nullptr,
     &Flags::nolimit, nullptr},
    {"parallel", "process single addresses in parallel with 4 goroutines", nullptr,
     &Flags::parallel, nullptr},
    {"parted", "process multiple address lists in parallel", nullptr, &Flags::parted, nullptr},
    {"simple", "process all addresses in one step, without parallelism -- fast, default",
     nullptr, &Flags::simple, nullptr},
    {"single", "parse single addresses, no parallelism -- slow", nullptr, &Flags::single,
     nullptr},
}};

// Linear search with an exact, case-sensitive match, so "CSV" is not found.
const FlagDef *findFlag(std::string_view name) {
  for (const FlagDef &def : kFlags) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// The words a boolean flag accepts after "=".
bool parseBool(std::string_view s, bool &value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    value = false;
    return true;
  }
  return false;
}

ParseResult failure(std::string message) {
  ParseResult result;
  result.kind = ParseResult::Kind::Error;
  result.error = std::move(message);
  return result;
}

}  // namespace

const char *ModeWord(Mode mode) {
  switch (mode) {
    case Mode::Simple: return "simple";
    case Mode::Parallel: return "parallel";
    case Mode::Single: return "single";
    case Mode::Parted: return "parted";
    case Mode::NoLimit: return "nolimit";
    case Mode::Default: break;
  }
  return "";
}

Mode ChooseMode(const Flags &flags) {
  if (flags.simple) return Mode::Simple;
  if (flags.parallel) return Mode::Parallel;
  if (flags.single) return Mode::Single;
  if (flags.parted) return Mode::Parted;
  if (flags.nolimit) return Mode::NoLimit;
  return Mode::Default;
}

ParseResult ParseArgs(const std::vector<std::string> &args) {
  ParseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A non-flag argument (also "-" alone) ends the flags; so does "--",
    // which is itself skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      hyphens = 2;
    }
    // For "--csv=out.csv", hyphens is 2 and name is "csv=out.csv" until the split below.
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string_view value;
    // The search starts at 1 because a leading '=' was rejected above; "csv=out.csv" splits at 3
    // into name "csv" and value "out.csv", and "csv=" gives an empty value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const FlagDef *def = findFlag(name);
    if (def == nullptr) {
      // Help is checked only after the table lookup fails, so "-help=x" and "--h" also ask for
      // help.
      if (name == "help" || name == "h") {
        result.kind = ParseResult::Kind::Help;
        return result;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (def->boolean != nullptr) {
      // A boolean flag without "=" means true; in "-simple false" the word "false" is not a flag
      // and ends the flags.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return failure("invalid boolean value " + GoQuote(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      result.flags.*def->boolean = b;
      continue;
    }
    // A text flag takes the next argument, whatever it looks like.
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return failure("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken even when it starts with '-': "-input -csv" sets input to
      // "-csv".
      value = args[++i];
    }
    result.flags.*def->text = std::string(value);
  }
  result.mode = ChooseMode(result.flags);
  return result;
}

std::string UsageText(const std::string &program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef &def : kFlags) {
    out += "  -";
    out += def.name;
    if (def.text != nullptr) out += " string";
    out += "\n    \t";
    out += def.help;
    if (def.text != nullptr) {
      // GoQuote puts the default between double quotes, as in (default "/tmp/adr.csv").
      out += " (default " + GoQuote(def.defaultValue) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace cli
