// The QLang grammar: its tables, the tokens of the lexer, the syntax-error
// lines of lexer and parser, the value texts and the walk order.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "QLangBaseListener.h"
#include "qlang.h"

namespace {

using parser::QLangParser;

// Runs one parse over text and returns its syntax-error lines.
struct Parse {
  explicit Parse(const std::string &text) : stream(text) {
    lexer = parser::NewQLangLexer(&stream);
    tokens = std::make_unique<antlr4::CommonTokenStream>(lexer.get());
    qparser = parser::NewQLangParser(tokens.get());
    parser::CaptureErrorsOnThisThread(&errors);
    tree = qparser->prog();
    // Capture is switched off before the constructor returns, so nothing reported later on this
    // thread is written into this object's string, which is destroyed with the Parse.
    parser::CaptureErrorsOnThisThread(nullptr);
  }
  // Members are built in declaration order and the lexer is given this stream's address, so it
  // must come first; destruction runs in reverse, parser before tokens before lexer before stream.
  parser::Utf8InputStream stream;
  std::unique_ptr<parser::QLangLexer> lexer;
  std::unique_ptr<antlr4::CommonTokenStream> tokens;
  std::unique_ptr<QLangParser> qparser;
  // Root context of the parse, set by the constructor; callers read it only while this Parse is
  // alive.
  QLangParser::ProgContext *tree = nullptr;
  // One message per line, each ending in "\n", as expectMessages rebuilds them.
  std::string errors;
};

// A full card frame with line3 as its third line; line3 may hold "\n" to add further lines, as in
// "N;\nN;".
std::string card(const std::string &line3) {
  return "BEGIN:VCARD\nVERSION:2.1\n" + line3 + "\nEND:VCARD\n";
}
std::string card4(const std::string &line4) {
  return "BEGIN:VCARD\nVERSION:2.1\nFN:Sample\n" + line4 + "\nEND:VCARD\n";
}

// Pins the sizes of both serialized grammars, so any change to the grammar or its generated tables
// shows here first.
TEST(GrammarTables, SerializedGrammarsHaveTheExpectedShape) {
  // An empty text is enough: the tables are read from the lexer and parser objects, not from a
  // parse.
  Parse p("");
  const auto &lexAtn = p.lexer->getATN();
  size_t lexTransitions = 0;
  // Sums the outgoing transitions of every lexer ATN state.
  for (auto *s : lexAtn.states) lexTransitions += s->transitions.size();
  EXPECT_EQ(p.lexer->getSerializedATN().size(), 2531u);
  EXPECT_EQ(lexAtn.states.size(), 297u);
  EXPECT_EQ(lexTransitions, 300u);
  EXPECT_EQ(lexAtn.getNumberOfDecisions(), 6u);
  EXPECT_EQ(lexAtn.ruleToStartState.size(), 39u);
  EXPECT_EQ(lexAtn.modeToStartState.size(), 1u);

  const auto &parAtn = p.qparser->getATN();
  EXPECT_EQ(p.qparser->getSerializedATN().size(), 2061u);
  EXPECT_EQ(parAtn.states.size(), 240u);
  EXPECT_EQ(parAtn.ruleToStartState.size(), 29u);
  EXPECT_EQ(parAtn.getNumberOfDecisions(), 18u);
  // Rule i's start state is numbered 2*i; for rule 16, "value" (see below), that is state 32.
  for (size_t i = 0; i < parAtn.ruleToStartState.size(); ++i)
    EXPECT_EQ(parAtn.ruleToStartState[i]->stateNumber, static_cast<int>(2 * i)) << "rule " << i;
}

// The runtime's lexer simulation counts its calls in a static counter that
// no lock guards; parses in several threads must never enter it.  The
// runtime is not built for ThreadSanitizer, which would not see that race.
TEST(GrammarTables, LexersNeverEnterTheRuntimesSimulation) {
  // Read before the parse, so any lexer call into the runtime's simulation during it raises the
  // counter.
  const int before = antlr4::atn::LexerATNSimulator::match_calls;
  // The tab and the parentheses fit no token, which drives the lexer down its error path as well
  // as its normal one.
  Parse p("BEGIN:VCARD\nVERSION:2.1\nFN:A\t(x)\nEND:VCARD\n");
  // Confirms the error path was really taken, otherwise an unchanged counter would prove less.
  EXPECT_NE(p.errors.find("token recognition error"), std::string::npos) << p.errors;
  EXPECT_EQ(antlr4::atn::LexerATNSimulator::match_calls, before);
}

TEST(GrammarTables, TokenNamesAndNumbers) {
  Parse p("");
  const auto &voc = p.qparser->getVocabulary();
  const std::vector<std::string> display = {
      "':'", "'2.1'", "';'", "'='", "'-'", "'7BIT'", "'8BIT'", "'QUOTED-PRINTABLE'", "'BASE64'",
      "'BEGIN'", "'END'", "'VCARD'", "'VERSION'", "'N'", "'FN'", "'TEL'", "'CATEGORIES'",
      "'EMAIL'", "'ORG'", "'TITLE'", "'BBS'", "'CAR'", "'CELL'", "'CHARSET'", "'ENCODING'",
      "'FAX'", "'HOME'", "'INTERNET'", "'ISDN'", "'MODEM'", "'MSG'", "'PAGER'", "'PREF'",
      "'VIDEO'", "'VOICE'", "'WORK'", "QUOTPRINT", "W7BIT", "CRLF"};
  // Types run from 1 to 39: literal tokens show their quoted text and the others their symbolic
  // name, so type 13 is 'VERSION', as in the lexer's "13:VERSION" below, and 37 to 39 are
  // QUOTPRINT, W7BIT and CRLF.
  for (size_t t = 1; t <= 39; ++t) EXPECT_EQ(voc.getDisplayName(t), display[t - 1]) << t;
  EXPECT_EQ(p.lexer->getRuleNames().front(), "T__0");
  EXPECT_EQ(p.lexer->getRuleNames().back(), "CRLF");
  EXPECT_EQ(p.qparser->getRuleNames()[16], "value");
  EXPECT_EQ(p.lexer->getGrammarFileName(), "QLang.g4");
}

// ---------------------------------------------------------------------------
// Lexer

std::string lex(const std::string &text, std::string *errors = nullptr) {
  // Lexes text alone, without a parser, and renders each token as "type:text" joined by single
  // blanks; "VERSION:2.1\n" gives "13:VERSION 1:: 2:2.1 39:\n".
  parser::Utf8InputStream stream(text);
  auto lexer = parser::NewQLangLexer(&stream);
  // Errors go to a local first and are copied out only when the caller passed a place for them.
  std::string captured;
  parser::CaptureErrorsOnThisThread(&captured);
  std::string out;
  for (auto t = lexer->nextToken(); t->getType() != antlr4::Token::EOF; t = lexer->nextToken()) {
    if (!out.empty()) out += " ";
    out += std::to_string(t->getType()) + ":" + t->getText();
  }
  // Capture ends before captured goes out of scope.
  parser::CaptureErrorsOnThisThread(nullptr);
  if (errors) *errors = captured;
  return out;
}

TEST(Lexer, TokenSequences) {
  struct Case {
    std::string text, tokens, errors;
  };
  // The lexer takes the longest match: "2.1 " is one W7BIT (38) rather than '2.1' plus a blank,
  // and "HOMER" is W7BIT while "HOME" of the same length as the keyword is 'HOME' (27). An error's
  // text can span several characters, as '\rB' and '\r\r' show, and a byte that is not valid UTF-8
  // is reported as U+FFFD.
  const std::vector<Case> cases = {
      {"VERSION:2.1\n", "13:VERSION 1:: 2:2.1 39:\n", ""},
      {"VERSION:2.1 \n", "13:VERSION 1:: 38:2.1  39:\n", ""},
      {"VERSION:2.10", "13:VERSION 1:: 38:2.10", ""},
      {"FN:HOME", "15:FN 1:: 27:HOME", ""},
      {"FN:N", "15:FN 1:: 14:N", ""},
      {"FN:HOMER", "15:FN 1:: 38:HOMER", ""},
      {"begin:vcard", "38:begin 1:: 38:vcard", ""},
      {"BEGIN:VCARD ", "10:BEGIN 1:: 38:VCARD ", ""},
      {"=C3=BC", "37:=C3=BC", ""},
      {"=C3=BC=", "37:=C3=BC=", ""},
      {"==", "37:==", ""},
      {"=", "4:=", ""},
      {"=c3=bc", "4:= 38:c3 4:= 38:bc", ""},
      {"=C3=BCller", "37:=C3=BC 38:ller", ""},
      {"ENCODING=QUOTED-PRINTABLE", "25:ENCODING 4:= 8:QUOTED-PRINTABLE", ""},
      {"ENCODING=8BIT", "25:ENCODING 37:=8B 38:IT", ""},
      {"=7BIT", "37:=7B 38:IT", ""},
      {"=BASE64", "37:=BA 38:SE64", ""},
      {"QUOTED-PRINTABLEX", "38:QUOTED-PRINTABLEX", ""},
      {"-", "5:-", ""},
      {"--", "38:--", ""},
      {"a-b", "38:a-b", ""},
      {"N: Doe", "14:N 1:: 38: Doe", ""},
      {"+49 30 1234", "38:+49 30 1234", ""},
      {"a\tb", "38:a 38:b", "line 1:1 token recognition error at: '\t'\n"},
      {"M\xC3\xBCller", "38:M 38:ller", "line 1:1 token recognition error at: '\xC3\xBC'\n"},
      {"\xEF\xBB\xBF" "BEGIN", "10:BEGIN", "line 1:0 token recognition error at: '\xEF\xBB\xBF'\n"},
      {"+49 (30) 1234", "38:+49  38:30 38: 1234",
       "line 1:4 token recognition error at: '('\nline 1:7 token recognition error at: ')'\n"},
      {"A\rB", "38:A", "line 1:1 token recognition error at: '\rB'\n"},
      {"A\r\r\n", "38:A 39:\n", "line 1:1 token recognition error at: '\r\r'\n"},
      {"A\r", "38:A", "line 1:1 token recognition error at: '\r'\n"},
      {"A\r\tB", "38:A 38:B", "line 1:1 token recognition error at: '\r\t'\n"},
      {"\n\r\n", "39:\n 39:\r\n", ""},
      {"\xC3\xBC" "A", "38:A", "line 1:0 token recognition error at: '\xC3\xBC'\n"},
      {"", "", ""},
      // Invalid UTF-8 and NUL bytes are characters like any other that fit no token.
      {std::string("A\xFF" "B\0C", 5), "38:A 38:B 38:C",
       std::string("line 1:1 token recognition error at: '\xEF\xBF\xBD'\n"
                   "line 1:3 token recognition error at: '") +
           '\0' + "'\n"},
  };
  for (const auto &c : cases) {
    std::string errors;
    // PrintToString shows control and non-ASCII bytes escaped in the failure message.
    EXPECT_EQ(lex(c.text, &errors), c.tokens) << testing::PrintToString(c.text);
    EXPECT_EQ(errors, c.errors) << testing::PrintToString(c.text);
  }
}

TEST(Lexer, ColumnsCountCodePointsAndLinesCountLineFeeds) {
  parser::Utf8InputStream stream("\xC3\xBC" "A\nB\r\nC");
  auto lexer = parser::NewQLangLexer(&stream);
  std::string errors;
  // Captured so the error for "ü" does not go to the default output.
  parser::CaptureErrorsOnThisThread(&errors);
  std::vector<std::string> pos;
  for (auto t = lexer->nextToken(); t->getType() != antlr4::Token::EOF; t = lexer->nextToken())
    pos.push_back(std::to_string(t->getLine()) + ":" + std::to_string(t->getCharPositionInLine()));
  parser::CaptureErrorsOnThisThread(nullptr);
  // Tokens A, LF, B, CRLF, C in order; the "ü" makes no token.
  EXPECT_EQ(pos, (std::vector<std::string>{"1:1", "1:2", "2:0", "2:1", "3:0"}));
}

// ---------------------------------------------------------------------------
// Parser messages

const std::string TELSET =
    "{'BBS', 'CAR', 'CELL', 'CHARSET', 'ENCODING', 'FAX', 'HOME', 'ISDN', 'MODEM', 'MSG', "
    "'PAGER', 'PREF', 'VIDEO', 'VOICE', 'WORK'}";
// Each set is the text the parser prints for the tokens it expected at that point; MAILSET follows
// EMAIL's ';', as the cases show.
const std::string MAILSET = "{'HOME', 'INTERNET', 'PREF', 'WORK'}";
// What a value may start with, printed for example after "FN:".
const std::string VALSET = "{'-', QUOTPRINT, W7BIT}";
// The encodings accepted after "ENCODING=", printed when none follows.
const std::string ENCSET = "{'7BIT', '8BIT', 'QUOTED-PRINTABLE', 'BASE64'}";
// The only parameter names N, FN and their like accept after ';'.
const std::string PARAMSET = "{'CHARSET', 'ENCODING'}";
// A name component may also be empty, so ';' is in the set after "N:".
const std::string NAMESET = "{';', '-', QUOTPRINT, W7BIT}";
// What must follow a property name: ':' for the value or ';' for a parameter.
const std::string SEPSET = "{':', ';'}";

struct MessageCase {
  std::string text;
  std::vector<std::string> lines;
};

// Joins the expected lines with "\n" after each and compares them with the whole error string, so
// an empty list asserts that the text produces no message at all.
void expectMessages(const std::vector<MessageCase> &cases) {
  for (const auto &c : cases) {
    std::string want;
    for (const auto &l : c.lines) want += l + "\n";
    EXPECT_EQ(Parse(c.text).errors, want) << testing::PrintToString(c.text);
  }
}

// Column numbers are zero-based code-point offsets: in "BEGIN:\n" the LF at column 6 is where
// 'VCARD' was missing.
TEST(ParserMessages, CardFrame) {
  expectMessages({
      {"", {}},
      {"\n\n\n", {}},
      {"NOTE:x\nBEGIN:VCARD\n", {}},
      {"begin:vcard\n\tjunk(\n", {}},
      {"END:VCARD\nBEGIN:VCARD\n", {}},
      {"\xEF\xBB\xBF" "BEGIN:VCARD\nVERSION:2.1\nEND:VCARD\n",
       {"line 1:0 token recognition error at: '\xEF\xBB\xBF'"}},
      {card("FN:A") + "\n" + card("FN:B") + "\t(\n", {}},
      {card("FN:A") + card("FN:B"), {}},
      {"BEGIN:VCARD\nVERSION:2.1\nFN:A\nADR:x\nTEL:1\n\n\nBEGIN:VCARD\nVERSION:2.1\nEND:VCARD\n",
       {"line 4:0 mismatched input 'ADR' expecting 'END'"}},
      {"BEGIN:VCARD\nVERSION:2.1\nFN:A\n", {"line 4:0 mismatched input '<EOF>' expecting 'END'"}},
      {"BEGIN:VCARD\nVERSION:2.1\nFN:A\n" + card("FN:B"),
       {"line 4:0 mismatched input 'BEGIN' expecting 'END'"}},
      {"BEGIN:VCARD\nN:Doe;;;;\nEND:VCARD\n", {"line 2:0 mismatched input 'N' expecting 'VERSION'"}},
      {"BEGIN:VCARD\nNOTE:x\nFN:A\nEND:VCARD\n",
       {"line 2:0 mismatched input 'NOTE' expecting 'VERSION'"}},
      {"BEGIN:VCARD\nVERSION:3.0\nFN:A\nEND:VCARD\n",
       {"line 2:8 mismatched input '3.0' expecting '2.1'"}},
      {"BEGIN:VCARD\nFN:A\nVERSION:2.1\nTEL:1\nEND:VCARD\n",
       {"line 2:0 mismatched input 'FN' expecting 'VERSION'",
        "line 3:0 mismatched input 'VERSION' expecting 'END'"}},
      {"BEGIN:\nVERSION:2.1\nEND:VCARD\n", {"line 1:6 missing 'VCARD' at '\\n'"}},
      {"BEGIN:\r\nVERSION:2.1\r\nEND:VCARD\r\n", {"line 1:6 missing 'VCARD' at '\\r\\n'"}},
      {"BEGIN:VCARD \nVERSION:2.1\nEND:VCARD\n",
       {"line 1:6 mismatched input 'VCARD ' expecting 'VCARD'"}},
      {"BEGIN:VCARD\nVERSION:2.1\nEND:VCARD \n" + card("FN:B"),
       {"line 3:4 mismatched input 'VCARD ' expecting 'VCARD'"}},
      {"BEGIN:VCARD\nVERSION:2.1 \nEND:VCARD\n",
       {"line 2:8 mismatched input '2.1 ' expecting '2.1'"}},
      {"BEGIN:VCARD\nVERSION:2.1\nEND:VCARD", {"line 3:9 missing CRLF at '<EOF>'"}},
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nEND:VCARD\r\n", {}},
  });
}

// An N value needs exactly four ';': in "N:Doe;John;;Dr." the LF sits at column 15 (N 0, ':' 1,
// "Doe" 2 to 4, ';' 5, "John" 6 to 9, ';' 10 and 11, "Dr." 12 to 14), where the fourth ';' is
// reported missing, while a fifth ';' is extraneous.
TEST(ParserMessages, ItemsAndName) {
  expectMessages({
      {card("N:Doe;John;;;"), {}},
      {card(""), {}},
      {card("N;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:=4D=C3=BC;Hans;;;"), {}},
      {card("N:Doe"), {"line 3:5 mismatched input '\\n' expecting ';'"}},
      {card("N:Doe;John"), {"line 3:10 mismatched input '\\n' expecting ';'"}},
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nEND:VCARD\r\n",
       {"line 3:10 mismatched input '\\r\\n' expecting ';'"}},
      {card("N:Doe;John;;Dr."), {"line 3:15 missing ';' at '\\n'"}},
      {card("N:Doe;John;;;;"), {"line 3:13 extraneous input ';' expecting CRLF"}},
      {card("N:Doe;John;;;Jr.;x"), {"line 3:16 mismatched input ';' expecting CRLF"}},
      {card("N:"), {"line 3:2 mismatched input '\\n' expecting " + NAMESET}},
      {card("N"), {"line 3:1 mismatched input '\\n' expecting " + SEPSET}},
      {card("N=:Doe;;;;"), {"line 3:1 extraneous input '=' expecting " + SEPSET}},
      {card("N=Doe;;;;"), {"line 3:1 mismatched input '=D' expecting " + SEPSET}},
      {card("N:Doe;HOME;;;"), {"line 3:6 extraneous input 'HOME' expecting " + NAMESET}},
      {card("N:Doe;John;;;HOME"), {"line 3:13 extraneous input 'HOME' expecting CRLF"}},
      {card("N:M\xC3\xBCller;Hans;;;"),
       {"line 3:3 token recognition error at: '\xC3\xBC'",
        "line 3:4 extraneous input 'ller' expecting ';'"}},
      {card("N;ENCODING=QUOTED-PRINTABLE:=4D=C3=BCller;Hans;;;"),
       {"line 3:37 extraneous input 'ller' expecting ';'"}},
      {card("N;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Hans;;;"),
       {"line 3:29 missing ';' at '=C3=BC'", "line 3:35 extraneous input 'ller' expecting ';'",
        "line 3:46 extraneous input ';' expecting CRLF"}},
      {card("N;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC=\nller;Hans;;;\nFN:Hans"),
       {"line 3:38 mismatched input '\\n' expecting ';'",
        "line 4:0 mismatched input 'ller' expecting 'END'"}},
      {card("N;LANGUAGE=de:Doe;John;;;"),
       {"line 3:2 mismatched input 'LANGUAGE' expecting " + PARAMSET}},
      {card("N;TYPE=WORK:Doe;John;;;"), {"line 3:2 mismatched input 'TYPE' expecting " + PARAMSET}},
      {card("N;QUOTED-PRINTABLE:Doe;John;;;"),
       {"line 3:2 mismatched input 'QUOTED-PRINTABLE' expecting " + PARAMSET}},
      {card("N;LANGUAGE=de;CHARSET=UTF-8:Doe;John;;;"),
       {"line 3:2 mismatched input 'LANGUAGE' expecting " + PARAMSET}},
      {card("N;;ENCODING=QUOTED-PRINTABLE:=41;;;;"),
       {"line 3:2 extraneous input ';' expecting " + PARAMSET}},
      {card("N;ENCODING=8BIT:Doe;John;;;"), {"line 3:10 mismatched input '=8B' expecting '='"}},
      {card("N;ENCODING=7BIT:Doe;John;;;"), {"line 3:10 mismatched input '=7B' expecting '='"}},
      {card("N;ENCODING=BASE64:Doe;John;;;"), {"line 3:10 mismatched input '=BA' expecting '='"}},
      {card("N;CHARSET=ASCII:Doe;John;;;"), {"line 3:9 mismatched input '=A' expecting '='"}},
      {card("N;ENCODING:Doe;;;;"), {"line 3:10 mismatched input ':' expecting '='"}},
      {card("N;:Doe;;;;"), {"line 3:2 mismatched input ':' expecting " + PARAMSET}},
      {card("N;"), {"line 3:2 mismatched input '\\n' expecting " + PARAMSET}},
      {card("N;ENCODING=QUOTED-PRINTABLE=:Doe;;;;"),
       {"line 3:27 extraneous input '=' expecting " + SEPSET}},
      {card("N;CHARSET=:Doe;;;;"),
       {"line 3:10 extraneous input ':' expecting W7BIT",
        "line 3:15 mismatched input ';' expecting " + PARAMSET,
        "line 3:16 mismatched input ';' expecting " + PARAMSET,
        "line 3:17 mismatched input ';' expecting " + PARAMSET,
        "line 3:18 mismatched input '\\n' expecting " + PARAMSET}},
      {card("N:Doe;John;;;\nADR;HOME:;;Street 1;City;;;\nEMAIL:a@b.de"),
       {"line 4:0 mismatched input 'ADR' expecting 'END'"}},
      {card("N:Doe;;;;\nX-ABC:1"), {"line 4:0 mismatched input 'X-ABC' expecting 'END'"}},
      {card("N:Doe;;;;\n HOME"), {"line 4:0 mismatched input ' HOME' expecting 'END'"}},
      {card("N:Doe;;;;\nHOME"), {"line 4:0 mismatched input 'HOME' expecting 'END'"}},
      {card("N:Doe;;;;\n=41"), {"line 4:0 mismatched input '=41' expecting 'END'"}},
      {card("FN:John;ORG:Firm"), {"line 3:7 mismatched input ';' expecting CRLF"}},
      {card("FN:John\tTEL:123"),
       {"line 3:7 token recognition error at: '\t'", "line 3:8 missing CRLF at 'TEL'"}},
      {card("FN:John;"), {"line 3:7 extraneous input ';' expecting CRLF"}},
      {card("FN:John:Doe"), {"line 3:7 mismatched input ':' expecting CRLF"}},
      // A matched token ends recovery completely: two failing lines of the
      // same shape are both reported.
      {card("N;\nN;"),
       {"line 3:2 mismatched input '\\n' expecting " + PARAMSET,
        "line 4:2 mismatched input '\\n' expecting " + PARAMSET}},
      {card("TEL;\nTEL;\nFN:x"),
       {"line 3:4 mismatched input '\\n' expecting " + TELSET,
        "line 4:4 mismatched input '\\n' expecting " + TELSET}},
  });
}

// A keyword such as HOME, TEL or END cannot start a value, though it can follow a valid start, as
// "John Smith" and "HOME=41" show.
TEST(ParserMessages, Values) {
  expectMessages({
      {card("FN:John Smith"), {}},
      {card("FN:-"), {}},
      {card("FN:--"), {}},
      {card("FN:-\t-"), {"line 3:4 token recognition error at: '\t'"}},
      {card("N:Smith;John;-;Dr.;Jr."), {}},
      {card("N:;;;;"), {}},
      {card("FN;ENCODING=QUOTED-PRINTABLE:=C3=BC"), {}},
      {card("FN:HOME"), {"line 3:3 mismatched input 'HOME' expecting " + VALSET}},
      {card("FN:HOME:x"), {"line 3:3 mismatched input 'HOME' expecting " + VALSET}},
      {card("TITLE:END"), {"line 3:6 mismatched input 'END' expecting " + VALSET}},
      {card("FN:TEL"), {"line 3:3 mismatched input 'TEL' expecting " + VALSET}},
      {card("FN:"), {"line 3:3 mismatched input '\\n' expecting " + VALSET}},
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:\r\nEND:VCARD\r\n",
       {"line 3:3 mismatched input '\\r\\n' expecting " + VALSET}},
      {card("FN:\nNOTE:x"),
       {"line 3:3 extraneous input '\\n' expecting " + VALSET,
        "line 4:4 mismatched input ':' expecting CRLF"}},
      {card("FN::Smith"), {"line 3:3 extraneous input ':' expecting " + VALSET}},
      {card("FN:HOME=41"), {"line 3:3 extraneous input 'HOME' expecting " + VALSET}},
      {card("FN:=c3=bc"),
       {"line 3:3 extraneous input '=' expecting " + VALSET,
        "line 3:6 mismatched input '=' expecting CRLF"}},
      {card("FN;ENCODING=QUOTED-PRINTABLE:=C3=BCller"),
       {"line 3:35 extraneous input 'ller' expecting CRLF"}},
      {"BEGIN:VCARD\nVERSION:2.1\nFN:", {"line 3:3 mismatched input '<EOF>' expecting " + VALSET}},
  });
}

// TEL takes only the bare upper-case type words of TELSET, one per ';', in any order and repeated;
// "TYPE=" forms and lower-case words are refused.
TEST(ParserMessages, FormattedNameTelephoneAndParameters) {
  expectMessages({
      {card("TEL;WORK;VOICE:+49 30 1234567"), {}},
      {card("TEL;HOME;HOME:1"), {}},
      {card("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=84=C3=96"), {}},
      {card("TEL;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8;PREF:=2B49"), {}},
      {card("TEL;TYPE=CELL:+49 172 1234567"), {"line 3:4 mismatched input 'TYPE' expecting " + TELSET}},
      {card("TEL;TYPE=WORK:030 1234"), {"line 3:4 mismatched input 'TYPE' expecting " + TELSET}},
      {card("TEL;X-CUSTOM:123"), {"line 3:4 mismatched input 'X-CUSTOM' expecting " + TELSET}},
      {card("TEL;INTERNET:123"), {"line 3:4 mismatched input 'INTERNET' expecting " + TELSET}},
      {card("TEL;VOICE,CELL:0172"), {"line 3:4 mismatched input 'VOICE,CELL' expecting " + TELSET}},
      {card("TEL;cell:0172 1234567"), {"line 3:4 mismatched input 'cell' expecting " + TELSET}},
      {card("TEL;pref;home:030 1234"),
       {"line 3:4 mismatched input 'pref' expecting " + TELSET,
        "line 3:9 mismatched input 'home' expecting " + TELSET}},
      {card("FN;charset=utf-8:Hans Muster"),
       {"line 3:3 mismatched input 'charset' expecting " + PARAMSET}},
      {card("FN;ENCODING=quoted-printable:Hans"),
       {"line 3:12 mismatched input 'quoted-printable' expecting " + ENCSET}},
      {card("FN;ENCODING=8BIT:Hans"), {"line 3:11 mismatched input '=8B' expecting '='"}},
      {card("FN;ENCODING=7BIT:Hans"), {"line 3:11 mismatched input '=7B' expecting '='"}},
      {card("FN;ENCODING=BASE64:SGFucw"), {"line 3:11 mismatched input '=BA' expecting '='"}},
      {card("FN;ENCODING=:Hans"), {"line 3:12 missing " + ENCSET + " at ':'"}},
      {card("FN;CHARSET=HOME:Hans"), {"line 3:11 mismatched input 'HOME' expecting W7BIT"}},
      {card("FN;CHARSET=:Hans"),
       {"line 3:11 extraneous input ':' expecting W7BIT",
        "line 3:16 extraneous input '\\n' expecting " + SEPSET}},
      {card("TEL;CELL 0172 1234567"),
       {"line 3:4 mismatched input 'CELL 0172 1234567' expecting " + TELSET}},
      {card("TEL;HOME;030 1234"), {"line 3:9 mismatched input '030 1234' expecting " + TELSET}},
      {card("FN;CHARSET=UTF-8 Hans"), {"line 3:21 extraneous input '\\n' expecting " + SEPSET}},
      {card("TEL;CELL"), {"line 3:8 extraneous input '\\n' expecting " + SEPSET}},
      {card("FN"), {"line 3:2 mismatched input '\\n' expecting " + SEPSET}},
      {card("TEL"), {"line 3:3 mismatched input '\\n' expecting " + SEPSET}},
      {card("FN;"), {"line 3:3 mismatched input '\\n' expecting " + PARAMSET}},
      {card("TEL;"), {"line 3:4 mismatched input '\\n' expecting " + TELSET}},
      {card("TEL;;CELL:0172"), {"line 3:4 extraneous input ';' expecting " + TELSET}},
      {card("TEL;CELL\n:0172"), {"line 3:8 extraneous input '\\n' expecting " + SEPSET}},
      {card("TEL;PREF=1:0172"), {"line 3:8 extraneous input '=1' expecting " + SEPSET}},
      {card("TEL=:0172"), {"line 3:3 extraneous input '=' expecting " + SEPSET}},
      {card("TEL=CELL:0172"), {"line 3:3 mismatched input '=CE' expecting " + SEPSET}},
      {card("TEL;CELL:"), {"line 3:9 mismatched input '\\n' expecting " + VALSET}},
      {card("FN Hans Muster"), {"line 3:0 mismatched input 'FN Hans Muster' expecting 'END'"}},
  });
}

// ORG, CATEGORIES and TITLE take no parameters, so their ';' is refused where ':' is expected.
TEST(ParserMessages, MailCategoriesOrganisationTitle) {
  expectMessages({
      {card4("EMAIL;INTERNET:john.doe@example.com"), {}},
      {card4("EMAIL:x@y.de"), {}},
      {card4("EMAIL;PREF;INTERNET;INTERNET:a@b.de"), {}},
      {card4("EMAIL;TYPE=INTERNET:a@b.de"), {"line 4:6 mismatched input 'TYPE' expecting " + MAILSET}},
      {card4("EMAIL;internet:a@b.de"), {"line 4:6 mismatched input 'internet' expecting " + MAILSET}},
      {card4("EMAIL;ENCODING=QUOTED-PRINTABLE:=41=42"),
       {"line 4:6 mismatched input 'ENCODING' expecting " + MAILSET}},
      {card4("EMAIL;PREF=1:a@b.de"), {"line 4:10 extraneous input '=1' expecting " + SEPSET}},
      {card4("EMAIL;;INTERNET:a@b.de"), {"line 4:6 extraneous input ';' expecting " + MAILSET}},
      {card4("EMAIL;:a@b.de"), {"line 4:6 missing " + MAILSET + " at ':'"}},
      {card4("EMAIL=x"), {"line 4:5 mismatched input '=' expecting " + SEPSET}},
      {card4("EMAIL=:x"), {"line 4:5 extraneous input '=' expecting " + SEPSET}},
      {card4("EMAIL"), {"line 4:5 mismatched input '\\n' expecting " + SEPSET}},
      {card4("EMAIL;INTERNET"), {"line 4:14 extraneous input '\\n' expecting " + SEPSET}},
      {card4("EMAIL;INTERNET:"), {"line 4:15 mismatched input '\\n' expecting " + VALSET}},
      {card4("EMAIL;INTERNET:<a@b.de>"),
       {"line 4:15 token recognition error at: '<'", "line 4:22 token recognition error at: '>'"}},
      {card4("EMAIL;INTERNET:o'hara@b.de"),
       {"line 4:16 token recognition error at: '''",
        "line 4:17 extraneous input 'hara@b.de' expecting CRLF"}},
      {card4("EMAIL;INTERNET:a!b%c@x.de"),
       {"line 4:16 token recognition error at: '!'", "line 4:18 token recognition error at: '%'",
        "line 4:17 mismatched input 'b' expecting CRLF"}},
      {card4("CATEGORIES:Business,Friends"), {}},
      {card4("CATEGORIES:Business, Friends"), {}},
      {card4("CATEGORIES:WORK,HOME"), {}},
      {card4("CATEGORIES:WORK"), {"line 4:11 mismatched input 'WORK' expecting " + VALSET}},
      {card4("CATEGORIES:Business;Friends"), {"line 4:19 mismatched input ';' expecting CRLF"}},
      {card4("ORG;CHARSET=UTF-8:Firm"), {"line 4:3 mismatched input ';' expecting ':'"}},
      {card4("CATEGORIES;CHARSET=UTF-8:Firm"), {"line 4:10 mismatched input ';' expecting ':'"}},
      {card4("TITLE;ENCODING=QUOTED-PRINTABLE:=41"), {"line 4:5 mismatched input ';' expecting ':'"}},
      {card4("ORG"), {"line 4:3 mismatched input '\\n' expecting ':'"}},
      {card4("ORG=:Firm"), {"line 4:3 extraneous input '=' expecting ':'"}},
      {card4("TITLE=41"), {"line 4:5 missing ':' at '=41'"}},
      {card4("ORG:Firm;Sales"), {"line 4:8 mismatched input ';' expecting CRLF"}},
      {card4("ORG:Caf\xC3\xA9 Nord"),
       {"line 4:7 token recognition error at: '\xC3\xA9'",
        "line 4:8 extraneous input ' Nord' expecting CRLF"}},
  });
}

// ---------------------------------------------------------------------------
// Value texts and the walk

struct ValueCollector : parser::QLangBaseListener {
  // Texts of the value contexts in the order the walk leaves them.
  std::vector<std::string> values;
  // getText joins the texts of every token under the value, error nodes included, with nothing
  // between them; a tab the lexer dropped leaves no trace, so "-\t-" gives "--".
  void exitValue(QLangParser::ValueContext *ctx) override { values.push_back(ctx->getText()); }
};

// Parses text, then walks the finished tree with the collector.
std::vector<std::string> valueTexts(const std::string &text) {
  Parse p(text);
  ValueCollector c;
  antlr4::tree::ParseTreeWalker::DEFAULT.walk(&c, p.tree);
  return c.values;
}

// A value context that recovery left without tokens yields "", as for "TITLE:END"; tokens recovery
// pulled in count too, so "FN:\nNOTE:x" yields "\nNOTE"; where no value context was entered, as
// for "TEL;CELL 0172 1234567", nothing is collected.
TEST(ValueText, IsTheTextOfAllTokensBelowTheValue) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {card("FN:John Smith"), {"John Smith"}},
      {card("FN:-"), {"-"}},
      {card("FN:--"), {"--"}},
      {card("FN:-\t-"), {"--"}},
      {card("N:Smith;John;-;Dr.;Jr."), {"Smith", "John", "-", "Dr.", "Jr."}},
      {card("N:;;;;"), {}},
      {card("FN;ENCODING=QUOTED-PRINTABLE:=C3=BC"), {"=C3=BC"}},
      {card("FN:HOME"), {"HOME"}},
      {card("FN:HOME:x"), {"HOME:x"}},
      {card("TITLE:END"), {""}},
      {card("FN:"), {""}},
      {card("FN:\nNOTE:x"), {"\nNOTE"}},
      {card("FN::Smith"), {":Smith"}},
      {card("FN:HOME=41"), {"HOME=41"}},
      {card("FN:=c3=bc"), {"=c3"}},
      {card("FN;ENCODING=QUOTED-PRINTABLE:=C3=BCller"), {"=C3=BC"}},
      {card("N;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Hans;;;"), {"M", "=C3=BC", "Hans"}},
      {card("N:Doe;HOME;;;"), {"Doe"}},
      {card("TEL;TYPE=CELL:+49 172 1234567"), {"+49 172 1234567"}},
      {card("TEL;CELL 0172 1234567"), {}},
      {card("TEL;CELL\n:0172"), {"0172"}},
      {card("TITLE=41"), {"=41"}},
      {card("ORG:Caf\xC3\xA9 Nord"), {"Caf"}},
      {card("CATEGORIES:WORK"), {"WORK"}},
      {card("EMAIL;TYPE=INTERNET:a@b.de"), {"a@b.de"}},
      {card("N:Doe;John;;Dr."), {"Doe", "John", "Dr."}},
  };
  for (const auto &c : cases) EXPECT_EQ(valueTexts(c.first), c.second) << c.first;
}

TEST(Tree, ConjuredTokensAreErrorNodesWhoseTextIsPartOfTheContext) {
  Parse p(card("N:Doe;John;;Dr."));
  // The conjured ';' stands in the name's value side.
  EXPECT_NE(p.tree->getText().find("Dr.<missing ';'>"), std::string::npos) << p.tree->getText();
  Parse q("BEGIN:\nVERSION:2.1\nEND:VCARD\n");
  EXPECT_NE(q.tree->getText().find("BEGIN:<missing 'VCARD'>\n"), std::string::npos);
  Parse r("BEGIN:VCARD\nVERSION:2.1\nEND:VCARD");
  // A missing CRLF shows as "<missing undefined>", the same text ReferenceStrategy below gives to
  // missing tokens of types 37 to 39.
  EXPECT_NE(r.tree->getText().find("END:VCARD<missing undefined>"), std::string::npos);
}

TEST(Tree, ContextsAndInvokingStates) {
  Parse p(card("N:Doe;John;;;"));
  // The root is the context of the first rule, with rule index 0 and invokingState -1, since no
  // other rule invoked it.
  auto *root = dynamic_cast<QLangParser::Vcf_progContext *>(p.tree);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->invokingState, -1);
  EXPECT_EQ(root->getRuleIndex(), 0u);
  auto *cardCtx = dynamic_cast<QLangParser::Vcf_cardContext *>(root->vcard(0));
  ASSERT_NE(cardCtx, nullptr);
  // The four children are begin, version, items and end, in that order, as the walk below shows.
  ASSERT_EQ(cardCtx->children.size(), 4u);
  EXPECT_NE(dynamic_cast<QLangParser::Vcf_beginContext *>(cardCtx->children[0]), nullptr);
  // invokingState is the parser ATN state from which the rule was called; these numbers move
  // whenever the grammar is changed.
  EXPECT_EQ(cardCtx->items()->invokingState, 72);
  auto *item = cardCtx->items()->item(0);
  EXPECT_EQ(item->invokingState, 90);
  EXPECT_EQ(item->item_rec()->invokingState, 96);
  EXPECT_EQ(item->item_rec()->name()->invokingState, 102);
}

// Records every listener event by name.
struct Recorder : parser::QLangBaseListener {
  std::vector<std::string> ev;
  // Each terminal is "T" followed by its text, and each error node is "E" followed by its text.
  void visitTerminal(antlr4::tree::TerminalNode *n) override {
    ev.push_back("T" + n->getText());
  }
  void visitErrorNode(antlr4::tree::ErrorNode *n) override { ev.push_back("E" + n->getText()); }
  // Every rule, including those the specific methods below miss, adds "+" on entry and "-" on
  // exit; the walk calls this before the rule's own enter method and exitEveryRule after its own
  // exit method, which is why "+" precedes each Enter and "-" follows each Exit.
  void enterEveryRule(antlr4::ParserRuleContext *) override { ev.push_back("+"); }
  void exitEveryRule(antlr4::ParserRuleContext *) override { ev.push_back("-"); }
  void enterVcf_prog(QLangParser::Vcf_progContext *) override { ev.push_back("EnterVcf_prog"); }
  void exitVcf_prog(QLangParser::Vcf_progContext *) override { ev.push_back("ExitVcf_prog"); }
  void enterVcf_card(QLangParser::Vcf_cardContext *) override { ev.push_back("EnterVcf_card"); }
  void exitVcf_card(QLangParser::Vcf_cardContext *) override { ev.push_back("ExitVcf_card"); }
  void enterVcf_begin(QLangParser::Vcf_beginContext *) override { ev.push_back("EnterVcf_begin"); }
  void exitVcf_begin(QLangParser::Vcf_beginContext *) override { ev.push_back("ExitVcf_begin"); }
  void enterVcf_version(QLangParser::Vcf_versionContext *) override { ev.push_back("EnterVcf_version"); }
  void exitVcf_version(QLangParser::Vcf_versionContext *) override { ev.push_back("ExitVcf_version"); }
  void enterVcf_end(QLangParser::Vcf_endContext *) override { ev.push_back("EnterVcf_end"); }
  void exitVcf_end(QLangParser::Vcf_endContext *) override { ev.push_back("ExitVcf_end"); }
  void enterItems(QLangParser::ItemsContext *) override { ev.push_back("EnterItems"); }
  void exitItems(QLangParser::ItemsContext *) override { ev.push_back("ExitItems"); }
  void enterItem(QLangParser::ItemContext *) override { ev.push_back("EnterItem"); }
  void exitItem(QLangParser::ItemContext *) override { ev.push_back("ExitItem"); }
  void enterItem_rec(QLangParser::Item_recContext *) override { ev.push_back("EnterItem_rec"); }
  void exitItem_rec(QLangParser::Item_recContext *) override { ev.push_back("ExitItem_rec"); }
  void enterForm_name(QLangParser::Form_nameContext *) override { ev.push_back("EnterForm_name"); }
  void exitForm_name(QLangParser::Form_nameContext *) override { ev.push_back("ExitForm_name"); }
  void enterValue(QLangParser::ValueContext *) override { ev.push_back("EnterValue"); }
  void exitValue(QLangParser::ValueContext *) override { ev.push_back("ExitValue"); }
  void enterText(QLangParser::TextContext *) override { ev.push_back("EnterText"); }
  void exitText(QLangParser::TextContext *) override { ev.push_back("ExitText"); }
  // Quotprint records only its entry and Telefon only its exit; their other side is seen only as
  // "+" or "-".
  void enterQuotprint(QLangParser::QuotprintContext *) override { ev.push_back("EnterQuotprint"); }
  void exitTelefon(QLangParser::TelefonContext *) override { ev.push_back("ExitTelefon"); }
};

// Walks one parse and joins the events with single blanks.
std::string events(const std::string &text) {
  Parse p(text);
  Recorder r;
  antlr4::tree::ParseTreeWalker::DEFAULT.walk(&r, p.tree);
  std::string out;
  for (const auto &e : r.ev) out += (out.empty() ? "" : " ") + e;
  return out;
}

TEST(Walk, EventsOfOneCardInOrder) {
  // The CRLF closing an item comes after ExitItem_rec: it belongs to item, not to item_rec.
  EXPECT_EQ(events("BEGIN:VCARD\nVERSION:2.1\nFN:A\nEND:VCARD\n"),
            "+ EnterVcf_prog + EnterVcf_card "
            "+ EnterVcf_begin TBEGIN T: TVCARD T\n ExitVcf_begin - "
            "+ EnterVcf_version TVERSION T: T2.1 T\n ExitVcf_version - "
            "+ EnterItems + EnterItem + EnterItem_rec + EnterForm_name TFN T: "
            "+ EnterValue + EnterText TA ExitText - ExitValue - ExitForm_name - ExitItem_rec - "
            "T\n ExitItem - ExitItems - "
            "+ EnterVcf_end TEND T: TVCARD T\n ExitVcf_end - "
            "ExitVcf_card - ExitVcf_prog -");
}

TEST(Walk, EmptyTextAndErrorNodes) {
  // With no tokens, only the root rule is entered and left, without any terminal.
  EXPECT_EQ(events(""), "+ EnterVcf_prog ExitVcf_prog -");
  // The extraneous ':' stands in the value as an error node ahead of the text.
  EXPECT_EQ(events(card("FN::Smith")).find("EnterValue E: + EnterText TSmith ExitText - ExitValue") !=
                std::string::npos,
            true);
  // Skipped tokens of an unknown property reach only the error-node event.
  const std::string skipped = events(card("ADR:x"));
  // The tokens of the whole ADR line and the frame's END line land as error nodes inside vcf_end.
  EXPECT_NE(skipped.find("+ EnterVcf_end EADR E: Ex E\n EEND E: EVCARD E\n ExitVcf_end -"),
            std::string::npos)
      << skipped;
  // A parameter that failed before its choice stays as a plain rule context.
  const std::string param = events(card("TEL;CELL 0172 1234567"));
  EXPECT_NE(param.find("TTEL T; + ECELL 0172 1234567 - ExitTelefon"), std::string::npos) << param;
}

}  // namespace

namespace {

// Card texts with every kind of line: clean ones, faulty parameters,
// unknown properties, foreign characters.
std::vector<std::string> mixedCards(size_t n) {
  // Eighteen lines, among them clean properties, faulty parameters, unknown properties, foreign
  // characters and a line holding two lines.
  const std::vector<std::string> lines = {
      "N:Doe;John;;;", "FN:John Doe", "TEL;WORK;VOICE:+49 30 1234567", "EMAIL;INTERNET:j@d.de",
      "N;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Hans;;;", "TEL;TYPE=CELL:0172", "FN:HOME:x",
      "ORG:Caf\xC3\xA9 Nord", "N;CHARSET=:Doe;;;;", "TITLE=41", "EMAIL;:a@b.de", "N:Doe",
      "CATEGORIES:Business,Friends", "TEL;CELL 0172 1234567", "FN\t(x)", "ADR:;;Street",
      "N;\nN;", "VERSION:3.0"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // The FN line with the card's number makes every text distinct.
    std::string text = "BEGIN:VCARD\nVERSION:2.1\nFN:Card " + std::to_string(i) + "\n";
    // Line k of card i is lines[(i*7 + k*5) % 18]; card 1 gets 7, 12 and 17, that is the ORG line
    // with "é", the CATEGORIES line and "VERSION:3.0"; as 7 and 18 share no factor, successive
    // cards start at every one of the 18 lines.
    for (size_t k = 0; k < 3; ++k) text += lines[(i * 7 + k * 5) % lines.size()] + "\n";
    out.push_back(text + "END:VCARD\n");
  }
  return out;
}

// The error lines and the tree in parenthesised form with rule names, joined by "|", so two parses
// agree only when both match.
std::string parseOutcome(const std::string &text) {
  Parse p(text);
  return p.errors + "|" + p.tree->toStringTree(p.qparser.get());
}

TEST(GrammarConcurrent, ParsesInEightThreadsGiveTheSameResultsAsOneAfterAnother) {
  // The threads run first, so that the tables all parses share are built
  // while several threads ask for them at once.
  const auto cards = mixedCards(400);
  // Sized up front so that each thread writes only its own slots and the vector never reallocates
  // while threads run.
  std::vector<std::string> got(cards.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    // t is copied into the lambda; thread t takes the cards with i % 8 == t, so thread 3 parses 3,
    // 11, 19 and so on.
    threads.emplace_back([&, t] {
      for (size_t i = t; i < cards.size(); i += 8) got[i] = parseOutcome(cards[i]);
    });
  }
  // Every thread is joined before got is read.
  for (auto &th : threads) th.join();

  // Each card is parsed again on this thread alone, and that outcome must equal the one from the
  // threads.
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(got[i], parseOutcome(cards[i])) << cards[i];
}

}  // namespace

// ---------------------------------------------------------------------------
// The project's lexer simulation and error-strategy analysis against the
// runtime's own, on random cards.

namespace {

// The runtime's default strategy with the mends that are about what is
// printed, not how it is computed.
class ReferenceStrategy : public antlr4::DefaultErrorStrategy {
 protected:
  // Besides the base behaviour, empties lastErrorStates, so the states recorded at an earlier
  // error play no part once a matched token ends the error condition; this is the behaviour the
  // "N;\nN;" case above pins.
  void endErrorCondition(antlr4::Parser *recognizer) override {
    DefaultErrorStrategy::endErrorCondition(recognizer);
    lastErrorStates = antlr4::misc::IntervalSet();
  }
  // Missing tokens of types 37 to 39, the symbolic QUOTPRINT, W7BIT and CRLF, get the text
  // "<missing undefined>", the text the project's own parser prints for them.
  antlr4::Token *getMissingSymbol(antlr4::Parser *recognizer) override {
    antlr4::Token *t = DefaultErrorStrategy::getMissingSymbol(recognizer);
    if (t->getType() >= 37 && t->getType() <= 39)
      static_cast<antlr4::CommonToken *>(t)->setText("<missing undefined>");
    return t;
  }
};

// Cards of random pieces, among them keywords, separators, lower-case words, tabs, parentheses, a
// lone CR, UTF-8 and an invalid byte; ';' and ':' are listed twice, so each comes up twice as
// often as any other single piece.
std::string randomCard(std::mt19937 &rnd) {
  static const std::vector<std::string> pieces = {
      "N", "FN", "TEL", "EMAIL", "ORG", "TITLE", "CATEGORIES", "ADR", "VERSION", "END", "BEGIN",
      "VCARD", "2.1", "tel", ";", ";", ":", ":", "=", "-", "ENCODING", "CHARSET", "QUOTED-PRINTABLE",
      "8BIT", "BASE64", "UTF-8", "TYPE", "CELL", "HOME", "INTERNET", "PREF", "WORK", "VOICE", "=C3=BC",
      "=41=", "==", "Doe", "John Smith", " ", "+49 30 1", "a@b.de", ",", "\t", "(", "\xC3\xBC", "\r",
      "\n", "\r\n", "\xFF", "=c3"};
  std::string text = "BEGIN:VCARD\nVERSION:2.1\n";
  // One to five lines after the frame head, each of one to eight pieces.
  const int lines = 1 + static_cast<int>(rnd() % 5);
  for (int l = 0; l < lines; ++l) {
    const int n = 1 + static_cast<int>(rnd() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rnd() % pieces.size()];
    text += "\n";
  }
  // Three cards in four get their END line; the rest test an unfinished card.
  if (rnd() % 4 != 0) text += "END:VCARD\n";
  // One card in three is followed by a clean card, so recovery has to run into a next card.
  if (rnd() % 3 == 0) text += "BEGIN:VCARD\nVERSION:2.1\nFN:Next\nEND:VCARD\n";
  return text;
}

// Renders each token as "type@line:column[text]" followed by a blank, so line and column counting
// are compared as well as the tokens.
std::string tokensOf(antlr4::Lexer &lexer, std::string *errors) {
  std::string out;
  parser::CaptureErrorsOnThisThread(errors);
  for (auto t = lexer.nextToken(); t->getType() != antlr4::Token::EOF; t = lexer.nextToken()) {
    out += std::to_string(t->getType()) + "@" + std::to_string(t->getLine()) + ":" +
           std::to_string(t->getCharPositionInLine()) + "[" + t->getText() + "] ";
  }
  parser::CaptureErrorsOnThisThread(nullptr);
  return out;
}

// Where the runtime lexer reported errors ("line L:C"), without its
// escaped texts.
std::string errorPositions(const std::string &errors) {
  std::string out;
  std::istringstream in(errors);
  std::string line;
  while (std::getline(in, line)) out += line.substr(0, line.find(' ', 5)) + "\n";
  return out;
}

// Lexes text with the project's lexer and with the runtime's: the same
// tokens, and errors at the same places.
testing::AssertionResult lexedAsByTheRuntime(const std::string &text) {
  // Each lexer consumes its own stream, so the same text is wrapped twice.
  parser::Utf8InputStream ours(text), theirs(text);
  auto lexer = parser::NewQLangLexer(&ours);
  // Built directly rather than through NewQLangLexer, this is the runtime's lexer, the baseline
  // both results are compared with.
  parser::QLangLexer reference(&theirs);
  reference.removeErrorListeners();
  // Its messages go through the console listener, so they reach the captured string like the
  // project lexer's.
  reference.addErrorListener(&parser::ConsoleErrorListener::INSTANCE);
  std::string ourErrors, theirErrors;
  const std::string a = tokensOf(*lexer, &ourErrors);
  const std::string b = tokensOf(reference, &theirErrors);
  // Only the positions of errors are compared, as the two lexers escape the offending text
  // differently.
  if (a != b || errorPositions(ourErrors) != errorPositions(theirErrors)) {
    return testing::AssertionFailure()
           << testing::PrintToString(text) << ": tokens " << testing::PrintToString(a) << " errors "
           << testing::PrintToString(ourErrors) << ", the runtime's " << testing::PrintToString(b)
           << " errors " << testing::PrintToString(theirErrors);
  }
  return testing::AssertionSuccess();
}

TEST(GrammarDifferential, LexerSimulationMatchesTheRuntimes) {
  std::mt19937 rnd(7);
  // ASSERT stops at the first card that differs, whose text and both results the failure message
  // shows.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(lexedAsByTheRuntime(randomCard(rnd)));
}

// The lexer's DFA is built ahead for classes of characters; every character
// after every beginning of a token goes where the runtime's simulation goes.
TEST(GrammarDifferential, EveryCharacterAfterEveryTokenBeginningMatchesTheRuntimes) {
  // Starts that end inside a QUOTPRINT, a W7BIT or a pending CR; every keyword prefix is added
  // below.
  std::vector<std::string> starts = {"=C3", "=C3=", "+49 30", "a-b", "\r", "\r\r"};
  // A lexer with no input is built only to read its vocabulary.
  const auto &vocabulary = parser::QLangLexer(nullptr).getVocabulary();
  for (size_t type = 1; type <= vocabulary.getMaxTokenType(); ++type) {
    // Literal names carry their quotes, so 'BEGIN' gives the prefixes "", "B", "BE" up to "BEGIN";
    // symbolic tokens have empty literal names and are skipped by the size check.
    const std::string literal = vocabulary.getLiteralName(type);
    if (literal.size() < 2) continue;
    const std::string word = literal.substr(1, literal.size() - 2);
    for (size_t n = 0; n <= word.size(); ++n) starts.push_back(word.substr(0, n));
  }
  std::vector<std::string> chars;
  // All 128 ASCII characters, NUL included.
  for (int c = 0; c < 128; ++c) chars.push_back(std::string(1, static_cast<char>(c)));
  // Two-, three- and four-byte sequences up to the highest code point, the byte-order mark,
  // U+FFFD, an invalid byte, and "" to lex each start on its own.
  for (const char *c : {"\xC2\x80", "\xC2\xA0", "\xC3\xBC", "\xC4\x80", "\xEF\xBB\xBF",
                        "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xFF", ""})
    chars.push_back(c);

  // Every start with every character after it.
  for (const auto &start : starts)
    for (const auto &c : chars) ASSERT_TRUE(lexedAsByTheRuntime(start + c));
}

TEST(GrammarDifferential, ErrorRecoveryMatchesTheRuntimesAnalysis) {
  std::mt19937 rnd(11);
  for (int i = 0; i < 1500; ++i) {
    const std::string text = randomCard(rnd);
    // The project's parse, with its own error strategy.
    Parse ours(text);

    parser::Utf8InputStream stream(text);
    // The reference parser reads tokens from the project's lexer, so only the parser's error
    // analysis differs between the two parses.
    auto lexer = parser::NewQLangLexer(&stream);
    antlr4::CommonTokenStream tokens(lexer.get());
    parser::QLangParser reference(&tokens);
    // The reference runs the runtime's error strategy with only the printing changes of
    // ReferenceStrategy.
    reference.setErrorHandler(std::make_shared<ReferenceStrategy>());
    reference.removeErrorListeners();
    // Its messages reach the captured string as the project parser's do, so the two error strings
    // can be compared verbatim.
    reference.addErrorListener(&parser::ConsoleErrorListener::INSTANCE);
    std::string errors;
    parser::CaptureErrorsOnThisThread(&errors);
    auto *tree = reference.prog();
    parser::CaptureErrorsOnThisThread(nullptr);

    // The messages must agree character for character.
    ASSERT_EQ(ours.errors, errors) << testing::PrintToString(text);
    // The trees must agree as well, conjured and error nodes included, since those show in the
    // tree string.
    ASSERT_EQ(ours.tree->toStringTree(ours.qparser.get()), tree->toStringTree(&reference))
        << testing::PrintToString(text);
  }
}

}  // namespace
