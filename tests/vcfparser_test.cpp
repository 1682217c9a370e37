// The card listener and the parse driver end to end: vCard texts in, cards in
// the result store and log lines out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "qlang.h"
#include "storage.h"
#include "vcfparser.h"

namespace reader {
namespace {

// One log line: its level and its message as JSON string literal (empty when
// the line has no message).
struct LogEntry {
  std::string level;
  std::string message;
  bool operator==(const LogEntry &o) const { return level == o.level && message == o.message; }
};

std::ostream &operator<<(std::ostream &os, const LogEntry &e) { return os << e.level << ' ' << e.message; }

LogEntry L(const std::string &level, const std::string &message) { return {level, zlog::JsonString(message)}; }

std::string card(const std::string &lines) { return "BEGIN:VCARD\nVERSION:2.1\n" + lines + "END:VCARD\n"; }

// All bytes of a literal, NUL bytes included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

using Row = std::vector<std::string>;

// Points the logger at a temporary file, collects the syntax-error lines of
// this thread and starts every test with an empty store.
class VcfParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vcardResult().clear();
    std::string dir = ::testing::TempDir();
    logPath = dir + "vcfparser_test_XXXXXX";
    logFd = ::mkstemp(&logPath[0]);
    ASSERT_GE(logFd, 0);
    savedLevel = zlog::GlobalLevel();
    zlog::SetGlobalLevel(zlog::Level::Debug);
    zlog::SetOutput(logFd, logPath);
    parser::CaptureErrorsOnThisThread(&errors);
  }

  void TearDown() override {
    parser::CaptureErrorsOnThisThread(nullptr);
    zlog::SetOutput(STDERR_FILENO, "/dev/stderr");
    zlog::SetGlobalLevel(savedLevel);
    ::close(logFd);
    ::unlink(logPath.c_str());
    vcardResult().clear();
  }

  std::vector<LogEntry> Log() const {
    std::ifstream in(logPath, std::ios::binary);
    std::vector<LogEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
      LogEntry e;
      const std::string levelKey = "{\"level\":\"";
      if (line.compare(0, levelKey.size(), levelKey) == 0) {
        const size_t end = line.find('"', levelKey.size());
        e.level = line.substr(levelKey.size(), end - levelKey.size());
      }
      const std::string msgKey = ",\"message\":";
      const size_t m = line.find(msgKey);
      if (m != std::string::npos && line.back() == '}') {
        e.message = line.substr(m + msgKey.size(), line.size() - 1 - m - msgKey.size());
      }
      entries.push_back(e);
    }
    return entries;
  }

  bool Logged(const LogEntry &want) const {
    for (const LogEntry &e : Log()) {
      if (e == want) return true;
    }
    return false;
  }

  // The stored card with formatted name fn as its CSV row: name, Fn, Tel
  // joined by "|", Mail, Categorie, Org, Title.
  Row Card(const std::string &fn) const {
    for (const auto &row : vcardResult().List()) {
      if (row.at(1) == fn) return row;
    }
    ADD_FAILURE() << "no card with FN '" << fn << "' in the store";
    return Row(7);
  }

  std::string logPath;
  int logFd = -1;
  zlog::Level savedLevel = zlog::Level::Debug;
  std::string errors;
};

TEST_F(VcfParserTest, TextWithoutCardsLogsOnlyProg) {
  for (const char *text : {"", "\n", "\n\r\n\n"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    ASSERT_EQ(::lseek(logFd, 0, SEEK_SET), 0);
    EXPECT_EQ(VCFParser(text), "IO");
    EXPECT_EQ(Log(), std::vector<LogEntry>{L("info", "prog")});
    EXPECT_EQ(vcardResult().size(), 0u);
  }
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, FrameOnlyCardIsStoredEmpty) {
  VCFParser(card(""));
  const std::vector<LogEntry> want = {L("info", "begin"), L("info", "{{    }  []    }"), L("info", "prog")};
  EXPECT_EQ(Log(), want);
  ASSERT_EQ(vcardResult().size(), 1u);
  EXPECT_EQ(Card(""), (Row{"    ", "", "", "", "", "", ""}));
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, NameComponents) {
  VCFParser(card("N:Doe;John;;;\nFN:John Doe\n"));
  EXPECT_EQ(Card("John Doe")[0], "Doe John   ");
  EXPECT_TRUE(Logged(L("info", "{{Doe John   } John Doe []    }")));

  // A second N line replaces only the components it holds.
  vcardResult().clear();
  VCFParser(card("N:Doe;John;Quincy;Dr.;Jr.\nN:Smith;;;;Sr.\nFN:X\n"));
  EXPECT_EQ(Card("X")[0], "Smith John Quincy Dr. Sr.");
  vcardResult().clear();
  VCFParser(card("N:Doe;John;Quincy;Dr.;Jr.\nN:;Jim;;Prof.;\nFN:Y\n"));
  EXPECT_EQ(Card("Y")[0], "Doe Jim Quincy Prof. Jr.");
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, RepeatedProperties) {
  VCFParser(card("FN:First\nTEL:0301\nEMAIL:a@x.de\nFN:Second\nTEL:0800\nEMAIL:b@x.de\n"));
  ASSERT_EQ(vcardResult().size(), 1u);
  // The last FN is the card's key; the last EMAIL wins; all TEL lines count.
  EXPECT_EQ(Card("Second"), (Row{"    ", "Second", "0301|0800", "b@x.de", "", "", ""}));
  const std::vector<LogEntry> want = {
      L("info", "begin"),           L("debug", "FN: First"),       L("debug", "Telefon: 0301"),
      L("debug", "Mail: a@x.de"),   L("debug", "FN: Second"),      L("debug", "Telefon: 0800"),
      L("debug", "Mail: b@x.de"),   L("info", "{{    } Second [0301 0800] b@x.de   }"),
      L("info", "prog"),
  };
  EXPECT_EQ(Log(), want);
}

TEST_F(VcfParserTest, EachPropertyLandsInItsOwnField) {
  for (const char *lines : {"FN:A\nEMAIL:a@x.de\nCATEGORIES:Friends,Work\nORG:Firm\nTITLE:Boss\n",
                            "TITLE:Boss\nORG:Firm\nCATEGORIES:Friends,Work\nEMAIL:a@x.de\nFN:A\n"}) {
    SCOPED_TRACE(lines);
    vcardResult().clear();
    VCFParser(card(lines));
    EXPECT_EQ(Card("A"), (Row{"    ", "A", "", "a@x.de", "Friends,Work", "Firm", "Boss"}));
  }
  EXPECT_TRUE(Logged(L("debug", "Categorie: Friends,Work")));
  EXPECT_TRUE(Logged(L("debug", "Org: Firm")));
  EXPECT_TRUE(Logged(L("debug", "Title: Boss")));
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, DashValuesAreStoredUnchanged) {
  // A lone '-' is a token of its own, several written together are text.
  VCFParser(card("FN:Dash\nTEL:-\nTEL:---\n"));
  EXPECT_EQ(Card("Dash")[2], "-|---");
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, QuotedPrintableFormattedName) {
  VCFParser(card("FN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=4A=C3=BC=72\nTITLE:Boss \n"));
  const std::string fn = "J\xC3\xBCr";
  // Only the quoted-printable value is decoded; the next line keeps its blank.
  EXPECT_EQ(Card(fn), (Row{"    ", fn, "", "", "", "", "Boss "}));
  EXPECT_TRUE(Logged(L("debug", "quoted: '=4A=C3=BC=72' -> '" + fn + "'")));
  EXPECT_TRUE(Logged(L("debug", "FN: " + fn)));
  int quotedLines = 0;
  for (const LogEntry &e : Log()) quotedLines += e.message.rfind("\"quoted: ", 0) == 0;
  EXPECT_EQ(quotedLines, 1);
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, ComponentsAfterQuotedPrintableComponentAreDecoded) {
  struct Case {
    const char *nLine;
    const char *name;
  } cases[] = {
      // The given name goes through the decoder too and loses its blank.
      {"N;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC;Hans ;;;\n", "M\xC3\xBC Hans   "},
      {"N:Doe;Hans ;;;\n", "Doe Hans    "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nLine);
    vcardResult().clear();
    VCFParser(card(std::string(c.nLine) + "FN:Hans\n"));
    EXPECT_EQ(Card("Hans")[0], c.name);
  }
  EXPECT_TRUE(Logged(L("debug", "quoted: 'Hans ' -> 'Hans'")));
  EXPECT_EQ(errors, "");
}

TEST_F(VcfParserTest, PropertyWithoutReachableValueStoresNothing) {
  // Every line of the second card ends before its value: nothing of the
  // first card (nor of the second card's own earlier lines) may leak into
  // its fields.
  const std::string text = card("FN:Anna\nEMAIL:anna@x.de\nTEL:0301\nORG:Firm\nTITLE:Boss\n") +
                           card("FN:Bert\nORG:Old Firm\n"
                                "TEL;CELL 0172 1234567\n"
                                "TEL;HOME;030 1234\n"
                                "EMAIL\n"
                                "ORG;CHARSET=UTF-8:New Firm\n"
                                "TITLE\n"
                                "CATEGORIES\n");
  VCFParser(text);
  EXPECT_EQ(Card("Anna"), (Row{"    ", "Anna", "0301", "anna@x.de", "", "Firm", "Boss"}));
  EXPECT_EQ(Card("Bert"), (Row{"    ", "Bert", "", "", "", "Old Firm", ""}));
  EXPECT_TRUE(Logged(L("info", "{{    } Bert []   Old Firm }")));
  // A line without value logs no property line either.
  int bertLines = 0;
  for (const LogEntry &e : Log()) bertLines += e.message == zlog::JsonString("FN: Bert");
  EXPECT_EQ(bertLines, 1);
  EXPECT_FALSE(Logged(L("debug", "Telefon: Bert")));
  EXPECT_FALSE(Logged(L("debug", "Org: Bert")));
  EXPECT_NE(errors.find("line 13:4 mismatched input 'CELL 0172 1234567'"), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 16:3 mismatched input ';' expecting ':'"), std::string::npos) << errors;
}

TEST_F(VcfParserTest, FormattedNameWithoutValueStaysEmpty) {
  VCFParser(card("FN:Anna\nEMAIL:anna@x.de\n") + card("EMAIL:bert@x.de\nFN\nTEL:0301\nTEL;CELL\n"));
  ASSERT_EQ(vcardResult().size(), 2u);
  EXPECT_EQ(Card(""), (Row{"    ", "", "0301", "bert@x.de", "", "", ""}));
  EXPECT_EQ(Card("Anna")[3], "anna@x.de");
  EXPECT_NE(errors.find("line 9:2 mismatched input '\\n' expecting {':', ';'}"), std::string::npos) << errors;
}

TEST_F(VcfParserTest, ValueReachedButEmptyIsStoredEmpty) {
  // The value rule was entered and failed at its start: its (empty) text
  // is the property's value, unlike a line that never reached a value.
  VCFParser(card("FN:Anna\nTEL:0301\nTEL;CELL:\nEMAIL:a@x.de\nEMAIL;INTERNET:\n"));
  EXPECT_EQ(Card("Anna"), (Row{"    ", "Anna", "0301|", "", "", "", ""}));
  EXPECT_TRUE(Logged(L("info", "{{    } Anna [0301 ]    }")));
}

TEST_F(VcfParserTest, InvalidUtf8AndNulBytesNeverStopTheCard) {
  struct Case {
    std::string text;
    const char *fn;
  } cases[] = {
      {card(std::string("FN:Ann\xFF") + "\nTEL:1\n"), "Ann"},
      {card(bytes("FN:Ann\0e\nTEL:1\n")), "Ann"},
      {card(std::string("FN:A\n\xC3\x28\nTEL:1\n")), "A"},
      {card(std::string("FN:A\nTEL:0\xE2\x82 1\n")), "A"},
      {card(bytes("FN:A\nEMAIL:\0\0a@x.de\n")), "A"},
      {bytes("BEGIN:VC\0ARD\nVERSION:2.1\nFN:A\nEND:VCARD\n"), "A"},
      {std::string("BEGIN:VCARD\nVERSION:2.1\xFE\nFN:A\nEND:VCARD\xC0\n"), "A"},
      {std::string("BEGIN:VCARD\nVERSION:2.1\nFN:A\nEND\xED\xA0\x80:VCARD\n"), "A"},
      {std::string("\xEF\xBB\xBF") + card("FN:A\n"), "A"},
      {card("N;ENCODING=QUOTED-PRINTABLE:=41=00=FF;B;;;\nFN:A\n"), "A"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    vcardResult().clear();
    EXPECT_EQ(VCFParser(c.text), "IO");
    ASSERT_EQ(vcardResult().size(), 1u);
    Card(c.fn);
  }
  // A decoded value may hold any byte; it is stored as it is.
  EXPECT_EQ(Card("A")[0], bytes("A\0\xFF B   "));
}

TEST_F(VcfParserTest, UnknownPropertyEndsTheCard) {
  VCFParser(card("FN:Ann\nEMAIL:ann@x.de\nADR;HOME:;;Street 1;City;;;\nTEL:0301\nTITLE:Boss\n") +
            card("FN:Bob\nTEL:0800\n"));
  // Properties before ADR are kept, those after it are lost; the next card is
  // parsed normally.
  EXPECT_EQ(Card("Ann"), (Row{"    ", "Ann", "", "ann@x.de", "", "", ""}));
  EXPECT_EQ(Card("Bob"), (Row{"    ", "Bob", "0800", "", "", "", ""}));
  EXPECT_EQ(errors, "line 5:0 mismatched input 'ADR' expecting 'END'\n");
  EXPECT_FALSE(Logged(L("debug", "Telefon: 0301")));
}

TEST_F(VcfParserTest, LogLinesOfOneCardInOrder) {
  VCFParser(card("N:Doe;John;;;\nFN:John Doe\nTEL;WORK;VOICE:0301\nTEL:0800\n"));
  const std::vector<LogEntry> want = {
      L("info", "begin"),
      L("debug", "FN: John Doe"),
      L("debug", "Telefon: 0301"),
      L("debug", "Telefon: 0800"),
      L("info", "{{Doe John   } John Doe [0301 0800]    }"),
      L("info", "prog"),
  };
  EXPECT_EQ(Log(), want);
}

TEST_F(VcfParserTest, ValuesNeverComeFromPastTheirLine) {
  // Error recovery may delete a line end and take the next line's first word
  // as the value; such a value is stored empty, as if its line had ended
  // after the ':'.
  struct Case {
    const char *name;
    std::string lines;
    Row row;
    std::vector<std::string> debug;  // the property lines logged, in order
  } cases[] = {
      {"empty EMAIL before a phone's own line (Sony Ericsson)",
       "FN:Erik\nEMAIL;INTERNET:erik@example.se\nEMAIL;INTERNET:\nX-IRMC-LUID:0002000000A1\n",
       {"    ", "Erik", "", "", "", "", ""},
       {"FN: Erik", "Mail: erik@example.se", "Mail: "}},
      {"N ending after its given name before a custom line (Android)",
       "FN:John Doe\nN:Doe;John;\nX-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Johnny;1;;;;;;;;;;;;;\n",
       {"Doe John   ", "John Doe", "", "", "", "", ""},
       {"FN: John Doe"}},
      {"the same before a BASE64 photo: no decoding of the next line",
       "FN:Jane\nN:Roe;Jane;\nPHOTO;ENCODING=BASE64:/9j/4AAQ\n",
       {"Roe Jane   ", "Jane", "", "", "", "", ""},
       {"FN: Jane"}},
      {"empty FN before an unknown line: the empty key", "FN:\nNOTE:x\n", {"    ", "", "", "", "", "", ""}, {"FN: "}},
      {"empty TEL before an unknown line appends an empty number",
       "FN:Tom\nTEL:0301\nTEL;CELL:\nX-SIP:1\n",
       {"    ", "Tom", "0301|", "", "", "", ""},
       {"FN: Tom", "Telefon: 0301", "Telefon: "}},
      {"empty ORG, TITLE and CATEGORIES", "FN:Ida\nORG:\nURL:x\n", {"    ", "Ida", "", "", "", "", ""},
       {"FN: Ida", "Org: "}},
      {"a ':' recovered on the next line keeps its value", "FN:Kim\nTEL;CELL\n:0172\n",
       {"    ", "Kim", "0172", "", "", "", ""}, {"FN: Kim", "Telefon: 0172"}},
      {"a quoted-printable word on the next line is neither stored nor decoded",
       "FN:Uma\nTITLE:\n=41=42\n",
       {"    ", "Uma", "", "", "", "", ""},
       {"FN: Uma", "Title: "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vcardResult().clear();
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    ASSERT_EQ(::lseek(logFd, 0, SEEK_SET), 0);
    VCFParser(card(c.lines));
    ASSERT_EQ(vcardResult().size(), 1u);
    EXPECT_EQ(Card(c.row[1]), c.row);
    std::vector<std::string> debug;
    for (const LogEntry &e : Log()) {
      if (e.level == "debug") debug.push_back(e.message);
      EXPECT_NE(e.level, "error") << e.message;
    }
    std::vector<std::string> want;
    for (const std::string &m : c.debug) want.push_back(zlog::JsonString(m));
    EXPECT_EQ(debug, want);
  }
  // The tree and the messages are those of the grammar, unchanged.
  EXPECT_NE(errors.find("line 5:15 extraneous input '\\n' expecting {'-', QUOTPRINT, W7BIT}"), std::string::npos)
      << errors;
}

TEST_F(VcfParserTest, ParseGoesOnAtTheNextCardAfterAnEarlyStop) {
  const std::string one = card("FN:One\n");  // 4 lines
  const std::string two = card("FN:Two\n");
  const std::string warn5 = "parse stopped at line 5; lines skipped up to the next BEGIN: line";
  struct Case {
    const char *name;
    std::string text;
    size_t cards;
    std::vector<std::string> warns;
    size_t parses;  // "prog" lines: one per parse
  } cases[] = {
      {"no stop", one + two, 2, {}, 1},
      {"blank line between cards", one + "\n" + two, 2, {}, 2},
      {"blank lines of blanks, tabs and CRs", one + "\r\n \t\n\n" + two, 2, {}, 2},
      {"blank lines after the last card", one + two + "\n \t\n\n", 2, {}, 1},
      {"stray END line", one + "END:VCARD\n" + two, 2, {warn5}, 2},
      {"a run of stray END lines", one + "END:VCARD\nEND:VCARD\n\nEND:VCARD\n" + two, 2, {warn5}, 2},
      {"lower-case card", one + "begin:vcard\nVERSION:2.1\nFN:Low\nEND:VCARD\n" + two, 2, {warn5}, 2},
      {"text before the first card", "\n# a comment\n" + one, 1,
       {"parse stopped at line 2; lines skipped up to the next BEGIN: line"}, 2},
      {"stray text at the end", one + "\n\nx", 1, {warn5}, 1},
      {"several stops", one + "x\n" + two + "y\n" + one, 2,
       {warn5, "parse stopped at line 10; lines skipped up to the next BEGIN: line"}, 3},
      // The grammar reads it as a card with syntax errors, stored without name.
      {"a BEGIN: line that is not a vCard", one + "x\nBEGIN:VCALENDAR\nEND:VCALENDAR\n" + two, 3, {warn5}, 2},
      {"a line beginning with a blank does not begin a card", one + "x\n BEGIN:VCARD\n" + two, 2, {warn5}, 2},
      // The lexer drops characters that form no token; they are skipped text
      // all the same.
      {"a line of characters that form no token", one + "(\xC3\xBC)\n" + two, 2, {warn5}, 2},
      {"characters that form no token before a blank", one + "!! \n\n" + two, 2, {warn5}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vcardResult().clear();
    ASSERT_EQ(::ftruncate(logFd, 0), 0);
    ASSERT_EQ(::lseek(logFd, 0, SEEK_SET), 0);
    EXPECT_EQ(VCFParser(c.text), "IO");
    EXPECT_EQ(vcardResult().size(), c.cards);
    std::vector<std::string> warns;
    size_t parses = 0;
    for (const LogEntry &e : Log()) {
      if (e.level == "warn") warns.push_back(e.message);
      parses += e == L("info", "prog");
    }
    std::vector<std::string> want;
    for (const std::string &m : c.warns) want.push_back(zlog::JsonString(m));
    EXPECT_EQ(warns, want);
    EXPECT_EQ(parses, c.parses);
  }
}

TEST_F(VcfParserTest, ResumedParseCountsLinesFromTheStartOfTheText) {
  // Each parse walks its own tree: "prog", then the warn event, then the
  // next parse.  Syntax-error lines of the second parse count from line 1 of
  // the whole text; nothing between the stop and the next card is lexed, so
  // the characters that form no token there are never reported.
  VCFParser(card("FN:One\n") + "\n!!!\n" + card("FN:Two\nTEL;CELL 0301\n"));
  EXPECT_EQ(errors, "line 10:4 mismatched input 'CELL 0301' expecting {'BBS', 'CAR', 'CELL', 'CHARSET', "
                    "'ENCODING', 'FAX', 'HOME', 'ISDN', 'MODEM', 'MSG', 'PAGER', 'PREF', 'VIDEO', 'VOICE', 'WORK'}\n");
  const std::vector<LogEntry> want = {
      L("info", "begin"),
      L("debug", "FN: One"),
      L("info", "{{    } One []    }"),
      L("info", "prog"),
      L("warn", "parse stopped at line 5; lines skipped up to the next BEGIN: line"),
      L("info", "begin"),
      L("debug", "FN: Two"),
      L("info", "{{    } Two []    }"),
      L("info", "prog"),
  };
  EXPECT_EQ(Log(), want);
}

// Parses on several threads at once share nothing but the store.
class VcfParserConcurrentTest : public VcfParserTest {};

TEST_F(VcfParserConcurrentTest, ParsesFillTheirOwnCards) {
  // Syntax-error capture is per thread; these texts have no errors.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string text;
      for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        text += card("N:Fam" + id + ";Giv;;;\nFN:Card " + id + "\nTEL:" + id + "\nEMAIL:" + id + "@x.de\n");
      }
      VCFParser(text);
    });
  }
  for (std::thread &th : threads) th.join();
  ASSERT_EQ(vcardResult().size(), static_cast<size_t>(kThreads * 20));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 20; i += 7) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(Card("Card " + id), (Row{"Fam" + id + " Giv   ", "Card " + id, id, id + "@x.de", "", "", ""}));
    }
  }
}

}  // namespace
}  // namespace reader
