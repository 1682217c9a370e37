#include "qlang.h"

#include "deserialize.h"

#include <array>
#include <map>
#include <unordered_set>
#include <unordered_map>

namespace parser {

using antlr4::Token;
using antlr4::atn::ATN;
using antlr4::atn::ATNConfigSet;
using antlr4::dfa::DFA;
using antlr4::dfa::DFAState;

// ---------------------------------------------------------------------------
// Grammar tables owned by one lexer or parser.

namespace {

struct GrammarTables {
  explicit GrammarTables(const std::vector<uint16_t> &serialized) : atn(DeserializeATN(serialized)) {
    const size_t count = atn.getNumberOfDecisions();
    dfa.reserve(count);
    for (size_t i = 0; i < count; ++i) dfa.emplace_back(atn.getDecisionState(i), i);
  }
  ATN atn;
  std::vector<DFA> dfa;
  antlr4::atn::PredictionContextCache cache;
};

// The lexer's simulation over its own ATN and its own DFA.
//
// It follows the runtime's lexer simulation step for step (longest match,
// the first rule wins a tie, the DFA grows as characters are met), but keeps
// its DFA in plain arrays.  The runtime's simulator guards every DFA step
// with process-wide locks and builds its configurations with shared_ptr
// copies of process-wide objects; with tables that belong to one lexer
// neither is needed, and the reference counting alone made parses in
// several threads contend on the same cache lines.
//
// The grammar's lexer has one mode, no predicates, no actions and no rule
// references, so a configuration is an ATN state with the number of the
// token rule it belongs to.
class OwnTablesLexerSimulator : public antlr4::atn::LexerATNSimulator {
 public:
  OwnTablesLexerSimulator(antlr4::Lexer *recog, const ATN &atn, std::vector<DFA> &decisionToDFA,
                          antlr4::atn::PredictionContextCache &cache)
      : LexerATNSimulator(recog, atn, decisionToDFA, cache) {}

  size_t match(antlr4::CharStream *input, size_t mode) override {
    _mode = mode;
    _startIndex = input->index();
    accepted_ = Accept{};
    if (start_ < 0) start_ = startState();
    return exec(input, start_);
  }

  void reset() override {
    LexerATNSimulator::reset();
    accepted_ = Accept{};
  }

 private:
  using ATNState = antlr4::atn::ATNState;

  struct Config {
    ATNState *state;
    size_t alt;
    bool operator==(const Config &o) const { return state == o.state && alt == o.alt; }
  };
  using Configs = std::vector<Config>;

  static constexpr int kUnknown = -1;
  static constexpr int kError = -2;
  static constexpr size_t kEdges = MAX_DFA_EDGE + 1;

  struct State {
    Configs configs;
    size_t prediction = 0;
    bool accept = false;
    std::array<int, kEdges> edges;
  };

  struct ConfigsHash {
    size_t operator()(const Configs &c) const {
      size_t h = c.size();
      for (const auto &x : c)
        h = h * 1000003u ^ (static_cast<size_t>(x.state->stateNumber) * 131u + x.alt);
      return h;
    }
  };

  struct Accept {
    bool seen = false;
    size_t index = 0;
    size_t line = 0;
    size_t charPos = 0;
    size_t prediction = 0;
  };

  // Starts a new configuration set for add().
  void beginSet() {
    if (seenGen_.size() != atn.states.size()) {
      seenGen_.assign(atn.states.size(), 0);
      seenAlt_.assign(atn.states.size(), 0);
    }
    ++gen_;
  }

  // Adds c to configs unless it is there already.  Every lexer state belongs
  // to one token rule, so a state is met with one rule number; the marks
  // find a repeat without a scan of the set.
  void add(Configs &configs, const Config &c) {
    const size_t n = static_cast<size_t>(c.state->stateNumber);
    if (seenGen_[n] == gen_) {
      if (seenAlt_[n] == c.alt) return;
      for (const auto &x : configs)
        if (x == c) return;
    } else {
      seenGen_[n] = gen_;
      seenAlt_[n] = c.alt;
    }
    configs.push_back(c);
  }

  // Adds the configurations reachable from c without consuming a character;
  // true when the token rule's end was reached.
  bool closure(const Config &c, Configs &configs, bool reachedAccept) {
    if (c.state->getStateType() == ATNState::RULE_STOP) {
      add(configs, c);
      return true;
    }
    if (!c.state->epsilonOnlyTransitions) add(configs, c);
    for (auto *t : c.state->transitions) {
      if (t->isEpsilon()) reachedAccept = closure(Config{t->target, c.alt}, configs, reachedAccept);
    }
    return reachedAccept;
  }

  int addState(Configs &&configs) {
    auto found = index_.find(configs);
    if (found != index_.end()) return found->second;
    State s;
    s.edges.fill(kUnknown);
    for (const auto &c : configs) {
      if (c.state->getStateType() == ATNState::RULE_STOP) {
        s.accept = true;
        s.prediction = atn.ruleToTokenType[c.state->ruleIndex];
        break;
      }
    }
    s.configs = std::move(configs);
    const int id = static_cast<int>(states_.size());
    index_.emplace(s.configs, id);
    states_.push_back(std::move(s));
    return id;
  }

  int startState() {
    ATNState *start = atn.modeToStartState[_mode];
    Configs configs;
    beginSet();
    for (size_t i = 0; i < start->transitions.size(); ++i)
      closure(Config{start->transitions[i]->target, i + 1}, configs, false);
    return addState(std::move(configs));
  }

  // The DFA state reached from state s on character t, or kError.
  int target(int s, size_t t) {
    if (t < kEdges) {
      const int known = states_[s].edges[t];
      if (known != kUnknown) return known;
    }
    Configs reach;
    beginSet();
    // states_ does not grow before addState below, so the reference holds.
    for (const auto &c : states_[s].configs) {
      for (auto *trans : c.state->transitions) {
        if (t != antlr4::Token::EOF &&
            trans->matches(t, antlr4::Lexer::MIN_CHAR_VALUE, antlr4::Lexer::MAX_CHAR_VALUE)) {
          if (closure(Config{trans->target, c.alt}, reach, false)) break;
        }
      }
    }
    const int result = reach.empty() ? kError : addState(std::move(reach));
    if (t < kEdges) states_[s].edges[t] = result;
    return result;
  }

  void remember(antlr4::CharStream *input, int s) {
    accepted_.seen = true;
    accepted_.index = input->index();
    accepted_.line = _line;
    accepted_.charPos = _charPositionInLine;
    accepted_.prediction = states_[s].prediction;
  }

  size_t exec(antlr4::CharStream *input, int s) {
    if (states_[s].accept) remember(input, s);
    size_t t = input->LA(1);
    while (true) {
      const int next = target(s, t);
      if (next == kError) break;
      if (t != antlr4::Token::EOF) consume(input);
      if (states_[next].accept) {
        remember(input, next);
        if (t == antlr4::Token::EOF) break;
      }
      t = input->LA(1);
      s = next;
    }
    if (accepted_.seen) {
      input->seek(accepted_.index);
      _line = accepted_.line;
      _charPositionInLine = accepted_.charPos;
      return accepted_.prediction;
    }
    if (t == antlr4::Token::EOF && input->index() == _startIndex) return antlr4::Token::EOF;
    throw antlr4::LexerNoViableAltException(_recog, input, _startIndex, nullptr);
  }

  std::vector<State> states_;
  std::unordered_map<Configs, int, ConfigsHash> index_;
  std::vector<uint32_t> seenGen_;
  std::vector<size_t> seenAlt_;
  uint32_t gen_ = 0;
  int start_ = -1;
  Accept accepted_;
};

class OwnTablesLexer : public QLangLexer {
 public:
  explicit OwnTablesLexer(antlr4::CharStream *input)
      : QLangLexer(input), tables_(QLangLexer::serializedGrammar()) {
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

// The parser's error strategy: the runtime's default strategy with these
// mends:
// - a matched token ends the error condition completely, including the
//   states at which recovery last ran; otherwise a second failing line of the
//   same shape would make recovery swallow a line end;
// - the token sets it needs (what may follow a state within its rule, the
//   expected tokens, the recovery set) come from its own analysis of the
//   parser's own grammar, cached per parser.  The runtime's analysis builds
//   prediction contexts and configurations whose process-wide counters and
//   reference counts are shared by all parsers of all threads;
// - a conjured token names the missing token by its literal; tokens without
//   one are "undefined".
class ErrorStrategy : public antlr4::DefaultErrorStrategy {
 public:
  using IntervalSet = antlr4::misc::IntervalSet;
  using ATNState = antlr4::atn::ATNState;

  void sync(antlr4::Parser *recognizer) override {
    if (inErrorRecoveryMode(recognizer)) return;
    ATNState *s = recognizer->getATN().states[recognizer->getState()];
    const size_t la = recognizer->getTokenStream()->LA(1);
    const IntervalSet &next = nextTokens(recognizer, s);
    if (next.contains(Token::EPSILON) || next.contains(la)) return;

    switch (s->getStateType()) {
      case ATNState::BLOCK_START:
      case ATNState::STAR_BLOCK_START:
      case ATNState::PLUS_BLOCK_START:
      case ATNState::STAR_LOOP_ENTRY:
        if (singleTokenDeletion(recognizer) != nullptr) return;
        throw antlr4::InputMismatchException(recognizer);
      case ATNState::PLUS_LOOP_BACK:
      case ATNState::STAR_LOOP_BACK: {
        reportUnwantedToken(recognizer);
        IntervalSet follow = getExpectedTokens(recognizer);
        follow.addAll(getErrorRecoverySet(recognizer));
        consumeUntil(recognizer, follow);
        break;
      }
      default:
        break;
    }
  }

 protected:
  void endErrorCondition(antlr4::Parser *recognizer) override {
    DefaultErrorStrategy::endErrorCondition(recognizer);
    lastErrorStates = IntervalSet();
  }

  IntervalSet getExpectedTokens(antlr4::Parser *recognizer) override {
    return expectedTokens(recognizer, recognizer->getState(), recognizer->getContext());
  }

  void reportInputMismatch(antlr4::Parser *recognizer,
                           const antlr4::InputMismatchException &e) override {
    const IntervalSet expected = expectedTokens(recognizer, e.getOffendingState(), e.getCtx());
    const std::string msg = "mismatched input " + getTokenErrorDisplay(e.getOffendingToken()) +
                            " expecting " + expected.toString(recognizer->getVocabulary());
    recognizer->notifyErrorListeners(e.getOffendingToken(), msg, std::make_exception_ptr(e));
  }

  IntervalSet getErrorRecoverySet(antlr4::Parser *recognizer) override {
    const ATN &atn = recognizer->getATN();
    antlr4::RuleContext *ctx = recognizer->getContext();
    IntervalSet recover;
    while (ctx->invokingState != ATNState::INVALID_STATE_NUMBER) {
      auto *rt = static_cast<antlr4::atn::RuleTransition *>(
          atn.states[ctx->invokingState]->transitions[0]);
      recover.addAll(nextTokens(recognizer, rt->followState));
      if (ctx->parent == nullptr) break;
      ctx = static_cast<antlr4::RuleContext *>(ctx->parent);
    }
    recover.remove(Token::EPSILON);
    return recover;
  }

  // Single-token insertion applies when LA(1) could follow the missing token,
  // taking the chain of rule invocations into account.
  bool singleTokenInsertion(antlr4::Parser *recognizer) override {
    const size_t la = recognizer->getInputStream()->LA(1);
    ATNState *current = recognizer->getATN().states[recognizer->getState()];
    ATNState *next = current->transitions[0]->target;
    if (expectedTokens(recognizer, next->stateNumber, recognizer->getContext()).contains(la)) {
      reportMissingToken(recognizer);
      return true;
    }
    return false;
  }

  Token *getMissingSymbol(antlr4::Parser *recognizer) override {
    Token *current = recognizer->getCurrentToken();
    const size_t type = getExpectedTokens(recognizer).getMinElement();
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
  // The tokens that can follow state s within its rule, with EPSILON when the
  // end of the rule can be reached; rules called on the way are entered.
  const IntervalSet &nextTokens(antlr4::Parser *recognizer, ATNState *s) {
    const ATN &atn = recognizer->getATN();
    if (next_.size() != atn.states.size()) next_.resize(atn.states.size());
    auto &slot = next_[s->stateNumber];
    if (!slot) {
      slot = std::make_unique<IntervalSet>();
      Look look(atn, *slot);
      look.visit(s);
    }
    return *slot;
  }

  // The analysis of the runtime's LL(1) analyser for a start without
  // context: entered rules push their follow state on a stack of returns,
  // and a state is visited once per stack.  A stack is known by a number:
  // 0 is the empty stack, and each push of a follow state onto a stack gets
  // the same number every time.
  struct Look {
    Look(const ATN &grammar, IntervalSet &into) : atn(grammar), out(into) {}

    const ATN &atn;
    IntervalSet &out;
    std::vector<ATNState *> returns;
    std::vector<uint32_t> stackIds{0};
    std::map<std::pair<uint32_t, size_t>, uint32_t> pushes;
    std::unordered_set<uint64_t> busy;
    antlrcpp::BitSet called;

    void push(ATNState *follow) {
      const auto key = std::make_pair(stackIds.back(), static_cast<size_t>(follow->stateNumber));
      auto it = pushes.emplace(key, static_cast<uint32_t>(pushes.size() + 1)).first;
      returns.push_back(follow);
      stackIds.push_back(it->second);
    }
    void pop() {
      returns.pop_back();
      stackIds.pop_back();
    }

    void visit(ATNState *s) {
      const uint64_t key = (static_cast<uint64_t>(stackIds.back()) << 32) | static_cast<uint32_t>(s->stateNumber);
      if (!busy.insert(key).second) return;

      if (s->getStateType() == ATNState::RULE_STOP) {
        if (returns.empty()) {
          out.add(Token::EPSILON);
          return;
        }
        ATNState *ret = returns.back();
        const uint32_t retId = stackIds.back();
        pop();
        const bool removed = called.test(ret->ruleIndex);
        called[ret->ruleIndex] = false;
        visit(ret);
        if (removed) called.set(ret->ruleIndex);
        returns.push_back(ret);
        stackIds.push_back(retId);
        return;
      }

      for (auto *t : s->transitions) {
        if (t->getSerializationType() == antlr4::atn::Transition::RULE) {
          auto *rt = static_cast<antlr4::atn::RuleTransition *>(t);
          if (called[rt->target->ruleIndex]) continue;
          push(rt->followState);
          called.set(rt->target->ruleIndex);
          visit(rt->target);
          called[rt->target->ruleIndex] = false;
          pop();
        } else if (t->isEpsilon()) {
          visit(t->target);
        } else if (t->getSerializationType() == antlr4::atn::Transition::WILDCARD) {
          out.addAll(IntervalSet::of(Token::MIN_USER_TOKEN_TYPE, static_cast<ssize_t>(atn.maxTokenType)));
        } else {
          IntervalSet set = t->label();
          if (!set.isEmpty()) {
            if (t->getSerializationType() == antlr4::atn::Transition::NOT_SET)
              set = set.complement(IntervalSet::of(Token::MIN_USER_TOKEN_TYPE,
                                                   static_cast<ssize_t>(atn.maxTokenType)));
            out.addAll(set);
          }
        }
      }
    }
  };

  // What may follow stateNumber, continuing into the invoking rules while
  // the end of a rule can be reached; end of input when the start rule can
  // end.
  IntervalSet expectedTokens(antlr4::Parser *recognizer, size_t stateNumber,
                             antlr4::RuleContext *ctx) {
    const ATN &atn = recognizer->getATN();
    IntervalSet following = nextTokens(recognizer, atn.states[stateNumber]);
    if (!following.contains(Token::EPSILON)) return following;
    IntervalSet expected = following;
    expected.remove(Token::EPSILON);
    while (ctx != nullptr && ctx->invokingState != ATNState::INVALID_STATE_NUMBER &&
           following.contains(Token::EPSILON)) {
      auto *rt = static_cast<antlr4::atn::RuleTransition *>(
          atn.states[ctx->invokingState]->transitions[0]);
      following = nextTokens(recognizer, rt->followState);
      expected.addAll(following);
      expected.remove(Token::EPSILON);
      if (ctx->parent == nullptr) break;
      ctx = static_cast<antlr4::RuleContext *>(ctx->parent);
    }
    if (following.contains(Token::EPSILON)) expected.add(Token::EOF);
    return expected;
  }

  std::vector<std::unique_ptr<IntervalSet>> next_;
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
