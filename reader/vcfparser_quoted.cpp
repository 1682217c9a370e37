// Quoted-printable decoding of property values.
//
// The decoder applies the lenient rules of the quoted-printable reader of
// Go's mime package, which many exporters' output needs: lower-case hex
// digits and bytes from 0x80 up are accepted, an "=" that does not start an
// escape stands for itself when another byte (not a line end) follows it.
#include <string_view>

#include "log.h"
#include "vcfparser.h"

namespace reader {
namespace {

bool isDiscardedSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the bytes of one prepared line (soft break removed, line end
// restored) onto out.  False at the first byte that cannot be decoded.
bool decodeLine(std::string_view line, std::string &out) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '=') {
      if (i + 2 < line.size()) {
        const int hi = hexValue(line[i + 1]);
        const int lo = hexValue(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi << 4 | lo);
          i += 3;
          continue;
        }
      }
      // Not an escape: a plain "=" when a byte other than a line end follows.
      if (i + 1 < line.size() && line[i + 1] != '\r' && line[i + 1] != '\n') {
        out += '=';
        ++i;
        continue;
      }
      return false;
    }
    if (c == '\t' || c == '\r' || c == '\n' || u >= 0x80 || (u >= 0x20 && u <= 0x7E)) {
      out += c;
      ++i;
      continue;
    }
    return false;  // another control character or DEL
  }
  return true;
}

}  // namespace

std::string decodeQuoted(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  const std::string_view text(s);
  std::string line;
  bool ok = true;
  size_t pos = 0;
  while (ok && pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view whole = text.substr(pos, end - pos);
    const bool last = end == text.size() && nl == std::string_view::npos;
    pos = end;

    size_t keep = whole.size();
    while (keep > 0 && isDiscardedSpace(whole[keep - 1])) --keep;
    const std::string_view removed = whole.substr(keep);
    line.assign(whole.data(), keep);
    bool brokenSoftBreak = false;
    if (!line.empty() && line.back() == '=') {
      // Soft line break: the "=" and the line end give nothing.  It must be
      // followed by the line end alone, or end the text right after
      // something else on its line.
      line.pop_back();
      const bool endsLine = removed.substr(0, 1) == "\n" || removed.substr(0, 2) == "\r\n";
      const bool endsText = removed.empty() && !line.empty() && last;
      brokenSoftBreak = !endsLine && !endsText;
    } else if (!whole.empty() && whole.back() == '\n') {
      line += whole.size() >= 2 && whole[whole.size() - 2] == '\r' ? "\r\n" : "\n";
    }
    ok = decodeLine(line, out) && !brokenSoftBreak;
  }
  if (!ok) zlog::Error().Msg("problems with quoted string: '" + s + "'");
  return out;
}

}  // namespace reader
