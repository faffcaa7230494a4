// Standard output, watched for writes that fail. A full disk, an I/O error or a closing
// descriptor that reports one loses what the program printed (with --yes, the result line a
// script reads), so the program ends saying so with a code that is not 0, as well-kept Linux
// tools do (coreutils' close_stdout). A reader that went away (`| head`, EPIPE) is not such a
// failure: standard output is only for reading, the update runs to its end and the exit code
// still gives the result.
#pragma once

#include <string>

namespace term {

// From here on, `stdout` is a stream over the same descriptor that remembers the first write
// that failed and drops what it cannot print. Call it first in main, before any output.
void WatchStandardOutput();

// Flushes standard output and closes its descriptor. The error number of the first write, flush
// or close that failed (a reader that went away excluded), or 0. Call it once, last.
int CloseStandardOutput();

// The code the program exits with once standard output failed with `error` (0: it did not):
// a run that would have ended with 0 ends with 1; a run that failed keeps its own code, which
// says more. `message` is set to the line for standard error.
int ExitCodeAfterOutput(int exitCode, int error, const char* outcomeName, std::string& message);

}  // namespace term
