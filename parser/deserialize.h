// Building a grammar's ATN from its serialized form.
#pragma once

#include <cstdint>
#include <vector>

#include "antlr4-runtime.h"

namespace parser {

// Deserializes a serialized ATN (format version 3) into a new ATN that is
// the same, state for state and transition for transition, as the one the
// runtime's deserializer builds without its verification pass.  It tells
// state and transition kinds apart by their type numbers instead of run-time
// type tests, which makes it several times faster; every parse builds two
// ATNs, so this is a large part of a parse of one card.  Serialized forms
// with features this grammar never uses (lexer actions, an unknown format)
// are handed to the runtime's deserializer.
antlr4::atn::ATN DeserializeATN(const std::vector<uint16_t> &serialized);

}  // namespace parser
