// Contact record, the result store and the CSV output.
#include "storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "log.h"

namespace reader {
namespace {

// Whether field begins, decoded as UTF-8, with a white-space character: tab,
// line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// or one of the characters above U+00FF with the Unicode White_Space
// property (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).  All of these are complete, valid sequences, so matching their
// bytes is the same as decoding the first character; a first byte that does
// not begin a valid sequence never matches.
bool beginsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  const auto b = [&](size_t i) { return i < f.size() ? static_cast<unsigned char>(f[i]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c == 0xC2) return b(1) == 0x85 || b(1) == 0xA0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned d = b(2);
      return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;  // U+2000-200A, 2028, 2029, 202F
    }
    return b(1) == 0x81 && b(2) == 0x9F;  // U+205F
  }
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
  return false;
}

void appendField(std::string &out, const std::string &field) {
  if (!CsvFieldNeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  size_t start = 0;
  for (size_t q = field.find('"'); q != std::string::npos; q = field.find('"', start)) {
    out.append(field, start, q + 1 - start);
    out += '"';
    start = q + 1;
  }
  out.append(field, start, std::string::npos);
  out += '"';
}

// Output to a file descriptor through a buffer of 4,096 bytes that is written
// out whenever it is full.  After the first failure nothing more is written
// and err() holds the failure's errno.
class BufferedFile {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedFile(int fd) : fd_(fd) {}

  bool write(std::string_view data) {
    while (!data.empty() && err_ == 0) {
      const size_t n = std::min(kSize - used_, data.size());
      std::memcpy(buf_ + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
      if (used_ == kSize) flush();
    }
    return err_ == 0;
  }

  bool flush() {
    size_t done = 0;
    while (done < used_ && err_ == 0) {
      const ssize_t n = ::write(fd_, buf_ + done, used_ - done);
      if (n < 0) {
        if (errno != EINTR) err_ = errno;
        continue;
      }
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return err_ == 0;
  }

  int err() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
  size_t used_ = 0;
  char buf_[kSize];
};

}  // namespace

std::string VcardName::vcName() const {
  std::string s;
  s.reserve(Family.size() + Given.size() + Middle.size() + Prefix.size() + Suffix.size() + 4);
  s += Family;
  s += ' ';
  s += Given;
  s += ' ';
  s += Middle;
  s += ' ';
  s += Prefix;
  s += ' ';
  s += Suffix;
  return s;
}

namespace {
// Appends the texts joined by sep to s.
void appendJoined(std::string &s, const std::vector<std::string> &texts, char sep) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) s += sep;
    s += texts[i];
  }
}
}  // namespace

std::string telStr(const std::vector<std::string> &tel) {
  std::string s;
  appendJoined(s, tel, '|');
  return s;
}

std::vector<std::string> Vcard::List() const { return {vcName(), Fn, telStr(Tel), Mail, Categorie, Org, Title}; }

std::string Vcard::String() const {
  std::string s = "{{";
  s += vcName();
  s += "} ";
  s += Fn;
  s += " [";
  appendJoined(s, Tel, ' ');
  s += "] ";
  s += Mail;
  s += ' ';
  s += Categorie;
  s += ' ';
  s += Org;
  s += ' ';
  s += Title;
  s += '}';
  return s;
}

VcardResult::VcardResult() { cardHash.reserve(100); }

void VcardResult::add(const Vcard &adr) {
  std::lock_guard<std::mutex> lock(mux);
  // One lookup: the copy is made only when the name is new.
  if (!cardHash.try_emplace(adr.Fn, adr).second) zlog::Info().Msg("duplicate adress:  " + adr.Fn);
}

std::vector<std::vector<std::string>> VcardResult::List() const {
  std::vector<const std::pair<const std::string, Vcard> *> entries;
  entries.reserve(cardHash.size());
  for (const auto &entry : cardHash) entries.push_back(&entry);
  // std::string compares its bytes as unsigned values.
  std::sort(entries.begin(), entries.end(), [](const auto *a, const auto *b) { return a->first < b->first; });
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const auto *entry : entries) rows.push_back(entry->second.List());
  return rows;
}

bool VcardResult::WriteCsv(const std::string &fileName) const {
  // Listed before the file is created: when memory runs out while the rows
  // are built, the run ends with the file untouched.
  const std::vector<std::vector<std::string>> rows = List();
  bool ok = true;
  int fd;
  do {
    fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    zlog::Error().Err(zlog::PathError("open", fileName, errno)).Msg("");
    ok = false;
  } else {
    BufferedFile out(fd);
    std::string record;
    for (const auto &row : rows) {
      record.clear();
      AppendCsvRecord(record, row);
      if (!out.write(record)) break;
    }
    if (!out.flush()) {
      zlog::Error().Err(zlog::PathError("write", fileName, out.err())).Msg("");
      ok = false;
    }
    // Some file systems (network ones, for example) report a failed write
    // only here.  After a failed write the file is known to be bad already.
    if (::close(fd) != 0 && ok) {
      zlog::Error().Err(zlog::PathError("close", fileName, errno)).Msg("");
      ok = false;
    }
  }
  zlog::Info().Msg("cvs file writen to:  " + fileName);
  return ok;
}

size_t VcardResult::size() const {
  std::lock_guard<std::mutex> lock(mux);
  return cardHash.size();
}

void VcardResult::clear() {
  std::lock_guard<std::mutex> lock(mux);
  cardHash.clear();
}

VcardResult &vcardResult() {
  // Never destroyed: parse threads may still be running when the process
  // ends on a fatal event.
  static VcardResult *const store = new VcardResult();
  return *store;
}

bool WriteCsv(const std::string &fileName) { return vcardResult().WriteCsv(fileName); }

bool CsvFieldNeedsQuotes(const std::string &field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string::npos) return true;
  return beginsWithSpace(field);
}

void AppendCsvRecord(std::string &out, const std::vector<std::string> &fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
}

}  // namespace reader
