/*
 * Rebuilds an ATN from its version-3 serialized form in one forward pass over the words, with p as
 * the read position. It hands the input to the runtime's deserializer when the input is too short
 * for the header or has another version or UUID, and for a lexer with actions. States are created
 * first. Links between states are kept as indices and resolved once every state exists. Sets are
 * read before the edges that index them, and links derived from the edges are filled in after all
 * edges are added.
 */
#include "deserialize.h"

#include <utility>

namespace parser {

using namespace antlr4::atn;
using antlr4::Token;
using antlr4::misc::IntervalSet;

namespace {

// Verification is turned off, so this path and the one below both build the ATN without the check
// pass.
ATN deserializeWithRuntime(const std::vector<uint16_t> &serialized) {
  ATNDeserializationOptions options;
  options.setVerifyATN(false);
  return ATNDeserializer(options).deserialize(serialized);
}

bool isBlockStart(size_t type) {
  return type == ATNState::BLOCK_START || type == ATNState::PLUS_BLOCK_START ||
         type == ATNState::STAR_BLOCK_START;
}

bool isDecisionState(size_t type) {
  return isBlockStart(type) || type == ATNState::TOKEN_START ||
         type == ATNState::STAR_LOOP_ENTRY || type == ATNState::PLUS_LOOP_BACK;
}

// Maps a serialized type number to its state class; the caller handles ATN_INVALID_TYPE, and any
// other unknown number throws.
ATNState *newState(size_t type, size_t ruleIndex) {
  ATNState *s = nullptr;
  switch (type) {
    case ATNState::BASIC: s = new BasicState(); break;
    case ATNState::RULE_START: s = new RuleStartState(); break;
    case ATNState::BLOCK_START: s = new BasicBlockStartState(); break;
    case ATNState::PLUS_BLOCK_START: s = new PlusBlockStartState(); break;
    case ATNState::STAR_BLOCK_START: s = new StarBlockStartState(); break;
    case ATNState::TOKEN_START: s = new TokensStartState(); break;
    case ATNState::RULE_STOP: s = new RuleStopState(); break;
    case ATNState::BLOCK_END: s = new BlockEndState(); break;
    case ATNState::STAR_LOOP_BACK: s = new StarLoopbackState(); break;
    case ATNState::STAR_LOOP_ENTRY: s = new StarLoopEntryState(); break;
    case ATNState::PLUS_LOOP_BACK: s = new PlusLoopbackState(); break;
    case ATNState::LOOP_END: s = new LoopEndState(); break;
    default:
      throw antlr4::IllegalArgumentException("The specified state type " + std::to_string(type) +
                                             " is not valid.");
  }
  s->ruleIndex = ruleIndex;
  return s;
}

// For RANGE and ATOM a non-zero arg3 makes the lower bound or label end of input. For RULE, arg1
// is the index of the rule start state and arg3 the precedence. For SET and NOT_SET, arg1 indexes
// sets.
Transition *newTransition(const ATN &atn, size_t type, size_t trg, size_t arg1, size_t arg2,
                          size_t arg3, const std::vector<IntervalSet> &sets) {
  ATNState *target = atn.states[trg];
  switch (type) {
    case Transition::EPSILON: return new EpsilonTransition(target);
    case Transition::RANGE:
      return arg3 != 0 ? new RangeTransition(target, Token::EOF, arg2)
                       : new RangeTransition(target, arg1, arg2);
    case Transition::RULE:
      return new RuleTransition(static_cast<RuleStartState *>(atn.states[arg1]), arg2,
                                static_cast<int>(arg3), target);
    case Transition::PREDICATE: return new PredicateTransition(target, arg1, arg2, arg3 != 0);
    case Transition::PRECEDENCE:
      return new PrecedencePredicateTransition(target, static_cast<int>(arg1));
    case Transition::ATOM:
      return arg3 != 0 ? new AtomTransition(target, Token::EOF) : new AtomTransition(target, arg1);
    case Transition::ACTION: return new ActionTransition(target, arg1, arg2, arg3 != 0);
    case Transition::SET: return new SetTransition(target, sets[arg1]);
    case Transition::NOT_SET: return new NotSetTransition(target, sets[arg1]);
    case Transition::WILDCARD: return new WildcardTransition(target);
  }
  throw antlr4::IllegalArgumentException("The specified transition type is not valid.");
}

// Reads a count, then for each set an interval count, a flag word that adds -1 (end of input) and
// the bounds; Wide bounds take two words each, low word first, so words 0x0000, 0x0001 give 65536.
template <bool Wide>
void readSets(const std::vector<uint16_t> &data, size_t &p, std::vector<IntervalSet> &sets) {
  const size_t nsets = data[p++];
  for (size_t i = 0; i < nsets; ++i) {
    const size_t nintervals = data[p++];
    IntervalSet set;
    if (data[p++] != 0) set.add(-1);
    for (size_t j = 0; j < nintervals; ++j) {
      ssize_t a, b;
      if (Wide) {
        a = static_cast<ssize_t>(data[p] | (static_cast<uint32_t>(data[p + 1]) << 16));
        b = static_cast<ssize_t>(data[p + 2] | (static_cast<uint32_t>(data[p + 3]) << 16));
        p += 4;
      } else {
        a = data[p];
        b = data[p + 1];
        p += 2;
      }
      set.add(a, b);
    }
    sets.push_back(std::move(set));
  }
}

}  // namespace

ATN DeserializeATN(const std::vector<uint16_t> &serialized) {
  // Only the current form (version 3 with the UUID of the newest feature
  // set, as the tool writes it) is read here.
  static const Guid supported = ATNDeserializer::SERIALIZED_UUID();
  // Fewer than 9 words cannot hold the version and the UUID, so such input goes to the runtime, as
  // does any other version.
  if (serialized.size() < 9 || serialized[0] != 3) return deserializeWithRuntime(serialized);

  // Each word after the version is decreased by 2 before the UUID is compared; uint16_t wraps, so
  // a stored 1 becomes 0xFFFF. The fallbacks get the unchanged serialized vector.
  std::vector<uint16_t> data(serialized.size());
  data[0] = serialized[0];
  for (size_t i = 1; i < serialized.size(); ++i) data[i] = static_cast<uint16_t>(serialized[i] - 2);
  if (!(ATNDeserializer::toUUID(data.data(), 1) == supported))
    return deserializeWithRuntime(serialized);

  size_t p = 9;
  const auto grammarType = static_cast<ATNType>(data[p++]);
  const size_t maxTokenType = data[p++];
  ATN atn(grammarType, maxTokenType);

  // States.
  std::vector<std::pair<LoopEndState *, size_t>> loopBacks;
  // Loop back and block end targets can be states not yet created, so their indices are kept here
  // and resolved after the loop.
  std::vector<std::pair<BlockStartState *, size_t>> blockEnds;
  const size_t nstates = data[p++];
  atn.states.reserve(nstates);
  for (size_t i = 0; i < nstates; ++i) {
    const size_t type = data[p++];
    // The slot is kept as nullptr so later state numbers still equal their indices; the later
    // loops over all states skip it.
    if (type == ATNState::ATN_INVALID_TYPE) {
      atn.addState(nullptr);
      continue;
    }
    size_t ruleIndex = data[p++];
    if (ruleIndex == 0xFFFF) ruleIndex = INVALID_INDEX;
    ATNState *s = newState(type, ruleIndex);
    if (type == ATNState::LOOP_END) {
      loopBacks.emplace_back(static_cast<LoopEndState *>(s), data[p++]);
    } else if (isBlockStart(type)) {
      blockEnds.emplace_back(static_cast<BlockStartState *>(s), data[p++]);
    }
    atn.addState(s);
  }
  for (auto &lb : loopBacks) lb.first->loopBackState = atn.states[lb.second];
  for (auto &be : blockEnds) be.first->endState = static_cast<BlockEndState *>(atn.states[be.second]);

  // Two lists of state indices follow, each after its count: the decisions marked non-greedy and
  // the start states of left-recursive rules.
  const size_t nonGreedy = data[p++];
  for (size_t i = 0; i < nonGreedy; ++i) static_cast<DecisionState *>(atn.states[data[p++]])->nonGreedy = true;
  const size_t precedence = data[p++];
  for (size_t i = 0; i < precedence; ++i)
    static_cast<RuleStartState *>(atn.states[data[p++]])->isLeftRecursiveRule = true;

  // Rules.
  const size_t nrules = data[p++];
  atn.ruleToStartState.reserve(nrules);
  for (size_t i = 0; i < nrules; ++i) {
    atn.ruleToStartState.push_back(static_cast<RuleStartState *>(atn.states[data[p++]]));
    if (atn.grammarType == ATNType::LEXER) {
      size_t tokenType = data[p++];
      if (tokenType == 0xFFFF) tokenType = Token::EOF;
      atn.ruleToTokenType.push_back(tokenType);
    }
  }
  atn.ruleToStopState.resize(nrules);
  // Stop states are not listed in the rule section; each one is found by its ruleIndex and linked
  // from its rule's start state.
  for (ATNState *state : atn.states) {
    if (state == nullptr || state->getStateType() != ATNState::RULE_STOP) continue;
    auto *stop = static_cast<RuleStopState *>(state);
    atn.ruleToStopState[state->ruleIndex] = stop;
    atn.ruleToStartState[state->ruleIndex]->stopState = stop;
  }

  // Modes.
  const size_t nmodes = data[p++];
  for (size_t i = 0; i < nmodes; ++i)
    atn.modeToStartState.push_back(static_cast<TokensStartState *>(atn.states[data[p++]]));

  // Sets: first those with 16-bit bounds, then those with 32-bit bounds.
  std::vector<IntervalSet> sets;
  readSets<false>(data, p, sets);
  readSets<true>(data, p, sets);

  // Edges.
  const size_t nedges = data[p++];
  // Each edge is six words: source, target, type, arg1, arg2, arg3.
  for (size_t i = 0; i < nedges; ++i, p += 6) {
    Transition *t = newTransition(atn, data[p + 2], data[p + 1], data[p + 3], data[p + 4],
                                  data[p + 5], sets);
    atn.states[data[p]]->addTransition(t);
  }

  // The edges out of rule stop states follow from the rule transitions.
  for (ATNState *state : atn.states) {
    if (state == nullptr) continue;
    for (size_t i = 0; i < state->transitions.size(); ++i) {
      Transition *t = state->transitions[i];
      if (t->getSerializationType() != Transition::RULE) continue;
      auto *rt = static_cast<RuleTransition *>(t);
      // The called rule's stop state gets an epsilon edge back to followState; it carries the rule
      // index as outermostPrecedenceReturn when a left-recursive rule is entered with precedence
      // 0, and INVALID_INDEX otherwise.
      size_t outermostPrecedenceReturn = INVALID_INDEX;
      if (atn.ruleToStartState[rt->target->ruleIndex]->isLeftRecursiveRule && rt->precedence == 0)
        outermostPrecedenceReturn = rt->target->ruleIndex;
      atn.ruleToStopState[rt->target->ruleIndex]->addTransition(
          new EpsilonTransition(rt->followState, outermostPrecedenceReturn));
    }
  }

  for (ATNState *state : atn.states) {
    if (state == nullptr) continue;
    const size_t type = state->getStateType();
    if (isBlockStart(type)) {
      auto *start = static_cast<BlockStartState *>(state);
      // Each block end takes exactly one block start: a missing endState, or a second start
      // claiming the same end, throws.
      if (start->endState == nullptr || start->endState->startState != nullptr)
        throw antlr4::IllegalStateException();
      start->endState->startState = start;
    }
    // The loop back state's edge into the block start or loop entry sets that state's
    // loopBackState.
    if (type == ATNState::PLUS_LOOP_BACK) {
      for (Transition *t : state->transitions)
        if (t->target->getStateType() == ATNState::PLUS_BLOCK_START)
          static_cast<PlusBlockStartState *>(t->target)->loopBackState =
              static_cast<PlusLoopbackState *>(state);
    } else if (type == ATNState::STAR_LOOP_BACK) {
      for (Transition *t : state->transitions)
        if (t->target->getStateType() == ATNState::STAR_LOOP_ENTRY)
          static_cast<StarLoopEntryState *>(t->target)->loopBackState =
              static_cast<StarLoopbackState *>(state);
    }
  }

  // Decisions.
  const size_t ndecisions = data[p++];
  atn.decisionToState.reserve(ndecisions);
  for (size_t i = 0; i < ndecisions; ++i) {
    ATNState *s = atn.states[data[p++]];
    // Decision i is the state at the i-th listed index; a null slot or a kind that is not a
    // decision state throws.
    if (s == nullptr || !isDecisionState(s->getStateType())) throw antlr4::IllegalStateException();
    auto *decision = static_cast<DecisionState *>(s);
    atn.decisionToState.push_back(decision);
    decision->decision = static_cast<int>(i);
  }

  // Lexer actions: this grammar has none; a grammar that has some is read by
  // the runtime.
  if (atn.grammarType == ATNType::LEXER && data[p] != 0) return deserializeWithRuntime(serialized);

  // Precedence decisions of left-recursive rules.
  for (ATNState *state : atn.states) {
    // A star loop entry of a left-recursive rule is a precedence decision when its last edge leads
    // to an epsilon-only loop end whose first edge reaches the rule stop state.
    if (state == nullptr || state->getStateType() != ATNState::STAR_LOOP_ENTRY) continue;
    if (!atn.ruleToStartState[state->ruleIndex]->isLeftRecursiveRule) continue;
    ATNState *maybeLoopEnd = state->transitions.back()->target;
    if (maybeLoopEnd->getStateType() == ATNState::LOOP_END && maybeLoopEnd->epsilonOnlyTransitions &&
        maybeLoopEnd->transitions[0]->target->getStateType() == ATNState::RULE_STOP)
      static_cast<StarLoopEntryState *>(state)->isPrecedenceDecision = true;
  }
  return atn;
}

}  // namespace parser
