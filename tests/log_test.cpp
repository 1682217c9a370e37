// The logger: line shapes, escaping, time stamps, levels, failed writes and
// concurrent events.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_util.h"

namespace {

// Group 1 captures the whole stamp: date, time to the second, then either "Z" or a signed
// hours:minutes offset. Group 2 captures only that zone suffix, which EventTimeFollowsZone checks.
const std::regex kTimeField(R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")re");

// The line with its time stamp replaced by "T", so it can be compared whole.
std::string WithoutTime(const std::string &line) {
  // regex_replace replaces every match. An event line carries one time field, so exactly one "T"
  // appears in the result.
  return std::regex_replace(line, kTimeField, "\"time\":\"T\"");
}

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  // The old value is copied into old_ before setenv, because the pointer getenv returns may not
  // stay valid once the environment changes. tzset makes the C library's local-time conversions
  // pick up the new zone right away.
  explicit ScopedTz(const char *tz) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // The destructor unsets TZ when it was not set before, rather than setting it to an empty
  // string. Later tests then see the original zone.
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // This flag tells an unset TZ apart from one set to an empty string.
  bool had_;
  std::string old_;
};

class LogTest : public ::testing::Test {
 protected:
  // Tests change the global level. Resetting it to Debug here keeps later tests, such as the Trace
  // case in EventShapes, working against the default level.
  void TearDown() override { zlog::SetGlobalLevel(zlog::Level::Debug); }
  testutil::TempDir dir_;
};

TEST_F(LogTest, EventShapes) {
  struct Case {
    const char *name;
    std::function<void()> log;
    std::string line;  // expected, time stamp as "T"; empty: nothing written
  };
  // In "printf long", %0300d pads 7 to 300 characters: 299 zeros followed by 7. In the escaping
  // case, the C++ literal holds a real tab and a real carriage return, which must come out as the
  // two-character escapes \t and \r.
  const std::vector<Case> cases = {
      {"message", [] { zlog::Info().Msg("prog"); }, R"({"level":"info","time":"T","message":"prog"})"},
      {"error field", [] { zlog::Error().Err("open x: is a directory").Msg("Terminating"); },
       R"({"level":"error","error":"open x: is a directory","time":"T","message":"Terminating"})"},
      {"empty message", [] { zlog::Error().Err("boom").Msg(""); }, R"({"level":"error","error":"boom","time":"T"})"},
      {"empty message, no field", [] { zlog::Warn().Msg(""); }, R"({"level":"warn","time":"T"})"},
      {"debug", [] { zlog::Debug().Msg("FN: Ann"); }, R"({"level":"debug","time":"T","message":"FN: Ann"})"},
      {"trace is below the default level", [] { zlog::Trace().Msg("x"); }, ""},
      {"printf numbers", [] { zlog::Info().Msgf("read time: %2fs", 0.5); },
       R"({"level":"info","time":"T","message":"read time: 0.500000s"})"},
      {"printf long", [] { zlog::Info().Msgf("%s%0300d", "n", 7); },
       R"({"level":"info","time":"T","message":"n)" + std::string(299, '0') + R"(7"})"},
      {"escaped message and field", [] { zlog::Error().Err("a\tb").Msg("quoted: '=0D' -> '\r'"); },
       R"({"level":"error","error":"a\tb","time":"T","message":"quoted: '=0D' -> '\r'"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, so the text holds only that case's event.
    testutil::LogCapture capture(dir_.File("log"));
    c.log();
    const std::string text = capture.Text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // If the first newline is at size-1, the only newline is the final one.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per event";
    EXPECT_TRUE(std::regex_search(text, kTimeField)) << text;
    EXPECT_EQ(WithoutTime(text), c.line + "\n");
  }
}

// Events below the global level are dropped, and the order of the kept lines is preserved. After
// Info is set, Debug is dropped. After Trace is set, Trace is kept.
TEST_F(LogTest, GlobalLevelFiltersEvents) {
  testutil::LogCapture capture(dir_.File("log"));
  zlog::SetGlobalLevel(zlog::Level::Info);
  EXPECT_EQ(zlog::GlobalLevel(), zlog::Level::Info);
  zlog::Debug().Msg("dropped");
  zlog::Info().Msg("kept");
  zlog::SetGlobalLevel(zlog::Level::Trace);
  zlog::Trace().Msg("trace");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "kept");
  EXPECT_EQ(lines[1].level, "trace");
}

TEST(LogEscape, JsonString) {
  // This is the six-character escape text, not the encoded character.
  const std::string fffd = "\\ufffd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/<>&\x7f ", "\"/<>&\x7f \""},
      // valid UTF-8 stays raw, U+FFFD itself included
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      // one replacement per byte that is not part of a valid sequence
      {"\xff", "\"" + fffd + "\""},
      {"a\x80z", "\"a" + fffd + "z\""},
      {"\xc3", "\"" + fffd + "\""},                                  // truncated
      {"\xc3(", "\"" + fffd + "(\""},                                // bad continuation
      {"\xe2\x82", "\"" + fffd + fffd + "\""},                       // truncated three-byte form
      {"\xc0\xaf", "\"" + fffd + fffd + "\""},                       // overlong
      {"\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\""},            // overlong
      {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},            // surrogate
      {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xf5\xbf", "\"" + fffd + fffd + "\""},
      {"\xe2\x82\n", "\"" + fffd + fffd + "\\n\""},
  };
  for (const auto &c : cases) {
    // PrintToString shows the input's raw bytes when a case fails.
    EXPECT_EQ(zlog::JsonString(c.first), c.second) << "input " << testing::PrintToString(c.first);
  }
}

// The instant is built with timegm, so it reads the fields as UTC and does not depend on the local
// zone.
TEST(LogTime, Rfc3339InZones) {
  struct tm utc {};
  utc.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is December. tm_year counts from 1900.
  utc.tm_mon = 11;
  utc.tm_mday = 12;
  utc.tm_hour = 12;
  utc.tm_min = 5;
  utc.tm_sec = 9;
  const long long t = static_cast<long long>(timegm(&utc));
  // POSIX TZ offsets have the opposite sign to RFC 3339. "CET-1" is one hour east, so 12:05:09
  // becomes 13:05:09+01:00. "NST+3:30" gives 12:05:09 minus 3:30, which is 08:35:09-03:30.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"UTC", "2026-12-12T12:05:09Z"},
      {"UTC0", "2026-12-12T12:05:09Z"},
      {"CET-1", "2026-12-12T13:05:09+01:00"},
      {"EST+5", "2026-12-12T07:05:09-05:00"},
      {"IST-5:30", "2026-12-12T17:35:09+05:30"},
      {"NST+3:30", "2026-12-12T08:35:09-03:30"},
  };
  for (const auto &c : cases) {
    // The zone is set and restored inside each iteration, so cases do not leak into each other.
    ScopedTz tz(c.first);
    EXPECT_EQ(zlog::Rfc3339(t), c.second) << "TZ=" << c.first;
  }
}

// The time stamp of an event follows TZ; each event is logged from a new
// thread, whose cache of the formatted time starts empty.
TEST_F(LogTest, EventTimeFollowsZone) {
  const std::vector<std::pair<const char *, const char *>> cases = {{"UTC", "Z"}, {"CET-1", "+01:00"}};
  for (const auto &c : cases) {
    ScopedTz tz(c.first);
    testutil::LogCapture capture(dir_.File("log"));
    // The thread is joined before the capture is read, so the event is complete.
    std::thread([] { zlog::Info().Msg("x"); }).join();
    const std::string text = capture.Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kTimeField)) << text;
    EXPECT_EQ(m[2].str(), c.second) << text;
  }
}

// A file opened read-only makes write fail with EBADF. The logger must report that on standard
// error with the path it was given.
TEST_F(LogTest, FailedWriteIsReportedOnStandardError) {
  const std::string path = dir_.File("readonly");
  testutil::WriteFile(path, "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  zlog::SetOutput(fd, path);
  testing::internal::CaptureStderr();
  zlog::Info().Msg("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  // Output is switched back to standard error before the descriptor is closed, so no later event
  // goes to a closed descriptor.
  zlog::SetOutput(STDERR_FILENO, "/dev/stderr");
  ::close(fd);
  EXPECT_EQ(err, "zerolog: could not write event: write " + path + ": bad file descriptor\n");
}

// EXPECT_EXIT runs the block in a child process. The parent then reads the file, so the child must
// have written the line before exiting with status 1.
TEST_F(LogTest, FatalWritesThenExitsWithStatusOne) {
  const std::string path = dir_.File("log");
  EXPECT_EXIT(
      {
        testutil::LogCapture capture(path);
        zlog::Fatal().Err("open /nope: no such file or directory").Msg("Terminating");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(WithoutTime(testutil::ReadFile(path)),
            R"({"level":"fatal","error":"open /nope: no such file or directory","time":"T","message":"Terminating"})"
            "\n");
}

TEST_F(LogTest, OutOfMemoryEventEndsTheProcessWithStatusOne) {
  const std::string path = dir_.File("log");
  EXPECT_EXIT(
      {
        testutil::LogCapture capture(path);
        zlog::FatalOutOfMemory();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(WithoutTime(testutil::ReadFile(path)),
            R"({"level":"fatal","error":"cannot allocate memory","time":"T","message":"Terminating"})"
            "\n");

  // Also when the event cannot be written.
  const std::string readOnly = dir_.File("readonly");
  testutil::WriteFile(readOnly, "");
  // The descriptor is opened inside the child, so the parent never holds it. The anchored pattern
  // requires standard error to hold exactly that one message.
  EXPECT_EXIT(
      {
        const int fd = ::open(readOnly.c_str(), O_RDONLY | O_CLOEXEC);
        zlog::SetOutput(fd, readOnly);
        zlog::FatalOutOfMemory();
      },
      ::testing::ExitedWithCode(1), "^zerolog: could not write event: write " + readOnly + ": bad file descriptor\n$");
}

// Ending the process cuts no line that another thread is writing, and no line
// follows the fatal event.  Lines of 64 KiB take many steps to write, so a
// process ended at a random moment would cut one in most runs.
TEST(LogConcurrent, FatalEventComesLastAndCutsNoLine) {
  // The directory lives outside EXPECT_EXIT, so the parent can still read the log after the child
  // has ended.
  testutil::TempDir dir;
  const std::string path = dir.File("log");
  constexpr int kThreads = 8;
  const std::string filler(64 * 1024, 'x');
  EXPECT_EXIT(
      {
        testutil::LogCapture capture(path);
        std::atomic<int> writing{0};
        for (int t = 0; t < kThreads; ++t) {
          // The threads are detached and loop forever. Only the fatal event's process exit stops
          // them.
          std::thread([&writing, &filler] {
            ++writing;
            for (;;) zlog::Info().Msg(filler);
          }).detach();
        }
        while (writing.load() < kThreads) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        zlog::FatalOutOfMemory();
      },
      ::testing::ExitedWithCode(1), "");
  const std::vector<testutil::LogLine> lines = testutil::ParseLog(testutil::ReadFile(path));
  // There must be at least one info line plus the fatal line.
  ASSERT_GE(lines.size(), 2u);
  // Every line but the last must be a complete info event. A line cut at exit, or text after the
  // fatal line, would fail to match.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(WithoutTime(lines[i].raw), R"({"level":"info","time":"T","message":")" + filler + "\"}") << "line " << i;
  }
  EXPECT_EQ(WithoutTime(lines.back().raw),
            R"({"level":"fatal","error":"cannot allocate memory","time":"T","message":"Terminating"})");
}

TEST(LogConcurrent, LinesOfThreadsNeverMix) {
  testutil::TempDir dir;
  testutil::LogCapture capture(dir.File("log"));
  constexpr int kThreads = 8;
  constexpr int kEvents = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that interleaved writes would show.
      const std::string filler(300, static_cast<char>('a' + t));
      // The 300-character error field uses one letter per thread, so bytes from two threads inside
      // one line would show in the field check below.
      for (int i = 0; i < kEvents; ++i) zlog::Debug().Err(filler).Msgf("thread %d event %d", t, i);
    });
  }
  for (auto &th : threads) th.join();
  const auto lines = capture.Lines();
  // That is 8 threads times 2000 events, or 16000 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  std::set<std::string> seen;
  for (const auto &l : lines) {
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(l.raw.rfind("{\"level\":\"debug\",\"error\":\"", 0), 0u) << l.raw;
    ASSERT_EQ(l.raw.back(), '}') << l.raw;
    // The thread index is taken from the field's first letter. An empty field gives -1, which
    // fails the next check.
    const int t = l.error.empty() ? -1 : l.error[0] - 'a';
    ASSERT_EQ(l.error, std::string(300, static_cast<char>('a' + t)));
    ASSERT_EQ(l.message.rfind("thread " + std::to_string(t) + " event ", 0), 0u) << l.raw;
    seen.insert(l.message);
  }
  // Messages are unique per thread and event, so equal counts mean each event appears exactly
  // once.
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
