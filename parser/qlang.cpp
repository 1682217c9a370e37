#include "qlang.h"

#include <unistd.h>

#include <cerrno>

namespace parser {

using antlr4::Token;
using antlr4::atn::ATN;
using antlr4::atn::ATNConfigSet;
using antlr4::dfa::DFA;
using antlr4::dfa::DFAState;

// ---------------------------------------------------------------------------
// Input: UTF-8 bytes as code points.

namespace {

// Decodes one code point at s (n bytes available) the strict way: overlong
// forms, surrogates and values above U+10FFFF are invalid.  Returns the
// length of the sequence, or 0 when the byte at s does not begin a valid one.
size_t decodeUtf8(const unsigned char *s, size_t n, char32_t &cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(2)) return 0;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi || !cont(2) || !cont(3)) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
         (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendUtf8(std::string &out, const char32_t *first, const char32_t *last) {
  for (const char32_t *p = first; p != last; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

Utf8InputStream::Utf8InputStream(std::string_view text) : antlr4::ANTLRInputStream() {
  // The runtime's own loader throws on invalid UTF-8 and drops a leading
  // byte-order mark; this one maps every invalid byte to U+FFFD and keeps
  // the mark, so that any input can be lexed and reported.
  _data.clear();
  _data.reserve(text.size());
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    if (s[i] < 0x80) {
      _data.push_back(s[i]);
      ++i;
      continue;
    }
    const size_t len = decodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      _data.push_back(U'\uFFFD');
      ++i;
    } else {
      _data.push_back(cp);
      i += len;
    }
  }
  p = 0;
  name = "<empty>";
}

std::string Utf8InputStream::getText(const antlr4::misc::Interval &interval) {
  if (interval.a < 0 || interval.b < 0 || _data.empty()) return "";
  size_t start = static_cast<size_t>(interval.a);
  size_t stop = static_cast<size_t>(interval.b);
  if (stop >= _data.size()) stop = _data.size() - 1;
  if (start > stop) return "";
  std::string out;
  out.reserve(stop - start + 1);
  AppendUtf8(out, _data.data() + start, _data.data() + stop + 1);
  return out;
}

std::string Utf8InputStream::getSourceName() const { return name; }

// ---------------------------------------------------------------------------
// Error output.

namespace {
thread_local std::string *capturedErrors = nullptr;

void writeErrorLine(const std::string &line) {
  if (capturedErrors != nullptr) {
    capturedErrors->append(line);
    return;
  }
  // One write per line: lines of parses in other threads never mix.
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void CaptureErrorsOnThisThread(std::string *into) { capturedErrors = into; }

ConsoleErrorListener ConsoleErrorListener::INSTANCE;

void ConsoleErrorListener::syntaxError(antlr4::Recognizer *, Token *, size_t line,
                                       size_t charPositionInLine, const std::string &msg,
                                       std::exception_ptr) {
  std::string out;
  out.reserve(msg.size() + 24);
  out.append("line ").append(std::to_string(line)).append(":");
  out.append(std::to_string(charPositionInLine)).append(" ").append(msg).append("\n");
  writeErrorLine(out);
}

// ---------------------------------------------------------------------------
// Grammar tables owned by one lexer or parser.

namespace {

struct GrammarTables {
  explicit GrammarTables(const std::vector<uint16_t> &serialized)
      : atn(antlr4::atn::ATNDeserializer().deserialize(serialized)) {
    const size_t count = atn.getNumberOfDecisions();
    dfa.reserve(count);
    for (size_t i = 0; i < count; ++i) dfa.emplace_back(atn.getDecisionState(i), i);
  }
  ATN atn;
  std::vector<DFA> dfa;
  antlr4::atn::PredictionContextCache cache;
};

// The runtime's lexer simulator guards every DFA step with process-wide
// locks and counts matches in an unguarded global.  With tables that belong
// to one lexer neither is needed: this simulator does the same DFA work
// without them.
class OwnTablesLexerSimulator : public antlr4::atn::LexerATNSimulator {
 public:
  OwnTablesLexerSimulator(antlr4::Lexer *recog, const ATN &atn, std::vector<DFA> &decisionToDFA,
                          antlr4::atn::PredictionContextCache &cache)
      : LexerATNSimulator(recog, atn, decisionToDFA, cache) {}

  size_t match(antlr4::CharStream *input, size_t mode) override {
    _mode = mode;
    const ssize_t mark = input->mark();
    struct Release {
      antlr4::CharStream *input;
      ssize_t mark;
      ~Release() { input->release(mark); }
    } release{input, mark};

    _startIndex = input->index();
    // Forget the previous token's accept state (the state's own reset is
    // not reachable from here; an accept state of null is what counts).
    captureSimState(input, nullptr);
    const DFA &dfa = _decisionToDFA[mode];
    if (dfa.s0 == nullptr) return matchATN(input);
    return execATN(input, dfa.s0);
  }

 protected:
  DFAState *getExistingTargetState(DFAState *s, size_t t) override {
    if (t > MAX_DFA_EDGE) return nullptr;
    auto it = s->edges.find(t - MIN_DFA_EDGE);
    return it == s->edges.end() ? nullptr : it->second;
  }

  void addDFAEdge(DFAState *p, size_t t, DFAState *q) override {
    if (t > MAX_DFA_EDGE) return;  // only characters below 128 get edges
    p->edges[t - MIN_DFA_EDGE] = q;
  }
  using LexerATNSimulator::addDFAEdge;

  DFAState *addDFAState(ATNConfigSet *configs) override {
    auto *proposed = new DFAState(std::unique_ptr<ATNConfigSet>(configs));
    for (auto &c : configs->configs) {
      if (c->state->getStateType() == antlr4::atn::ATNState::RULE_STOP) {
        proposed->isAcceptState = true;
        proposed->lexerActionExecutor =
            std::static_pointer_cast<antlr4::atn::LexerATNConfig>(c)->getLexerActionExecutor();
        proposed->prediction = atn.ruleToTokenType[c->state->ruleIndex];
        break;
      }
    }
    DFA &dfa = _decisionToDFA[_mode];
    auto it = dfa.states.find(proposed);
    if (it != dfa.states.end()) {
      delete proposed;
      return *it;
    }
    proposed->stateNumber = static_cast<int>(dfa.states.size());
    proposed->configs->setReadonly(true);
    dfa.states.insert(proposed);
    return proposed;
  }
};

class OwnTablesLexer : public QLangLexer {
 public:
  explicit OwnTablesLexer(antlr4::CharStream *input)
      : QLangLexer(input), tables_(QLangLexer::getSerializedATN()) {
    // The generated constructor made a simulator over the tables that all
    // lexers share; replace it by one over this lexer's own tables.
    delete _interpreter;
    _interpreter = new OwnTablesLexerSimulator(this, tables_.atn, tables_.dfa, tables_.cache);
    removeErrorListeners();
    addErrorListener(&ConsoleErrorListener::INSTANCE);
  }

  ~OwnTablesLexer() override {
    // The simulator refers to the tables, which go before the base class
    // would delete it.
    delete _interpreter;
    _interpreter = nullptr;
  }

  const ATN &getATN() const override { return tables_.atn; }

  // The offending text is reported as it stands: a tab or a carriage return
  // is written as itself.
  void notifyListeners(const antlr4::LexerNoViableAltException &) override {
    const std::string text =
        _input->getText(antlr4::misc::Interval(tokenStartCharIndex, _input->index()));
    const std::string msg = "token recognition error at: '" + text + "'";
    getErrorListenerDispatch().syntaxError(this, nullptr, tokenStartLine,
                                           tokenStartCharPositionInLine, msg,
                                           std::current_exception());
  }

 private:
  GrammarTables tables_;
};

// The parser's error strategy: the runtime's default one with three mends.
class ErrorStrategy : public antlr4::DefaultErrorStrategy {
 protected:
  // A matched token ends the error condition completely, including the
  // states at which recovery last ran; otherwise a second failing line of
  // the same shape would make recovery swallow a line end.
  void endErrorCondition(antlr4::Parser *recognizer) override {
    DefaultErrorStrategy::endErrorCondition(recognizer);
    lastErrorStates = antlr4::misc::IntervalSet();
  }

  // Whether LA(1) could follow the missing token, computed with the chain of
  // rule invocations, without building prediction contexts (whose global
  // node counter is shared by all parsers).
  bool singleTokenInsertion(antlr4::Parser *recognizer) override {
    const size_t la = recognizer->getInputStream()->LA(1);
    const ATN &atn = recognizer->getATN();
    antlr4::atn::ATNState *current = atn.states[recognizer->getState()];
    antlr4::atn::ATNState *next = current->transitions[0]->target;
    const antlr4::misc::IntervalSet expecting =
        atn.getExpectedTokens(next->stateNumber, recognizer->getContext());
    if (expecting.contains(la)) {
      reportMissingToken(recognizer);
      return true;
    }
    return false;
  }

  // The conjured token's text names the missing token by its literal;
  // tokens without one are "undefined".
  Token *getMissingSymbol(antlr4::Parser *recognizer) override {
    Token *current = recognizer->getCurrentToken();
    const antlr4::misc::IntervalSet expecting = getExpectedTokens(recognizer);
    const size_t type = expecting.getMinElement();
    std::string text;
    if (type == Token::EOF) {
      text = "<missing EOF>";
    } else if (type >= 1 && type <= 36) {
      text = "<missing " + recognizer->getVocabulary().getLiteralName(type) + ">";
    } else {
      text = "<missing undefined>";
    }
    Token *lookback = recognizer->getTokenStream()->LT(-1);
    if (current->getType() == Token::EOF && lookback != nullptr) current = lookback;
    conjured_.push_back(recognizer->getTokenFactory()->create(
        {current->getTokenSource(), current->getTokenSource()->getInputStream()}, type, text,
        Token::DEFAULT_CHANNEL, INVALID_INDEX, INVALID_INDEX, current->getLine(),
        current->getCharPositionInLine()));
    return conjured_.back().get();
  }

 private:
  // Conjured tokens live as long as the parser, like the tree that holds them.
  std::vector<std::unique_ptr<Token>> conjured_;
};

class OwnTablesParser : public QLangParser {
 public:
  explicit OwnTablesParser(antlr4::TokenStream *input)
      : QLangParser(input), tables_(QLangParser::serializedGrammar()) {
    delete _interpreter;
    _interpreter = new antlr4::atn::ParserATNSimulator(this, tables_.atn, tables_.dfa, tables_.cache);
    setErrorHandler(std::make_shared<ErrorStrategy>());
    removeErrorListeners();
    addErrorListener(&ConsoleErrorListener::INSTANCE);
  }

  ~OwnTablesParser() override {
    delete _interpreter;
    _interpreter = nullptr;
  }

  const ATN &getATN() const override { return tables_.atn; }
  const std::vector<uint16_t> getSerializedATN() const override {
    return QLangParser::serializedGrammar();
  }

 private:
  GrammarTables tables_;
};

}  // namespace

std::unique_ptr<QLangLexer> NewQLangLexer(antlr4::CharStream *input) {
  return std::make_unique<OwnTablesLexer>(input);
}

std::unique_ptr<QLangParser> NewQLangParser(antlr4::TokenStream *input) {
  return std::make_unique<OwnTablesParser>(input);
}

}  // namespace parser
