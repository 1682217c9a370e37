// Reading the input line by line, cutting it into card texts, and joining
// card texts into parts.

#include "fileparser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "run_util.h"

namespace reader {
namespace {

using testutil::LogCapture;
using testutil::TempDir;
using testutil::WriteFile;
using Texts = std::vector<std::string>;

class ReadAddressesTest : public ::testing::Test {
 protected:
  Texts Read(const std::string &content) {
    const std::string path = dir_.File("in.vcf");
    WriteFile(path, content);
    log_.Clear();
    return readAddresses(path);
  }

  TempDir dir_;
  LogCapture log_{dir_.File("log.jsonl")};
};

struct CutCase {
  const char *name;
  std::string input;
  Texts cards;
};

TEST_F(ReadAddressesTest, CuttingRule) {
  const std::string a = "BEGIN:VCARD\nVERSION:2.1\nFN:A\nEND:VCARD\n";
  const std::string b = "BEGIN:VCARD\nVERSION:2.1\nFN:B\nEND:VCARD\n";
  const std::vector<CutCase> cases = {
      {"empty file", "", {}},
      {"two cards, plain line ends", a + b, {a, b}},
      {"two cards, CRLF line ends",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nFN:B\r\nEND:VCARD\r\n",
       {a, b}},
      {"blank lines before, between and after", "\n\r\n" + a + "\n\n" + b + "\n\n", {a, b}},
      {"last END line without line feed", a + "BEGIN:VCARD\nFN:B\nEND:VCARD", {a, "BEGIN:VCARD\nFN:B\nEND:VCARD\n"}},
      {"last END line ending in a lone CR", "BEGIN:VCARD\nEND:VCARD\r", {"BEGIN:VCARD\nEND:VCARD\n"}},
      {"only one CR before the LF is dropped, other CRs stay",
       "BEGIN:VCARD\nFN:x\ry\r\r\nEND:VCARD\n",
       {"BEGIN:VCARD\nFN:x\ry\r\nEND:VCARD\n"}},
      // A completed card text is handed on once: what follows it forms a text
      // of its own when an END line ends it.
      {"stray END after a blank line is a text of its own", a + "\nEND:VCARD\n", {a, "\nEND:VCARD\n"}},
      {"a run of stray END lines", a + "END:VCARD\nEND:VCARD\nEND:VCARD\n" + b,
       {a, "END:VCARD\n", "END:VCARD\n", "END:VCARD\n", b}},
      {"leading END hands on every line read so far", "junk\nEND:VCARD\n" + a, {"junk\nEND:VCARD\n", a}},
      {"END at the very start", "END:VCARD\n", {"END:VCARD\n"}},
      // A card without its END line is handed on as it stands when the next
      // BEGIN line or the end of the input comes.
      {"card without END, then a complete card", "BEGIN:VCARD\nFN:B\n" + b, {"BEGIN:VCARD\nFN:B\n", b}},
      {"card without END at the end of the input", a + "BEGIN:VCARD\nFN:B\n", {a, "BEGIN:VCARD\nFN:B\n"}},
      {"input that stops in the middle of a line", a + "BEGIN:VCARD\nTEL:1", {a, "BEGIN:VCARD\nTEL:1\n"}},
      {"END line in lower case",
       "BEGIN:VCARD\nFN:A\nend:vcard\n\n" + b,
       {"BEGIN:VCARD\nFN:A\nend:vcard\n\n", b}},
      {"a second BEGIN inside a card hands on the lines before it",
       "BEGIN:VCARD\nFN:first\n" + b,
       {"BEGIN:VCARD\nFN:first\n", b}},
      // Lines that neither a BEGIN line nor an END line takes belong to no card.
      {"lines outside a card are dropped", "head\n" + a + "x\n\n" + b + "trailer\n", {a, b}},
      {"lower-case begin does not start a card, its END line ends a text",
       a + "begin:vcard\nFN:low\nEND:VCARD\n" + b,
       {a, "begin:vcard\nFN:low\nEND:VCARD\n", b}},
      {"blank before BEGIN does not start a card",
       a + " BEGIN:VCARD\nEND:VCARD\n",
       {a, " BEGIN:VCARD\nEND:VCARD\n"}},
      {"byte-order mark before BEGIN does not start a card",
       "\xEF\xBB\xBF" "BEGIN:VCARD\nEND:VCARD\n",
       {"\xEF\xBB\xBF" "BEGIN:VCARD\nEND:VCARD\n"}},
      {"any BEGIN: and END: line counts",
       "BEGIN:VCALENDAR\nX\nEND:VCALENDAR\n",
       {"BEGIN:VCALENDAR\nX\nEND:VCALENDAR\n"}},
      {"BEGIN without colon does not start, END without colon does not end",
       "BEGIN:VCARD\nBEGIN\nEND\nEND:VCARD\n",
       {"BEGIN:VCARD\nBEGIN\nEND\nEND:VCARD\n"}},
      {"bytes are not decoded", "BEGIN:VCARD\nFN:\xFF\xC3\n\nEND:\n", {"BEGIN:VCARD\nFN:\xFF\xC3\n\nEND:\n"}},
  };
  for (const CutCase &c : cases) {
    EXPECT_EQ(Read(c.input), c.cards) << c.name;
  }
}

TEST_F(ReadAddressesTest, BytesAfterANulAreKept) {
  static const char kCard[] = "BEGIN:VCARD\nFN:a\0b\nEND:VCARD\n";
  const std::string input(kCard, sizeof kCard - 1);
  EXPECT_EQ(Read(input), Texts{input});
}

TEST_F(ReadAddressesTest, LinesOfAnyLengthAreReadWhole) {
  // A 1 MB line, and lines that end exactly at, just before and just after
  // the reading buffer's edge, one of them with its CR and LF split over it.
  const std::string big(1 << 20, 'x');
  const std::string card1 = "BEGIN:VCARD\nNOTE:" + big + "\nEND:VCARD\n";
  const std::string head = "BEGIN:VCARD\nNOTE:";
  const size_t toEdge = 65536 - card1.size() % 65536;  // bytes left to the next 64 KiB edge
  ASSERT_GT(toEdge, head.size() + 2);
  const std::string fill(toEdge - head.size() - 2, 'y');
  // ... "NOTE:yyy\r" ends at the edge, its "\n" is the first byte of the next block.
  const std::string input = card1 + head + fill + "\r\nEND:VCARD\r\n";
  const Texts got = Read(input);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], card1);
  EXPECT_EQ(got[1], head + fill + "\nEND:VCARD\n");
}

// The cutting rule over a whole text, written as plainly as possible.
Texts CutPlainly(const std::string &text) {
  Texts cards;
  std::string card;
  bool inCard = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("BEGIN:", 0) == 0) {
      if (inCard) cards.push_back(card);
      card.clear();
      inCard = true;
    }
    card += line + "\n";
    if (line.rfind("END:", 0) == 0) {
      cards.push_back(card);
      card.clear();
      inCard = false;
    }
  }
  if (inCard) cards.push_back(card);
  return cards;
}

TEST_F(ReadAddressesTest, AgreesWithThePlainRuleOnLargeMixedInput) {
  // Many cards with line lengths around the buffer size, CRLF and LF, stray
  // lines and stray ENDs, so that every kind of line crosses a buffer edge.
  std::mt19937 rng(12345);
  std::string input;
  const char *lineEnds[] = {"\n", "\r\n"};
  while (input.size() < 3 * 1024 * 1024) {
    const char *nl = lineEnds[rng() % 2];
    switch (rng() % 10) {
      case 0: input += std::string(nl); break;
      case 1: input += "END:VCARD" + std::string(nl); break;
      default: {
        input += "BEGIN:VCARD" + std::string(nl);
        const int props = static_cast<int>(rng() % 4);
        for (int p = 0; p < props; ++p) {
          const size_t len = rng() % 5 == 0 ? 60000 + rng() % 10000 : rng() % 80;
          input += "NOTE:" + std::string(len, static_cast<char>('a' + rng() % 26)) + nl;
        }
        if (rng() % 8 != 0) input += "END:VCARD" + std::string(nl);
      }
    }
  }
  input += "END:VCARD\r";  // last line without LF
  EXPECT_EQ(Read(input), CutPlainly(input));
}

TEST_F(ReadAddressesTest, LinesOutsideACardAreSkippedWithAWarning) {
  const std::string a = "BEGIN:VCARD\nFN:A\nEND:VCARD\n";
  const std::string warn = "lines outside a card skipped from line ";
  const std::string upTo = " up to the next BEGIN: line";
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> warns;
  } cases[] = {
      {"a header line before the first card", "# exported\n" + a, {warn + "1" + upTo}},
      {"text between two cards, from the blank line after the END line", a + "\nnote\n\n" + a, {warn + "4" + upTo}},
      {"a trailer after the last card", a + a + "\n\ntrailer", {warn + "7" + upTo}},
      {"a card wholly in lower case", a + "begin:vcard\nfn:x\nend:vcard\n" + a, {warn + "4" + upTo}},
      {"at every place", "x\n" + a + "y\n" + a + "z\n", {warn + "1" + upTo, warn + "5" + upTo, warn + "9" + upTo}},
      {"blank lines of blanks, tabs and CRs", "\n \t\r\n" + a + "\n\n" + a + "\r\n\t\n", {}},
      {"a card without END takes the lines after it", "BEGIN:VCARD\nFN:A\nx\n" + a, {}},
      {"an END line takes the lines before it", a + "x\nEND:VCARD\n" + a, {}},
  };
  for (const Case &c : cases) {
    Read(c.input);
    std::vector<std::string> warns;
    for (const auto &l : log_.Lines()) {
      if (l.level == "warn") warns.push_back(l.message);
    }
    EXPECT_EQ(warns, c.warns) << c.name;
  }
}

TEST_F(ReadAddressesTest, LogsPathTimeAndCount) {
  const std::string path = dir_.File("in.vcf");
  // The count includes a card without its END line.
  WriteFile(path, "BEGIN:VCARD\r\nEND:VCARD\r\n\r\nBEGIN:VCARD\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:x");
  log_.Clear();
  EXPECT_EQ(readAddresses(path).size(), 3u);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u) << log_.Text();
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].message, "reading: " + path);
  EXPECT_EQ(lines[1].level, "info");
  EXPECT_TRUE(std::regex_match(lines[1].message, std::regex(R"(read time: \d+\.\d{6}s)"))) << lines[1].message;
  EXPECT_EQ(lines[2].level, "info");
  EXPECT_EQ(lines[2].message, "address count: 3");
}

// ---- the whole file (mode simple) ---------------------------------------------

TEST(ReadWholeFile, EveryKindOfFileIsReadWhole) {
  TempDir dir;
  std::mt19937 rng(7);
  auto bytes = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };

  // Regular files: one buffer of the file's size, never doubled.
  for (size_t size : {0, 1, 65535, 65536, 65537, 3 << 20}) {
    const std::string path = dir.File("f" + std::to_string(size));
    const std::string content = bytes(size);
    WriteFile(path, content);
    const std::string got = ReadWholeFile(path);
    EXPECT_EQ(got, content) << size << " bytes";
    if (size >= 65536) {
      EXPECT_LT(got.capacity(), size + size / 2) << size << " bytes";
    }
  }

  // A pipe shows no size: the buffer grows as the bytes come.
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string piped = bytes(300000);
  std::thread writer([&] { WriteFile(fifo, piped); });
  EXPECT_EQ(ReadWholeFile(fifo), piped);
  writer.join();

  // Nor does a file under /proc.
  EXPECT_EQ(ReadWholeFile("/proc/self/status").rfind("Name:", 0), 0u);
}

// ---- parts ------------------------------------------------------------------

Texts NumberedCards(size_t n) {
  Texts cards;
  for (size_t i = 0; i < n; ++i) cards.push_back("BEGIN:VCARD\nFN:" + std::to_string(i) + "\nEND:VCARD\n");
  return cards;
}

size_t CardsIn(const std::string &part) {
  size_t count = 0;
  for (size_t pos = part.find("BEGIN:"); pos != std::string::npos; pos = part.find("BEGIN:", pos + 1)) ++count;
  return count;
}

TEST(PartAddresses, PartSizes) {
  const std::vector<std::pair<size_t, std::vector<size_t>>> table = {
      {0, {}},
      {1, {1}},
      {3, {1, 1, 1}},
      {4, {1, 1, 1, 1}},
      {5, {2, 2, 1}},
      {6, {2, 2, 2, 0}},
      {7, {2, 2, 2, 1}},
      {8, {3, 3, 2}},
      {9, {3, 3, 3, 0}},
      {12, {4, 4, 4, 0}},
      {13, {4, 4, 4, 1}},
      {100, {26, 26, 26, 22}},
      {1000, {251, 251, 251, 247}},
  };
  for (const auto &[n, sizes] : table) {
    const Texts cards = NumberedCards(n);
    const Texts parts = partAddresses(cards, 4);
    std::vector<size_t> got;
    std::string joined;
    for (const std::string &p : parts) {
      got.push_back(CardsIn(p));
      joined += p;
    }
    EXPECT_EQ(got, sizes) << n << " card texts";
    // Nothing lost, nothing added, order kept.
    std::string all;
    for (const std::string &c : cards) all += c;
    EXPECT_EQ(joined, all) << n << " card texts";
    // Moving the list in gives the same parts.
    EXPECT_EQ(partAddresses(NumberedCards(n), 4), parts) << n << " card texts";
  }
}

TEST(PartAddresses, AtMostPartCountTextsComeBackUnchanged) {
  const Texts cards = {"BEGIN:A\nEND:A\n", "", "x"};
  EXPECT_EQ(partAddresses(cards, 4), cards);
  EXPECT_EQ(partAddresses(cards, 3), cards);
}

}  // namespace
}  // namespace reader
