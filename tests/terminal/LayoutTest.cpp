// What orvane-update prints fits the terminal in both languages: --help at 80 columns, the list
// and info tables at the terminal's width down to 40, with nothing cut, broken mid-word or lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "package/PackageWriter.h"
#include "platform/Clock.h"
#include "terminal/CliTexts.h"
#include "terminal/Console.h"
#include "terminal/Controllers.h"
#include "terminal/Info.h"
#include "terminal/Options.h"
#include "terminal/ProgressLine.h"
#include "terminal/TextLayout.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

std::string WithoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

// The runs of printable ASCII between blanks and other characters: the Latin words, options,
// numbers and paths, which a line break must leave whole.
std::set<std::string> LatinWords(const std::string& text) {
    static const std::regex word("[!-~]+");
    std::set<std::string> words;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it)
        words.insert(it->str());
    return words;
}

class InBothLanguages : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* saved = std::getenv("LC_ALL");
        m_saved = saved ? std::optional<std::string>(saved) : std::nullopt;
    }
    void TearDown() override {
        if (m_saved) {
            setenv("LC_ALL", m_saved->c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }
    static constexpr const char* kLocales[] = {"C", "zh_CN.UTF-8"};

  private:
    std::optional<std::string> m_saved;
};

TEST_F(InBothLanguages, HelpFitsEightyColumnsWithEveryWordWhole) {
    const std::vector<term::Txt> paragraphs = {
        term::Txt::kHelpIntro,       term::Txt::kHelpCmdNone, term::Txt::kHelpCmdInfo,
        term::Txt::kHelpCmdList,     term::Txt::kOptYes,      term::Txt::kOptVerify,
        term::Txt::kOptBackup,       term::Txt::kOptRecord,   term::Txt::kOptReplay,
        term::Txt::kOptDevice,       term::Txt::kHelpOutput,  term::Txt::kExitHelp4,
        term::Txt::kExitHelp5,       term::Txt::kExitHelp8,   term::Txt::kExitHelp64,
        term::Txt::kHelpUsageReplay,
    };
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        const std::string help = term::UsageText("orvane-update");
        for (const std::string& line : Lines(help)) {
            EXPECT_LE(term::DisplayWidth(line), 80u) << line;
            EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
        }
        const std::set<std::string> shown = LatinWords(help);
        const std::string whole = WithoutBlanks(help);
        for (term::Txt id : paragraphs) {
            std::string text = term::T(id);
            if (id == term::Txt::kHelpUsageReplay) text = term::Tf(id, "orvane-update");
            // Nothing of it lost or changed: only blanks moved.
            EXPECT_NE(whole.find(WithoutBlanks(text)), std::string::npos) << text;
            // No word broken in two by a line end.
            for (const std::string& word : LatinWords(text))
                EXPECT_TRUE(shown.count(word)) << word << " in\n" << help;
        }
    }
}

TEST(TextLayout, ChineseBreaksBetweenCharactersButNeverBeforeItsClosingPunctuation) {
    const struct {
        std::string text;
        size_t width;
        std::string wrapped;
    } cases[] = {
        // Latin words break at blanks only.
        {"the package is cut short", 12, "the package\nis cut short"},
        // A word longer than the line stands alone, whole.
        {"a --allow-reinstall b", 8, "a\n--allow-reinstall\nb"},
        // Chinese between any two characters; the comma stays with the character before it.
        {"固件包完好，手柄", 10, "固件包完\n好，手柄"},
        // An opening parenthesis goes to the next line with what it opens.
        {"固件包完好（是）", 10, "固件包完好\n（是）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(term::Wrapped(c.text, 0, 0, c.width), c.wrapped);
    }
    // Joined: a line end is a blank between Latin words, nothing between Chinese characters or
    // beside Chinese punctuation, and a blank between a Latin word and a Chinese character.
    EXPECT_EQ(term::Joined("read it\n      back"), "read it back");
    EXPECT_EQ(term::Joined("不需要手柄\n   （退出码"), "不需要手柄（退出码");
    EXPECT_EQ(term::Joined("已存在的 FILE\n不会被覆盖"), "已存在的 FILE 不会被覆盖");
    EXPECT_EQ(term::Joined("固件包，\n或版本"), "固件包，或版本");
}

struct Screen {
    plat::VirtualClock clock;
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::unique_ptr<term::Console> console;

    explicit Screen(int columns) {
        term::Console::Mode mode;
        mode.terminal = true;
        mode.columns = columns;
        console = std::make_unique<term::Console>(out, out, mode, clock);
    }
    ~Screen() { std::free(buffer); }
    std::string Text() {
        std::fclose(out);
        return std::string(buffer, size);
    }
};

// Every line within the width, and every cell shown whole.
void ExpectFitsWithEveryCell(const std::string& text, size_t columns,
                             const std::vector<std::string>& cells) {
    for (const std::string& line : Lines(text)) {
        EXPECT_LE(term::DisplayWidth(line), columns) << line << "\n" << text;
    }
    for (const std::string& cell : cells) {
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|[ \n])" + cell + "($|[ \n])")))
            << cell << " is not shown whole:\n"
            << text;
    }
}

TEST_F(InBothLanguages, ListAndInfoTablesFitTheTerminalDownToFortyColumns) {
    term::ControllerFacts boot;
    boot.listed.path = L"/dev/hidraw0";
    boot.listed.facts = {0x1209, 0x3002, L"1-1.4", L"ORV-SERIAL-0001"};
    boot.listed.bootLoader = true;
    boot.state = term::ControllerFacts::State::kIdentified;
    boot.version = 102;
    boot.gamepadProductId = 0x2002;
    boot.deviceType = 1;
    boot.wirelessVersion = 15;
    term::ControllerFacts app = boot;
    app.listed.path = L"/dev/hidraw1";
    app.listed.facts.port = L"1-2";
    app.listed.bootLoader = false;
    app.wirelessVersion.reset();

    pkg::ImageRecord record;
    record.version = 110;
    record.address = 0x08004000;
    record.productId = 0x2002;
    record.deviceType = 1;
    record.body = pkg::PatternImage(3680, 1);
    pkg::ImageRecord appRecord = record;
    appRecord.productId = 0;
    appRecord.deviceType = 0;
    char folder[] = "/tmp/orv-layout-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string package = std::string(folder) + "/fw.dat";
    ASSERT_TRUE(pkg::WritePackageFile(package, pkg::BuildPackage({record, appRecord})));

    for (const char* locale : kLocales) {
        setenv("LC_ALL", locale, 1);
        for (int columns : {120, 80, 40}) {
            SCOPED_TRACE(std::string(locale) + " at " + std::to_string(columns));
            Screen list(columns);
            term::ShowControllers(*list.console, {boot, app});
            ExpectFitsWithEveryCell(list.Text(), static_cast<size_t>(columns),
                                    {"/dev/hidraw0", "/dev/hidraw1", "1-1.4", "1-2",
                                     "ORV-SERIAL-0001", "1209:3002", "0x2002", "1.02", "1.50"});

            // The table stands between the package's two lines (its name, its SHA-256) and
            // the three sentences after it (what each of the two identities takes, the result),
            // which the terminal wraps as it wraps any text.
            Screen info(columns);
            EXPECT_EQ(term::RunInfo(package, {}, *info.console, nullptr), term::kExitUpdated);
            const std::vector<std::string> lines = Lines(info.Text());
            ASSERT_GT(lines.size(), 5u) << info.Text();
            std::string table;
            for (size_t i = 2; i + 3 < lines.size(); ++i) table += lines[i] + "\n";
            ExpectFitsWithEveryCell(
                table, static_cast<size_t>(columns),
                {"0x00000000", "0x00000e7c", "0x2002", "0x0000", "1.10", "0x08004000", "3,680"});
        }
    }
    unlink(package.c_str());
    rmdir(folder);
}

}  // namespace
