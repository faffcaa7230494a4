// --all: what the parent reads from its children's JSON lines, and the one exit code.
#include <gtest/gtest.h>

#include "terminal/MultiStatus.h"
#include "terminal/Options.h"

namespace {

using term::ChildStatus;

TEST(MultiStatus, FlatJsonLinesAreReadAndAnythingElseIsRefused) {
    const auto fields = term::ParseFlatJson(
        R"({"event":"result","outcome":"failed","exit_code":1,"ok":false,"message":"a \"q\"\nb \u00e9"})");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("event"), "result");
    // Numbers and booleans come back as their text, so the values can all be compared as strings.
    EXPECT_EQ(fields->at("exit_code"), "1");
    EXPECT_EQ(fields->at("ok"), "false");
    // U+00E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(fields->at("message"), "a \"q\"\nb \xC3\xA9");
    EXPECT_TRUE(term::ParseFlatJson("{}"));
    // Nested objects and arrays are refused as well as broken text: flat means one level of plain
    // values.
    for (const char* bad : {"", "Title: x", "{", R"({"a":1)", R"({"a":{"b":1}})", R"({"a":[1]})",
                            R"({"a":1} trailing)", R"({"a" 1})", R"({"a":"unterminated})"}) {
        EXPECT_FALSE(term::ParseFlatJson(bad)) << bad;
    }
}

TEST(MultiStatus, EveryLineIsTaggedWithItsControllerBehindItsEventAndStillParses) {
    // The tags go right behind the event's value, before the comma that follows it, and the line's
    // own spacing stays as it was, as the third row shows.
    const struct {
        const char* line;
        const char* tagged;
    } rows[] = {
        {R"({"event":"progress","percent":40})",
         R"({"event":"progress","controller":"1-2","device":"/dev/hidraw1","percent":40})"},
        {R"({"event":"title"})", R"({"event":"title","controller":"1-2","device":"/dev/hidraw1"})"},
        {R"( { "event" : "box", "text":"a,b"})",
         R"( { "event" : "box","controller":"1-2","device":"/dev/hidraw1", "text":"a,b"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(term::TagJsonLine(row.line, "1-2", "/dev/hidraw1"), row.tagged) << row.line;
    }
    // Lines that are not the child's events are carried as text, under an event of their own.
    for (const char* stray :
         {"not json \"x\"", R"({"percent":40,"event":"progress"})", "{}", R"({"event":7})"}) {
        // The second stray is valid JSON, but event is not its first key, and the last has a
        // number as its event; both are carried as text.
        const std::string tagged = term::TagJsonLine(stray, "1-2", "/dev/h");
        EXPECT_EQ(tagged.rfind(R"({"event":"output","controller":"1-2","device":"/dev/h",)", 0), 0u)
            << tagged;
        const auto fields = term::ParseFlatJson(tagged);
        ASSERT_TRUE(fields) << tagged;
        // Getting the same text back shows that the quotes inside a stray were escaped on the way
        // in.
        EXPECT_EQ(fields->at("text"), stray);
    }
}

// Passes the lines to Take in order, as a child would print them. Each must parse as flat JSON,
// because the optional is dereferenced unchecked.
ChildStatus Feed(const std::vector<std::string>& lines) {
    ChildStatus status;
    for (const std::string& line : lines) status.Take(*term::ParseFlatJson(line));
    return status;
}

TEST(MultiStatus, AChildsEventsGiveItsVersionsPhaseAndResult) {
    const ChildStatus status = Feed({
        R"({"event":"controller","mode":"boot_loader","path":"/dev/hidraw0","firmware":"1.02"})",
        R"({"event":"package","firmware":"1.10"})",
        R"({"event":"progress","phase":"writing_main","percent":45})",
        R"({"event":"controller","mode":"application","path":"/dev/hidraw3","firmware":"1.10"})",
        R"({"event":"firmware","firmware":"1.10","matches":true})",
        R"({"event":"result","outcome":"updated","exit_code":0,"message":"done"})",
    });
    // The later controller event, with 1.10, must not replace the version seen first.
    EXPECT_EQ(status.oldVersion, "1.02");
    EXPECT_EQ(status.target, "1.10");
    EXPECT_EQ(status.newVersion, "1.10");
    EXPECT_EQ(status.phase, "writing_main");
    EXPECT_EQ(status.percent, 45);
    // Unlike oldVersion, the mode follows the later controller event.
    EXPECT_EQ(status.mode, "application");
    EXPECT_TRUE(status.Succeeded());
}

ChildStatus Ended(const char* outcome, int exitCode) {
    ChildStatus status;
    status.concluded = true;
    status.outcome = outcome;
    status.exitCode = exitCode;
    return status;
}

TEST(MultiStatus, TheRunSucceedsOnlyWhenEveryControllerWithAnImageDid) {
    const ChildStatus killed;  // ended without a result
    // Children without an image are left out unless there are no others, which gives 3. Among the
    // rest, 0 needs success from all. Failures that share one code pass it on, so 0 and 7 give 7,
    // while 5 and 4 differ and fall back to 1, as does a child without a result.
    const struct {
        const char* name;
        std::vector<ChildStatus> children;
        int exitCode;
    } rows[] = {
        {"all updated", {Ended("updated", 0), Ended("updated", 0)}, 0},
        {"one without an image is skipped", {Ended("updated", 0), Ended("no_image", 3)}, 0},
        {"none has an image", {Ended("no_image", 3), Ended("no_image", 3)}, 3},
        {"one failed", {Ended("updated", 0), Ended("failed", 1), Ended("updated", 0)}, 1},
        {"both not newer", {Ended("not_newer", 7), Ended("not_newer", 7)}, 7},
        {"one not newer is not updated", {Ended("updated", 0), Ended("not_newer", 7)}, 7},
        {"one not back", {Ended("updated", 0), Ended("not_back", 5)}, 5},
        {"different failures", {Ended("not_back", 5), Ended("no_permission", 4)}, 1},
        {"a child without a result", {Ended("updated", 0), killed}, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(term::CombinedExitCode(row.children), row.exitCode) << row.name;
    }
}

TEST(MultiStatus, TheCommandLineTakesListDeviceAndAllWhereTheyFit) {
    // A refusal is reported in error, so an empty error means the command line was accepted.
    const auto parse = [](std::vector<std::string> args) { return term::ParseOptions(args); };
    EXPECT_EQ(parse({"list"}).command, term::Command::kList);
    EXPECT_TRUE(parse({"list", "--json"}).error.empty());
    EXPECT_FALSE(parse({"list", "fw.dat"}).error.empty());
    EXPECT_FALSE(parse({"list", "--yes"}).error.empty());
    EXPECT_FALSE(parse({"list", "--device", "1-2"}).error.empty());
    const term::Options device = parse({"update", "fw.dat", "--yes", "--device", "/dev/hidraw1"});
    EXPECT_TRUE(device.error.empty()) << device.error;
    EXPECT_EQ(device.device, "/dev/hidraw1");
    // The package may also come by --package, without the word update.
    const term::Options all = parse({"--package", "fw.dat", "--all", "--yes"});
    EXPECT_TRUE(all.error.empty()) << all.error;
    EXPECT_TRUE(all.all);
    EXPECT_FALSE(parse({"update", "fw.dat", "--all"}).error.empty());  // needs --yes
    // --all cannot be combined with naming one controller, nor with --wait or --simulate below,
    // even when --yes is given.
    EXPECT_FALSE(parse({"update", "fw.dat", "--all", "--yes", "--device", "1-2"}).error.empty());
    EXPECT_FALSE(parse({"update", "fw.dat", "--all", "--yes", "--wait", "5"}).error.empty());
    EXPECT_FALSE(parse({"--simulate", "boot", "--all", "--yes"}).error.empty());
    EXPECT_FALSE(parse({"info", "fw.dat", "--device", "1-2"}).error.empty());
    // An empty value is an error, not the same as leaving --device out.
    EXPECT_FALSE(parse({"update", "fw.dat", "--device", ""}).error.empty());
}

}  // namespace
