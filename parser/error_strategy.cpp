/*
 * Error recovery for the parser that answers its look-ahead questions from a FollowSets table
 * built once from the ATN, not by analysis during the parse. expectedTokens widens a state's set
 * through the chain of invoking rules while a rule's end can be reached; getExpectedTokens,
 * reportInputMismatch and singleTokenInsertion go through it. Conjured tokens are kept in
 * conjured_, so they live as long as the strategy.
 */
#include "error_strategy.h"

namespace parser {

using antlr4::Token;
using antlr4::atn::ATN;
using antlr4::atn::ATNState;
using antlr4::atn::RuleTransition;
using antlr4::misc::IntervalSet;

// sets_ is indexed by state number; null states leave empty sets. LOOK without a context puts
// EPSILON in a state's set when the end of its rule can be reached.
FollowSets::FollowSets(const ATN &atn) : sets_(atn.states.size()) {
  // The runtime's LL(1) analysis without a context; it is called here, once
  // per state, and never during a parse.
  const antlr4::atn::LL1Analyzer analyzer(atn);
  for (ATNState *s : atn.states)
    if (s != nullptr) sets_[static_cast<size_t>(s->stateNumber)] = analyzer.LOOK(s, nullptr);
}

void ErrorStrategy::sync(antlr4::Parser *recognizer) {
  if (inErrorRecoveryMode(recognizer)) return;
  ATNState *s = recognizer->getATN().states[recognizer->getState()];
  const size_t la = recognizer->getTokenStream()->LA(1);
  const IntervalSet &next = follow_.within(s);
  // Nothing to do when LA(1) can be matched here, or when the rule can end here.
  if (next.contains(Token::EPSILON) || next.contains(la)) return;

  switch (s->getStateType()) {
    case ATNState::BLOCK_START:
    case ATNState::STAR_BLOCK_START:
    case ATNState::PLUS_BLOCK_START:
    case ATNState::STAR_LOOP_ENTRY:
      // At the entry of a block or loop one extra token is deleted when that makes LA(1) fit;
      // otherwise the mismatch is thrown.
      if (singleTokenDeletion(recognizer) != nullptr) return;
      throw antlr4::InputMismatchException(recognizer);
    case ATNState::PLUS_LOOP_BACK:
    case ATNState::STAR_LOOP_BACK: {
      // At a loop's back edge the unwanted token is reported, and tokens are skipped until one
      // that this state or an invoking rule can go on with.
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

void ErrorStrategy::endErrorCondition(antlr4::Parser *recognizer) {
  DefaultErrorStrategy::endErrorCondition(recognizer);
  // lastErrorStates is emptied too, so states recorded for the error just recovered from do not
  // count for the next one.
  lastErrorStates = IntervalSet();
}

IntervalSet ErrorStrategy::getExpectedTokens(antlr4::Parser *recognizer) {
  return expectedTokens(recognizer, recognizer->getState(), recognizer->getContext());
}

void ErrorStrategy::reportInputMismatch(antlr4::Parser *recognizer,
                                        const antlr4::InputMismatchException &e) {
  const IntervalSet expected = expectedTokens(recognizer, e.getOffendingState(), e.getCtx());
  const std::string msg = "mismatched input " + getTokenErrorDisplay(e.getOffendingToken()) +
                          " expecting " + expected.toString(recognizer->getVocabulary());
  recognizer->notifyErrorListeners(e.getOffendingToken(), msg, std::make_exception_ptr(e));
}

IntervalSet ErrorStrategy::getErrorRecoverySet(antlr4::Parser *recognizer) {
  const ATN &atn = recognizer->getATN();
  antlr4::RuleContext *ctx = recognizer->getContext();
  IntervalSet recover;
  // When prog calls a and a calls b, recovery in b adds what may follow the call of b in a, then
  // what may follow the call of a in prog.
  while (ctx->invokingState != ATNState::INVALID_STATE_NUMBER) {
    auto *rt = static_cast<RuleTransition *>(atn.states[ctx->invokingState]->transitions[0]);
    recover.addAll(follow_.within(rt->followState));
    if (ctx->parent == nullptr) break;
    ctx = static_cast<antlr4::RuleContext *>(ctx->parent);
  }
  recover.remove(Token::EPSILON);
  return recover;
}

// Single-token insertion applies when LA(1) could follow the missing token,
// taking the chain of rule invocations into account.
bool ErrorStrategy::singleTokenInsertion(antlr4::Parser *recognizer) {
  const size_t la = recognizer->getInputStream()->LA(1);
  ATNState *current = recognizer->getATN().states[recognizer->getState()];
  // The first edge out of the current state is taken as the edge over the missing token; if LA(1)
  // is expected after it, the token is reported as missing.
  ATNState *next = current->transitions[0]->target;
  if (expectedTokens(recognizer, next->stateNumber, recognizer->getContext()).contains(la)) {
    reportMissingToken(recognizer);
    return true;
  }
  return false;
}

Token *ErrorStrategy::getMissingSymbol(antlr4::Parser *recognizer) {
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
  // At end of input the previous token supplies the position, so the conjured token sits where the
  // input ended.
  if (current->getType() == Token::EOF && lookback != nullptr) current = lookback;
  conjured_.push_back(recognizer->getTokenFactory()->create(
      {current->getTokenSource(), current->getTokenSource()->getInputStream()}, type, text,
      Token::DEFAULT_CHANNEL, INVALID_INDEX, INVALID_INDEX, current->getLine(),
      current->getCharPositionInLine()));
  return conjured_.back().get();
}

// What may follow stateNumber, continuing into the invoking rules while the
// end of a rule can be reached; end of input when the start rule can end.
IntervalSet ErrorStrategy::expectedTokens(antlr4::Parser *recognizer, size_t stateNumber,
                                          antlr4::RuleContext *ctx) const {
  const ATN &atn = recognizer->getATN();
  const IntervalSet *following = &follow_.within(atn.states[stateNumber]);
  if (!following->contains(Token::EPSILON)) return *following;
  IntervalSet expected = *following;
  expected.remove(Token::EPSILON);
  // Example: a state's set is {A, EPSILON} and the follow state of its rule's invocation has {B},
  // giving {A, B}; had that set been {B, EPSILON} with no rule above the caller, the result would
  // be {A, B, EOF}.
  while (ctx != nullptr && ctx->invokingState != ATNState::INVALID_STATE_NUMBER &&
         following->contains(Token::EPSILON)) {
    auto *rt = static_cast<RuleTransition *>(atn.states[ctx->invokingState]->transitions[0]);
    following = &follow_.within(rt->followState);
    expected.addAll(*following);
    expected.remove(Token::EPSILON);
    if (ctx->parent == nullptr) break;
    ctx = static_cast<antlr4::RuleContext *>(ctx->parent);
  }
  if (following->contains(Token::EPSILON)) expected.add(Token::EOF);
  return expected;
}

}  // namespace parser
