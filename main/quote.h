// Quoting of texts for command-line messages.  The form is that of Go's %q
// quoting, a convention users of command-line tools know: every text is
// shown between double quotes with its special characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// s between double quotes: '"' and '\' get a backslash; \a \b \f \n \r \t \v
// their short escapes; other control characters and bytes that are not valid
// UTF-8 \xNN; other non-printable characters \uNNNN or \UNNNNNNNN; printable
// UTF-8 stays as it is.  Hex digits are lower case.
std::string GoQuote(std::string_view s);

// Whether the code point is printable: a letter, mark, number, punctuation
// or symbol (Unicode 15.0), or the ASCII space.
bool IsPrint(char32_t r);

}  // namespace cli
