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

namespace parser {

// Character stream over UTF-8 text, one character per code point.  A byte
// that does not begin a valid UTF-8 sequence becomes U+FFFD; a byte-order
// mark is kept as an ordinary character.  Source name "<empty>".
class Utf8InputStream : public antlr4::ANTLRInputStream {
 public:
  explicit Utf8InputStream(std::string_view text);

  std::string getText(const antlr4::misc::Interval &interval) override;
  std::string getSourceName() const override;
};

// Appends the UTF-8 form of the code points [first, last) to out.
void AppendUtf8(std::string &out, const char32_t *first, const char32_t *last);

// A new lexer over input, with grammar tables of its own and the single-write
// console error listener as its only error listener.
std::unique_ptr<QLangLexer> NewQLangLexer(antlr4::CharStream *input);

// A new parser over input, with grammar tables of its own, the error strategy
// of this project and the single-write console error listener.
std::unique_ptr<QLangParser> NewQLangParser(antlr4::TokenStream *input);

// The error listener of all lexers and parsers: writes
// "line L:C message\n" to standard error with one write.  It holds no state.
class ConsoleErrorListener : public antlr4::BaseErrorListener {
 public:
  void syntaxError(antlr4::Recognizer *recognizer, antlr4::Token *offendingSymbol,
                   size_t line, size_t charPositionInLine, const std::string &msg,
                   std::exception_ptr e) override;
  static ConsoleErrorListener INSTANCE;
};

// Collects the syntax-error lines of parses on the calling thread in *into
// instead of writing them to standard error; nullptr writes to standard
// error again.  Used by tests that compare the messages of concurrent parses.
void CaptureErrorsOnThisThread(std::string *into);

}  // namespace parser
