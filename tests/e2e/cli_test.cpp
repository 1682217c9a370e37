// The built program run as a process: command line, start-up lines, log file,
// CSV file and exit statuses.
//
// Every run truncates the one log file /tmp/brevimo.log; these tests run one
// at a time, and scripts/test.sh runs them with a /tmp of their own.  The
// default paths /tmp/phone.vcf and /tmp/adr.csv are moved aside before each
// test and put back after it.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kBinary = BREVIMO_BINARY;
const std::string kLog = "/tmp/brevimo.log";
const std::string kDefaultInput = "/tmp/phone.vcf";
const std::string kDefaultCsv = "/tmp/adr.csv";

const std::string kStartUpLines =
    "  Set log file to:   /tmp/brevimo.log\n"
    "  Write comments to: brevimo@users.noreply.invalid\n";

std::string Usage(const std::string &program) {
  return "Usage of " + program + ":\n"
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
         "    \tparse single addresses, no parallelism -- slow\n";
}

// Two cards out of name order with a blank line between them: every mode
// keeps both.
const std::string kTwoCards =
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N:Zeta;Zoe;;;\r\n"
    "FN:Zoe Zeta\r\n"
    "TEL;CELL:+49 170 1\r\n"
    "TEL;HOME:+49 30 2\r\n"
    "EMAIL;INTERNET:zoe@example.org\r\n"
    "ORG:Zeta, Inc.\r\n"
    "END:VCARD\r\n"
    "\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "N:;Al;;;\r\n"
    "FN:Al\r\n"
    "TITLE:Boss\r\n"
    "END:VCARD\r\n";
const std::string kZoeRow = "Zeta Zoe   ,Zoe Zeta,+49 170 1|+49 30 2,zoe@example.org,,\"Zeta, Inc.\",\n";
const std::string kAlRow = "\" Al   \",Al,,,,,Boss\n";
const std::string kBothRows = kAlRow + kZoeRow;

struct Result {
  int status = -1;
  std::string out, err;
};

// How a run's process is set up beyond the defaults of RunProgram.
struct RunOptions {
  std::string program = kBinary;  // argv[0]
  // Descriptors among 0, 1 and 2 that the program starts without.
  std::vector<int> closed;
  // Standard error goes into the pipe of standard output (2>&1), whose
  // reader closes it after this many lines (0: before the program writes).
  bool oneOutput = false;
  size_t readerLeavesAfter = SIZE_MAX;
  // The program's address-space limit (RLIMIT_AS) in bytes; 0 sets none.
  rlim_t addressSpace = 0;
  // Added to the environment, "NAME=value".
  std::vector<std::string> env;
};

// Runs the program with the given arguments in folder cwd, standard input
// on /dev/null; collects standard output and standard error.
Result RunProgram(const std::vector<std::string> &args, const std::string &cwd, const RunOptions &opt) {
  std::vector<std::string> argvStrings{opt.program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto replaced = [&entry](const std::string &added) {
      return entry.compare(0, added.find('=') + 1, added, 0, added.find('=') + 1) == 0;
    };
    if (std::none_of(opt.env.begin(), opt.env.end(), replaced)) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), opt.env.begin(), opt.env.end());
  std::vector<char *> envp;
  for (std::string &e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Result result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 ||
        dup2(opt.oneOutput ? outPipe[1] : errPipe[1], 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    close(devNull);
    for (const int fd : opt.closed) close(fd);
    if (opt.addressSpace != 0) {
      const rlimit limit{opt.addressSpace, opt.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execve(kBinary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto closeInput = [&](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
    --open;
  };
  if (opt.readerLeavesAfter == 0) closeInput(0);
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')) >=
                          opt.readerLeavesAfter) {
          closeInput(0);
        }
      } else if (n == 0 || errno != EINTR) {
        closeInput(i);
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result RunProgram(const std::vector<std::string> &args, const std::string &cwd,
                  const std::string &program = kBinary) {
  RunOptions opt;
  opt.program = program;
  return RunProgram(args, cwd, opt);
}

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// The value of a string field of one JSON log line, with the common escapes
// undone; empty when the field is missing.
std::string Field(const std::string &line, const std::string &name) {
  const std::string key = "\"" + name + "\":\"";
  size_t i = line.find(key);
  if (i == std::string::npos) return "";
  std::string value;
  for (i += key.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char c = line[++i];
      value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      value += line[i];
    }
  }
  return value;
}

struct LogLine {
  std::string level, message, error;
};

std::vector<LogLine> ReadLog() {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFile(kLog));
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back({Field(line, "level"), Field(line, "message"), Field(line, "error")});
  }
  return lines;
}

// The messages of the log, one per line, each prefixed with its level.
std::string LogText() {
  std::string text;
  for (const LogLine &l : ReadLog()) text += l.level + " " + l.message + "\n";
  return text;
}

// Whether line is one event as the logger writes it: "level", an optional
// "error", "time", an optional "message", every string escaped as JSON
// requires.  Plain text and a line cut short are not.
bool IsLogLine(const std::string &line) {
  size_t i = 0;
  const auto literal = [&](const char *text) {
    const size_t n = std::strlen(text);
    if (line.compare(i, n, text) != 0) return false;
    i += n;
    return true;
  };
  const auto string = [&] {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= line.size()) return false;
      if (line[i] == 'u') {
        if (i + 4 >= line.size()) return false;
        for (size_t k = 1; k <= 4; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(line[i + k]))) return false;
        }
        i += 4;
      } else if (std::strchr("\"\\/bfnrt", line[i]) == nullptr) {
        return false;
      }
    }
    return false;
  };
  if (!literal("{\"level\":") || !string()) return false;
  if (literal(",\"error\":") && !string()) return false;
  if (!literal(",\"time\":") || !string()) return false;
  if (literal(",\"message\":") && !string()) return false;
  return literal("}") && i == line.size();
}

// The log file holds events only, each a whole line.
void ExpectLogOfEventsOnly() {
  const std::string text = ReadFile(kLog);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() - std::min<size_t>(text.size(), 200));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(IsLogLine(line)) << line.substr(0, 200);
  }
}

bool LogHas(const std::string &level, const std::string &messagePrefix) {
  for (const LogLine &l : ReadLog()) {
    if (l.level == level && l.message.rfind(messagePrefix, 0) == 0) return true;
  }
  return false;
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevimo-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Keep whatever is at the default paths and put it back afterwards.
    for (const std::string *path : {&kDefaultInput, &kDefaultCsv}) {
      const std::string kept = dir_ + "/kept" + std::to_string(kept_.size());
      if (Exists(*path)) {
        ASSERT_EQ(rename(path->c_str(), kept.c_str()), 0) << *path;
        kept_.push_back({*path, kept});
      } else {
        kept_.push_back({*path, ""});
      }
    }
  }

  void TearDown() override {
    // A test may have made the log file a link; later runs must not follow it.
    struct stat st {};
    if (lstat(kLog.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      EXPECT_EQ(unlink(kLog.c_str()), 0);
    }
    for (const auto &[path, kept] : kept_) {
      std::remove(path.c_str());
      if (!kept.empty()) {
        EXPECT_EQ(rename(kept.c_str(), path.c_str()), 0) << path;
      }
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  std::string File(const std::string &name) const { return dir_ + "/" + name; }
  Result Brevimo(const std::vector<std::string> &args) { return RunProgram(args, dir_); }

  // A run that converted input: status 0, the start-up lines, nothing on
  // standard error, the CSV file's line logged last.
  void ExpectCompletedRun(const Result &r, const std::string &csv) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(r.err, "");
    const std::vector<LogLine> log = ReadLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().level, "info");
    EXPECT_EQ(log.back().message, "cvs file writen to:  " + csv);
  }

  // A command line that was refused or asked for help: the start-up lines,
  // the log holding only them, no CSV file.
  void ExpectNoRun(const Result &r) {
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(LogText(),
              "debug   Set log file to:   /tmp/brevimo.log\n"
              "debug   Write comments to: brevimo@users.noreply.invalid\n");
    EXPECT_FALSE(Exists(kDefaultCsv));
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::string>> kept_;
};

TEST_F(CliTest, NoArgumentsConvertsTheDefaultPathsWholeFile) {
  WriteFile(kDefaultInput, kTwoCards);
  const Result r = Brevimo({});
  ExpectCompletedRun(r, kDefaultCsv);
  EXPECT_EQ(ReadFile(kDefaultCsv), kBothRows);

  const std::vector<LogLine> log = ReadLog();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].level, "debug");
  EXPECT_EQ(log[0].message, "  Set log file to:   /tmp/brevimo.log");
  EXPECT_EQ(log[1].level, "debug");
  EXPECT_EQ(log[1].message, "  Write comments to: brevimo@users.noreply.invalid");
  EXPECT_EQ(log[2].message, "reading: /tmp/phone.vcf");
  EXPECT_TRUE(LogHas("info", "read time: "));
  EXPECT_TRUE(LogHas("info", "parse time: "));
  EXPECT_FALSE(LogHas("info", "address count: "));
  EXPECT_FALSE(LogHas("info", "line count: "));
}

// What tells the modes apart from outside: mode simple logs its read time
// and no count, mode single logs its line count and no read time, the three
// concurrent modes log the number of card texts.
enum class Seen { Simple, Single, Concurrent };

TEST_F(CliTest, ModeFlagsAndTheirPrecedence) {
  const std::string input = File("in.vcf");
  WriteFile(input, kTwoCards);
  const struct {
    std::vector<std::string> flags;
    Seen seen;
  } cases[] = {
      {{"-simple"}, Seen::Simple},
      {{"-single"}, Seen::Single},
      {{"-parallel"}, Seen::Concurrent},
      {{"-nolimit"}, Seen::Concurrent},
      {{"-parted"}, Seen::Concurrent},
      {{"--single=true"}, Seen::Single},
      {{"-parallel", "-single"}, Seen::Concurrent},
      {{"-single", "-nolimit"}, Seen::Single},
      {{"-parted", "-nolimit"}, Seen::Concurrent},
      {{"-simple", "-parallel"}, Seen::Simple},
      {{"-nolimit", "-single", "-simple"}, Seen::Simple},
      {{"-simple=false", "-nolimit"}, Seen::Concurrent},
      {{"-single", "-single=F"}, Seen::Simple},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const std::string &f : c.flags) trace += f + " ";
    SCOPED_TRACE(trace);
    const std::string csv = File("out.csv");
    std::vector<std::string> args = {"-input", input, "-csv", csv};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Result r = Brevimo(args);
    ExpectCompletedRun(r, csv);
    EXPECT_EQ(ReadFile(csv), kBothRows);
    EXPECT_EQ(LogHas("info", "line count: 16"), c.seen == Seen::Single) << LogText();
    EXPECT_EQ(LogHas("info", "address count: 2"), c.seen == Seen::Concurrent) << LogText();
    EXPECT_EQ(LogHas("info", "read time: "), c.seen != Seen::Single);
    EXPECT_TRUE(LogHas("info", "parse time: "));
    EXPECT_EQ(std::remove(csv.c_str()), 0);
  }
}

// A truncated export, a card without its END line and text between the
// cards: every mode keeps the same cards, and says what it could not read.
// The card-wise modes parse a card without END on its own and report the
// missing END; they skip lines outside a card with a warning from their
// first line.  Mode simple reads the whole file in one parse: its line
// numbers count from the start of the file, and it warns where its parse
// stopped.
TEST_F(CliTest, EveryModeKeepsTheSameCardsOfADamagedFile) {
  const std::string ann = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ann\r\nEND:VCARD\r\n";
  const std::string cid = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Cid\r\nEND:VCARD\r\n";
  const std::string bob = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Bob\r\n";  // no END line
  const std::string annBob = "\"    \",Ann,,,,,\n\"    \",Bob,,,,,\n";
  const std::string annCid = "\"    \",Ann,,,,,\n\"    \",Cid,,,,,\n";
  const auto outside = [](int line) {
    return "lines outside a card skipped from line " + std::to_string(line) + " up to the next BEGIN: line";
  };
  const auto stopped = [](int line) {
    return "parse stopped at line " + std::to_string(line) + "; lines skipped up to the next BEGIN: line";
  };
  const std::string noEnd = "line 4:0 mismatched input '<EOF>' expecting 'END'\n";
  struct Case {
    const char *name;
    std::string input;
    std::string csv;
    std::string simpleErrors, cardErrors;  // standard error
    std::vector<std::string> simpleWarns, cardWarns;
  } cases[] = {
      {"truncated in the middle of a line", ann + bob + "TEL:1", "\"    \",Ann,,,,,\n\"    \",Bob,1,,,,\n",
       "line 8:5 mismatched input '<EOF>' expecting CRLF\n",
       "line 5:0 mismatched input '<EOF>' expecting 'END'\n", {}, {}},
      {"truncated after a whole line", ann + bob, annBob, "line 8:0 mismatched input '<EOF>' expecting 'END'\n",
       noEnd, {}, {}},
      {"END line missing before the next card", bob + ann, annBob,
       "line 4:0 mismatched input 'BEGIN' expecting 'END'\n", noEnd, {}, {}},
      {"END line in lower case", bob + "end:vcard\r\n" + ann, annBob,
       "line 4:0 mismatched input 'end' expecting 'END'\n", "line 4:0 mismatched input 'end' expecting 'END'\n",
       {}, {}},
      {"text between two cards", ann + "\r\nsome text\r\n" + cid, annCid, "", "", {stopped(5)}, {outside(5)}},
      {"a trailer after the last card", ann + cid + "\r\ntrailer\r\n", annCid, "", "", {stopped(9)}, {outside(9)}},
      {"a header line before the first card", "Exported contacts\r\n" + ann + cid, annCid, "", "", {stopped(1)},
       {outside(1)}},
      {"a card in lower case between two cards", ann + "begin:vcard\r\nversion:2.1\r\nfn:Low\r\nend:vcard\r\n" + cid,
       annCid, "", "", {stopped(5)}, {outside(5)}},
      {"characters that form no token between two cards", ann + "(\xC3\xBC)\r\n" + cid, annCid,
       "line 5:0 token recognition error at: '('\nline 5:1 token recognition error at: '\xC3\xBC'\n"
       "line 5:2 token recognition error at: ')'\n",
       "", {stopped(5)}, {outside(5)}},
      {"blank lines between and after the cards", ann + "\r\n \t\r\n\r\n" + cid + "\r\n\t\r\n", annCid, "", "", {},
       {}},
  };
  const std::string input = File("in.vcf");
  const std::string csv = File("out.csv");
  for (const Case &c : cases) {
    WriteFile(input, c.input);
    for (const char *mode : {"-simple", "-single", "-parallel", "-nolimit", "-parted"}) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + mode);
      const bool simple = std::string(mode) == "-simple";
      const Result r = Brevimo({"-input", input, "-csv", csv, mode});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(csv), c.csv);
      // Every case has at most one card with syntax errors, and at most
      // four card texts: a part of mode parted is one card text.
      EXPECT_EQ(r.err, simple ? c.simpleErrors : c.cardErrors);
      std::vector<std::string> warns;
      for (const LogLine &l : ReadLog()) {
        if (l.level == "warn") warns.push_back(l.message);
      }
      EXPECT_EQ(warns, simple ? c.simpleWarns : c.cardWarns);
    }
  }
}

TEST_F(CliTest, PathFlagsInEveryForm) {
  const std::string input = File("in.vcf");
  WriteFile(input, kTwoCards);
  const std::vector<std::vector<std::string>> forms = {
      {"--csv=x.csv", "-input", input, "-single"},
      {"-csv", "x.csv", "--input=" + input, "-single"},
      {"-csv", "other.csv", "-csv=x.csv", "-input", input, "--single"},
  };
  for (const auto &args : forms) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result r = Brevimo(args);
    // A relative path is taken from the working folder.
    ExpectCompletedRun(r, "x.csv");
    EXPECT_EQ(ReadFile(File("x.csv")), kBothRows);
    EXPECT_FALSE(Exists(File("other.csv")));
    EXPECT_FALSE(Exists(kDefaultCsv));
    EXPECT_EQ(std::remove(File("x.csv").c_str()), 0);
  }
}

TEST_F(CliTest, FirstNonFlagArgumentEndsTheFlags) {
  WriteFile(kDefaultInput, kTwoCards);
  // "data.vcf" ends the flags: mode simple with the default paths.
  Result r = Brevimo({"data.vcf", "-parallel", "-csv", File("x.csv")});
  ExpectCompletedRun(r, kDefaultCsv);
  EXPECT_EQ(ReadFile(kDefaultCsv), kBothRows);
  EXPECT_FALSE(Exists(File("x.csv")));
  EXPECT_FALSE(LogHas("info", "address count: "));

  // A boolean flag does not take "true" as its value; "true" ends the flags.
  ASSERT_EQ(std::remove(kDefaultCsv.c_str()), 0);
  r = Brevimo({"-parallel", "true", "-csv", File("x.csv")});
  ExpectCompletedRun(r, kDefaultCsv);
  EXPECT_EQ(ReadFile(kDefaultCsv), kBothRows);
  EXPECT_TRUE(LogHas("info", "address count: 2"));
  EXPECT_FALSE(Exists(File("x.csv")));

  // "--" ends the flags and is skipped; what follows is not read.
  ASSERT_EQ(std::remove(kDefaultCsv.c_str()), 0);
  r = Brevimo({"-single", "--", "-x", "-csv", File("x.csv")});
  ExpectCompletedRun(r, kDefaultCsv);
  EXPECT_EQ(ReadFile(kDefaultCsv), kBothRows);
  EXPECT_FALSE(Exists(File("x.csv")));
}

TEST_F(CliTest, HelpPrintsTheUsageAndRunsNothing) {
  WriteFile(kDefaultInput, kTwoCards);
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-single", "-help", "-x"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Brevimo(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, Usage(kBinary));
    ExpectNoRun(r);
  }
  // The usage names the program as it was invoked.
  const Result r = RunProgram({"-h"}, dir_, "brevimo");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, Usage("brevimo"));
}

TEST_F(CliTest, CommandLineErrors) {
  WriteFile(kDefaultInput, kTwoCards);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--csv=a.csv", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-input"}, "flag needs an argument: -input"},
      {{"-simple=yes"}, "invalid boolean value \"yes\" for -simple: parse error"},
      {{"-parted=\t\xc2\xa0"}, "invalid boolean value \"\\t\\u00a0\" for -parted: parse error"},
      {{"---single"}, "bad flag syntax: ---single"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Brevimo(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message + "\n" + Usage(kBinary));
    ExpectNoRun(r);
    EXPECT_FALSE(Exists(File("a.csv")));
  }
}

TEST_F(CliTest, TwoRunsInARowLeaveOnlyTheSecondInTheLog) {
  const std::string first = File("first.vcf"), second = File("second.vcf");
  WriteFile(first, kTwoCards);
  WriteFile(second, kTwoCards);
  ExpectCompletedRun(Brevimo({"-input", first, "-csv", File("1.csv")}), File("1.csv"));
  ExpectCompletedRun(Brevimo({"-input", second, "-csv", File("2.csv")}), File("2.csv"));
  const std::string log = LogText();
  EXPECT_EQ(log.find(first), std::string::npos) << log;
  EXPECT_NE(log.find("reading: " + second), std::string::npos) << log;
  const std::vector<LogLine> lines = ReadLog();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "  Set log file to:   /tmp/brevimo.log");
  size_t startUps = 0;
  for (const LogLine &l : lines) startUps += l.message.rfind("  Set log file to:", 0) == 0;
  EXPECT_EQ(startUps, 1u);
}

TEST_F(CliTest, CsvFileThatCannotBeWrittenFailsTheRun) {
  const std::string input = File("in.vcf");
  WriteFile(input, kTwoCards);
  const std::string paths[] = {File("no/such/folder/out.csv"), dir_};
  for (const std::string mode : {"-simple", "-single", "-parallel", "-nolimit", "-parted"}) {
    for (const std::string &csv : paths) {
      SCOPED_TRACE(mode + " " + csv);
      const Result r = Brevimo({mode, "-input", input, "-csv", csv});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kStartUpLines);
      EXPECT_EQ(r.err, "");
      bool errorLogged = false;
      for (const LogLine &l : ReadLog()) errorLogged |= l.level == "error";
      EXPECT_TRUE(errorLogged) << LogText();
      EXPECT_TRUE(LogHas("info", "parse time: "));
    }
  }
}

TEST_F(CliTest, MissingInputFileIsFatalAndLeavesTheCsvAlone) {
  const std::string csv = File("out.csv");
  const std::string old = "older,content\n";
  const std::string missing = File("missing.vcf");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-input", missing}, "open " + missing + ": no such file or directory"},
      {{"-single", "-input", missing}, "open " + missing + ": "},
      {{"-parallel", "-input", missing}, "open " + missing + ": "},
      {{"-nolimit", "-input", missing}, "open " + missing + ": "},
      {{"-parted", "-input", missing}, "open " + missing + ": "},
      // An empty path fails to open the same way.
      {{"-input="}, "open : no such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    WriteFile(csv, old);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-csv", csv});
    const Result r = Brevimo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(r.err, "");
    const std::vector<LogLine> log = ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, "fatal");
    EXPECT_EQ(log.back().message, "Terminating");
    EXPECT_EQ(log.back().error.rfind(c.error, 0), 0u) << log.back().error;
    EXPECT_FALSE(LogHas("info", "parse time: "));
    EXPECT_EQ(ReadFile(csv), old);
  }
}

TEST_F(CliTest, InputPathThatIsAFolderIsFatal) {
  // Opening a folder works, reading it fails: in every mode the fatal line,
  // status 1 and the CSV file untouched.
  const std::string csv = File("out.csv");
  for (const std::string mode : {"-simple", "-single", "-parallel", "-nolimit", "-parted"}) {
    SCOPED_TRACE(mode);
    WriteFile(csv, "older\n");
    const Result r = Brevimo({mode, "-input", dir_, "-csv", csv});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(r.err, "");
    const std::vector<LogLine> log = ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, "fatal");
    EXPECT_EQ(log.back().message, "Terminating");
    EXPECT_EQ(log.back().error, "read " + dir_ + ": is a directory");
    EXPECT_EQ(ReadFile(csv), "older\n");
  }
}

// ---- the process around the conversion ----------------------------------

// n cards, each with a syntax error (the NOTE line, which also ends the
// card's properties); *rows receives their CSV file.
std::string CardsWithErrors(size_t n, std::string *rows) {
  std::string text;
  rows->clear();
  char name[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "Person %05zu", i);
    text += std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:") + name + "\r\nTITLE:Boss\r\nNOTE:x\r\nEND:VCARD\r\n";
    *rows += std::string("\"    \",") + name + ",,,,,Boss\n";
  }
  return text;
}
const std::string kNoteError = "line 5:0 mismatched input 'NOTE' expecting 'END'\n";

std::string Repeated(const std::string &text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(CliTest, ClosedStandardDescriptorsNeverBecomeTheLog) {
  // The log file opened as descriptor 1 would receive the start-up lines, as
  // descriptor 2 the syntax errors.
  std::string rows;
  const std::string input = File("in.vcf"), csv = File("out.csv");
  WriteFile(input, CardsWithErrors(3, &rows));
  for (const std::vector<int> &closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
    std::string trace = "closed:";
    for (const int fd : closed) trace += " " + std::to_string(fd);
    SCOPED_TRACE(trace);
    RunOptions opt;
    opt.closed = closed;
    const Result r = RunProgram({"-single", "-input", input, "-csv", csv}, dir_, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(csv), rows);
    const bool outClosed = std::count(closed.begin(), closed.end(), 1) > 0;
    const bool errClosed = std::count(closed.begin(), closed.end(), 2) > 0;
    EXPECT_EQ(r.out, outClosed ? "" : kStartUpLines);
    EXPECT_EQ(r.err, errClosed ? "" : Repeated(kNoteError, 3));
    ExpectLogOfEventsOnly();
    EXPECT_EQ(ReadLog().front().message, "  Set log file to:   /tmp/brevimo.log");
    EXPECT_EQ(ReadLog().back().message, "cvs file writen to:  " + csv);
    EXPECT_EQ(std::remove(csv.c_str()), 0);
  }
}

TEST_F(CliTest, ReaderOfTheOutputThatGoesAwayEndsNoRun) {
  // As with "2>&1 | head -3": once the reader is gone, the start-up lines and
  // syntax errors (more than a pipe holds) are dropped; the run goes on.
  std::string rows;
  const std::string input = File("in.vcf"), csv = File("out.csv");
  WriteFile(input, CardsWithErrors(3000, &rows));
  for (const std::string mode : {"-single", "-nolimit"}) {
    for (const size_t lines : {0, 3}) {
      SCOPED_TRACE(mode + " reader leaves after " + std::to_string(lines) + " lines");
      RunOptions opt;
      opt.oneOutput = true;
      opt.readerLeavesAfter = lines;
      const Result r = RunProgram({mode, "-input", input, "-csv", csv}, dir_, opt);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(csv), rows);
      ExpectLogOfEventsOnly();
      EXPECT_EQ(ReadLog().back().message, "cvs file writen to:  " + csv);
      EXPECT_EQ(std::remove(csv.c_str()), 0);
    }
  }
}

TEST_F(CliTest, LogFileThatCannotBeWritten) {
  // Every lost event is reported on standard error under the log file's own
  // name, not the name of what the link points to; the run goes on.
  const std::string lost = "zerolog: could not write event: write /tmp/brevimo.log: no space left on device\n";
  const std::string input = File("in.vcf"), csv = File("out.csv");
  WriteFile(input, kTwoCards);
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-single", "-input", input, "-csv", csv}, 0},
      {{"-input", File("missing.vcf"), "-csv", csv}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The same run with a log that can be written tells how many events
    // there are.
    ASSERT_EQ(RunProgram(c.args, dir_).status, c.status);
    const size_t events = ReadLog().size();
    ASSERT_EQ(unlink(kLog.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", kLog.c_str()), 0);
    const Result r = RunProgram(c.args, dir_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(r.err, Repeated(lost, events));
    ASSERT_EQ(unlink(kLog.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(csv), kBothRows);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(CliTest, RunningOutOfMemoryIsFatal) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory and replaces the allocator: "
                    "an address-space limit tells nothing about the program's own handling";
  }
  // 1,000 cards with a title of 64 KiB each: 64 MiB of input, whose text,
  // cards and rows each need about as much again.  Every mode runs out of
  // memory under its limit: mode single, which keeps only its cards and
  // rows, under a lower one.
  std::string input;
  const std::string title(64 * 1024, 'x');
  char name[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "Person %04d", i);
    input += std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:") + name + "\r\nTITLE:" + title + "\r\nEND:VCARD\r\n";
  }
  const std::string inputPath = File("in.vcf"), csv = File("out.csv");
  WriteFile(inputPath, input);
  std::string().swap(input);
  constexpr rlim_t kMiB = 1024 * 1024;
  const struct {
    std::string mode;
    rlim_t limit;
    bool csvExists;  // the CSV file is there before the run and must keep its content
    bool logLost;    // the log file cannot be written either
  } cases[] = {
      {"-simple", 192 * kMiB, false, false},  {"-single", 96 * kMiB, true, false},
      {"-parallel", 192 * kMiB, false, false}, {"-nolimit", 192 * kMiB, true, false},
      {"-parted", 192 * kMiB, false, false},  {"-nolimit", 192 * kMiB, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode + (c.logLost ? " with a log that cannot be written" : ""));
    if (c.csvExists) {
      WriteFile(csv, "older\n");
    } else {
      std::remove(csv.c_str());
    }
    if (c.logLost) {
      ASSERT_EQ(unlink(kLog.c_str()) == 0 || errno == ENOENT, true);
      ASSERT_EQ(symlink("/dev/full", kLog.c_str()), 0);
    }
    RunOptions opt;
    opt.addressSpace = c.limit;
    const Result r = RunProgram({c.mode, "-input", inputPath, "-csv", csv}, dir_, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStartUpLines);
    if (c.csvExists) {
      EXPECT_EQ(ReadFile(csv), "older\n");
    } else {
      EXPECT_FALSE(Exists(csv));
    }
    if (c.logLost) {
      // Every event, the fatal one included, was lost and reported.
      const std::string lost = "zerolog: could not write event: write /tmp/brevimo.log: no space left on device\n";
      EXPECT_FALSE(r.err.empty());
      EXPECT_EQ(r.err, Repeated(lost, std::count(r.err.begin(), r.err.end(), '\n'))) << r.err.substr(0, 300);
      continue;
    }
    EXPECT_EQ(r.err, "");
    ExpectLogOfEventsOnly();
    const std::vector<LogLine> log = ReadLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, "fatal");
    EXPECT_EQ(log.back().error, "cannot allocate memory");
    EXPECT_EQ(log.back().message, "Terminating");
  }
}

TEST_F(CliTest, CsvFileWhoseCloseFailsFailsTheRun) {
  // Network file systems may report a failed write only when the file is
  // closed.  Such a close is simulated: a library preloaded into the program
  // makes close() of the CSV file fail after closing it.
  const std::string input = File("in.vcf"), csv = File("out.csv");
  WriteFile(input, kTwoCards);
  RunOptions opt;
  opt.env = {std::string("LD_PRELOAD=") + BREVIMO_CLOSE_FAULT, "BREVIMO_TEST_FAIL_CLOSE=" + csv};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer wants its run-time library loaded first.
  const char *asan = getenv("ASAN_OPTIONS");
  opt.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0");
#endif
  // A mode that writes the file on the main thread alone, and one that
  // writes it after its parse threads.
  for (const std::string mode : {"-single", "-parted"}) {
    SCOPED_TRACE(mode);
    const Result r = RunProgram({mode, "-input", input, "-csv", csv}, dir_, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStartUpLines);
    EXPECT_EQ(r.err, "");
    // Everything was written before the close.
    EXPECT_EQ(ReadFile(csv), kBothRows);
    ExpectLogOfEventsOnly();
    const std::vector<LogLine> log = ReadLog();
    ASSERT_GE(log.size(), 2u);
    const LogLine &failure = log[log.size() - 2];
    EXPECT_EQ(failure.level, "error");
    EXPECT_EQ(failure.error, "close " + csv + ": input/output error");
    EXPECT_EQ(failure.message, "");
    EXPECT_EQ(log.back().message, "cvs file writen to:  " + csv);
  }
}

}  // namespace
