// Helpers for tests that run the reading and the run modes in-process: a
// temporary folder, files in it, and the log captured into a file there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

namespace testutil {

// A fresh folder under $TMPDIR (or /tmp), removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brevimo-run-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One log line, reduced to what the tests compare.
struct LogLine {
  std::string level;
  std::string error;  // the "error" field, empty when absent
  std::string message;
  std::string raw;
};

// The value of the JSON string field name in line, unescaped (enough for the
// texts these tests log), or "" when the field is missing.
inline std::string JsonField(const std::string &line, const std::string &name) {
  const std::string key = "\"" + name + "\":\"";
  size_t pos = line.find(key);
  if (pos == std::string::npos) return "";
  std::string out;
  for (pos += key.size(); pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] == '\\' && pos + 1 < line.size()) {
      ++pos;
      switch (line[pos]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += line[pos];
      }
    } else {
      out += line[pos];
    }
  }
  return out;
}

inline std::vector<LogLine> ParseLog(const std::string &text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back({JsonField(line, "level"), JsonField(line, "error"), JsonField(line, "message"), line});
  }
  return lines;
}

// Sends the log to a file for the lifetime of the object, then back to
// standard error.
class LogCapture {
 public:
  explicit LogCapture(const std::string &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    zlog::SetOutput(fd_, path_);
  }
  ~LogCapture() {
    zlog::SetOutput(STDERR_FILENO, "/dev/stderr");
    ::close(fd_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string Text() const { return ReadFile(path_); }
  std::vector<LogLine> Lines() const { return ParseLog(Text()); }
  // Forgets what was logged so far.
  void Clear() {
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot truncate " + path_);
  }

 private:
  std::string path_;
  int fd_;
};

// Runs f on a new thread that may run only on the first n CPUs of the
// process's affinity mask; threads that f starts inherit that mask.  False,
// without running f, when the process may run on fewer than n CPUs.
template <typename F>
bool RunOnCpus(size_t n, F f) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  size_t picked = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && picked < n; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++picked;
    }
  }
  if (picked < n) return false;
  bool pinned = false;
  std::thread t([&] {
    pinned = sched_setaffinity(0, sizeof some, &some) == 0;
    if (pinned) f();
  });
  t.join();
  return pinned;
}

}  // namespace testutil
