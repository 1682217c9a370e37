// Run modes: reading and cutting the input, and the parses, one after another
// or concurrently.
#pragma once

#include <string>
#include <vector>

namespace reader {

// The run modes.  Each writes the CSV file last; false when that failed.
// An input file that cannot be opened or read ends the process (fatal log
// event "Terminating", status 1).
bool ParseComplete(const std::string &infile, const std::string &outfile);
bool ParseSingle(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelWithLimit(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelNoLimit(const std::string &infile, const std::string &outfile);
bool ParseSingleParallelParted(const std::string &infile, const std::string &outfile);

// All card texts of infile, in file order.
std::vector<std::string> readAddresses(const std::string &infile);
// Joins consecutive card texts into at most partCount parts.
std::vector<std::string> partAddresses(const std::vector<std::string> &adrLst, size_t partCount);

}  // namespace reader
