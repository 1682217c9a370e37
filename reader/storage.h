// Contact record, result store and CSV output.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace reader {

struct VcardName {
  std::string Family;
  std::string Given;
  std::string Middle;
  std::string Prefix;
  std::string Suffix;

  // Family, Given, Middle, Prefix and Suffix joined by single blanks.
  std::string vcName() const;
};

struct Vcard : VcardName {
  std::string Fn;
  std::vector<std::string> Tel;
  std::string Mail;
  std::string Categorie;
  std::string Org;
  std::string Title;

  // The card's CSV row: name, Fn, telephone numbers joined by "|", Mail,
  // Categorie, Org, Title.
  std::vector<std::string> List() const;
  // The card's text form in the log: {{Family Given Middle Prefix Suffix} Fn [Tel...] Mail Categorie Org Title}
  std::string String() const;
};

// The telephone numbers joined by "|".
std::string telStr(const std::vector<std::string> &tel);

// Keeps one card per formatted name: the first one added.
class VcardResult {
 public:
  VcardResult();
  // Stores a copy of adr unless a card with the same Fn is there already
  // (then logs "duplicate adress:  <Fn>" at info).  Thread-safe.
  void add(const Vcard &adr);
  // The rows of all cards, sorted bytewise by formatted name.  Not to be
  // called while cards are still added.
  std::vector<std::vector<std::string>> List() const;
  // Writes the rows as CSV to fileName (created 0666 or truncated).  Failures
  // are logged as error events; "cvs file writen to:  <fileName>" is logged
  // last.  Returns false when the file could not be created, written or
  // closed.
  bool WriteCsv(const std::string &fileName) const;
  size_t size() const;
  // Removes every card.  For tests only: a run never empties the store.
  void clear();

 private:
  mutable std::mutex mux;
  std::unordered_map<std::string, Vcard> cardHash;
};

// The one store of the process.
VcardResult &vcardResult();

// Writes the one store to fileName; false when it failed.
bool WriteCsv(const std::string &fileName);

// Writes one CSV record (fields, comma separated, ending in a line feed) to
// out, quoting fields as the CSV output does.
void AppendCsvRecord(std::string &out, const std::vector<std::string> &fields);
bool CsvFieldNeedsQuotes(const std::string &field);

}  // namespace reader
