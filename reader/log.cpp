// Process-wide JSON-lines logger.
//
// Every event is assembled in one std::string and handed to the kernel with a
// single write call, so lines of concurrent threads never interleave.  The
// formatted timestamp is cached per thread and per second: the converter logs
// one line per property and per card, and formatting the local time for each
// of them would dominate the cost of an event.
//
// What runs when a write fails or the process ends on a fatal event
// allocates nothing: the event of a failed allocation goes the same way.
#include "log.h"

#include <sched.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "utf8.h"
#include "write_all.h"

namespace zlog {
namespace {

std::atomic<int> globalLevel{static_cast<int>(Level::Debug)};
std::atomic<int> outputFd{STDERR_FILENO};

// The name of the output in messages about failed writes ("write <name>: ...").
// Only read when a write fails.
std::mutex outputNameMux;
std::string outputName = "/dev/stderr";

// The system's text for err (see ErrnoText) in buf, cut to fit and ended by
// a NUL byte; returns its length.
size_t errnoText(int err, char *buf, size_t size) {
  char own[128];
  const char *text = ::strerror_r(err, own, sizeof own);  // GNU variant: may return a constant text
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  if (n >= 2 && buf[0] >= 'A' && buf[0] <= 'Z' && buf[1] >= 'a' && buf[1] <= 'z') {
    buf[0] = static_cast<char>(buf[0] - 'A' + 'a');
  }
  return n;
}

const char *levelText(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
  }
  return "";
}

// Appends s as a JSON string literal, quotes included.
void appendJson(std::string &out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const size_t len = utf8::Decode(p + i, n - i, cp);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out += "\\ufffd";  // a byte that is not part of valid UTF-8
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

// Writes the RFC 3339 form of the local time t into buf (at least 32 bytes);
// returns its length.
size_t formatTime(long long t, char *buf) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  int len = std::snprintf(buf, 32, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    buf[len++] = 'Z';
    buf[len] = '\0';
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    len += std::snprintf(buf + len, 32 - static_cast<size_t>(len), "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                         minutes / 60, minutes % 60);
  }
  return static_cast<size_t>(len);
}

// The current time, formatted once per second and thread; valid until the
// thread's next call.
std::string_view now() {
  struct Cache {
    long long second = -1;
    size_t len = 0;
    char text[32];
  };
  thread_local Cache cache;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long sec = static_cast<long long>(ts.tv_sec);
  if (sec != cache.second) {
    cache.len = formatTime(sec, cache.text);
    cache.second = sec;
  }
  return std::string_view(cache.text, cache.len);
}

// Prints "zerolog: could not write event: write <output name>: <reason>" on
// standard error with one write.  A failure of that write is ignored.
void reportWriteFailure(int err) {
  static const char kPrefix[] = "zerolog: could not write event: write ";
  char reason[128];
  const size_t reasonLen = errnoText(err, reason, sizeof reason);
  std::lock_guard<std::mutex> lock(outputNameMux);
  iovec parts[] = {
      {const_cast<char *>(kPrefix), sizeof kPrefix - 1},
      {const_cast<char *>(outputName.data()), outputName.size()},
      {const_cast<char *>(": "), 2},
      {reason, reasonLen},
      {const_cast<char *>("\n"), 1},
  };
  const ssize_t ignored = ::writev(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
  (void)ignored;
}

// Hands the line to the output with one write; a short write (a full pipe)
// is completed by further writes.
void writeAll(std::string_view line) {
  const int err = base::WriteAll(outputFd.load(std::memory_order_acquire), line.data(), line.size());
  if (err != 0) reportWriteFailure(err);
}

// Ending the process while another thread writes a line would cut that line
// short (the kernel stops a write between pages when the process is killed),
// and lines written between the fatal event and the end would follow it.  So
// the thread that ends the process first sets `ending`, which keeps every
// other thread from starting a line, then waits until the lines already
// begun are out, writes its event last and ends the process.
std::atomic<bool> ending{false};

// Lines being written, counted by each thread in one of several counters,
// each on a cache line of its own, so that threads logging at the same time
// seldom touch the same counter.
struct alignas(64) WritingCount {
  std::atomic<int> lines{0};
};
constexpr size_t kWritingCounts = 64;
WritingCount writingCounts[kWritingCounts];
std::atomic<size_t> nextWritingCount{0};

bool linesBeingWritten() {
  for (const WritingCount &c : writingCounts) {
    if (c.lines.load() != 0) return true;
  }
  return false;
}

void writeLine(std::string_view line) {
  thread_local std::atomic<int> *count = nullptr;
  if (count == nullptr) {
    count = &writingCounts[nextWritingCount.fetch_add(1, std::memory_order_relaxed) % kWritingCounts].lines;
  }
  count->fetch_add(1);
  if (ending.load()) {
    count->fetch_sub(1);
    for (;;) ::pause();  // the process is about to end
  }
  writeAll(line);
  count->fetch_sub(1, std::memory_order_release);
}

// Writes the fatal line and ends the process with status 1, also when the
// line cannot be written.  A thread that comes here after another one (a
// second thread out of memory, say) waits for the end instead.  Allocates
// nothing.
[[noreturn]] void endProcess(std::string_view line, bool flushStreams) {
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  // A line whose write hangs (a log on a stalled pipe) delays the end by a
  // second at most.
  struct timespec until {};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 1;
  while (linesBeingWritten()) {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    if (t.tv_sec > until.tv_sec || (t.tv_sec == until.tv_sec && t.tv_nsec >= until.tv_nsec)) break;
    ::sched_yield();
  }
  writeAll(line);
  // std::exit would run static destructors while parse threads may still be
  // using the objects they destroy; _exit ends the process at once.
  if (flushStreams) std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void SetGlobalLevel(Level level) { globalLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GlobalLevel() { return static_cast<Level>(globalLevel.load(std::memory_order_relaxed)); }

void SetOutput(int fd, const std::string &name) {
  std::string copy = name;
  {
    std::lock_guard<std::mutex> lock(outputNameMux);
    outputName.swap(copy);
  }
  outputFd.store(fd, std::memory_order_release);
}

Event::Event(Level level)
    : level_(level), enabled_(static_cast<int>(level) >= globalLevel.load(std::memory_order_relaxed)) {}

Event &Event::Err(const std::string &error) {
  if (enabled_) {
    fields_ += ",\"error\":";
    appendJson(fields_, error);
  }
  return *this;
}

void Event::Msg(const std::string &message) {
  std::string line;
  if (enabled_) {
    line.reserve(48 + fields_.size() + message.size() + message.size() / 8);
    line += "{\"level\":\"";
    line += levelText(level_);
    line += '"';
    line += fields_;
    line += ",\"time\":\"";
    line += now();
    line += '"';
    if (!message.empty()) {
      line += ",\"message\":";
      appendJson(line, message);
    }
    line += "}\n";
  }
  // Had building the line run out of memory, the out-of-memory event would
  // have taken its place.
  if (level_ == Level::Fatal) endProcess(line, true);
  if (enabled_) writeLine(line);
  if (level_ == Level::Panic) throw std::runtime_error(message);
}

void Event::Msgf(const char *format, ...) {
  if (!enabled_ && level_ != Level::Fatal && level_ != Level::Panic) return;
  char buf[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    message.clear();
  } else if (static_cast<size_t>(n) < sizeof buf) {
    message.assign(buf, static_cast<size_t>(n));
  } else {
    message.resize(static_cast<size_t>(n));
    std::vsnprintf(&message[0], message.size() + 1, format, again);
  }
  va_end(again);
  Msg(message);
}

std::string JsonString(const std::string &s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJson(out, s);
  return out;
}

std::string Rfc3339(long long unixSeconds) {
  char buf[32];
  return std::string(buf, formatTime(unixSeconds, buf));
}

void FatalOutOfMemory() {
  // The line of Event::Msg, built in a buffer on the stack.
  char line[256];
  size_t len = 0;
  if (static_cast<int>(Level::Fatal) >= globalLevel.load(std::memory_order_relaxed)) {
    const auto add = [&](std::string_view s) {
      const size_t n = std::min(s.size(), sizeof line - len);
      std::memcpy(line + len, s.data(), n);
      len += n;
    };
    char error[128];
    const size_t errorLen = errnoText(ENOMEM, error, sizeof error);
    add("{\"level\":\"fatal\",\"error\":\"");
    add(std::string_view(error, errorLen));  // plain ASCII: nothing to escape
    add("\",\"time\":\"");
    add(now());
    add("\",\"message\":\"Terminating\"}\n");
  }
  // Nothing is flushed: a stream's lock may be held by the thread whose
  // allocation failed.
  endProcess(std::string_view(line, len), false);
}

std::string ErrnoText(int err) {
  char buf[256];
  return std::string(buf, errnoText(err, buf, sizeof buf));
}

std::string PathError(const std::string &op, const std::string &path, int err) {
  return op + " " + path + ": " + ErrnoText(err);
}

}  // namespace zlog
