// Construction of the QLang lexer and parser for one parse.
//
// Every lexer and parser made here owns a freshly deserialized grammar, its
// own DFAs and its own prediction-context cache, so parses running in
// different threads share no mutable grammar state.  Syntax errors go to
// standard error, one line per message, each line with a single write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "antlr4-runtime.h"
#include "QLangLexer.h"
#include "QLangParser.h"
#include "error_output.h"
#include "input_stream.h"

namespace parser {

// A new lexer over input, with grammar tables of its own and the single-write
// console error listener as its only error listener.
std::unique_ptr<QLangLexer> NewQLangLexer(antlr4::CharStream *input);

// A new parser over input, with grammar tables of its own, the error strategy
// of this project and the single-write console error listener.
std::unique_ptr<QLangParser> NewQLangParser(antlr4::TokenStream *input);

}  // namespace parser
