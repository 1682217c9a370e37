// The command line parser, the mode choice, the usage text and the quoting of
// values in its messages; the start-up's failure on a log file that cannot be
// opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args.h"
#include "fileparser.h"
#include "quote.h"
#include "startup.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;
using Kind = ParseResult::Kind;

// Builds the trace label for a case, each argument in single quotes between brackets: {"-csv",
// "x"} gives "[ '-csv' 'x' ]", and no arguments give "[ ]".
std::string Describe(const Args &args) {
  std::string s = "[";
  for (const std::string &a : args) s += " '" + a + "'";
  return s + " ]";
}

// One argument list and the input, csv and mode that the Run result parsed from it must carry.
struct RunCase {
  Args args;
  std::string input;
  std::string csv;
  Mode mode;
};

// Every case must parse to Run, and a flag that is not given keeps its default. The cases pin down
// that a text flag takes the next argument whatever it looks like, that a boolean never does, and
// that the first non-flag argument or a "--" ends the flags, so nothing after it is looked at.
TEST(ArgsTest, FlagSyntax) {
  const std::string in = kDefaultInput, out = kDefaultCsv;
  const RunCase cases[] = {
      {{}, in, out, Mode::Default},
      // Text flags: one or two hyphens, "=value" or the next argument.
      {{"-csv", "x.csv"}, in, "x.csv", Mode::Default},
      {{"--csv", "x.csv"}, in, "x.csv", Mode::Default},
      {{"-csv=x.csv"}, in, "x.csv", Mode::Default},
      {{"--csv=x.csv"}, in, "x.csv", Mode::Default},
      {{"-input", "a.vcf", "-csv", "b.csv"}, "a.vcf", "b.csv", Mode::Default},
      // The next argument is the value whatever it looks like.
      {{"-input", "-x"}, "-x", out, Mode::Default},
      {{"-input", "--"}, "--", out, Mode::Default},
      {{"-input", "-single"}, "-single", out, Mode::Default},
      {{"-input", ""}, "", out, Mode::Default},
      // Only the first '=' separates; an empty value is a value.
      {{"-input="}, "", out, Mode::Default},
      {{"-input=a=b"}, "a=b", out, Mode::Default},
      {{"-csv==x"}, in, "=x", Mode::Default},
      // The last value wins.
      {{"-csv", "a", "--csv=b", "-csv", "c"}, in, "c", Mode::Default},
      {{"-single", "-single=false"}, in, out, Mode::Default},
      {{"-single=false", "-single"}, in, out, Mode::Single},
      // Booleans never take the next argument: "true" is a non-flag argument
      // and ends the flags.
      {{"-parallel", "true", "-csv", "x"}, in, out, Mode::Parallel},
      {{"-parallel", "false"}, in, out, Mode::Parallel},
      // The first non-flag argument ends the flags; "-" alone is one.
      {{"data.vcf", "-parallel"}, in, out, Mode::Default},
      {{"-csv", "x", "data.vcf", "-csv", "y", "-z"}, in, "x", Mode::Default},
      {{"-", "-single"}, in, out, Mode::Default},
      // "--" ends the flags and is skipped.
      {{"--", "-single"}, in, out, Mode::Default},
      {{"-nolimit", "--", "-x", "-h"}, in, out, Mode::NoLimit},
      // Help words after the end of the flags are no help request.
      {{"x", "-h"}, in, out, Mode::Default},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult r = ParseArgs(c.args);
    // A case that is not Run prints the parser's error and, being a fatal assertion in the test
    // body, ends the whole test; the later cases do not run.
    ASSERT_EQ(r.kind, Kind::Run) << r.error;
    EXPECT_EQ(r.flags.input, c.input);
    EXPECT_EQ(r.flags.csv, c.csv);
    // The mode word is printed on failure because the enum value alone does not name the mode.
    EXPECT_EQ(r.mode, c.mode) << ModeWord(r.mode);
  }
}

// Exactly six spellings count for each boolean value. The false loop first sets -parted and then
// clears it with a two-hyphen "=word", so it checks that a later value really resets the flag and
// that the mode falls back to Default.
TEST(ArgsTest, BooleanWords) {
  for (const char *word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    const ParseResult r = ParseArgs({std::string("-parted=") + word});
    ASSERT_EQ(r.kind, Kind::Run) << r.error;
    EXPECT_TRUE(r.flags.parted);
    EXPECT_EQ(r.mode, Mode::Parted);
  }
  for (const char *word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    const ParseResult r = ParseArgs({"-parted", std::string("--parted=") + word});
    ASSERT_EQ(r.kind, Kind::Run) << r.error;
    EXPECT_FALSE(r.flags.parted);
    EXPECT_EQ(r.mode, Mode::Default);
  }
  // An empty value, other words, mixed case such as "tRUE" and a value padded with a space are all
  // errors, not false.
  for (const char *word : {"", "yes", "no", "on", "tRUE", "2", " true", "true "}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseArgs({std::string("-parted=") + word}).kind, Kind::Error);
  }
}

// When several mode flags are set, the winner does not depend on their order, as the
// -parted/-nolimit pair shows both ways. Simple beats every other mode, Parallel beats Single and
// Parted, and NoLimit loses to each mode set with it. A mode flag set to false takes no part.
TEST(ArgsTest, ModeChoiceOrder) {
  const struct {
    Args args;
    Mode mode;
  } cases[] = {
      {{"-simple"}, Mode::Simple},
      {{"-parallel"}, Mode::Parallel},
      {{"-single"}, Mode::Single},
      {{"-parted"}, Mode::Parted},
      {{"-nolimit"}, Mode::NoLimit},
      {{"-parallel", "-single"}, Mode::Parallel},
      {{"-single", "-nolimit"}, Mode::Single},
      {{"-parted", "-nolimit"}, Mode::Parted},
      {{"-nolimit", "-parted"}, Mode::Parted},
      {{"-simple", "-parallel"}, Mode::Simple},
      {{"-single", "-parted", "-parallel"}, Mode::Parallel},
      {{"-nolimit", "-parted", "-single", "-parallel", "-simple"}, Mode::Simple},
      {{"-simple=false", "-nolimit"}, Mode::NoLimit},
      {{"-parallel=true"}, Mode::Parallel},
      {{"-parallel=0", "-single=0"}, Mode::Default},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult r = ParseArgs(c.args);
    ASSERT_EQ(r.kind, Kind::Run) << r.error;
    EXPECT_EQ(r.mode, c.mode) << ModeWord(r.mode);
  }
  // Default's word is empty, so a printed mode word can be blank.
  EXPECT_STREQ(ModeWord(Mode::Default), "");
  EXPECT_STREQ(ModeWord(Mode::NoLimit), "nolimit");
}

// Default and Simple run the same entry point; every other mode has one of its own.
TEST(ArgsTest, RunModeEntryPoints) {
  EXPECT_EQ(RunModeFunc(Mode::Default), &reader::ParseComplete);
  EXPECT_EQ(RunModeFunc(Mode::Simple), &reader::ParseComplete);
  EXPECT_EQ(RunModeFunc(Mode::Single), &reader::ParseSingle);
  EXPECT_EQ(RunModeFunc(Mode::Parallel), &reader::ParseSingleParallelWithLimit);
  EXPECT_EQ(RunModeFunc(Mode::NoLimit), &reader::ParseSingleParallelNoLimit);
  EXPECT_EQ(RunModeFunc(Mode::Parted), &reader::ParseSingleParallelParted);
}

// -h and -help, with one or two hyphens and with any "=value", ask for help wherever they stand
// among the flags. In the last case the help word comes before "-simple=bad", so that bad value is
// never checked.
TEST(ArgsTest, HelpWords) {
  const Args cases[] = {
      {"-h"},         {"-help"},    {"--h"},         {"--help"},
      {"-h=1"},       {"--help=x"}, {"-csv", "x", "-h"}, {"-single", "--help", "-x"},
      {"-simple", "-h", "-simple=bad"},
  };
  for (const Args &args : cases) {
    SCOPED_TRACE(Describe(args));
    EXPECT_EQ(ParseArgs(args).kind, Kind::Help);
  }
}

// A flag name is reported with one hyphen whatever was typed ("--x=1" gives "-x"). Names are
// matched exactly, with case and without prefixes ("-Input", "-hel"). Three hyphens or an empty
// name before "=" is bad syntax, and a bad boolean value is shown quoted with its special bytes
// escaped.
TEST(ArgsTest, ErrorMessages) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Input", "a"}, "flag provided but not defined: -Input"},
      {{"-hel"}, "flag provided but not defined: -hel"},
      {{"-csv", "a", "-nolimit", "-z", "-h"}, "flag provided but not defined: -z"},
      {{"-input"}, "flag needs an argument: -input"},
      {{"--csv"}, "flag needs an argument: -csv"},
      {{"-simple=yes"}, "invalid boolean value \"yes\" for -simple: parse error"},
      {{"--single="}, "invalid boolean value \"\" for -single: parse error"},
      {{"-nolimit=a\"b\\c\n"}, "invalid boolean value \"a\\\"b\\\\c\\n\" for -nolimit: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      // The first problem counts; nothing after it is looked at.
      {{"-single", "---y", "-x"}, "bad flag syntax: ---y"},
  };
  // Each case must be an error carrying exactly this message.
  for (const auto &c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult r = ParseArgs(c.args);
    ASSERT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(r.error, c.message);
  }
}

// Flags are listed by name; only text flags get the word "string" and a quoted default, and the
// program name is inserted as given.
TEST(ArgsTest, UsageText) {
  EXPECT_EQ(UsageText("./brevimo"),
            "Usage of ./brevimo:\n"
            "  -csv string\n"
            "    \tcsv file name (default \"/tmp/adr.csv\")\n"
            "  -input string\n"
            "    \tinput file name (default \"/tmp/phone.vcf\")\n"
            "  -nolimit\n"
            "    \tprocess single addresses in parallel with unlimited goroutines\n"
            "  -parallel\n"
            "    \tprocess single addresses in parallel with 4 goroutines\n"
            "  -parted\n"
            "    \tprocess multiple address lists in parallel\n"
            "  -simple\n"
            "    \tprocess all addresses in one step, without parallelism -- fast, default\n"
            "  -single\n"
            "    \tparse single addresses, no parallelism -- slow\n");
  // An empty program name still yields the header, with nothing between "of" and the colon.
  EXPECT_EQ(UsageText("").rfind("Usage of :\n", 0), 0u);
}

TEST(QuoteTest, GoQuoting) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b~", R"("a b~")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable UTF-8 stays as it is.
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is a symbol
      {"\xc2\xa1", "\"\xc2\xa1\""},          // U+00A1
      // Spaces other than U+0020, format characters, private use, unassigned.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
  };
  for (const auto &c : cases) {
    // The failure message shows the expected quoting, since the input bytes may not be visible.
    EXPECT_EQ(GoQuote(c.in), c.out) << "for the bytes of " << c.out;
  }
}

// These checks sit at the edges of the printable ranges: U+00A0 is not printable while U+00A1 is,
// each range ends exactly at the last code point tested true, and anything above U+10FFFF is never
// printable.
TEST(QuoteTest, PrintableRanges) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x1F));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_TRUE(IsPrint(0x1FAF8));  // added in Unicode 15.0
  EXPECT_TRUE(IsPrint(0x323AF));  // last of CJK extension H
  EXPECT_FALSE(IsPrint(0x323B0));
  EXPECT_TRUE(IsPrint(0xE01EF));  // last variation selector
  EXPECT_FALSE(IsPrint(0xE01F0));
  EXPECT_FALSE(IsPrint(0x110000));
}

// Runs StartUp(logPath) in a child process; returns its exit status and what
// it wrote to standard output and standard error.
struct ChildRun {
  // A status of -1, with both texts empty, means that fork or waitpid failed.
  int status = -1;
  std::string out, err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// In the child, standard output and standard error go to files in dir before StartUp runs. Exit
// code 98 means that redirection failed, and 99 means that StartUp returned. A child ended by a
// signal is reported as 128 plus the signal number.
ChildRun StartUpInChild(const std::string &logPath, const std::string &dir) {
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  ChildRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the atexit handlers and stdio flushing that the child inherited from the test
    // process through fork.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(98);
    StartUp(logPath);
    _exit(99);  // StartUp came back
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// Both a path under a missing directory and a directory itself must end the process with status 1.
// Nothing may appear on standard output, and standard error must hold one fatal JSON line with the
// error text before the time and "Terminating" as its message.
TEST(StartUpTest, LogFileThatCannotBeOpenedEndsTheProcess) {
  char tmpl[] = "/tmp/brevimo-startup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const struct {
    std::string path, error;
  } cases[] = {
      {dir + "/missing/brevimo.log", "open " + dir + "/missing/brevimo.log: no such file or directory"},
      {dir, "open " + dir + ": is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const ChildRun run = StartUpInChild(c.path, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");  // no start-up line
    // One fatal JSON line on standard error, the error text before the time.
    EXPECT_EQ(run.err.rfind("{\"level\":\"fatal\",\"error\":\"" + c.error + "\",\"time\":\"", 0), 0u)
        << run.err;
    const std::string tail = "\",\"message\":\"Terminating\"}\n";
    ASSERT_GE(run.err.size(), tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
    // One newline in all makes sure that the fatal line is the only one written.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// On success StartUp returns, so the child exits with 99. Both start-up lines go to standard
// output as plain text and to the log as debug-level JSON lines with the same messages.
TEST(StartUpTest, WritesTheStartUpLinesToLogAndStandardOutput) {
  char tmpl[] = "/tmp/brevimo-startup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log = dir + "/x.log";
  // umask can only be read by setting it, so it is set and at once restored. The log file's mode
  // must then be 0666 less the mask: a mask of 022 gives 0644.
  const mode_t mask = umask(022);
  umask(mask);
  const ChildRun run = StartUpInChild(log, dir);
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "  Set log file to:   " + log + "\n  Write comments to: " +
                         std::string(kContact) + "\n");
  const std::string text = ReadFile(log);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_EQ(got[0].rfind("{\"level\":\"debug\",\"time\":\"", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("\"message\":\"  Set log file to:   " + log + "\"}"), std::string::npos);
  EXPECT_NE(got[1].find("\"message\":\"  Write comments to: " + std::string(kContact) + "\"}"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace cli
