// Where the syntax errors of lexers and parsers go: standard error, one line
// per message, each line with a single write.
#pragma once

#include <exception>
#include <string>

#include "antlr4-runtime.h"

namespace parser {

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
