// The project's ATN deserializer builds the same ATN as the runtime's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QLangLexer.h"
#include "QLangParser.h"
#include "deserialize.h"

namespace {

using namespace antlr4::atn;

// Absent links become -1, so a null endState or target still yields comparable text, for example
// "end -1".
int number(ATNState *s) { return s == nullptr ? -1 : s->stateNumber; }

// A text that names everything about a state the parse relies on.
std::string describe(ATNState *s) {
  if (s == nullptr) return "null";
  // States and links are named by their state numbers, not by pointers, so two separately built
  // ATNs can be compared as plain text.
  std::string out = std::to_string(s->stateNumber) + " type " + std::to_string(s->getStateType()) +
                    " rule " + std::to_string(s->ruleIndex) + " eps " +
                    std::to_string(s->epsilonOnlyTransitions);
  // These casts are not exclusive: a state whose type derives from several of these classes gets
  // every matching part, always in this order.
  if (auto *d = dynamic_cast<DecisionState *>(s))
    out += " decision " + std::to_string(d->decision) + " nongreedy " + std::to_string(d->nonGreedy);
  if (auto *b = dynamic_cast<BlockStartState *>(s)) out += " end " + std::to_string(number(b->endState));
  if (auto *e = dynamic_cast<BlockEndState *>(s)) out += " start " + std::to_string(number(e->startState));
  if (auto *l = dynamic_cast<LoopEndState *>(s)) out += " loopback " + std::to_string(number(l->loopBackState));
  if (auto *pb = dynamic_cast<PlusBlockStartState *>(s))
    out += " plusloopback " + std::to_string(number(pb->loopBackState));
  if (auto *se = dynamic_cast<StarLoopEntryState *>(s))
    out += " starloopback " + std::to_string(number(se->loopBackState)) + " prec " +
           std::to_string(se->isPrecedenceDecision);
  if (auto *rs = dynamic_cast<RuleStartState *>(s))
    out += " stop " + std::to_string(number(rs->stopState)) + " leftrec " +
           std::to_string(rs->isLeftRecursiveRule);
  // Transitions are listed in their stored order, so the same edges in a different order count as
  // a difference.
  for (Transition *t : s->transitions) {
    out += " | " + std::to_string(t->getSerializationType()) + "->" + std::to_string(number(t->target)) +
           " label " + t->label().toString() + " eps " + std::to_string(t->isEpsilon());
    // A rule transition also gets its follow state, rule index and precedence.
    if (auto *rt = dynamic_cast<RuleTransition *>(t))
      out += " follow " + std::to_string(number(rt->followState)) + " ruleIndex " +
             std::to_string(rt->ruleIndex) + " prec " + std::to_string(rt->precedence);
    if (auto *et = dynamic_cast<EpsilonTransition *>(t))
      out += " outer " + std::to_string(et->outermostPrecedenceReturn());
  }
  return out;
}

// The header, one entry per state in atn.states order, and a final line of lookup tables;
// comparing vectors lets a failure point at the first entry that differs.
std::vector<std::string> describe(const ATN &atn) {
  std::vector<std::string> out;
  out.push_back("type " + std::to_string(static_cast<int>(atn.grammarType)) + " max " +
                std::to_string(atn.maxTokenType));
  for (ATNState *s : atn.states) out.push_back(describe(s));
  std::string tables = "decisions";
  for (auto *d : atn.decisionToState) tables += " " + std::to_string(number(d));
  tables += " starts";
  for (auto *r : atn.ruleToStartState) tables += " " + std::to_string(number(r));
  tables += " stops";
  for (auto *r : atn.ruleToStopState) tables += " " + std::to_string(number(r));
  tables += " tokens";
  // Token types are printed as numbers directly, not through number(), since they are not states.
  for (size_t t : atn.ruleToTokenType) tables += " " + std::to_string(t);
  tables += " modes";
  for (auto *m : atn.modeToStartState) tables += " " + std::to_string(number(m));
  // Lexer actions are compared by count only, not by content.
  tables += " actions " + std::to_string(atn.lexerActions.size());
  out.push_back(tables);
  return out;
}

ATN runtimeATN(const std::vector<uint16_t> &serialized) {
  ATNDeserializationOptions options;
  // The runtime's verification pass is switched off; only what describe prints is compared.
  options.setVerifyATN(false);
  return ATNDeserializer(options).deserialize(serialized);
}

TEST(Deserialize, BuildsTheSameLexerATNAsTheRuntime) {
  const auto &serialized = parser::QLangLexer::serializedGrammar();
  // Both deserializers read the same serialized grammar, so any difference in the description
  // comes from how each one builds the ATN.
  EXPECT_EQ(describe(parser::DeserializeATN(serialized)), describe(runtimeATN(serialized)));
}

TEST(Deserialize, BuildsTheSameParserATNAsTheRuntime) {
  const auto &serialized = parser::QLangParser::serializedGrammar();
  EXPECT_EQ(describe(parser::DeserializeATN(serialized)), describe(runtimeATN(serialized)));
}

}  // namespace
