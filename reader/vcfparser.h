// Card listener, quoted-printable decoding and the parse driver.
#pragma once

#include <cstddef>
#include <string>

namespace reader {

// Parses text (any bytes) with the QLang grammar, walks the tree once with a
// new card listener and hands every finished card to the result store.
// Syntax errors go to standard error.  Returns "IO".
std::string VCFParser(const std::string &text);

// Where the parse of a text ended.  The start rule may return after any
// complete card; when the first token it did not consume is not the end of
// the text, the parse stopped early at that token's line (counted from 1),
// unless only blanks, tabs and line ends follow from there on.
struct ParseOutcome {
  bool stoppedEarly = false;
  size_t stopLine = 0;  // 0 when the whole text was parsed
};

// The parse of VCFParser (which calls this and returns "IO"), telling where
// it ended.  No token past that point is requested from the lexer.
ParseOutcome VCFParseText(const std::string &text);

// Quoted-printable decoding of one value.  Stops at the first failure,
// returns what was decoded before it and logs
// "problems with quoted string: '<s>'" at error level.
std::string decodeQuoted(const std::string &s);

}  // namespace reader
