// Start-up and the program's entry: log set-up, start-up lines, command line
// and the run.
#pragma once

#include <string>

#include "args.h"

namespace cli {

// The one log file of the program.
inline constexpr const char *kLogName = "/tmp/brevimo.log";
// Where users send their comments; printed at every start.
inline constexpr const char *kContact = "brevimo@users.noreply.invalid";

// Guards the run against how the process was started and against running
// out of memory; called first, before any file is opened:
// - descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
//   no file opened later takes their place (the log file as descriptor 1
//   would receive the start-up lines);
// - SIGPIPE is ignored: when the reader of standard output or standard error
//   goes away, what is written there is dropped and the run goes on to write
//   its CSV file;
// - a failed allocation, on any thread, ends the process with the fatal
//   event "Terminating" (error "cannot allocate memory") and status 1.
// When /dev/null cannot be opened, a fatal "Terminating" event goes to
// standard error and the process ends with status 1.
void PrepareProcess();

// Sets the log level to debug, opens logPath (write-only, created 0666 or
// truncated), points the logger at it and writes the two start-up lines to
// the log and to standard output.  Returns the log file's descriptor, which
// stays open.  When the file cannot be opened, a fatal "Terminating" event
// goes to standard error and the process ends with status 1.
//
// Only tests pass a path of their own; the program always uses kLogName.
int StartUp(const std::string &logPath = kLogName);

// The run mode's entry point: true when the CSV file was written.
using RunFunc = bool (*)(const std::string &infile, const std::string &outfile);
RunFunc RunModeFunc(Mode mode);

// The whole program: start-up, command line, run.  Returns the exit status:
// 0 after a completed run or a help request, 1 when the CSV file could not be
// written, 2 after a command-line error.  A failing input file or a failed
// allocation ends the process inside the run (status 1).
int Main(int argc, char **argv);

}  // namespace cli
