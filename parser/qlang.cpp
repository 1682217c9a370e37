#include "qlang.h"

#include "error_strategy.h"
#include "lexer_simulation.h"

namespace parser {

std::unique_ptr<QLangLexer> NewQLangLexer(antlr4::CharStream *input) {
  auto lexer = std::make_unique<DfaLexer>(input);
  lexer->removeErrorListeners();
  lexer->addErrorListener(&ConsoleErrorListener::INSTANCE);
  return lexer;
}

std::unique_ptr<QLangParser> NewQLangParser(antlr4::TokenStream *input) {
  auto parser = std::make_unique<QLangParser>(input);
  // Built at the first parser of the process; every QLang parser has the
  // same grammar.
  static const FollowSets follow(parser->getATN());
  parser->setErrorHandler(std::make_shared<ErrorStrategy>(follow));
  parser->removeErrorListeners();
  parser->addErrorListener(&ConsoleErrorListener::INSTANCE);
  return parser;
}

}  // namespace parser
