// Card listener and parse driver: turns the parse tree of a vCard text into
// contact records in the result store.
#include "vcfparser.h"

#include <memory>
#include <string>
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

// Appends the texts of all tokens below t (error nodes included), in tree
// order, to out: the text of a context, without the string stream that the
// runtime's getText goes through.
void appendTokenTexts(antlr4::tree::ParseTree *t, std::string &out) {
  if (t->children.empty()) {
    // A token node, or a rule context without children (empty text).
    std::string text = t->getText();
    if (out.empty()) {
      out.swap(text);
    } else {
      out += text;
    }
    return;
  }
  for (antlr4::tree::ParseTree *child : t->children) {
    if (child != nullptr) appendTokenTexts(child, out);
  }
}

// True when the characters of input from index on are all blanks, tabs and
// line ends: what follows the last card there holds nothing to lose.
bool onlyBlankFrom(antlr4::CharStream &input, size_t index) {
  input.seek(index);
  for (;;) {
    const size_t c = input.LA(1);
    if (c == antlr4::IntStream::EOF) return true;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    input.consume();
  }
}

// Fills one Vcard per card from the listener events of a walk and hands each
// finished card to the result store.
//
// The value of a property exits before the property itself: exitValue keeps
// its text in val (decoded when the value was a quoted-printable token), and
// the property's exit operation stores it.  A property line whose value was
// never reached (a syntax error ended the line before it) stores nothing, so
// no field ever receives the value of an earlier property or card.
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
    appendTokenTexts(ctx, val);
    hasVal = true;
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

}  // namespace

ParseOutcome VCFParseText(const std::string &text) {
  parser::Utf8InputStream stream(text);
  std::unique_ptr<parser::QLangLexer> lexer = parser::NewQLangLexer(&stream);
  antlr4::CommonTokenStream tokens(lexer.get());
  std::unique_ptr<parser::QLangParser> qparser = parser::NewQLangParser(&tokens);
  vcfListener listener;
  antlr4::tree::ParseTree *tree = qparser->prog();

  // The start rule returns at the first token after a card that is not
  // BEGIN.  It has already looked at that token, so LT(1) requests nothing
  // new from the lexer.  Blank lines after the last card lose nothing and
  // do not count as an early stop; the characters are checked, not lexed.
  ParseOutcome outcome;
  antlr4::Token *next = tokens.LT(1);
  if (next != nullptr && next->getType() != antlr4::Token::EOF &&
      !onlyBlankFrom(stream, next->getStartIndex())) {
    outcome.stoppedEarly = true;
    outcome.stopLine = next->getLine();
  }

  antlr4::tree::ParseTreeWalker::DEFAULT.walk(&listener, tree);
  return outcome;
}

std::string VCFParser(const std::string &text) {
  VCFParseText(text);
  return "IO";
}

}  // namespace reader
