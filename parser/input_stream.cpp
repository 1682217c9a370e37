#include "input_stream.h"

#include "utf8.h"

namespace parser {

namespace {

// Appends the UTF-8 form of the code points [first, last) to out.
void appendUtf8(std::string &out, const char32_t *first, const char32_t *last) {
  for (const char32_t *p = first; p != last; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace

Utf8InputStream::Utf8InputStream(std::string_view text) : antlr4::ANTLRInputStream() {
  // The runtime's own loader throws on invalid UTF-8 and drops a leading
  // byte-order mark; this one maps every invalid byte to U+FFFD and keeps
  // the mark, so that any input can be lexed and reported.
  _data.clear();
  _data.reserve(text.size());
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    if (s[i] < 0x80) {
      _data.push_back(s[i]);
      ++i;
      continue;
    }
    const size_t len = utf8::Decode(s + i, n - i, cp);
    if (len == 0) {
      _data.push_back(U'\uFFFD');
      ++i;
    } else {
      _data.push_back(cp);
      i += len;
    }
  }
  p = 0;
  name = "<empty>";
}

std::string Utf8InputStream::getText(const antlr4::misc::Interval &interval) {
  if (interval.a < 0 || interval.b < 0 || _data.empty()) return "";
  size_t start = static_cast<size_t>(interval.a);
  size_t stop = static_cast<size_t>(interval.b);
  if (stop >= _data.size()) stop = _data.size() - 1;
  if (start > stop) return "";
  std::string out;
  out.reserve(stop - start + 1);
  appendUtf8(out, _data.data() + start, _data.data() + stop + 1);
  return out;
}

std::string Utf8InputStream::getSourceName() const { return name; }

}  // namespace parser
