// The command line: flags, run-mode choice and usage text.
//
// The flags follow the conventions of Go's flag package, which users of
// command-line tools know: one or two hyphens, "=value" or the next argument
// for text flags, booleans take a value only after "=", the last value wins,
// and the flags end at the first argument that is not a flag or after "--".
#pragma once

#include <string>
#include <vector>

namespace cli {

// Default paths of the two text flags.
inline constexpr const char *kDefaultInput = "/tmp/phone.vcf";
inline constexpr const char *kDefaultCsv = "/tmp/adr.csv";

// The run modes.  Default means that no mode flag was set; it runs like
// Simple.
enum class Mode { Default, Simple, Parallel, Single, Parted, NoLimit };

// The mode word ("simple", "parallel", "single", "parted", "nolimit"); empty
// for Default.
const char *ModeWord(Mode mode);

// The values of the seven flags.
struct Flags {
  std::string input = kDefaultInput;
  std::string csv = kDefaultCsv;
  bool simple = false;
  bool parallel = false;
  bool nolimit = false;
  bool parted = false;
  bool single = false;
};

// The first mode flag set, in the order simple, parallel, single, parted,
// nolimit; Default when none is set.
Mode ChooseMode(const Flags &flags);

struct ParseResult {
  enum class Kind {
    Run,    // flags parsed: run mode `mode` with `flags`
    Help,   // -h, -help, --h or --help: print the usage, status 0
    Error,  // print `error`, a line feed and the usage, status 2
  };
  Kind kind = Kind::Run;
  Flags flags;
  Mode mode = Mode::Default;
  std::string error;  // the message line, without line feed
};

// Parses the process arguments after the program name.  Pure: prints
// nothing and never ends the process.
ParseResult ParseArgs(const std::vector<std::string> &args);

// The usage text, starting "Usage of <program>:\n", one entry per flag in
// name order.
std::string UsageText(const std::string &program);

}  // namespace cli
