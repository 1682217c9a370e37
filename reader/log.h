// Process-wide structured logger: one JSON object per line.
//
// Fields in this order: "level", the event's own fields ("error"), "time"
// (local time, RFC 3339 to the second), "message" (left out when empty).
// An event is written only when Msg is called, with a single write call, so
// lines of concurrent threads never mix.  A fatal event ends the process with
// status 1 after it is written.
#pragma once

#include <string>

namespace zlog {

enum class Level : int { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5 };

// Events below the global level are dropped.  Stored atomically.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// The file descriptor the logger writes to (standard error, named
// "/dev/stderr", at start) and the name under which a failed write reports it
// ("write <name>: ..."), normally the path it was opened with.  The logger
// does not own fd.
void SetOutput(int fd, const std::string &name);

class Event {
 public:
  explicit Event(Level level);
  // Adds the field "error" with the given text.
  Event &Err(const std::string &error);
  // Writes the event with this message; an empty message leaves out the
  // "message" field.  After a fatal event the process ends with status 1
  // (standard streams flushed, then _exit: no destructors run while other
  // threads may still work); after a panic event std::runtime_error is
  // thrown.
  void Msg(const std::string &message);
  // printf-style message (numbers; pass strings through Msg and +).
  void Msgf(const char *format, ...) __attribute__((format(printf, 2, 3)));

 private:
  Level level_;
  bool enabled_;
  std::string fields_;
};

inline Event Trace() { return Event(Level::Trace); }
inline Event Debug() { return Event(Level::Debug); }
inline Event Info() { return Event(Level::Info); }
inline Event Warn() { return Event(Level::Warn); }
inline Event Error() { return Event(Level::Error); }
inline Event Fatal() { return Event(Level::Fatal); }
inline Event Panic() { return Event(Level::Panic); }

// For a failed allocation: writes the fatal event "Terminating" with the
// error "cannot allocate memory" and ends the process with status 1, also
// when the event cannot be written.  Allocates nothing, so it works when the
// heap is exhausted.
[[noreturn]] void FatalOutOfMemory();

// The system's text for an errno value as the log shows it: first letter in
// lower case unless the word is an acronym ("no such file or directory").
std::string ErrnoText(int err);

// The text of a failed file operation: "open /a/b: no such file or directory".
std::string PathError(const std::string &op, const std::string &path, int err);

// The JSON string literal (with quotes) of s, escaped the logger's way.
std::string JsonString(const std::string &s);

// The local time of t as RFC 3339 to the second ("2026-12-12T13:05:09+01:00",
// "Z" in UTC).
std::string Rfc3339(long long unixSeconds);

}  // namespace zlog
