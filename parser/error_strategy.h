// How the parser reports syntax errors and recovers from them.
#pragma once

#include <memory>
#include <vector>

#include "antlr4-runtime.h"

namespace parser {

// For every state of a parser grammar, the tokens that can follow it within
// its rule, with EPSILON when the end of the rule can be reached (rules
// called on the way are entered).  Computed once, then only read.
class FollowSets {
 public:
  explicit FollowSets(const antlr4::atn::ATN &atn);

  const antlr4::misc::IntervalSet &within(const antlr4::atn::ATNState *s) const {
    return sets_[static_cast<size_t>(s->stateNumber)];
  }

 private:
  std::vector<antlr4::misc::IntervalSet> sets_;
};

// The parser's error strategy: the runtime's default strategy with these
// mends:
// - a matched token ends the error condition completely, including the
//   states at which recovery last ran; otherwise a second failing line of the
//   same shape would make recovery swallow a line end;
// - the token sets it needs (the expected tokens, the recovery set, what may
//   follow a state) come from follow sets computed once for all parsers and
//   only read afterwards.  The runtime's strategy fills a cache in the shared
//   grammar states as it goes, and for single-token insertion builds
//   prediction contexts, which all parsers of all threads count in one
//   process-wide counter;
// - a conjured token names the missing token by its literal; tokens without
//   one are "undefined".
class ErrorStrategy : public antlr4::DefaultErrorStrategy {
 public:
  explicit ErrorStrategy(const FollowSets &follow) : follow_(follow) {}

  void sync(antlr4::Parser *recognizer) override;

 protected:
  void endErrorCondition(antlr4::Parser *recognizer) override;
  antlr4::misc::IntervalSet getExpectedTokens(antlr4::Parser *recognizer) override;
  void reportInputMismatch(antlr4::Parser *recognizer,
                           const antlr4::InputMismatchException &e) override;
  antlr4::misc::IntervalSet getErrorRecoverySet(antlr4::Parser *recognizer) override;
  bool singleTokenInsertion(antlr4::Parser *recognizer) override;
  antlr4::Token *getMissingSymbol(antlr4::Parser *recognizer) override;

 private:
  antlr4::misc::IntervalSet expectedTokens(antlr4::Parser *recognizer, size_t stateNumber,
                                           antlr4::RuleContext *ctx) const;

  const FollowSets &follow_;
  // Conjured tokens live as long as the parser, like the tree that holds them.
  std::vector<std::unique_ptr<antlr4::Token>> conjured_;
};

}  // namespace parser
