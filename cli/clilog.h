#pragma once

#include <string>
#include <vector>

namespace cli {

// fetchora-cli's part of the program's log: each line it writes to standard error (its failures and
// refusals, as they stand there) and a failing exit code, and before the first line of a run the
// command line it was started with (a run that logs nothing leaves the log as it was). Lines wait in memory until the run directory's log is open (openLog). With verbose, every
// other line of the log (tasks, tool runs, engine failures) is written to standard error as well.
void startLog(const std::vector<std::string>& argv, bool verbose);
// Opens the log of the run directory entered (the working directory).
void openLog();
// At the exit: the exit code when it is not 0; a command that entered no run directory logs into
// the one it would have used, when that one has a Bin/ already.
int endLog(int code);

}  // namespace cli
