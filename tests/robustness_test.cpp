// Damaged input: cards with bytes changed, cut out, repeated or put in at
// random places are parsed without a crash, and every stored card sits under
// its own formatted name.  CI also runs this under AddressSanitizer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "log.h"
#include "qlang.h"
#include "storage.h"
#include "vcfparser.h"

namespace reader {
namespace {

const char kSample[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BCller;Hans;;;\r\n"
    "FN;ENCODING=QUOTED-PRINTABLE:Hans M=C3=BCller=\r\n=20Jr.\r\nTEL;CELL;VOICE:+49 172 1\r\n"
    "TEL;TYPE=WORK:030 2\r\nEMAIL;INTERNET:h@m.de\r\nCATEGORIES:Business, Friends\r\n"
    "ORG:Firm\r\nTITLE:Dr.\r\nEND:VCARD\r\n\r\n"
    "BEGIN:VCARD\nVERSION:2.1\nN:;Ann;;;\nFN:Ann, the \"Boss\"\nNOTE:x\nEND:VCARD\n"
    "BEGIN:VCARD\nVERSION:2.1\nN:Doe;John;-;Dr.;Jr.\nFN:=4A=6F=68=6E\nTEL;PREF=1:0\nEND:VCARD\n";

const std::vector<std::string> kPieces = {
    "\r", "\n", "=", ";", ":", "BEGIN:VCARD\n", "END:VCARD\n", std::string(1, '\0'), "\xff", "=\n",
    "N;", "TEL;", "\t", "==", "\xEF\xBB\xBF", "\xC3", "VERSION:2.1\n", "-", "ENCODING=",
};

std::string mutate(std::mt19937 &rnd, std::string text) {
  std::uniform_int_distribution<int> edits(1, 30);
  const int n = edits(rnd);
  for (int k = 0; k < n && !text.empty(); ++k) {
    const size_t at = rnd() % text.size();
    switch (rnd() % 4) {
      case 0: text[at] = static_cast<char>(rnd() % 256); break;
      case 1: text.erase(at, 1 + rnd() % 20); break;
      case 2: text.insert(at, kPieces[rnd() % kPieces.size()]); break;
      default: {
        const size_t from = rnd() % text.size();
        text.insert(at, text.substr(from, 1 + rnd() % 120));
      }
    }
  }
  return text;
}

TEST(Robustness, DamagedCardsAreParsedWithoutFault) {
  const int devNull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  zlog::SetOutput(devNull, "/dev/null");
  std::string errors;
  parser::CaptureErrorsOnThisThread(&errors);

  std::mt19937 rnd(20261212);
  const std::string sample(kSample);
  for (int i = 0; i < 400; ++i) {
    const std::string text = mutate(rnd, sample);
    vcardResult().clear();
    VCFParser(text);
    VCFParser(text + "\n" + text);
    // Rows come sorted by their keys; each row's formatted name is its key,
    // so the names must rise strictly.
    const auto rows = vcardResult().List();
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), 7u);
      if (r > 0) {
        ASSERT_LT(rows[r - 1][1], rows[r][1]);
      }
    }
    errors.clear();
  }

  parser::CaptureErrorsOnThisThread(nullptr);
  vcardResult().clear();
  zlog::SetOutput(STDERR_FILENO, "/dev/stderr");
  ::close(devNull);
}

}  // namespace
}  // namespace reader
