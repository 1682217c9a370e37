#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "fileparser.h"
#include "log.h"

namespace cli {
namespace {

// Writes all of s to fd; errors are ignored, as nothing could report them.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Logs line at debug level and prints it on standard output.
void startUpLine(const std::string &line) {
  zlog::Debug().Msg(line);
  writeAll(STDOUT_FILENO, line + "\n");
}

}  // namespace

void PrepareProcess() {
  std::set_new_handler([] { zlog::FatalOutOfMemory(); });
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor: fd, as those below it are open.
    if (::open("/dev/null", O_RDWR) < 0) {
      zlog::Fatal().Err(zlog::PathError("open", "/dev/null", errno)).Msg("Terminating");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int StartUp(const std::string &logPath) {
  zlog::SetGlobalLevel(zlog::Level::Debug);
  int fd;
  do {
    fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    zlog::Fatal().Err(zlog::PathError("open", logPath, errno)).Msg("Terminating");
    std::exit(1);  // not reached: a fatal event ends the process
  }
  zlog::SetOutput(fd, logPath);
  startUpLine("  Set log file to:   " + logPath);
  startUpLine(std::string("  Write comments to: ") + kContact);
  return fd;
}

RunFunc RunModeFunc(Mode mode) {
  switch (mode) {
    case Mode::Single: return reader::ParseSingle;
    case Mode::Parallel: return reader::ParseSingleParallelWithLimit;
    case Mode::NoLimit: return reader::ParseSingleParallelNoLimit;
    case Mode::Parted: return reader::ParseSingleParallelParted;
    case Mode::Simple:
    case Mode::Default: break;
  }
  return reader::ParseComplete;
}

int Main(int argc, char **argv) {
  PrepareProcess();
  StartUp();

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = ParseArgs(args);
  switch (parsed.kind) {
    case ParseResult::Kind::Help:
      writeAll(STDERR_FILENO, UsageText(program));
      return 0;
    case ParseResult::Kind::Error:
      writeAll(STDERR_FILENO, parsed.error + "\n" + UsageText(program));
      return 2;
    case ParseResult::Kind::Run: break;
  }
  // A CSV file that could not be created or written is a failed run.
  return RunModeFunc(parsed.mode)(parsed.flags.input, parsed.flags.csv) ? 0 : 1;
}

}  // namespace cli
