// Card listener, quoted-printable decoding and the parse driver.
#pragma once

#include <string>

namespace reader {

// Parses text (any bytes) with the QLang grammar, walks the tree once with a
// new card listener and hands every finished card to the result store.
// Syntax errors go to standard error.  The grammar lets a parse end after any
// complete card: when a line between cards that does not begin a card ends
// it, parsing goes on with a parse of its own at the next line that begins
// with "BEGIN:", and a warn event tells of the skipped lines unless they
// held only blanks.  Returns "IO".
std::string VCFParser(const std::string &text);

// Quoted-printable decoding of one value.  Stops at the first failure,
// returns what was decoded before it and logs
// "problems with quoted string: '<s>'" at error level.
std::string decodeQuoted(const std::string &s);

}  // namespace reader
