#include "error_output.h"

#include <unistd.h>

#include "write_all.h"

namespace parser {

using antlr4::Token;

namespace {
thread_local std::string *capturedErrors = nullptr;

void writeErrorLine(const std::string &line) {
  if (capturedErrors != nullptr) {
    capturedErrors->append(line);
    return;
  }
  // One write per line: lines of parses in other threads never mix.  A
  // failed write loses the line; there is nowhere else to report it.
  base::WriteAll(STDERR_FILENO, line.data(), line.size());
}
}  // namespace

void CaptureErrorsOnThisThread(std::string *into) { capturedErrors = into; }

ConsoleErrorListener ConsoleErrorListener::INSTANCE;

void ConsoleErrorListener::syntaxError(antlr4::Recognizer *, Token *, size_t line,
                                       size_t charPositionInLine, const std::string &msg,
                                       std::exception_ptr) {
  std::string out;
  out.reserve(msg.size() + 24);
  out.append("line ").append(std::to_string(line)).append(":");
  out.append(std::to_string(charPositionInLine)).append(" ").append(msg).append("\n");
  writeErrorLine(out);
}
}  // namespace parser
