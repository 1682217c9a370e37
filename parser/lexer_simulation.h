// The lexer's simulation: one DFA for the whole process, then plain lookups.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "antlr4-runtime.h"
#include "QLangLexer.h"

namespace parser {

// The DFA of a lexer grammar, built completely from its ATN before the first
// token is matched and only read afterwards, so lexers in any number of
// threads share it without a lock.
//
// It follows the runtime's lexer simulation (all token rules at once, longest
// match, the first rule wins a tie) over character classes: code points that
// every transition of the grammar treats alike form one class, the end of
// input is a class of its own, and every state has an edge for every class.
// The grammar must have one mode and no predicates, actions, rule references
// or non-greedy loops, which holds for a grammar of plain token rules like
// QLang's.
class LexerDfa {
 public:
  static constexpr int kNone = -1;

  explicit LexerDfa(const antlr4::atn::ATN &atn);

  int start() const { return start_; }

  // The state reached from state s on c (a code point or the end of input),
  // or kNone.
  int next(int s, size_t c) const { return edges_[static_cast<size_t>(s) * classes_ + classOf(c)]; }

  // The type of a token that ends in state s, or 0 when no token ends there.
  size_t tokenType(int s) const { return tokenTypes_[static_cast<size_t>(s)]; }

  size_t stateCount() const { return tokenTypes_.size(); }
  size_t classCount() const { return classes_; }

 private:
  size_t classOf(size_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    if (c == antlr4::Token::EOF) return eofClass_;
    return classOfLarge(c);
  }
  size_t classOfLarge(size_t c) const;

  // Class of every ASCII character; above that, the class of each interval of
  // code points that begins at firsts_[i].
  std::array<uint16_t, 128> ascii_{};
  std::vector<size_t> firsts_;
  std::vector<uint16_t> intervalClasses_;
  size_t eofClass_ = 0;
  size_t classes_ = 0;
  std::vector<int> edges_;  // state * classes_ + class
  std::vector<size_t> tokenTypes_;
  int start_ = kNone;
};

// The QLang lexer, matching tokens with the DFA that all QLang lexers share.
//
// The generated lexer hands every token to the runtime's lexer simulator,
// whose DFA grows while it scans: every step takes process-wide locks, and
// its match counts calls in a static counter that no lock guards.  This one
// matches with the finished DFA instead; the runtime's simulator is kept
// only for what it holds besides the DFA, the line and column of the input
// position, which the base lexer reads when it makes a token.
class DfaLexer : public QLangLexer {
 public:
  explicit DfaLexer(antlr4::CharStream *input);

  std::unique_ptr<antlr4::Token> nextToken() override;

 private:
  // Matches the longest token at the input position and returns its type,
  // with the position after it; 0 when no token begins here, the position
  // then being the character at which matching stopped.
  size_t match();

  const LexerDfa &dfa_;
  antlr4::atn::LexerATNSimulator *position_;
};

}  // namespace parser
