// Strict UTF-8 decoding, shared by everything that reads bytes as UTF-8:
// the parser's input, the log's JSON escaping and the command line's quoting.
// It belongs to none of them, so it lives below all three.
#pragma once

#include <cstddef>

namespace utf8 {

// Decodes the sequence at s[0..n) (n > 0) into cp and returns its length, or
// returns 0 when s[0] does not begin a valid sequence: a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF or a sequence
// cut short.  Such a byte stands for one U+FFFD wherever the program decodes.
inline size_t Decode(const unsigned char *s, size_t n, char32_t &cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto inRange = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!inRange(1, 0x80, 0xBF)) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!inRange(1, lo, hi) || !inRange(2, 0x80, 0xBF)) return 0;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!inRange(1, lo, hi) || !inRange(2, 0x80, 0xBF) || !inRange(3, 0x80, 0xBF)) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
         (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace utf8
