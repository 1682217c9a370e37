// The five run modes end to end, in-process: input file in, CSV file and log
// lines out; the limit of mode parallel and the tasks of the other concurrent
// modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fileparser.h"
#include "run_util.h"
#include "storage.h"

namespace reader {
namespace {

using testutil::LogCapture;
using testutil::LogLine;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

using ModeFn = bool (*)(const std::string &, const std::string &);

// A Mode pairs a printable name with an entry function that takes the input path and the CSV path
// and returns success.
struct Mode {
  const char *name;
  ModeFn run;
};

// Tests refer to modes by index: 0 simple, 1 single, 2 parallel, 3 nolimit, 4 parted. Reordering
// this array changes which mode those tests run.
const Mode kModes[] = {
    {"simple", ParseComplete},
    {"single", ParseSingle},
    {"parallel", ParseSingleParallelWithLimit},
    {"nolimit", ParseSingleParallelNoLimit},
    {"parted", ParseSingleParallelParted},
};

const Mode kCardModes[] = {
    {"single", ParseSingle},
    {"parallel", ParseSingleParallelWithLimit},
    {"nolimit", ParseSingleParallelNoLimit},
    {"parted", ParseSingleParallelParted},
};

class RunModes : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // The parse override and the card store outlive the fixture, so they are cleared here for the
  // next test.
  void TearDown() override {
    SetParseFunction(nullptr);
    vcardResult().clear();
  }

  // The store, the parse statistics and the log are all cleared, so each run's checks see only
  // that run.
  void Reset() {
    vcardResult().clear();
    ResetParseStats();
    log_.Clear();
  }

  std::string Input(const std::string &content) {
    WriteFile(in_, content);
    return in_;
  }

  // Runs mode on a fresh store and log; the CSV written.
  std::string Run(const Mode &mode, const std::string &content) {
    Input(content);
    // The input file is written before Reset. Reset touches only in-memory state and the log, not
    // the file.
    Reset();
    EXPECT_TRUE(mode.run(in_, csv_)) << mode.name;
    return ReadFile(csv_);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogLine &l : log_.Lines()) out.push_back(l.message);
    return out;
  }

  TempDir dir_;
  // Members are initialised in declaration order. dir_ is declared first, so the paths and the
  // capture can use it.
  std::string in_ = dir_.File("in.vcf");
  std::string csv_ = dir_.File("out.csv");
  LogCapture log_{dir_.File("log.jsonl")};
};

// Six cards without blank lines, CRLF line ends, distinct formatted names.
const char kSixCards[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John;;;\r\nFN:John Doe\r\nTEL;CELL:0301\r\nTEL;HOME:0800\r\n"
    "EMAIL;INTERNET:john@example.com\r\nORG:Acme, Inc\r\nTITLE:Boss\r\nCATEGORIES:Friends\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:;Ann;;;\r\nFN:Ann\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Zoe\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Smith;Adam;;;\r\nFN:adam\r\nTEL:555\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Brown;Charlie;;;\r\nFN:Charlie Brown\r\nEMAIL:cb@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Xu;Li;;;\r\nFN:Li Xu\r\nTEL;WORK;VOICE:+49 30 1234\r\nEND:VCARD\r\n";

// Rows are in byte order of the formatted-name column, which puts lower-case "adam" after "Zoe".
// Telephone numbers are joined with "|". As the rows show, a first field with a leading space or a
// comma is quoted.
const char kSixCardsCsv[] =
    "\" Ann   \",Ann,,,,,\n"
    "Brown Charlie   ,Charlie Brown,,cb@example.com,,,\n"
    "Doe John   ,John Doe,0301|0800,john@example.com,Friends,\"Acme, Inc\",Boss\n"
    "Xu Li   ,Li Xu,+49 30 1234,,,,\n"
    "\"    \",Zoe,,,,,\n"
    "Smith Adam   ,adam,555,,,,\n";

// All five modes must produce byte-identical CSV for the same input.
TEST_F(RunModes, EveryModeWritesTheSameCsv) {
  for (const Mode &mode : kModes) {
    EXPECT_EQ(Run(mode, kSixCards), kSixCardsCsv) << mode.name;
  }
}

// Shapes of real phone and mail-program exports: every mode keeps the same
// cards, with the values each card's own lines hold.
TEST_F(RunModes, ExportShapesKeepTheSameCardsInEveryMode) {
  // cardOf wraps the given lines in BEGIN, VERSION and END lines.
  auto cardOf = [](const std::string &lines) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + lines + "END:VCARD\r\n"; };
  std::string nineCards;  // more than four, so that the parts of mode parted hold several
  std::string nineRows;
  for (int i = 1; i <= 9; ++i) {
    nineCards += cardOf("FN:Card " + std::to_string(i) + "\r\n");
    // An extra END line after card 2 puts a stray END inside a part.
    if (i == 2) nineCards += "END:VCARD\r\n";
    // The names are single-digit, so byte order matches the order of the cards.
    nineRows += "\"    \",Card " + std::to_string(i) + ",,,,,\n";
  }
  const std::string ann = cardOf("FN:Ann\r\n");
  const std::string bob = cardOf("FN:Bob\r\n");
  const std::string annBob = "\"    \",Ann,,,,,\n\"    \",Bob,,,,,\n";
  struct Case {
    const char *name;
    std::string input;
    std::string csv;
  } cases[] = {
      {"Sony Ericsson: empty EMAIL line before X-IRMC-LUID",
       cardOf("N:Svensson;Erik\r\nFN:Erik Svensson\r\nTEL;CELL:+46701234567\r\nEMAIL;INTERNET:erik@example.se\r\n"
              "EMAIL;INTERNET:\r\nX-IRMC-LUID:0002000000A1\r\n") +
           ann,
       "\"    \",Ann,,,,,\nSvensson Erik   ,Erik Svensson,+46701234567,,,,\n"},
      {"Android: N ending in ';' before a custom line",
       cardOf("FN:John Doe\r\nN:Doe;John;\r\nX-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Johnny;1;;;;;;;;;;;;;\r\n"
              "TEL;CELL:0170\r\n") +
           ann,
       "\"    \",Ann,,,,,\nDoe John   ,John Doe,0170,,,,\n"},
      {"a run of stray END lines", ann + "END:VCARD\r\nEND:VCARD\r\n\r\nEND:VCARD\r\n" + bob, annBob},
      {"a lower-case card", ann + "begin:vcard\r\nVERSION:2.1\r\nFN:Low\r\nEND:VCARD\r\n" + bob, annBob},
      {"a blank line between cards", ann + "\r\n" + bob, annBob},
      {"a stray END line inside a part", nineCards, nineRows},
  };
  // Every case runs in every mode. As the expected rows show, the lower-case card and the
  // empty-EMAIL card's address are not kept.
  for (const Case &c : cases) {
    for (const Mode &mode : kModes) {
      EXPECT_EQ(Run(mode, c.input), c.csv) << c.name << ", mode " << mode.name;
    }
  }
}

TEST_F(RunModes, ModeSimpleWarnsNotWhenTheWholeFileWasParsed) {
  // Blank lines at both ends must not make mode simple warn that part of the file was left
  // unparsed.
  Run(kModes[0], std::string("\r\n\r\n") + kSixCards + "\r\n");  // blank lines at both ends
  for (const LogLine &l : log_.Lines()) EXPECT_NE(l.level, "warn") << l.raw;
}

// The CSV is pre-filled, so an empty result shows the file was rewritten. Mode simple parses even
// an empty input once, while the other modes parse nothing.
TEST_F(RunModes, EmptyInputGivesAnEmptyCsv) {
  for (const Mode &mode : kModes) {
    WriteFile(csv_, "old content\n");
    EXPECT_EQ(Run(mode, ""), "") << mode.name;
    const std::vector<std::string> msgs = Messages();
    if (mode.run == ParseSingle) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), "line count: 0"), msgs.end()) << log_.Text();
    } else if (mode.run != ParseComplete) {
      EXPECT_NE(std::find(msgs.begin(), msgs.end(), "address count: 0"), msgs.end()) << log_.Text();
    }
    EXPECT_EQ(GetParseStats().parses, mode.run == ParseComplete ? 1u : 0u) << mode.name;
  }
}

// The expected rows are One, Three, Two: byte order of the names. Line count 12 is 4+1+3+4, and
// the last line counts without a newline. Three's text gains a trailing newline.
TEST_F(RunModes, ModeSingleParsesEachCardAtItsEndLine) {
  // The second card has no END line: it is parsed when the third card's
  // BEGIN line is read, before the third card.  Every line counts, blank
  // ones included.
  const std::string input =
      "BEGIN:VCARD\nVERSION:2.1\nFN:One\nEND:VCARD\n"
      "\n"
      "BEGIN:VCARD\nVERSION:2.1\nFN:Two\n"
      "BEGIN:VCARD\nVERSION:2.1\nFN:Three\nEND:VCARD";
  std::vector<std::string> texts;
  // The override records each text and then calls VCFParser, so the store still fills and the CSV
  // can be checked.
  SetParseFunction([&texts](const std::string &text) {
    texts.push_back(text);
    VCFParser(text);
  });
  EXPECT_EQ(Run(kModes[1], input), "\"    \",One,,,,,\n\"    \",Three,,,,,\n\"    \",Two,,,,,\n");
  const std::vector<std::string> msgs = Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "line count: 12"), msgs.end()) << log_.Text();
  EXPECT_EQ(texts, (std::vector<std::string>{"BEGIN:VCARD\nVERSION:2.1\nFN:One\nEND:VCARD\n",
                                             "BEGIN:VCARD\nVERSION:2.1\nFN:Two\n",
                                             "BEGIN:VCARD\nVERSION:2.1\nFN:Three\nEND:VCARD\n"}));
}

TEST_F(RunModes, LongLinesAreReadWholeInTheCardModes) {
  // A value longer than any reading buffer: the card after it is still read.
  const std::string longName(200000, 'x');
  // The longer name sorts after "After" because 'A' precedes 'x'.
  const std::string input = "BEGIN:VCARD\nVERSION:2.1\nFN:" + longName +
                            "\nEND:VCARD\nBEGIN:VCARD\nVERSION:2.1\nFN:After\nEND:VCARD\n";
  for (const Mode &mode : kModes) {
    EXPECT_EQ(Run(mode, input), "\"    \",After,,,,,\n\"    \"," + longName + ",,,,,\n") << mode.name;
  }
}

// The run's own log lines, with the parse replaced by one that logs nothing.
TEST_F(RunModes, LogLinesInOrder) {
  // A no-op parse leaves only the run's own log lines. The input has 2+1+2 = 5 lines and 2 cards.
  SetParseFunction([](const std::string &) {});
  const std::string input = "BEGIN:VCARD\nEND:VCARD\n\nBEGIN:VCARD\nEND:VCARD\n";
  const std::string reading = "reading: " + in_;
  // The message text is spelled exactly as the code under test writes it.
  const std::string written = "cvs file writen to:  " + csv_;
  struct Expected {
    ModeFn run;
    std::vector<std::string> lines;  // level, then message; "T" stands for a time
  };
  const std::vector<Expected> table = {
      {ParseComplete, {"debug", reading, "info", "read time: T", "info", "parse time: T", "info", written}},
      {ParseSingle, {"debug", reading, "info", "parse time: T", "info", "line count: 5", "info", written}},
      {ParseSingleParallelWithLimit,
       {"debug", reading, "info", "read time: T", "info", "address count: 2", "info", "parse time: T", "info",
        written}},
      {ParseSingleParallelNoLimit,
       {"debug", reading, "info", "read time: T", "info", "address count: 2", "info", "parse time: T", "info",
        written}},
      {ParseSingleParallelParted,
       {"debug", reading, "info", "read time: T", "info", "address count: 2", "info", "parse time: T", "info",
        written}},
  };
  // A duration is digits, a point, six decimals and "s", as printf's default %f gives.
  const std::regex time(R"(\d+\.\d{6}s)");
  for (const Expected &e : table) {
    Input(input);
    Reset();
    ASSERT_TRUE(e.run(in_, csv_));
    std::vector<std::string> got;
    for (const LogLine &l : log_.Lines()) {
      got.push_back(l.level);
      const size_t colon = l.message.find("time: ");
      // The duration after "time: " is replaced with "T", so the expected lists can be compared
      // whole.
      if (colon != std::string::npos && std::regex_match(l.message.substr(colon + 6), time)) {
        got.push_back(l.message.substr(0, colon + 6) + "T");
      } else {
        got.push_back(l.message);
      }
    }
    EXPECT_EQ(got, e.lines) << log_.Text();
  }
}

// ---- an input that cannot be opened or read ends the process ----------------

class RunModesDeathTest : public RunModes {};

// Opening a directory succeeds but reading it fails, so the two cases give the open error and the
// read error. The CSV must keep "keep\n", the last log line must be the fatal event, and no parse
// time may be logged.
TEST_F(RunModesDeathTest, MissingOrUnreadableInputIsFatalAndLeavesTheCsvAlone) {
  const std::string missing = dir_.File("no-such.vcf");
  const std::string folder = dir_.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {folder, "read " + folder + ": is a directory"},
  };
  for (const Mode &mode : kModes) {
    for (const Case &c : cases) {
      WriteFile(csv_, "keep\n");
      log_.Clear();
      // mode.run runs in a child process. The capture file it writes is read by the parent
      // afterwards.
      EXPECT_EXIT(mode.run(c.input, csv_), ::testing::ExitedWithCode(1), "") << mode.name << " " << c.input;
      EXPECT_EQ(ReadFile(csv_), "keep\n") << mode.name;
      const std::vector<LogLine> lines = log_.Lines();
      ASSERT_FALSE(lines.empty()) << mode.name;
      const LogLine &last = lines.back();
      EXPECT_EQ(last.level, "fatal") << last.raw;
      EXPECT_EQ(last.error, c.error) << last.raw;
      EXPECT_EQ(last.message, "Terminating") << last.raw;
      for (const LogLine &l : lines) {
        EXPECT_EQ(l.message.find("parse time"), std::string::npos) << mode.name << ": " << l.raw;
      }
    }
  }
}

// ---- concurrency --------------------------------------------------------------

// Records every text handed to the parse and how many cards each holds.
struct ParseRecorder {
  // mu guards texts, because concurrent parses call Parse at the same time.
  std::mutex mu;
  std::vector<std::string> texts;
  std::chrono::microseconds delay{0};

  void Parse(const std::string &text) {
    // The sleep happens outside the lock, so delays overlap and several parses stay in flight at
    // once.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mu);
    texts.push_back(text);
  }
};

// Cards end in CRLF, yet the texts the modes hand to the parse end lines in "\n", as the expected
// texts further down show.
std::string NumberedCards(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Card " + std::to_string(i) + "\r\nEND:VCARD\r\n";
  return s;
}

size_t CardsIn(const std::string &text) {
  size_t count = 0;
  // Searching again from pos+1 counts each "BEGIN:" once.
  for (size_t pos = text.find("BEGIN:"); pos != std::string::npos; pos = text.find("BEGIN:", pos + 1)) ++count;
  return count;
}

class RunModesConcurrent : public RunModes {
 protected:
  void UseRecorder() {
    // The lambda captures this, and recorder_ lives as long as the fixture.
    SetParseFunction([this](const std::string &text) { recorder_.Parse(text); });
  }
  ParseRecorder recorder_;
};

// 48 cards with a 2 ms parse each. Each parse takes a report, at most 4 run at once, and Taken()
// of 0 shows every slot came back.
TEST_F(RunModesConcurrent, ParallelRunsAtMostFourParsesAndTakesEveryReport) {
  constexpr size_t kCards = 48;
  recorder_.delay = std::chrono::milliseconds(2);
  UseRecorder();
  Run(kModes[2], NumberedCards(kCards));

  const ParseStats stats = GetParseStats();
  EXPECT_EQ(stats.parses, kCards);
  EXPECT_EQ(stats.reports, kCards);
  EXPECT_LE(stats.maxInFlight, 4u);
  // On one CPU the lower bound is 1, so the check still passes.
  EXPECT_GE(stats.maxInFlight, std::min<size_t>(2, AvailableCpus())) << "no two parses ever overlapped";
  EXPECT_EQ(limitChanel().Taken(), 0u) << "a slot was not freed";

  // Every card text parsed exactly once.
  std::vector<std::string> texts = recorder_.texts;
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> cards;
  for (size_t i = 0; i < kCards; ++i) {
    cards.push_back("BEGIN:VCARD\nVERSION:2.1\nFN:Card " + std::to_string(i) + "\nEND:VCARD\n");
  }
  std::sort(cards.begin(), cards.end());
  EXPECT_EQ(texts, cards);
}

// This mode never uses the slots: there are no reports, and in-flight parses are bounded by the
// CPUs.
TEST_F(RunModesConcurrent, NoLimitParsesEveryCardOnceWithoutTheSlots) {
  constexpr size_t kCards = 48;
  recorder_.delay = std::chrono::milliseconds(2);
  UseRecorder();
  Run(kModes[3], NumberedCards(kCards));

  const ParseStats stats = GetParseStats();
  EXPECT_EQ(stats.parses, kCards);
  EXPECT_EQ(stats.reports, 0u);
  EXPECT_GE(stats.maxInFlight, std::min<size_t>(2, AvailableCpus()));
  EXPECT_LE(stats.maxInFlight, AvailableCpus());
  EXPECT_EQ(recorder_.texts.size(), kCards);
  EXPECT_EQ(limitChanel().Taken(), 0u);
}

TEST_F(RunModesConcurrent, NoMoreParsesAtOnceThanTheProcessHasCpus) {
  // A process that taskset or a container restricts to fewer CPUs than the
  // machine has: more parses at once would only take turns.
  recorder_.delay = std::chrono::milliseconds(2);
  UseRecorder();
  for (size_t cpus : {1, 2}) {
    for (const Mode &mode : {kModes[2], kModes[3], kModes[4]}) {
      // RunOnCpus returns false when the process has fewer CPUs than asked for, and that pairing
      // is skipped. Mode parted parses 4 parts of the 24 cards.
      if (!testutil::RunOnCpus(cpus, [&] { Run(mode, NumberedCards(24)); })) continue;  // fewer CPUs
      const ParseStats stats = GetParseStats();
      EXPECT_EQ(stats.parses, mode.run == ParseSingleParallelParted ? 4u : 24u) << mode.name;
      EXPECT_GE(stats.maxInFlight, 1u) << mode.name;
      EXPECT_LE(stats.maxInFlight, cpus) << mode.name << " on " << cpus << " CPUs";
    }
  }
}

TEST_F(RunModesConcurrent, PartedParsesAtMostFourParts) {
  UseRecorder();
  // Each pair gives a card count and its sorted part sizes. 6 cards give one empty part plus three
  // of 2. 100 cards give 22+26+26+26.
  const std::vector<std::pair<size_t, std::vector<size_t>>> table = {
      {0, {}},
      {3, {1, 1, 1}},
      {6, {0, 2, 2, 2}},
      {100, {22, 26, 26, 26}},
  };
  for (const auto &[cards, sizes] : table) {
    recorder_.texts.clear();
    Run(kModes[4], NumberedCards(cards));
    std::vector<size_t> got;
    for (const std::string &t : recorder_.texts) got.push_back(CardsIn(t));
    // Parts finish in any order, so sizes are compared sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sizes) << cards << " cards";
  }
}

TEST_F(RunModesConcurrent, RealParsesGiveTheSameCsvInEveryMode) {
  // Enough cards that the concurrent modes keep several parses going.
  std::string input;
  std::string expected;
  std::vector<std::string> rows;
  // The ids run from 1000 to 1199 and so share a width. Byte order of the names then equals input
  // order, and the expected rows follow the input.
  for (int i = 0; i < 200; ++i) {
    const std::string id = std::to_string(1000 + i);
    input += "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Family" + id + ";Given;;;\r\nFN:Person " + id + "\r\nTEL;CELL:0" + id +
             "\r\nTEL;HOME:1" + id + "\r\nEMAIL;INTERNET:p" + id + "@example.com\r\nEND:VCARD\r\n";
    expected += "Family" + id + " Given   ,Person " + id + ",0" + id + "|1" + id + ",p" + id + "@example.com,,,\n";
  }
  for (const Mode &mode : kModes) EXPECT_EQ(Run(mode, input), expected) << mode.name;
  EXPECT_EQ(limitChanel().Taken(), 0u);
}

TEST_F(RunModesConcurrent, AMillionCardsRunInEveryCardMode) {
  // One pool of worker threads and one queued job per run, whatever the
  // number of cards.
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kCards = 100000;
#else
  constexpr size_t kCards = 1000000;
#endif
  std::string input;
  // Each card is 13+11 = 24 bytes, so this reserves the whole input at once.
  input.reserve(kCards * 24);
  for (size_t i = 0; i < kCards; ++i) input += "BEGIN:VCARD\r\nEND:VCARD\r\n";
  Input(input);
  // The 24 MB buffer is released once the file is written, before the runs.
  input.clear();
  input.shrink_to_fit();

  std::atomic<size_t> parsed{0};
  // Relaxed ordering is enough, because the total is read only after the run returns.
  SetParseFunction([&parsed](const std::string &) { parsed.fetch_add(1, std::memory_order_relaxed); });
  const struct {
    ModeFn run;
    size_t parses;
    size_t reports;
  } table[] = {
      {ParseSingleParallelWithLimit, kCards, kCards},
      {ParseSingleParallelNoLimit, kCards, 0},
      {ParseSingleParallelParted, 4, 0},
  };
  for (const auto &row : table) {
    Reset();
    // The counter is reset per row, since Reset does not touch it.
    parsed = 0;
    ASSERT_TRUE(row.run(in_, csv_));
    EXPECT_EQ(parsed.load(), row.parses);
    EXPECT_EQ(GetParseStats().reports, row.reports);
    EXPECT_EQ(limitChanel().Taken(), 0u);
  }
}

}  // namespace
}  // namespace reader
