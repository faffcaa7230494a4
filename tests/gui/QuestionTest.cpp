// The window's questions in both languages: their texts are the dialog's, their buttons say what
// each answer does, and Enter gives the answer that cannot lose the controller's firmware.
#include <gtest/gtest.h>

#include <QTest>

#include "tests/gui/Harness.h"

namespace guitest {
namespace {

// Reports from the press to a point in the middle of the image (the boot loader's erase polls
// and 267 packets).
constexpr int kMiddleOfTheImage = 150;

struct Language {
    const char* locale;
    const char* update;
    const char* cancel;
    const char* stop;
    const char* keepUpdating;
    const char* ok;
};
constexpr Language kLanguages[] = {
    {"C", "Update", "Cancel", "Stop the update", "Keep updating", "OK"},
    {"zh_CN.UTF-8", "更新", "取消", "停止更新", "继续更新", "确定"},
};

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(QuestionTest, TheVersionQuestionsButtonsSayUpdateAndCancelAndEnterUpdates) {
    for (const Language& language : kLanguages) {
        SCOPED_TRACE(language.locale);
        ScopedLanguage scoped(language.locale);
        Harness run;
        sim::Controller& controller = run.Plug({});
        run.Start();
        run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
        run.user.Then(User::Key(Qt::Key_Return));    // the version question
        run.user.Then(User::Click(U(language.ok)));  // the success
        run.Press();
        ASSERT_TRUE(run.WaitForResult());
        EXPECT_EQ(run.host->Result(), run::Outcome::kUpdated);
        const std::vector<Seen> boxes = run.user.Boxes();
        ASSERT_GE(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.startsWith(Text(5))) << boxes[0].text.toStdString();
        EXPECT_EQ(boxes[0].buttons, (QStringList{U(language.update), U(language.cancel)}));
        EXPECT_EQ(boxes[0].defaultButton, U(language.update));
        EXPECT_FALSE(controller.Erases().empty());
        EXPECT_EQ(run.user.Unexpected(), 0);
    }
}

TEST(QuestionTest, TheCloseQuestionKeepsItsTextAndNamesStopAndKeepUpdating) {
    const struct {
        const char* name;
        bool stop;  // the answer: "Stop the update", else Enter
    } answers[] = {{"stop", true}, {"Enter", false}};
    for (const Language& language : kLanguages) {
        for (const auto& answer : answers) {
            SCOPED_TRACE(std::string(language.locale) + ", " + answer.name);
            ScopedLanguage scoped(language.locale);
            Harness run;
            sim::Controller& controller = run.Plug({});
            run.Start();
            Hold hold;
            hold.Arm(controller, kMiddleOfTheImage);
            run.user.Then(User::ChooseFile(run.WriteGoodPackage(110)));
            run.user.Then(User::Click(U(language.update)));
            run.Press();
            ASSERT_TRUE(run.WaitFor([&] { return hold.Held(); }));

            run.user.Then(answer.stop ? User::Click(U(language.stop)) : User::Key(Qt::Key_Return));
            run.Window()->close();
            ASSERT_TRUE(run.user.AllAnswered());
            const Seen question = run.user.SeenDialogs().back();
            EXPECT_EQ(question.text, Text(2));
            EXPECT_EQ(question.buttons, (QStringList{U(language.stop), U(language.keepUpdating)}));
            EXPECT_EQ(question.defaultButton, U(language.keepUpdating));

            run.user.Then(User::Click(U(language.ok)));  // the note on what was left, or success
            hold.Release();
            if (answer.stop) {
                ASSERT_TRUE(run.WaitFor([&] { return run.host->Ended(); }));
            } else {
                ASSERT_TRUE(run.WaitForResult());
                EXPECT_EQ(run.host->Result(), run::Outcome::kUpdated);
                EXPECT_FALSE(run.host->Ended());
            }
            EXPECT_EQ(run.user.Unexpected(), 0);
        }
    }
}

}  // namespace
}  // namespace guitest
