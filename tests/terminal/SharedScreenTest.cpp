// On a terminal, standard output and standard error end on one screen: a line of either stream
// must start on a line of its own, never on the end of the progress bar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Clock.h"
#include "terminal/Console.h"
#include "terminal/Progress.h"

namespace {

// Both streams of a terminal over one pipe, buffered as the C library buffers them there:
// standard output by line, standard error not at all.
struct SharedScreen {
    int fds[2] = {-1, -1};
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;

    SharedScreen() {
        if (pipe(fds) != 0) return;
        out = fdopen(dup(fds[1]), "w");
        err = fdopen(dup(fds[1]), "w");
        close(fds[1]);
        std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
        std::setvbuf(err, nullptr, _IONBF, 0);
    }
    // Everything written, in the order the screen received it.
    std::string Received() {
        std::fclose(out);
        std::fclose(err);
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        close(fds[0]);
        return text;
    }
};

TEST(SharedScreen, AnErrorDuringTheProgressStartsOnAClearedLine) {
    for (int columns : {80, 40}) {
        SCOPED_TRACE(columns);
        SharedScreen screen;
        ASSERT_NE(screen.out, nullptr);
        plat::VirtualClock clock;
        term::Console::Mode mode;
        mode.terminal = true;
        mode.columns = columns;
        term::Console console(screen.out, screen.err, mode, clock);
        term::ProgressMeter meter;
        meter.Start(true);
        meter.Confirmed(0);
        meter.Report({plat::UpdatePhase::kWritingMain, 5000, 10000}, 0);
        console.Progress(meter.Snapshot(0));
        console.Error("the recording stopped");
        console.EndProgress();
        const std::string text = screen.Received();
        const size_t error = text.find("orvane-update: the recording stopped\n");
        ASSERT_NE(error, std::string::npos) << text;
        // Whatever came before it on the screen, the bar included, was cleared first.
        EXPECT_EQ(text.substr(0, error).rfind("\r\033[K"), error - 4) << text;
    }
}

}  // namespace
