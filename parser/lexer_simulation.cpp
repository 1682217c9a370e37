#include "lexer_simulation.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace parser {

using antlr4::Token;
using antlr4::atn::ATN;
using antlr4::atn::ATNState;
using antlr4::atn::Transition;

namespace {

// A configuration of the simulation: an ATN state and the number of the
// token rule it belongs to (1 for the first rule).  Without rule references
// nothing else tells configurations apart.
struct Config {
  ATNState *state;
  size_t alt;
  bool operator==(const Config &o) const { return state == o.state && alt == o.alt; }
};
using Configs = std::vector<Config>;

void add(Configs &configs, const Config &c) {
  if (std::find(configs.begin(), configs.end(), c) == configs.end()) configs.push_back(c);
}

// Adds c and the configurations reachable from it without consuming a
// character, in the runtime's order; true when the end of c's token rule was
// reached.
bool closure(const Config &c, Configs &configs) {
  if (c.state->getStateType() == ATNState::RULE_STOP) {
    add(configs, c);
    return true;
  }
  if (!c.state->epsilonOnlyTransitions) add(configs, c);
  bool reachedEnd = false;
  for (Transition *t : c.state->transitions) {
    if (!t->isEpsilon()) continue;
    if (t->getSerializationType() != Transition::EPSILON)
      throw std::logic_error("lexer grammar with predicates, actions or rule references");
    if (closure(Config{t->target, c.alt}, configs)) reachedEnd = true;
  }
  return reachedEnd;
}

// The configurations reached from configs on code point c.  Once a rule's
// configuration has reached the rule's end, the rule's later configurations
// have a lower priority and are not followed.
Configs reach(const Configs &configs, size_t c) {
  Configs out;
  for (const Config &from : configs) {
    for (Transition *t : from.state->transitions) {
      if (!t->matches(c, antlr4::Lexer::MIN_CHAR_VALUE, antlr4::Lexer::MAX_CHAR_VALUE)) continue;
      if (closure(Config{t->target, from.alt}, out)) break;
    }
  }
  return out;
}

}  // namespace

LexerDfa::LexerDfa(const ATN &atn) {
  if (atn.modeToStartState.size() != 1 || !atn.lexerActions.empty())
    throw std::logic_error("lexer grammar with modes or actions");

  // Character classes.  Every transition label is a union of code-point
  // intervals; cutting the code points at every interval bound gives
  // intervals that each transition matches whole or not at all.  Intervals
  // that all transitions treat alike share one class, named by the code
  // point that represents it.
  std::vector<size_t> bounds = {0, antlr4::Lexer::MAX_CHAR_VALUE + 1};
  std::vector<Transition *> labelled;
  for (ATNState *s : atn.states) {
    if (s == nullptr) continue;
    auto *decision = dynamic_cast<antlr4::atn::DecisionState *>(s);
    if (decision != nullptr && decision->nonGreedy)
      throw std::logic_error("lexer grammar with non-greedy loops");
    for (Transition *t : s->transitions) {
      if (t->isEpsilon()) continue;
      labelled.push_back(t);
      const antlr4::misc::IntervalSet label = t->label();
      for (const auto &iv : label.getIntervals()) {
        if (iv.a >= 0) bounds.push_back(static_cast<size_t>(iv.a));
        if (iv.b >= 0) bounds.push_back(static_cast<size_t>(iv.b) + 1);
      }
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  std::vector<size_t> representatives;
  std::map<std::vector<bool>, uint16_t> classBySignature;
  for (size_t first : bounds) {
    std::vector<bool> signature;
    signature.reserve(labelled.size());
    for (Transition *t : labelled)
      signature.push_back(
          t->matches(first, antlr4::Lexer::MIN_CHAR_VALUE, antlr4::Lexer::MAX_CHAR_VALUE));
    auto found = classBySignature.emplace(signature, static_cast<uint16_t>(representatives.size()));
    if (found.second) representatives.push_back(first);
    firsts_.push_back(first);
    intervalClasses_.push_back(found.first->second);
  }
  for (size_t c = 0; c < ascii_.size(); ++c) ascii_[c] = static_cast<uint16_t>(classOfLarge(c));
  // At the end of input no transition is taken.
  eofClass_ = representatives.size();
  classes_ = representatives.size() + 1;

  // The states, each with an edge for every class.  A state is its
  // configurations in the order the simulation found them: the first one at
  // a rule's end names the token.
  std::map<std::vector<std::pair<size_t, size_t>>, int> index;
  std::vector<Configs> states;
  auto stateOf = [&](Configs configs) {
    std::vector<std::pair<size_t, size_t>> key;
    for (const Config &c : configs) key.emplace_back(c.state->stateNumber, c.alt);
    auto found = index.find(key);
    if (found != index.end()) return found->second;
    const int id = static_cast<int>(states.size());
    size_t type = 0;
    for (const Config &c : configs) {
      if (c.state->getStateType() == ATNState::RULE_STOP) {
        type = atn.ruleToTokenType[c.state->ruleIndex];
        break;
      }
    }
    tokenTypes_.push_back(type);
    index.emplace(std::move(key), id);
    states.push_back(std::move(configs));
    return id;
  };

  ATNState *modeStart = atn.modeToStartState[0];
  Configs startConfigs;
  for (size_t i = 0; i < modeStart->transitions.size(); ++i)
    closure(Config{modeStart->transitions[i]->target, i + 1}, startConfigs);
  start_ = stateOf(std::move(startConfigs));

  for (size_t s = 0; s < states.size(); ++s) {
    edges_.resize((s + 1) * classes_, kNone);
    for (size_t k = 0; k < representatives.size(); ++k) {
      Configs to = reach(states[s], representatives[k]);
      if (!to.empty()) {
        const int target = stateOf(std::move(to));
        edges_[s * classes_ + k] = target;
      }
    }
  }
}

size_t LexerDfa::classOfLarge(size_t c) const {
  const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), c);
  return intervalClasses_[static_cast<size_t>(after - firsts_.begin()) - 1];
}

namespace {

// Built at the first lexer of the process, before it reads a character; a
// lexer made in another thread meanwhile waits for it.  All QLang lexers
// share one ATN, so it does not matter which lexer's ATN it is built from.
const LexerDfa &sharedDfa(const QLangLexer &lexer) {
  static const LexerDfa dfa(lexer.getATN());
  return dfa;
}

}  // namespace

DfaLexer::DfaLexer(antlr4::CharStream *input)
    : QLangLexer(input),
      dfa_(sharedDfa(*this)),
      position_(getInterpreter<antlr4::atn::LexerATNSimulator>()) {}

// The base lexer's token loop, with the DFA lookups in place of the
// simulator's match.
std::unique_ptr<Token> DfaLexer::nextToken() {
  // The mark keeps a stream that does not hold its whole text able to go
  // back to the end of the longest match.
  const ssize_t marker = _input->mark();
  while (true) {
    if (_input->LA(1) == Token::EOF) {
      hitEOF = true;
      emitEOF();
      break;
    }
    tokenStartCharIndex = _input->index();
    tokenStartLine = position_->getLine();
    tokenStartCharPositionInLine = position_->getCharPositionInLine();
    const size_t matched = match();
    if (matched != 0) {
      type = matched;
      emit();
      break;
    }
    // No token begins here.  The message shows the text from the start of
    // the failed token through the character at which matching stopped as
    // it stands (a tab or a carriage return as itself); that character is
    // dropped and scanning goes on after it.
    const std::string text =
        _input->getText(antlr4::misc::Interval(tokenStartCharIndex, _input->index()));
    getErrorListenerDispatch().syntaxError(this, nullptr, tokenStartLine,
                                           tokenStartCharPositionInLine,
                                           "token recognition error at: '" + text + "'", nullptr);
    if (_input->LA(1) != Token::EOF) position_->consume(_input);
  }
  _input->release(marker);
  return std::move(token);
}

size_t DfaLexer::match() {
  size_t line = position_->getLine();
  size_t column = position_->getCharPositionInLine();
  size_t type = 0;
  size_t endIndex = 0, endLine = 0, endColumn = 0;
  int s = dfa_.start();
  while (true) {
    const size_t c = _input->LA(1);
    const int next = dfa_.next(s, c);
    if (next == LexerDfa::kNone) break;
    _input->consume();
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    s = next;
    if (dfa_.tokenType(s) != 0) {
      type = dfa_.tokenType(s);
      endIndex = _input->index();
      endLine = line;
      endColumn = column;
    }
  }
  if (type != 0) {
    _input->seek(endIndex);
    line = endLine;
    column = endColumn;
  }
  position_->setLine(line);
  position_->setCharPositionInLine(column);
  return type;
}

}  // namespace parser
