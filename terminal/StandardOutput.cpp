#include "terminal/StandardOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "terminal/CliTexts.h"
#include "terminal/Outcome.h"

namespace term {
namespace {

std::atomic<int> g_firstError{0};

void Remember(int error) {
    if (error == EPIPE) return;
    int none = 0;
    g_firstError.compare_exchange_strong(none, error);
}

ssize_t WriteOut(void* /*cookie*/, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(STDOUT_FILENO, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            Remember(written < 0 ? errno : EIO);
            // What cannot be printed is dropped: the stream goes on, the failure is kept here.
            return static_cast<ssize_t>(size);
        }
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void WatchStandardOutput() {
    cookie_io_functions_t functions{};
    functions.write = WriteOut;
    std::FILE* watched = fopencookie(nullptr, "w", functions);
    if (!watched) return;  // the plain stream then, unwatched
    // Buffered as the plain stream would be: by line on a terminal, in blocks otherwise (the
    // console flushes after every line it prints either way).
    std::setvbuf(watched, nullptr, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = watched;
}

int CloseStandardOutput() {
    std::fflush(stdout);
    if (std::ferror(stdout)) Remember(EIO);  // the plain stream, where it is not watched
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) Remember(errno);
    return g_firstError.load();
}

int ExitCodeAfterOutput(int exitCode, int error, const char* outcomeName, std::string& message) {
    if (error == 0) return exitCode;
    message = outcomeName ? Tf(Txt::kErrOutputResult, std::strerror(error), outcomeName)
                          : Tf(Txt::kErrOutput, std::strerror(error));
    return exitCode == kExitUpdated ? kExitUpdateFailed : exitCode;
}

}  // namespace term
