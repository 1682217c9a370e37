// Run modes: the input is parsed whole, or cut into card texts at its
// "BEGIN:" and "END:" lines and parsed card by card, one after another or in
// concurrent tasks; the CSV file is written last.

#include "fileparser.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "log.h"
#include "storage.h"

namespace reader {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- failures of the input file -------------------------------------------

[[noreturn]] void Terminate(const std::string &error) {
  zlog::Fatal().Err(error).Msg("Terminating");
  std::exit(1);  // the fatal event ends the process already
}

int OpenOrTerminate(const std::string &path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Terminate(zlog::PathError("open", path, errno));
  return fd;
}

ssize_t ReadSome(int fd, char *buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::string ReadWholeFile(const std::string &path) {
  const int fd = OpenOrTerminate(path);
  std::string content;
  // A regular file goes into a buffer of its size and one byte more, so that
  // the read which finds the end has room and the buffer never grows.  Other
  // files (a pipe, a file under /proc that shows no size) and a file that
  // grew meanwhile grow the buffer by doubling.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.resize(static_cast<size_t>(st.st_size) + 1);
  }
  size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() < 65536 ? 65536 : content.size() * 2);
    const ssize_t n = ReadSome(fd, &content[used], content.size() - used);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      Terminate(zlog::PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

namespace {

// ---- line reading and cutting ---------------------------------------------

// Reads a file line by line through one 64 KiB buffer.  A line is the bytes up
// to the next line feed, without it and without one carriage return before
// it; bytes after the last line feed form a last line (a final carriage
// return dropped as well).  Lines may be of any length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(new char[kBufSize]) {}

  // The next line, valid until the next call; false at the end of the input
  // or after a failed read (then error() is the errno value).
  bool Next(std::string_view &line) {
    bool spanning = false;  // the line started in an earlier fill: it is in long_
    for (;;) {
      if (begin_ < end_) {
        const char *start = buf_.get() + begin_;
        const size_t avail = end_ - begin_;
        const char *lf = static_cast<const char *>(memchr(start, '\n', avail));
        if (lf != nullptr) {
          const size_t len = static_cast<size_t>(lf - start);
          begin_ += len + 1;
          if (spanning) {
            long_.append(start, len);
            line = long_;
          } else {
            line = std::string_view(start, len);
          }
          DropCR(line);
          return true;
        }
        if (!spanning) long_.clear();
        long_.append(start, avail);
        spanning = true;
        begin_ = end_ = 0;
      }
      if (eof_ || error_ != 0) {
        if (error_ == 0 && spanning) {
          line = long_;
          DropCR(line);
          return true;
        }
        return false;
      }
      const ssize_t n = ReadSome(fd_, buf_.get(), kBufSize);
      if (n < 0) {
        error_ = errno;
      } else if (n == 0) {
        eof_ = true;
      } else {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
      }
    }
  }

  int error() const { return error_; }

 private:
  static constexpr size_t kBufSize = 64 * 1024;

  static void DropCR(std::string_view &line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int error_ = 0;
  std::string long_;  // a line that crosses the end of the buffer
};

// Cuts the lines of a file into card texts: a line beginning "BEGIN:" starts
// a new text, every line is appended with a line feed, and a line beginning
// "END:" completes the text.  A completed text is handed on once: the buffer
// starts empty again after it.
//
// Nothing is dropped without a word:
// - A card whose "END:" line is missing (a truncated export, an "END:" line
//   in lower case) is handed on as it stands when the next "BEGIN:" line or
//   the end of the input comes; its parse reports the missing END and keeps
//   the card.
// - Lines after an "END:" line (or from the first line of the file) form a
//   text of their own when an "END:" line ends them.  When the next "BEGIN:"
//   line or the end of the input comes first, they belong to no card: they
//   are dropped, with a warn event naming the line they start on unless they
//   held only blanks, tabs and carriage returns.
class CardBuffer {
 public:
  // Adds the next line of the input; hands every text it completes to
  // handOn, as a std::string&&.
  template <typename HandOn>
  void Add(std::string_view line, HandOn &&handOn) {
    ++lines_;
    if (line.compare(0, 6, "BEGIN:") == 0) {
      Close(handOn);
      inCard_ = true;
    } else if (!inCard_ && !strayText_) {
      strayText_ = line.find_first_not_of(" \t\r") != std::string_view::npos;
    }
    text_.append(line);
    text_.push_back('\n');
    if (line.compare(0, 4, "END:") == 0) Complete(handOn);
  }

  // At the end of the input: hands on a card that has no "END:" line, or
  // drops the lines outside a card.
  template <typename HandOn>
  void Finish(HandOn &&handOn) {
    Close(handOn);
  }

 private:
  // Ends what the buffer holds before a "BEGIN:" line or the end of the
  // input: a card text without its "END:" line is handed on, lines outside
  // a card are dropped.
  template <typename HandOn>
  void Close(HandOn &handOn) {
    if (inCard_) {
      Complete(handOn);
      return;
    }
    if (strayText_) {
      zlog::Warn().Msgf("lines outside a card skipped from line %zu up to the next BEGIN: line", firstLine_);
    }
    text_.clear();
    strayText_ = false;
  }

  // Hands on the buffer's text; the buffer starts empty at the next line.
  template <typename HandOn>
  void Complete(HandOn &handOn) {
    std::string text;
    text.swap(text_);
    inCard_ = false;
    strayText_ = false;
    firstLine_ = lines_ + 1;
    handOn(std::move(text));
  }

  std::string text_;
  size_t lines_ = 0;        // lines added so far
  size_t firstLine_ = 1;    // the line text_ begins with, when it holds lines outside a card
  bool inCard_ = false;     // text_ begins with a "BEGIN:" line
  bool strayText_ = false;  // text_ holds lines outside a card that are not all blank
};

// ---- parses ----------------------------------------------------------------

ParseFunction &parseFunction() {
  static ParseFunction fn;
  return fn;
}

std::atomic<size_t> parsesStarted{0};
std::atomic<size_t> parsesInFlight{0};
std::atomic<size_t> parsesMaxInFlight{0};
std::atomic<size_t> reportsTaken{0};

// Counts one parse as running for its lifetime.
class InFlight {
 public:
  InFlight() {
    parsesStarted.fetch_add(1, std::memory_order_relaxed);
    const size_t now = parsesInFlight.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t seen = parsesMaxInFlight.load(std::memory_order_relaxed);
    while (now > seen && !parsesMaxInFlight.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  ~InFlight() { parsesInFlight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;
};

// One parse of a parse unit: the whole file, a card text or a part.
void ParseUnit(const ParseFunction &fn, const std::string &text) {
  InFlight counted;
  if (fn) {
    fn(text);
  } else {
    VCFParser(text);
  }
}

// Runs every text of adrLst in a task of its own, at most as many at once as
// the process has CPUs to run them on, and waits for all of them with a wait
// group.
bool parseSingleParallelAdrList(const std::vector<std::string> &adrLst, const std::string &outfile) {
  const auto start = Clock::now();
  const ParseFunction fn = parseFunction();
  WaitGroup wg;
  {
    // Declared after wg: its destructor joins the workers before wg goes.
    // No more workers than texts (mode parted has at most 4).
    TaskPool pool(std::min(AvailableCpus(), adrLst.size()));
    wg.Add(adrLst.size());
    pool.Run(adrLst.size(), [&](size_t i) {
      DoneOnExit done(wg);
      ParseUnit(fn, adrLst[i]);
    });
    wg.Wait();
  }
  zlog::Info().Msgf("parse time: %2fs", SecondsSince(start));
  return WriteCsv(outfile);
}

}  // namespace

// ---- card texts -------------------------------------------------------------

std::vector<std::string> readAddresses(const std::string &infile) {
  std::vector<std::string> adrLst;
  const auto start = Clock::now();
  const int fd = OpenOrTerminate(infile);
  zlog::Debug().Msg("reading: " + infile);

  LineReader reader(fd);
  std::string_view line;
  CardBuffer card;
  const auto collect = [&adrLst](std::string &&text) { adrLst.push_back(std::move(text)); };
  while (reader.Next(line)) card.Add(line, collect);
  if (reader.error() != 0) Terminate(zlog::PathError("read", infile, reader.error()));
  card.Finish(collect);
  ::close(fd);

  zlog::Info().Msgf("read time: %2fs", SecondsSince(start));
  zlog::Info().Msgf("address count: %zu", adrLst.size());
  return adrLst;
}

std::vector<std::string> partAddresses(std::vector<std::string> &&adrLst, size_t partCount) {
  const size_t n = adrLst.size();
  if (partCount >= n) return std::move(adrLst);
  const size_t rc = n / partCount;
  std::vector<std::string> parts;
  parts.reserve(partCount);
  std::string part;
  size_t memberCount = 0;
  for (std::string &adr : adrLst) {
    part += adr;
    std::string().swap(adr);  // the card text lives on in the part only
    if (++memberCount > rc) {
      parts.push_back(std::move(part));
      part.clear();
      memberCount = 0;
    }
  }
  parts.push_back(std::move(part));  // also when empty
  return parts;
}

std::vector<std::string> partAddresses(const std::vector<std::string> &adrLst, size_t partCount) {
  return partAddresses(std::vector<std::string>(adrLst), partCount);
}

// ---- run modes -------------------------------------------------------------

bool ParseComplete(const std::string &infile, const std::string &outfile) {
  auto start = Clock::now();
  const std::string content = ReadWholeFile(infile);
  zlog::Debug().Msg("reading: " + infile);
  zlog::Info().Msgf("read time: %2fs", SecondsSince(start));

  start = Clock::now();
  ParseUnit(parseFunction(), content);
  zlog::Info().Msgf("parse time: %2fs", SecondsSince(start));
  return WriteCsv(outfile);
}

bool ParseSingle(const std::string &infile, const std::string &outfile) {
  const int fd = OpenOrTerminate(infile);
  zlog::Debug().Msg("reading: " + infile);
  LineReader reader(fd);
  const ParseFunction fn = parseFunction();
  const auto start = Clock::now();

  size_t lineCount = 0;
  CardBuffer card;
  std::string_view line;
  const auto parse = [&fn](std::string &&text) { ParseUnit(fn, text); };
  while (reader.Next(line)) {
    card.Add(line, parse);
    ++lineCount;
  }
  if (reader.error() != 0) Terminate(zlog::PathError("read", infile, reader.error()));
  card.Finish(parse);
  ::close(fd);

  zlog::Info().Msgf("parse time: %2fs", SecondsSince(start));
  zlog::Info().Msgf("line count: %zu", lineCount);
  return WriteCsv(outfile);
}

bool ParseSingleParallelWithLimit(const std::string &infile, const std::string &outfile) {
  Channel<bool> syncCh;
  const std::vector<std::string> adrLst = readAddresses(infile);
  const ParseFunction fn = parseFunction();
  const auto start = Clock::now();
  {
    // No more workers than slots, which would only wait for one, nor than
    // CPUs, which would only take turns.  Declared after syncCh: its
    // destructor joins the workers, which may still be leaving Send, before
    // syncCh goes.
    TaskPool pool(std::min(AvailableCpus(), limitChanel().Slots()));
    pool.Run(adrLst.size(), [&](size_t i) {
      // The slot is freed when the task ends, after the main thread took the
      // report: a further parse starts only once this one's report is in the
      // main thread's hands.
      SemaphoreSlot slot(limitChanel());
      ParseUnit(fn, adrLst[i]);
      syncCh.Send(true);
    });
    // The main thread only receives until every task has reported, so every
    // Send is taken and every slot freed.  It waits for all the reports at
    // once: a task hands its report over and goes on to the next card
    // without waking the main thread for each.
    syncCh.Receive(adrLst.size(), [](bool) { reportsTaken.fetch_add(1, std::memory_order_relaxed); });
    zlog::Info().Msgf("parse time: %2fs", SecondsSince(start));
  }
  return WriteCsv(outfile);
}

bool ParseSingleParallelNoLimit(const std::string &infile, const std::string &outfile) {
  return parseSingleParallelAdrList(readAddresses(infile), outfile);
}

bool ParseSingleParallelParted(const std::string &infile, const std::string &outfile) {
  return parseSingleParallelAdrList(partAddresses(readAddresses(infile), 4), outfile);
}

// ---- process-wide state and test hooks --------------------------------------

namespace {
// Created at start-up, before any run mode.
Semaphore limitChanelSlots(4);
}  // namespace

Semaphore &limitChanel() { return limitChanelSlots; }

void SetParseFunction(ParseFunction fn) { parseFunction() = std::move(fn); }

ParseStats GetParseStats() {
  ParseStats s;
  s.parses = parsesStarted.load();
  s.maxInFlight = parsesMaxInFlight.load();
  s.reports = reportsTaken.load();
  return s;
}

void ResetParseStats() {
  parsesStarted = 0;
  parsesMaxInFlight = 0;
  reportsTaken = 0;
}

}  // namespace reader
