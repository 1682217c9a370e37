// Run modes: reading and cutting the input, and the parses, one after another
// or concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sync.h"
#include "vcfparser.h"

namespace reader {

// The run modes.  Each writes the CSV file last; false when that failed.
// An input file that cannot be opened or read ends the process (fatal log
// event "Terminating", status 1).
bool ParseComplete(const std::string &infile, const std::string &outfile);
bool ParseSingle(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelWithLimit(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelNoLimit(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelParted(const std::string &infile, const std::string &outfile);

// The whole file, byte for byte (mode simple).  Ends the process when it
// cannot be opened or read.
std::string ReadWholeFile(const std::string &path);
// All card texts of infile, in file order.
std::vector<std::string> readAddresses(const std::string &infile);
// Joins consecutive card texts into at most partCount parts.
std::vector<std::string> partAddresses(const std::vector<std::string> &adrLst, size_t partCount);
// The same, moving the card texts into the parts instead of copying them.
std::vector<std::string> partAddresses(std::vector<std::string> &&adrLst, size_t partCount);

// The process-wide limit of mode parallel: 4 slots, one per running parse.
Semaphore &limitChanel();

// Observation and substitution points for tests.

// Replaces the parse of every parse unit by fn (an empty function restores
// VCFParser).  Not to be changed while a run is going on.
using ParseFunction = std::function<void(const std::string &text)>;
void SetParseFunction(ParseFunction fn);

struct ParseStats {
  size_t parses = 0;       // parses started
  size_t maxInFlight = 0;  // most parses running at the same moment
  size_t reports = 0;      // completion reports the main thread took (mode parallel)
};
ParseStats GetParseStats();
void ResetParseStats();

}  // namespace reader
