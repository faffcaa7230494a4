// The Windows program's command line and the files a user sends to support: which command lines
// are taken and what a wrong one says, and the recording and trace files as they land on disk
// (the recording in the format the Linux program's --replay reads).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/Recording.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "platform/win32/Win32.h"
#include "sim/SimController.h"
#include "windows/CommandLine.h"
#include "windows/SupportFiles.h"

namespace {

TEST(CommandLine, TakesTheSupportOptionsAndSaysWhatIsWrongWithTheRest) {
    struct Case {
        std::vector<std::wstring> args;
        bool shipped;  // the shipped program, which takes nothing else
        std::wstring record, trace;
        std::vector<std::wstring> rest;
        const char* problemNames;  // nullptr: taken; else the text the problem names
    };
    const Case cases[] = {
        {{}, true, L"", L"", {}, nullptr},
        {{L"--record", L"C:\\r.jsonl", L"--trace", L"t.txt"},
         true,
         L"C:\\r.jsonl",
         L"t.txt",
         {},
         nullptr},
        {{L"--trace=t.txt", L"--record=r.jsonl"}, true, L"r.jsonl", L"t.txt", {}, nullptr},
        // A shortcut's quoted path with spaces reaches the program as one argument.
        {{L"--trace", L"C:\\Users\\A B\\Desktop\\t.txt"},
         true,
         L"",
         L"C:\\Users\\A B\\Desktop\\t.txt",
         {},
         nullptr},
        // The simulated-controller build takes its own options beside them.
        {{L"--boot", L"--trace", L"t.txt", L"--package", L"p.dat"},
         false,
         L"",
         L"t.txt",
         {L"--boot", L"--package", L"p.dat"},
         nullptr},
        {{L"--boot"}, true, L"", L"", {}, "--boot"},
        {{L"firmware.dat"}, true, L"", L"", {}, "firmware.dat"},
        {{L"--record"}, true, L"", L"", {}, "--record"},
        {{L"--record="}, true, L"", L"", {}, "--record"},
        // The next option is never taken for the file: nothing is recorded into "--trace".
        {{L"--record", L"--trace", L"t.txt"}, true, L"", L"", {}, "--record"},
        {{L"--trace", L"a.txt", L"--trace", L"b.txt"}, false, L"", L"", {}, "--trace"},
    };
    for (const Case& c : cases) {
        std::wstring line;
        for (const std::wstring& arg : c.args) line += arg + L" ";
        SCOPED_TRACE(plat::Narrow(line));
        const win::ParsedCommandLine parsed =
            c.shipped ? win::ParseProgramCommandLine(c.args) : win::ParseCommandLine(c.args);
        if (c.problemNames) {
            EXPECT_NE(parsed.problem.find(plat::Widen(c.problemNames)), std::wstring::npos)
                << plat::Narrow(parsed.problem);
            // The box says what is accepted too.
            const std::wstring box = win::ProblemText(parsed.problem);
            for (const wchar_t* option : {L"--record FILE", L"--trace FILE"}) {
                EXPECT_NE(box.find(option), std::wstring::npos) << plat::Narrow(box);
            }
            continue;
        }
        EXPECT_EQ(plat::Narrow(parsed.problem), "");
        EXPECT_EQ(parsed.support.record, c.record);
        EXPECT_EQ(parsed.support.trace, c.trace);
        EXPECT_EQ(parsed.rest, c.rest);
    }
    EXPECT_TRUE(win::ParseProgramCommandLine({L"/?"}).support.help);
    // A shortcut may pass the user's variables unexpanded; a name that is none stays.
    SetEnvironmentVariableW(L"ORV_TEST_DESKTOP", L"C:\\Users\\A B\\Desktop");
    const win::ParsedCommandLine shortcut = win::ParseProgramCommandLine(
        {L"--trace", L"%ORV_TEST_DESKTOP%\\t.txt", L"--record", L"%NO_SUCH_ORV_VAR%-100%.jsonl"});
    EXPECT_EQ(shortcut.support.trace, L"C:\\Users\\A B\\Desktop\\t.txt");
    EXPECT_EQ(shortcut.support.record, L"%NO_SUCH_ORV_VAR%-100%.jsonl");
    // The words of a command line as a shortcut's Target gives them.
    EXPECT_EQ(win::ArgumentsOf(LR"("C:\Program Files\o\orvane-update.exe" --trace "C:\A B\t.txt")"),
              (std::vector<std::wstring>{L"--trace", L"C:\\A B\\t.txt"}));
}

// A folder of its own under the temporary folder, named in a script the system's code page
// may lack (a Chinese user's Desktop), removed with what is in it.
class Folder {
  public:
    Folder() {
        wchar_t temp[MAX_PATH]{};
        GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"orvane-支持-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~Folder() {
        for (const std::wstring& file : m_files) DeleteFileW(file.c_str());
        RemoveDirectoryW(m_path.c_str());
    }
    std::wstring File(const std::wstring& name) {
        m_files.push_back(m_path + L"\\" + name);
        return m_files.back();
    }
    static bool Exists(const std::wstring& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    static std::string Read(const std::wstring& path) {
        std::string text;
        if (std::FILE* file = _wfopen(path.c_str(), L"rb")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
            std::fclose(file);
        }
        return text;
    }

  private:
    std::wstring m_path;
    std::vector<std::wstring> m_files;
};

TEST(SupportFiles, RecordAndTraceIntoAFolderNamedInAnotherScript) {
    Folder folder;
    win::SupportOptions options;
    options.record = folder.File(L"记录.jsonl");
    options.trace = folder.File(L"跟踪.txt");
    plat::RealClock clock;
    sim::Bus bus;
    bus.Plug(sim::ControllerConfig{});
    {
        win::SupportFiles support;
        std::wstring problem;
        ASSERT_TRUE(support.Open(options, clock, problem)) << plat::Narrow(problem);
        const plat::DebugSink previous = plat::SetDebugSink(support.TraceSink());
        std::unique_ptr<dev::IHidBackend> backend = support.Wrap(sim::MakeSimBackend(bus, clock));
        const std::vector<std::wstring> paths = backend->EnumerateInterfaces();
        ASSERT_EQ(paths.size(), 1u);
        ORV_TRACE("SupportFilesTest", "listed %zu\n", paths.size());
        plat::SetDebugSink(previous);
        backend.reset();
        support.Finish();
    }
    const std::string traced = Folder::Read(options.trace);
    EXPECT_EQ(traced.rfind("SupportFilesTest(", 0), 0u) << traced;
    EXPECT_EQ(traced.substr(traced.find(')')), "): listed 1\n");
    const dev::rec::ReadResult read = dev::rec::ParseRecording(Folder::Read(options.record));
    ASSERT_TRUE(read.recording) << read.error;
    const dev::rec::Header& header = read.recording->header;
    // The command line the Linux program's --replay reads: its interactive run, the file
    // named without its folder.
    EXPECT_EQ(header.commandLine, (std::vector<std::string>{"--record", "记录.jsonl"}));
    EXPECT_EQ(header.program.rfind("orvane-update ", 0), 0u) << header.program;
    ASSERT_EQ(header.interfaces.size(), 1u);
    EXPECT_TRUE(header.interfaces[0].idsKnown);
}

TEST(SupportFiles, AFileThatCannotBeCreatedIsSaidAndNothingIsLeft) {
    Folder folder;
    const std::wstring missing = folder.File(L"no-such-folder\\x.txt");
    struct Case {
        const char* what;
        std::wstring record, trace;
        const char* says;
    };
    const Case cases[] = {
        {"trace into a missing folder", folder.File(L"r.jsonl"), missing, "--trace"},
        {"recording into a missing folder", L"", missing, "--trace"},
        {"recording into a missing folder", missing, L"", "--record"},
        {"both into one file, named in other cases", folder.File(L"same.txt"),
         folder.File(L"SAME.TXT"), "--record and --trace"},
    };
    plat::RealClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::SupportFiles support;
        std::wstring problem;
        EXPECT_FALSE(support.Open({c.record, c.trace, false}, clock, problem));
        EXPECT_NE(problem.find(plat::Widen(c.says)), std::wstring::npos) << plat::Narrow(problem);
        // A refused start has touched nothing: the other file is not made either.
        if (!c.record.empty()) {
            EXPECT_FALSE(Folder::Exists(c.record));
        }
        EXPECT_FALSE(support.TraceSink());
    }
}

}  // namespace
