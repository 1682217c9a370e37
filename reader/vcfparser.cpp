// Card listener and parse driver: turns the parse tree of a vCard text into
// contact records in the result store.
#include "vcfparser.h"

#include <cassert>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "QLangBaseListener.h"
#include "antlr4-runtime.h"
#include "log.h"
#include "qlang.h"
#include "storage.h"

namespace reader {
namespace {

bool debugEnabled() { return zlog::GlobalLevel() <= zlog::Level::Debug; }

// Logs "<label><value>" at debug level; builds nothing when debug is off.
void logProperty(const char *label, const std::string &value) {
  if (!debugEnabled()) return;
  std::string msg(label);
  msg += value;
  zlog::Debug().Msg(msg);
}

using antlr4::tree::ParseTree;
using antlr4::tree::TerminalNode;

// The node kinds of a parse tree.  The parser builds its trees of its own
// rule contexts and the runtime's terminal and error nodes, nothing else.
// Telling them apart by their exact type is a comparison; a dynamic cast
// across the runtime library compares type names and took about a third of
// the time of a parse and its walk.
bool isErrorNode(ParseTree *t) { return typeid(*t) == typeid(antlr4::tree::ErrorNodeImpl); }

// The token node t, or nullptr when t is a rule context.
TerminalNode *tokenNode(ParseTree *t) {
  if (typeid(*t) == typeid(antlr4::tree::TerminalNodeImpl) || isErrorNode(t)) {
    return static_cast<TerminalNode *>(t);
  }
  assert(dynamic_cast<antlr4::ParserRuleContext *>(t) != nullptr);
  return nullptr;
}

// Walks the tree below t as the runtime's walker does (a rule context's
// enter operations, its children, its exit operations; an operation for
// each token), without the runtime walker's type tests.  The grammar has no
// recursive rule, so the depth of a tree is small.
void walk(parser::QLangListener &listener, ParseTree *t) {
  if (TerminalNode *token = tokenNode(t)) {
    if (isErrorNode(t)) {
      listener.visitErrorNode(dynamic_cast<antlr4::tree::ErrorNode *>(t));
    } else {
      listener.visitTerminal(token);
    }
    return;
  }
  auto *ctx = static_cast<antlr4::ParserRuleContext *>(t);
  listener.enterEveryRule(ctx);
  ctx->enterRule(&listener);
  for (ParseTree *child : ctx->children) walk(listener, child);
  ctx->exitRule(&listener);
  listener.exitEveryRule(ctx);
}

// The line on which the value below valueCtx must stand: that of the ':' of
// its property line (for an N component, the ':' of the N line), or that of
// the property's name when the line has no ':' token.
size_t valueLine(antlr4::ParserRuleContext *valueCtx) {
  antlr4::ParserRuleContext *prop = valueCtx;
  while (prop->parent != nullptr &&
         static_cast<antlr4::ParserRuleContext *>(prop->parent)->getRuleIndex() !=
             parser::QLangParser::RuleItem_rec) {
    prop = static_cast<antlr4::ParserRuleContext *>(prop->parent);
  }
  for (ParseTree *child : prop->children) {
    TerminalNode *node = tokenNode(child);
    if (node != nullptr && node->getSymbol()->getType() == parser::QLangParser::T__0) {
      return node->getSymbol()->getLine();
    }
  }
  return prop->getStart()->getLine();
}

// Appends the texts of all tokens below t (error nodes included), in tree
// order, to out.  False as soon as a token is a line end or stands on a
// line other than line: error recovery has then pulled the value across a
// line end.
bool appendTokensOnLine(ParseTree *t, size_t line, std::string &out) {
  if (t->children.empty()) {
    TerminalNode *node = tokenNode(t);
    if (node == nullptr) return true;  // a rule context without tokens
    const antlr4::Token *token = node->getSymbol();
    if (token->getType() == parser::QLangParser::CRLF || token->getLine() != line) return false;
    out += token->getText();
    return true;
  }
  for (ParseTree *child : t->children) {
    if (child != nullptr && !appendTokensOnLine(child, line, out)) return false;
  }
  return true;
}

// Fills one Vcard per card from the listener events of a walk and hands each
// finished card to the result store.
//
// The value of a property exits before the property itself: exitValue keeps
// its text in val (decoded when the value was a quoted-printable token), and
// the property's exit operation stores it.  A property line whose value was
// never reached (a syntax error ended the line before it) stores nothing, so
// no field ever receives the value of an earlier property or card.  A value
// that error recovery took from past the end of its line (an empty value
// followed by the next line's first word) is stored as the empty value its
// line holds.
class vcfListener : public parser::QLangBaseListener {
 public:
  void exitVcf_prog(parser::QLangParser::Vcf_progContext * /*ctx*/) override {
    zlog::Info().Msg("prog");
    result = "IO";
  }

  void exitVcf_begin(parser::QLangParser::Vcf_beginContext * /*ctx*/) override {
    zlog::Info().Msg("begin");
    vc = Vcard();
  }

  void exitVcf_end(parser::QLangParser::Vcf_endContext * /*ctx*/) override {
    zlog::Info().Msg(vc.String());
    // The store keeps its own copy; vc stays as it is until the next card.
    vcardResult().add(vc);
  }

  void enterItem_rec(parser::QLangParser::Item_recContext * /*ctx*/) override {
    encoding.clear();
    isQuotprint = false;
    isBase64 = false;
    hasVal = false;
  }

  void enterQuotprint(parser::QLangParser::QuotprintContext * /*ctx*/) override { isQuotprint = true; }

  void exitValue(parser::QLangParser::ValueContext *ctx) override {
    val.clear();
    hasVal = true;
    if (!appendTokensOnLine(ctx, valueLine(ctx), val)) {
      val.clear();
      return;
    }
    if (isQuotprint) {
      std::string decoded = decodeQuoted(val);
      if (debugEnabled()) {
        std::string msg;
        msg.reserve(val.size() + decoded.size() + 16);
        msg += "quoted: '";
        msg += val;
        msg += "' -> '";
        msg += decoded;
        msg += '\'';
        zlog::Debug().Msg(msg);
      }
      val = std::move(decoded);
    }
  }

  void exitN_family(parser::QLangParser::N_familyContext * /*ctx*/) override { take(vc.Family); }
  void exitN_given(parser::QLangParser::N_givenContext * /*ctx*/) override { take(vc.Given); }
  void exitN_add(parser::QLangParser::N_addContext * /*ctx*/) override { take(vc.Middle); }
  void exitN_prefix(parser::QLangParser::N_prefixContext * /*ctx*/) override { take(vc.Prefix); }
  void exitN_suffix(parser::QLangParser::N_suffixContext * /*ctx*/) override { take(vc.Suffix); }

  void exitName_rhs(parser::QLangParser::Name_rhsContext * /*ctx*/) override {}

  void exitForm_name(parser::QLangParser::Form_nameContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("FN: ", val);
    take(vc.Fn);
  }

  void exitTelefon(parser::QLangParser::TelefonContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("Telefon: ", val);
    vc.Tel.push_back(std::move(val));
    val.clear();
    hasVal = false;
  }

  void exitVcf_mail(parser::QLangParser::Vcf_mailContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("Mail: ", val);
    take(vc.Mail);
  }

  void exitCategorie(parser::QLangParser::CategorieContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("Categorie: ", val);
    take(vc.Categorie);
  }

  void exitTitle(parser::QLangParser::TitleContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("Title: ", val);
    take(vc.Title);
  }

  void exitOrg(parser::QLangParser::OrgContext * /*ctx*/) override {
    if (!hasVal) return;
    logProperty("Org: ", val);
    take(vc.Org);
  }

 private:
  // Moves the value exited last into field; a field whose value was not
  // reached keeps what it had.  Each value is stored at most once.
  void take(std::string &field) {
    if (!hasVal) return;
    field = std::move(val);
    val.clear();
    hasVal = false;
  }

  Vcard vc;                  // the card being filled
  std::string result;        // "IO" once the walk has left the root
  std::string encoding;      // cleared at the start of every property
  bool isQuotprint = false;  // the value being exited is quoted-printable
  bool isBase64 = false;     // cleared at the start of every property
  std::string val;           // the text of the value exited last
  bool hasVal = false;       // val holds a value of the current property not yet stored
};

// Where the parse of a text goes on after a parse stopped early.
struct Resume {
  bool found = false;        // a later line begins with "BEGIN:"
  size_t index = 0;          // its first character in the input
  size_t line = 0;           // its line number
  bool skippedText = false;  // characters other than blanks, tabs and line ends lie before it
};

bool beginsWithBegin(antlr4::CharStream &input) {
  static constexpr char kBegin[] = "BEGIN:";
  for (size_t i = 0; i + 1 < sizeof kBegin; ++i) {
    if (input.LA(static_cast<ssize_t>(i + 1)) != static_cast<size_t>(kBegin[i])) return false;
  }
  return true;
}

// Scans input from the start of the line on which the character at from
// stands, line, to the start of the first later line that begins with
// "BEGIN:".  The scan starts at the line's start, not at from: characters
// before from on that line formed no token (the lexer reported and dropped
// them) and are skipped text too.  Only the characters are looked at;
// nothing is lexed.
Resume findResume(antlr4::CharStream &input, size_t from, size_t line) {
  Resume r;
  input.seek(from);
  while (input.index() > 0 && input.LA(-1) != '\n') input.seek(input.index() - 1);
  for (;;) {
    const size_t c = input.LA(1);
    if (c == antlr4::IntStream::EOF) return r;
    input.consume();
    if (c == '\n') {
      ++line;
      if (beginsWithBegin(input)) {
        r.found = true;
        r.index = input.index();
        r.line = line;
        return r;
      }
    } else if (c != ' ' && c != '\t' && c != '\r') {
      r.skippedText = true;
    }
  }
}

// The first token that a parse did not consume.
struct Stop {
  bool early = false;  // it is not the end of the input
  size_t index = 0;    // its first character in the input
  size_t line = 0;     // its line number
};

// Parses input from its current position, the start of line firstLine, and
// walks the tree with a new card listener.  The start rule may return after
// any complete card; tells where it did.
Stop parseAndWalk(antlr4::CharStream &input, size_t firstLine) {
  std::unique_ptr<parser::QLangLexer> lexer = parser::NewQLangLexer(&input);
  lexer->setLine(firstLine);
  antlr4::CommonTokenStream tokens(lexer.get());
  std::unique_ptr<parser::QLangParser> qparser = parser::NewQLangParser(&tokens);
  antlr4::tree::ParseTree *tree = qparser->prog();
  // The start rule has already looked at this token: LT(1) lexes nothing new.
  const antlr4::Token *next = tokens.LT(1);
  Stop stop;
  if (next->getType() != antlr4::Token::EOF) stop = Stop{true, next->getStartIndex(), next->getLine()};
  vcfListener listener;
  walk(listener, tree);
  return stop;
}

}  // namespace

std::string VCFParser(const std::string &text) {
  parser::Utf8InputStream input(text);
  size_t line = 1;
  for (;;) {
    const Stop stop = parseAndWalk(input, line);
    if (!stop.early) break;
    // A line between cards that does not begin a card (a blank line, stray
    // text, a lower-case card) ended the parse.  The cards after it are
    // parsed too: a new parse starts at the next line that begins a card.
    // Its syntax-error lines go on counting from the start of the text.
    const Resume resume = findResume(input, stop.index, stop.line);
    if (resume.skippedText) {
      zlog::Warn().Msgf("parse stopped at line %zu; lines skipped up to the next BEGIN: line", stop.line);
    }
    if (!resume.found) break;
    input.seek(resume.index);
    line = resume.line;
  }
  return "IO";
}

}  // namespace reader
