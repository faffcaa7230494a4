// --all's own bounds on its children: one that shows no sign of life is stopped as a closed
// window would stop it, and one that does not stop then is killed. The children here are stand-ins
// that never write a line; the parent's time is driven, so its 15-minute and 2-minute bounds
// pass within a few of its polls instead of in real time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Clock.h"
#include "sim/SimController.h"
#include "terminal/Console.h"
#include "terminal/MultiUpdate.h"
#include "terminal/Options.h"

namespace {

// Each look at the time moves it on by a minute.
class MinuteClock final : public plat::IClock {
  public:
    uint64_t NowUs() const override { return m_nowUs.fetch_add(kMinuteUs) + kMinuteUs; }
    void SleepUntilUs(uint64_t deadlineUs) override {
        uint64_t now = m_nowUs.load();
        while (now < deadlineUs && !m_nowUs.compare_exchange_weak(now, deadlineUs)) {
        }
    }

  private:
    static constexpr uint64_t kMinuteUs = 60'000'000;
    mutable std::atomic<uint64_t> m_nowUs{1'000'000};
};

std::string ReadAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

TEST(AllBounds, ASilentChildIsStoppedAndOneThatDoesNotStopIsKilled) {
    const struct {
        const char* name;
        // The stand-in child: silent from its start on. It gives up by itself after ten
        // minutes, so that a parent that never bounds it fails the test instead of hanging it.
        const char* script;
        const char* ended;  // how the summary says it ended
    } cases[] = {
        {"stops when asked", "exec sleep 600\n", "ended by signal 15"},
        {"ignores the stop", "trap '' TERM\nexec sleep 600\n", "ended by signal 9"},
    };
    char folderTemplate[] = "/tmp/orv-all-bounds-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string child = folder + "/child";
        {
            std::ofstream script(child, std::ios::trunc);
            script << "#!/bin/sh\n" << c.script;
        }
        ASSERT_EQ(chmod(child.c_str(), 0700), 0);
        MinuteClock clock;
        sim::Bus bus;
        sim::ControllerConfig config;
        config.mode = sim::Mode::kBootLoader;
        bus.Plug(config);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        term::Console console(out, err, term::Console::Mode{}, clock);
        term::Options options;
        options.command = term::Command::kUpdate;
        options.yes = true;
        options.all = true;

        const int exitCode = term::RunAll(
            options, folder + "/firmware.dat", child, console, nullptr,
            [&] { return sim::MakeSimBackend(bus, clock); }, clock);

        const std::string said = ReadAll(out);
        const std::string errors = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(exitCode, 1) << said << errors;
        EXPECT_NE(errors.find("showed no sign of life for 15 minutes; stopping it"),
                  std::string::npos)
            << errors;
        EXPECT_NE(said.find(std::string("the update ended without a result (") + c.ended + ")"),
                  std::string::npos)
            << said;
        remove(child.c_str());
    }
    rmdir(folder.c_str());
}

}  // namespace
