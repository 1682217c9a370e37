// Quoted-printable decoding of values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "run_util.h"
#include "vcfparser.h"

namespace {

// One input to decodeQuoted, the text it must return, and fails: whether the call must log exactly
// one error line (true) or nothing at all (false).
struct Case {
  std::string in;
  std::string out;
  bool fails;
};

TEST(DecodeQuoted, Values) {
  // A bad "=" sequence, a stray control byte or white space after a soft break stops decoding: the
  // bytes decoded before it are returned and one error is logged, as in "=41==" giving "A".
  // Escapes that are not two hex digits, such as "=4g", pass through unchanged without an error.
  // Blanks and tabs at the end of each line are dropped.
  const std::vector<Case> cases = {
      // single values
      {"=4A=6F", "Jo", false},
      {"=C3=BC", "\xc3\xbc", false},
      {"=3d", "=", false},
      {"=0d=0A", "\r\n", false},
      {"=41=", "A", false},
      {"=", "", true},
      {"==", "", true},
      {"=41==", "A", true},
      {"=4", "=4", false},
      {"=4=41", "=4A", false},
      {"=4g", "=4g", false},
      {"x=zy", "x=zy", false},
      {"Doe  ", "Doe", false},
      {"Doe \t\r", "Doe", false},
      {"", "", false},
      {"a=\rb", "a", true},  // "=" before a carriage return
      // byte classes
      {"a\tb~ !", "a\tb~ !", false},
      {"\x80\xc3\xbc\xff", "\x80\xc3\xbc\xff", false},
      {"a\x01z", "a", true},
      {"a\x7fz", "a", true},
      {"a\x1f", "a", true},
      // lines
      {"a\nb", "a\nb", false},
      {"a\r\nb", "a\r\nb", false},
      {"a \t\nb", "a\nb", false},
      {"a \t\r\nb", "a\r\nb", false},
      {"a\r \nb", "a\nb", false},  // the line did not end in CR LF
      {"a\n", "a\n", false},
      {"a\n\n", "a\n\n", false},
      {"=41\r\n=42\r\n", "A\r\nB\r\n", false},
      // soft line breaks
      {"a=\nb", "ab", false},
      {"a=\r\nb", "ab", false},
      {"a=  \nb", "a", true},
      {"a= \r\nb", "a", true},
      {"a=\r\r\nb", "a", true},
      {"a=\n", "a", false},
      {"=\nb", "b", false},
      {"=C3=\n=BC", "\xc3\xbc", false},
      {"Hans=\r\n Dampf=\r\n", "Hans Dampf", false},
      {"a= ", "a", true},  // last line, white space after the "="
      {"a=\n=", "a", true},
      {"a=\n=\n", "a", false},
      // a failure stops the decoding of the later lines
      {"a\x01\nb", "a", true},
      {"ab= \ncd", "ab", true},
      {"=41\n==\n=42", "A\n", true},
  };
  // All cases share one log file; each LogCapture opens it with O_TRUNC, so a case sees only its
  // own lines.
  testutil::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    testutil::LogCapture capture(dir.File("log"));
    EXPECT_EQ(reader::decodeQuoted(c.in), c.out);
    const auto lines = capture.Lines();
    if (!c.fails) {
      EXPECT_TRUE(lines.empty()) << capture.Text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    // JsonString escapes the input as the logger does, and the text must close the line's JSON
    // object.
    const std::string message = zlog::JsonString("problems with quoted string: '" + c.in + "'");
    EXPECT_NE(lines[0].raw.find(",\"message\":" + message + "}"), std::string::npos) << lines[0].raw;
  }
}

}  // namespace
