// Construction of the QLang lexer and parser for one parse.
//
// Every lexer and parser reads the grammar tables that all of them share:
// the generated grammars, built once when the program starts, the lexer's
// DFA and the error strategy's follow sets, built once at the first parse.
// After that nothing a parse does writes to them, so parses in any number of
// threads need no lock.  Everything a parse writes (input, position, tokens,
// tree, error state) belongs to that parse.  Syntax errors go to standard
// error, one line per message, each line with a single write.
#pragma once

#include <memory>

#include "antlr4-runtime.h"
#include "QLangLexer.h"
#include "QLangParser.h"
#include "error_output.h"
#include "input_stream.h"

namespace parser {

// A new lexer over input, with the single-write console error listener as
// its only error listener.
std::unique_ptr<QLangLexer> NewQLangLexer(antlr4::CharStream *input);

// A new parser over input, with the error strategy of this project and the
// single-write console error listener.
std::unique_ptr<QLangParser> NewQLangParser(antlr4::TokenStream *input);

}  // namespace parser
