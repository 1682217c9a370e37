// Contact record, result store and CSV output.
#include "storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "run_util.h"

namespace {

using reader::Vcard;

// Only Fn and Org are set: Fn is the card's key in the store, and Org shows which of two cards
// with the same name was kept.
Vcard Card(const std::string &fn, const std::string &org = "") {
  Vcard v;
  v.Fn = fn;
  v.Org = org;
  return v;
}

// A field is quoted when it holds a comma, a quote, CR or LF, when it is exactly "\\.", or when
// its first UTF-8 character is Unicode white space. Quotes inside are doubled. Trailing blanks, a
// zero width space, invalid or truncated sequences, and white space further in leave the field
// bare.
TEST(CsvField, Quoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"John Doe", "John Doe"},
      {"trailing ", "trailing "},
      {"Doe, John", "\"Doe, John\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {"\\", "\\"},
      // leading white space, decoded as UTF-8
      {" John", "\" John\""},
      {"    ", "\"    \""},
      {"\tx", "\"\tx\""},
      {"\vx", "\"\vx\""},
      {"\fx", "\"\fx\""},
      {"\xc2\x85x", "\"\xc2\x85x\""},          // U+0085
      {"\xc2\xa0x", "\"\xc2\xa0x\""},          // U+00A0
      {"\xe1\x9a\x80x", "\"\xe1\x9a\x80x\""},  // U+1680
      {"\xe2\x80\x80x", "\"\xe2\x80\x80x\""},  // U+2000
      {"\xe2\x80\x8ax", "\"\xe2\x80\x8ax\""},  // U+200A
      {"\xe2\x80\xa8x", "\"\xe2\x80\xa8x\""},  // U+2028
      {"\xe2\x80\xafx", "\"\xe2\x80\xafx\""},  // U+202F
      {"\xe2\x81\x9fx", "\"\xe2\x81\x9fx\""},  // U+205F
      {"\xe3\x80\x80x", "\"\xe3\x80\x80x\""},  // U+3000
      // not white space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B zero width space
      {"\xc2\xa1x", "\xc2\xa1x"},          // U+00A1
      {"\xa0x", "\xa0x"},                  // invalid first byte
      {"\x85x", "\x85x"},                  // invalid first byte
      {"\xc2", "\xc2"},                    // truncated sequence
      {"\xe3\x80", "\xe3\x80"},            // truncated U+3000
      {"x \xc2\xa0", "x \xc2\xa0"},        // white space further in
      {"\x1fx", "\x1fx"},
  };
  for (const auto &c : cases) {
    std::string out;
    // With a single field the record is that field followed by "\n".
    reader::AppendCsvRecord(out, {c.first});
    EXPECT_EQ(out, c.second + "\n") << "field " << testing::PrintToString(c.first);
  }
}

TEST(CsvField, RecordJoinsFieldsWithCommas) {
  std::string out;
  // Empty fields leave nothing between their commas, so a last empty field gives a trailing comma.
  // The lone blank is quoted for its leading white space.
  reader::AppendCsvRecord(out, {"a", "", "b,c", " ", ""});
  reader::AppendCsvRecord(out, {"", ""});
  EXPECT_EQ(out, "a,,\"b,c\",\" \",\n,\n");
}

// List gives seven columns: the five name parts joined by single blanks (four blanks when all are
// empty), Fn, the numbers joined by "|", Mail, Categorie, Org and Title. String gives the same
// data in braces, with the numbers separated by blanks.
TEST(Vcard, RowAndText) {
  Vcard doe;
  doe.Family = "Doe";
  doe.Given = "John";
  doe.Fn = "John Doe";
  doe.Tel = {"0301", "0800"};

  Vcard full;
  full.Family = "F";
  full.Given = "G";
  full.Middle = "M";
  full.Prefix = "P";
  full.Suffix = "S";
  full.Fn = "N";
  full.Tel = {"1"};
  full.Mail = "m@x";
  full.Categorie = "c";
  full.Org = "o";
  full.Title = "t";

  Vcard given;
  given.Given = "John";

  struct Case {
    Vcard card;
    std::vector<std::string> row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Vcard{}, {"    ", "", "", "", "", "", ""}, "{{    }  []    }"},
      {doe, {"Doe John   ", "John Doe", "0301|0800", "", "", "", ""}, "{{Doe John   } John Doe [0301 0800]    }"},
      {full, {"F G M P S", "N", "1", "m@x", "c", "o", "t"}, "{{F G M P S} N [1] m@x c o t}"},
      {given, {" John   ", "", "", "", "", "", ""}, "{{ John   }  []    }"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.card.List(), c.row);
    EXPECT_EQ(c.card.String(), c.text);
  }
  // Numbers are joined with "|" even when empty: two empty numbers give "|".
  EXPECT_EQ(reader::telStr({}), "");
  EXPECT_EQ(reader::telStr({"0301"}), "0301");
  EXPECT_EQ(reader::telStr({"", ""}), "|");
}

// vcardResult is one store for the whole process, so each test starts and ends with it cleared.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reader::vcardResult().clear(); }
  void TearDown() override { reader::vcardResult().clear(); }

  // The CSV file of the store as written by WriteCsv.
  std::string ExpectedCsv() {
    // The expected file is built from List, so the test relies on WriteCsv writing rows in List's
    // order.
    std::string out;
    for (const auto &row : reader::vcardResult().List()) reader::AppendCsvRecord(out, row);
    return out;
  }

  testutil::TempDir dir_;
};

TEST_F(StoreTest, KeepsFirstCardPerNameAndSortsBytewise) {
  testutil::LogCapture capture(dir_.File("log"));
  auto &store = reader::vcardResult();
  // The second "Ann" and the second empty name are duplicates: 10 adds leave 8 cards. The first
  // card of each name stays, as its Org "first" shows. Sorting is bytewise, so "" comes first,
  // upper case sorts before lower case, and the UTF-8 "\xc3\x84" sorts after all ASCII.
  for (const auto &card : {Card("Ann", "first"), Card("Zoe"), Card("adam"), Card("Ann", "second"), Card("ann"),
                           Card("Ann "), Card("Anna"), Card("\xc3\x84rger"), Card("", "first"), Card("", "second")}) {
    store.add(card);
  }
  EXPECT_EQ(store.size(), 8u);

  std::vector<std::string> names;
  std::vector<std::string> orgs;
  for (const auto &row : store.List()) {
    names.push_back(row[1]);
    orgs.push_back(row[5]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"", "Ann", "Ann ", "Anna", "Zoe", "adam", "ann", "\xc3\x84rger"}));
  EXPECT_EQ(orgs[0], "first");
  EXPECT_EQ(orgs[1], "first");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message, "duplicate adress:  Ann");
  EXPECT_EQ(lines[1].level, "info");
  // With the empty name the message ends in the two blanks, so the raw line is searched for that
  // exact ending.
  EXPECT_NE(lines[1].raw.find(R"("message":"duplicate adress:  "})"), std::string::npos) << lines[1].raw;
}

TEST_F(StoreTest, WriteCsvWritesSortedRows) {
  testutil::LogCapture capture(dir_.File("log"));
  Vcard doe;
  doe.Family = "Doe";
  doe.Given = "John";
  doe.Fn = "Doe, John";
  doe.Tel = {"0301", "0800"};
  doe.Mail = "john@doe.example";
  Vcard quote = Card("Zed");
  quote.Title = "the \"boss\"\nof all";
  reader::vcardResult().add(quote);
  reader::vcardResult().add(doe);
  reader::vcardResult().add(Card("Ann"));

  const std::string path = dir_.File("out.csv");
  // A zero umask lets the mode check below see exactly the 0666 that WriteCsv creates the file
  // with. The old mask is restored right after.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(reader::WriteCsv(path));
  ::umask(old);

  // The rows come in key order. Each name column is four blanks and quoted for its leading blank.
  // The Title with a quote and a newline is quoted, with its quotes doubled.
  EXPECT_EQ(testutil::ReadFile(path),
            "\"    \",Ann,,,,,\n"
            "Doe John   ,\"Doe, John\",0301|0800,john@doe.example,,,\n"
            "\"    \",Zed,,,,,\"the \"\"boss\"\"\nof all\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message, "cvs file writen to:  " + path);
}

TEST_F(StoreTest, EmptyStoreGivesEmptyFile) {
  testutil::LogCapture capture(dir_.File("log"));
  const std::string path = dir_.File("out.csv");
  // The file is pre-filled, so an empty result proves that WriteCsv truncates it.
  testutil::WriteFile(path, std::string(10000, 'x'));
  EXPECT_TRUE(reader::WriteCsv(path));
  EXPECT_EQ(testutil::ReadFile(path), "");
  EXPECT_EQ(capture.Lines().back().message, "cvs file writen to:  " + path);
}

// More rows than one buffer holds: every buffer boundary must keep the bytes.
TEST_F(StoreTest, WriteCsvLargerThanBuffer) {
  testutil::LogCapture capture(dir_.File("log"));
  // Every seventh Org holds a comma, so quoted fields also fall on buffer boundaries. The check
  // below requires more than ten times 4096 bytes of output.
  for (int i = 0; i < 3000; ++i) {
    Vcard v = Card("name " + std::to_string(i), i % 7 == 0 ? "Org, Inc" : "Org");
    v.Tel = {std::to_string(i * 31), "0800"};
    reader::vcardResult().add(v);
  }
  const std::string path = dir_.File("out.csv");
  EXPECT_TRUE(reader::WriteCsv(path));
  const std::string written = testutil::ReadFile(path);
  EXPECT_GT(written.size(), 4096u * 10);
  EXPECT_EQ(written, ExpectedCsv());
}

TEST_F(StoreTest, WriteCsvFailures) {
  reader::vcardResult().add(Card("Ann"));
  struct Case {
    std::string path;
    std::string error;
  };
  // /dev/full opens fine but every write to it fails with no space left, so the third case
  // exercises the write path rather than the open path.
  const std::vector<Case> cases = {
      {dir_.path(), "open " + dir_.path() + ": is a directory"},
      {dir_.File("missing/out.csv"), "open " + dir_.File("missing/out.csv") + ": no such file or directory"},
      {"/dev/full", "write /dev/full: no space left on device"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    testutil::LogCapture capture(dir_.File("log"));
    EXPECT_FALSE(reader::WriteCsv(c.path));
    const auto lines = capture.Lines();
    // A failure logs an error line that has an error field but no message, then the same info line
    // as a success. That info line therefore does not mean the file was written.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].error, c.error);
    EXPECT_EQ(lines[0].raw.find("\"message\""), std::string::npos) << lines[0].raw;
    EXPECT_EQ(lines[1].level, "info");
    EXPECT_EQ(lines[1].message, "cvs file writen to:  " + c.path);
  }
}

TEST(StoreConcurrent, AddFromManyThreads) {
  testutil::TempDir dir;
  testutil::LogCapture capture(dir.File("log"));
  auto &store = reader::vcardResult();
  // This test has no fixture, so it clears the shared store itself.
  store.clear();
  constexpr int kThreads = 8;
  constexpr int kNames = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &store] {
      // Because 7 and 500 share no factor, each thread adds all 500 names, each in its own order.
      // One add per name is stored, and the other 8*500-500 = 3500 adds each log one duplicate
      // line.
      for (int i = 0; i < kNames; ++i) store.add(Card("card " + std::to_string((i * 7 + t) % kNames), "thread"));
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(store.size(), static_cast<size_t>(kNames));
  EXPECT_EQ(store.List().size(), static_cast<size_t>(kNames));
  size_t duplicates = 0;
  for (const auto &l : capture.Lines()) duplicates += l.message.rfind("duplicate adress:  card ", 0) == 0;
  EXPECT_EQ(duplicates, static_cast<size_t>(kThreads * kNames - kNames));
  store.clear();
}

}  // namespace
