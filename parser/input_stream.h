// The parser's input: UTF-8 text as a stream of code points.
#pragma once

#include <string>
#include <string_view>

#include "antlr4-runtime.h"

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

}  // namespace parser
