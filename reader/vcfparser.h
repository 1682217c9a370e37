// Card listener, quoted-printable decoding and the parse driver.
#pragma once

#include <string>

namespace reader {

// Parses text (any bytes) with the QLang grammar, walks the tree once with a
// new card listener and hands every finished card to the result store.
// Syntax errors go to standard error.  Returns "IO".
std::string VCFParser(const std::string &text);

// Quoted-printable decoding of one value.  Stops at the first failure,
// returns what was decoded before it and logs
// "problems with quoted string: '<s>'" at error level.
std::string decodeQuoted(const std::string &s);

}  // namespace reader
