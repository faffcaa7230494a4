// The language choice and the two text blocks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/Reasons.h"
#include "app/resource.h"
#include "app/updateDlg.h"
#include "package/PackageWriter.h"
#include "platform/Lang.h"
#include "platform/Trace.h"
#include "tests/support/FormatConversions.h"
#include "tests/support/Harness.h"

namespace {

// Checks which language the program picks and which text it then shows. The locale tests set
// environment variables and read the result through LoadText, through the language functions and
// through one whole failing update. The failure reasons are compared between the two languages by
// their printf conversions, and the string resources are read by number, past the language choice.
// Only that last test is built on Windows.
const std::wstring kEnglishInstructions =
    L"1. Press and hold LB+RB, then plug in USB, POWER LED will blink in white.\r\n\r\n"
    L"2. Click \"USB Update\" button and select firmware file.";

// The language from the locale variables is the portable layer's; on Windows the system answers
// (the window tests run the program in both languages).
#ifndef _WIN32
// Sets the locale variables for one test and puts the caller's back afterwards.
class LocaleTest : public ::testing::Test {
  protected:
    static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer getenv
            // returned. A variable that was unset is kept as nullopt, apart from one set to an
            // empty string.
            m_saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < m_saved.size(); ++i) {
            if (m_saved[i])
                setenv(kVariables[i], m_saved[i]->c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
    }
    // Setting LANG is enough because SetUp has cleared the two variables that take precedence over
    // it.
    static void UseLocale(const char* lang) { setenv("LANG", lang, 1); }

  private:
    // Entry i belongs to kVariables[i]; TearDown relies on this order.
    std::vector<std::optional<std::string>> m_saved;
};

// Taiwan's Chinese gets the English block, so comparing the primary language alone would fail
// here. Valid indexes run from 0 to 16; -1 and 17 give an empty text. Texts 13 and 14 differ in
// Chinese but are the same in English.
TEST_F(LocaleTest, LoadTextPicksTheBlockByTheWholeLanguageAtEveryCall) {
    struct Case {
        const char* locale;
        int index;
        std::wstring expected;
    };
    // One process, changing languages between calls: nothing may be cached.
    const Case cases[] = {
        {"zh_CN.UTF-8", 6, L"Orvane Update v2.00"},
        {"zh_CN.UTF-8", 12, L"USB 升级"},
        {"zh_CN.UTF-8", 4, L"升级成功。"},
        {"en_US.UTF-8", 12, L"USB Update"},
        {"en_US.UTF-8", 14, kEnglishInstructions},
        {"zh_CN.UTF-8", 13, L"请升级到最新版本"},
        {"en_US.UTF-8", 13, kEnglishInstructions},
        {"zh_TW.UTF-8", 12, L"USB Update"},
        {"zh_TW.UTF-8", 13, kEnglishInstructions},
        {"zh_CN.UTF-8", 2, L"正在更新固件,是否立即停止？"},
        {"de_DE.UTF-8", 7, L"Firmware update failure"},
        {"zh_CN.UTF-8", 14,
         L"1. 按住 LB+RB 开机，电源指示灯闪烁。\r\n\r\n2. 插入 USB 线。\r\n\r\n"
         L"3. 点击 USB 升级按钮，选择升级文件升级。"},
        {"zh_CN.UTF-8", 17, L""},
        {"en_US.UTF-8", 17, L""},
        {"zh_CN.UTF-8", -1, L""},
        // Chinese 109 would be resource 238, the first English text.
        {"zh_CN.UTF-8", 109, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.locale << " index " << c.index);
        UseLocale(c.locale);
        EXPECT_EQ(CUpdateDlg::LoadText(c.index), c.expected);
    }
}

// The reason after the failure text is in the window's language too.
TEST_F(LocaleTest, AChineseRunsFailureReasonIsChinese) {
    UseLocale("zh_CN.UTF-8");
    orvtest::Harness h;
    sim::ControllerConfig config;
    config.mode = sim::Mode::kApplication;
    sim::Controller& controller = h.Plug(config);
    sim::Fault refusal{sim::Fault::Kind::kFailCode};
    refusal.value = 21;
    refusal.times = -1;
    refusal.command = 0x16;     // MSG_UPDATE
    refusal.updateCommand = 1;  // the header
    controller.AddFault(refusal);
    // Product and type keep their defaults, which an application-mode controller matches, so the
    // update gets as far as the header that the fault refuses.
    pkg::ImageRecord record;
    record.version = 0x69;
    record.address = 0x08004000;
    record.body = pkg::PatternImage(100, 3);
    h.Start();
    h.ChoosePackage(pkg::BuildPackage({record}));
    h.PressUpdateAndWait();

    const std::wstring expected =
        L"固件更新失败\n手柄拒绝了更新（应答代码 21），保留现有固件；请拔下手柄、重新插入并按“USB "
        L"升级”";
    // The expected text is looked for among all boxes, so the test does not depend on how many
    // others the run shows or in what order.
    std::vector<std::wstring> texts;
    for (const auto& box : h.host.Boxes()) texts.push_back(box.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end())
        << (texts.empty() ? std::string("no box") : plat::Narrow(texts.back()));
}

// Variables are added from the weakest to the strongest without clearing the earlier ones, so each
// step also proves precedence: LC_ALL=C gives English although the other two name Chinese locales.
TEST_F(LocaleTest, LanguageComesFromLcAllThenLcMessagesThenLang) {
    EXPECT_EQ(plat::GetUserDefaultUILanguage(), 0x0409) << "nothing set";
    setenv("LANG", "zh_TW.UTF-8", 1);
    EXPECT_EQ(plat::GetUserDefaultUILanguage(), 0x0404);
    setenv("LC_MESSAGES", "zh_CN.UTF-8", 1);
    EXPECT_EQ(plat::GetUserDefaultUILanguage(), 0x0804);
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(plat::GetUserDefaultUILanguage(), 0x0409);
    setenv("LC_ALL", "", 1);  // empty counts as unset
    EXPECT_EQ(plat::GetUserDefaultUILanguage(), 0x0804);
}

using orvtest::FormatConversions;

// The comparisons below are only as good as the scan: it must find what printf would take.
TEST(FailureReasons, TheConversionScanFindsEveryConversionPrintfTakes) {
    // An escaped %% gives no entry, so "%.2f%%" yields just "%.2f", and neither does the lone % at
    // the end.
    EXPECT_EQ(FormatConversions("%s at 0x%08x, %.2f%% of %llu (%-4u) %zu%"),
              (std::vector<std::string>{"%s", "%08x", "%.2f", "%llu", "%-4u", "%zu"}));
    EXPECT_TRUE(FormatConversions("100%% sure").empty());
}

TEST(FailureReasons, BothLanguagesTakeTheSameArgumentsAndChineseIsTranslated) {
    for (int i = 0; i < static_cast<int>(Reason::kCount); ++i) {
        const auto id = static_cast<Reason>(i);
        SCOPED_TRACE(ReasonEn(id));
        // Order counts as well as content: one argument list serves both texts, and a differing
        // conversion would make printf read an argument as the wrong type.
        EXPECT_EQ(FormatConversions(ReasonEn(id)), FormatConversions(ReasonZh(id)));
        // Equal texts would mean an English reason left in the Chinese table.
        EXPECT_STRNE(ReasonEn(id), ReasonZh(id));
    }
}

// Hong Kong and a bare "zh" count as English. "zh_CNX" shows that a matching prefix is not enough:
// after "zh_CN" the name must end or go on with a separator such as the dot before the encoding.
TEST(LanguageFromLocaleName, OnlyChinaAndTaiwanAreChinese) {
    const std::pair<const char*, uint16_t> cases[] = {
        {"zh_CN", 0x0804},       {"zh_CN.UTF-8", 0x0804}, {"zh_CN.GB18030@stroke", 0x0804},
        {"zh_TW.UTF-8", 0x0404}, {"zh_HK.UTF-8", 0x0409}, {"zh", 0x0409},
        {"en_US.UTF-8", 0x0409}, {"C", 0x0409},           {"POSIX", 0x0409},
        {"zh_CNX", 0x0409},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(plat::LanguageFromLocaleName(name), expected) << name;
    }
}

#endif  // _WIN32

// The Chinese block takes 129 to 145 and the English one 238 to 254, so a text's number is its
// block's first number plus its index.
TEST(StringResources, BlocksHoldSeventeenTextsEachAndNothingAround) {
    for (uint32_t i = 0; i < IDS_TEXT_COUNT; ++i) {
        EXPECT_FALSE(plat::LoadStringResource(IDS_TEXT_ZH_FIRST + i).empty()) << i;
        EXPECT_FALSE(plat::LoadStringResource(IDS_TEXT_EN_FIRST + i).empty()) << i;
    }
    // Apart from 0, these are the direct neighbours of the two blocks, where a block one entry too
    // long would show.
    for (const uint32_t id : {0u, 128u, 146u, 237u, 255u}) {
        EXPECT_TRUE(plat::LoadStringResource(id).empty()) << id;
    }
    // Index 6 of the Chinese block, 129 + 6; the next line reads index 12 of the English one, 238
    // + 12.
    EXPECT_EQ(plat::LoadStringResource(135), L"Orvane Update v2.00");
    EXPECT_EQ(plat::LoadStringResource(250), L"USB Update");
    // Index 16, the last of each block, is the same text in both languages.
    EXPECT_EQ(plat::LoadStringResource(145), plat::LoadStringResource(254));
}

}  // namespace
