/*
 * Records a run to a file and later plays such a file back in place of the controller. For a
 * recording, RecordingOntoInput tells whether the output would overwrite something the run reads,
 * StartRecording opens the file and describes the run in its header, and FinishRecording adds the
 * result. For a replay, PlanReplay parses the recorded command line again, adapts it to the
 * present one and finds the package; SayReplayVerdict then compares the finished run with the
 * recorded one and picks the exit code. Problems come back as text for the user, and an empty text
 * means there was none.
 */
#include "terminal/RecordReplay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/ReplayCompare.h"
#include "orv_version.h"
#include "package/Sha256.h"
#include "terminal/CliTexts.h"
#include "terminal/PackageGate.h"

namespace term {
namespace {

std::string FileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file in the root folder gives an empty string, so adding "/" and a name still works:
// "/run.rec" leads to "/" plus the name. A bare name gives ".".
std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Stands in for an empty outcome, so that the sentence shown to the user has no gap.
std::string OutcomeText(const std::string& name) { return name.empty() ? "-" : name; }

}  // namespace

std::shared_ptr<dev::Recorder> StartRecording(const Options& options,
                                              const std::vector<std::string>& args,
                                              const std::string& package, plat::IClock& clock,
                                              Console& console, std::string& problem) {
    std::unique_ptr<dev::IRecordingOutput> output =
        dev::CreateRecordingFile(options.record, problem);
    if (!output) return nullptr;
    dev::RecorderSetup setup;
    setup.program = std::string("orvane-update ") + ORV_VERSION_STRING;
    // The key must exist before the command line is reduced: a serial number given to --device is
    // hashed with it, and the recorder gets the same key, so the two hashes agree.
    setup.serialKey = dev::rec::NewSerialKey();
    setup.commandLine = RecordedCommandLine(args, options.recordSerial, setup.serialKey);
    setup.keepSerial = options.recordSerial;
    if (!package.empty()) {
        struct stat info {};
        const std::optional<std::string> sum = pkg::Sha256OfFile(package);
        // The package is described only if it could be both hashed and measured; otherwise the
        // recording goes ahead without a package in its header.
        if (sum && stat(package.c_str(), &info) == 0) {
            setup.package = dev::rec::RecordedPackage{FileName(package),
                                                      static_cast<uint64_t>(info.st_size), *sum};
        }
    }
    const std::string file = options.record;
    // The callback can run long after this function has returned, so it holds its own copy of the
    // file name. The console is held by reference and must outlive the recorder.
    setup.stopped = [&console, file](const std::string& why) {
        console.Error(Tf(Txt::kRecordStopped, Escaped(file).c_str(), Escaped(why).c_str()));
    };
    return std::make_shared<dev::Recorder>(std::move(output), clock, std::move(setup));
}

std::string RecordingOntoInput(const Options& options) {
    struct stat target {};
    if (stat(options.record.c_str(), &target) != 0) return {};  // a new file is nobody's input
    // Device and inode are compared, not paths, so another spelling, a symbolic link or a hard
    // link to the same file is recognised too.
    const auto same = [&target](const struct stat& info) {
        return info.st_dev == target.st_dev && info.st_ino == target.st_ino;
    };
    std::vector<std::string> inputs;
    if (!options.package.empty()) {
        inputs.push_back(options.package);
        // The checksum file beside the package is read as well, so recording over it is refused
        // like recording over the package.
        inputs.push_back(run::ChecksumFileOf(options.package));
    }
    for (const std::string& input : inputs) {
        struct stat info {};
        if (stat(input.c_str(), &info) == 0 && same(info)) {
            return Tf(Txt::kRecordOntoInput, Escaped(options.record).c_str(),
                      Escaped(input).c_str());
        }
    }
    struct stat keys {};
    // Only a regular file counts here: a terminal or /dev/null can be standard input and the
    // target at once without any input being overwritten. If standard input is closed, fstat fails
    // and the test is skipped.
    if (S_ISREG(target.st_mode) && fstat(STDIN_FILENO, &keys) == 0 && same(keys)) {
        return Tf(Txt::kRecordOntoInput, Escaped(options.record).c_str(), T(Txt::kStandardInput));
    }
    return {};
}

void FinishRecording(dev::Recorder& recorder, const std::string& file, const RunEnd& end,
                     Console& console) {
    recorder.Finish(end.outcome ? end.outcome : "", end.exitCode);
    // Asked after Finish, so a recording that stopped at its last write is not announced as
    // written.
    if (!recorder.Stopped()) console.Line(Tf(Txt::kRecordWritten, Escaped(file).c_str()));
}

namespace {

// Recorded options a replay cannot honour: the run they ask for would reach beyond the
// recording.
struct Unplayable {
    const char* option;
    // Applied to the options parsed from the recorded command line, not to those of the replay's
    // own.
    bool (*asked)(const Options&);
    Txt why;
};
const Unplayable kUnplayable[] = {
    {"--all", [](const Options& o) { return o.all; }, Txt::kReplayWhyAll},
};

// The package the replayed run takes: --package, else the recorded one beside the recording,
// else (a run of the simulated controller with its demo package) the demo made again. Empty,
// with `problem` set, when there is none to take.
std::string ReplayPackage(const Options& given, const Options& recordedLine,
                          const dev::rec::Recording& recording,
                          const std::function<std::string()>& demoPackage, std::string& problem) {
    if (!given.package.empty()) return given.package;
    const std::optional<dev::rec::RecordedPackage>& recorded = recording.header.package;
    // No package was recorded, which is no problem: the empty path with no text set lets the
    // replay go on without one.
    if (!recorded) return {};
    const std::string beside = Folder(given.replay) + "/" + recorded->name;
    struct stat info {};
    // This asks only whether something is there under that name; PlanReplay checks what kind of
    // file it is before reading it.
    if (stat(beside.c_str(), &info) == 0) return beside;
    // The simulated controller's run without a package took the demo, which is made the same
    // every time; a run with a package of its own needs that package.
    if (recordedLine.simulate != Simulate::kNone && recordedLine.package.empty()) {
        const std::string demo = demoPackage();
        if (demo.empty()) {
            problem =
                Tf(Txt::kPkgUnreadable, Escaped(recorded->name).c_str(), std::strerror(errno));
        }
        return demo;
    }
    problem =
        Tf(Txt::kReplayNoPackage, Escaped(given.replay).c_str(), Escaped(recorded->name).c_str());
    return {};
}

}  // namespace

// Each check that fails returns at once with the problem set; the options and the replay are
// filled in only after the last check, so a caller must look at the problem first.
ReplayPlan PlanReplay(const Options& given, plat::IClock& clock, Console& console,
                      const std::function<std::string()>& demoPackage) {
    ReplayPlan plan;
    const dev::rec::ReadResult read = dev::rec::ReadRecordingFile(given.replay);
    if (!read.recording) {
        plan.problem =
            Tf(Txt::kReplayUnreadable, Escaped(given.replay).c_str(), Escaped(read.error).c_str());
        return plan;
    }
    const dev::rec::Recording& recording = *read.recording;
    Options options = ParseOptions(recording.header.commandLine);
    // What is left after this can be played: a line that parses, asks for neither help nor
    // version, is not itself a replay, and is not the info command.
    if (!options.error.empty() || options.help || options.version || !options.replay.empty() ||
        options.command == Command::kInfo) {
        plan.problem =
            Tf(Txt::kReplayBadLine, Escaped(given.replay).c_str(),
               Escaped(options.error.empty() ? "no run of a controller" : options.error).c_str());
        return plan;
    }
    for (const Unplayable& refused : kUnplayable) {
        if (!refused.asked(options)) continue;
        plan.problem = Tf(Txt::kReplayCannotHonour, Escaped(given.replay).c_str(), refused.option,
                          T(refused.why));
        return plan;
    }
    // ReplayPackage joins the recorded package name to the recording's folder, so a name with
    // folders in it would lead somewhere else. This has to be settled before that call.
    for (const std::string* file : {&options.package, &options.record}) {
        if (file->empty() || dev::rec::IsFileName(*file)) continue;
        const std::string why = "line 1: the command line's file \"" + *file +
                                "\" is not a file name (a recording names its files without "
                                "their folders)";
        plan.problem =
            Tf(Txt::kReplayUnreadable, Escaped(given.replay).c_str(), Escaped(why).c_str());
        return plan;
    }
    // Copied before the simulated controller is cleared below, because ReplayPackage needs the
    // original setting to decide whether the demo package may be made again.
    const Options recordedLine = options;
    // The replay plays the controller; the run is shown as this command line asks.
    options.simulate = Simulate::kNone;
    // Without this the replay would start a recording of its own under the recorded name.
    options.record.clear();
    options.recordSerial = false;
    options.json = given.json;
    options.verbose = given.verbose;
    options.trace = given.trace;
    // Nobody is at the recorded run's keyboard: its update is run as --yes runs it; an
    // interactive run in which nothing was attempted is run as itself, and closes.
    const dev::rec::Event* result = recording.Result();
    const bool interactive = !options.yes && !options.dryRun && options.command != Command::kList;
    // A recording with no result does not count as a run in which nothing was attempted, so an
    // interactive one that was cut short gets --yes on the next line.
    plan.keyboardClosed = interactive && result && result->outcome == OutcomeName(Outcome::kNone);
    if (options.command != Command::kList && !plan.keyboardClosed) options.yes = true;
    options.package = ReplayPackage(given, recordedLine, recording, demoPackage, plan.problem);
    if (!plan.problem.empty()) return plan;
    const std::optional<dev::rec::RecordedPackage>& recorded = recording.header.package;
    if (!options.package.empty()) {
        // Looked at before it is read: a device or a FIFO would be read for ever.
        const PackageVerdict itself = CheckFileItself(options.package);
        if (itself.outcome != Outcome::kNone) {
            plan.problem = itself.message;
            return plan;
        }
    }
    if (!options.package.empty() && recorded) {
        const std::optional<std::string> sum = pkg::Sha256OfFile(options.package);
        // Another package is reported but still played, so the requests may then differ from the
        // recorded ones. If the file cannot be hashed, nothing is said here.
        if (sum && *sum != recorded->sha256) {
            console.Error(Tf(Txt::kReplayOtherPackage, Escaped(options.package).c_str(),
                             sum->c_str(), Escaped(recorded->sha256).c_str()));
        }
    }
    if (recording.cutShort || !recording.Result()) console.Line(T(Txt::kReplayCutShort));
    plan.options = options;
    plan.replay = std::make_shared<dev::Replay>(recording, clock);
    std::string line;
    for (const std::string& word : recording.header.commandLine) {
        line += (line.empty() ? "" : " ") + word;
    }
    console.Line(Tf(Txt::kReplayStarting, Escaped(given.replay).c_str(),
                    Escaped(recording.header.program).c_str(), plan.replay->RequestsRecorded(),
                    Escaped(line).c_str()));
    return plan;
}

// The order of the branches decides what is reported: a stopped run comes before a differing
// request, that before a request never made, and that before a different result. The first that
// applies gives the text and the extra JSON fields.
int SayReplayVerdict(const dev::Replay& replay, const RunEnd& end, Console& console) {
    const std::string outcome = end.outcome ? end.outcome : "";
    const dev::ReplayVerdict verdict = replay.Judge(outcome, end.exitCode);
    const dev::rec::Event* recordedResult = verdict.recordedResult;
    JsonLine event("replay");
    event.Bool("matched", verdict.matched)
        .Int("requests_matched", static_cast<int64_t>(verdict.requestsMatched))
        .Int("requests_recorded", static_cast<int64_t>(verdict.requestsRecorded));
    std::string text;
    if (replay.WaitingStopped() && !verdict.matched) {
        // Stopped on the way: what did not come is not the program's doing.
        text = Tf(Txt::kReplayStopped, verdict.requestsMatched, verdict.requestsRecorded);
        event.Bool("stopped", true);
    } else if (const std::optional<dev::ReplayDifference>& d = verdict.difference) {
        if (d->line == 0) {
            text = Tf(Txt::kReplayPastEnd, d->request, verdict.requestsRecorded,
                      Escaped(d->actual).c_str());
        } else {
            // The last number is how many requests came before the differing one: a difference at
            // request 5 gives 4.
            text = Tf(Txt::kReplayDiffers, d->request, d->line, d->field.c_str(),
                      Escaped(d->recorded).c_str(), Escaped(d->actual).c_str(), d->request - 1);
        }
        event.Int("request", static_cast<int64_t>(d->request))
            .Int("line", static_cast<int64_t>(d->line))
            .Str("field", d->field)
            .Str("recorded", d->recorded)
            .Str("actual", d->actual);
    } else if (const dev::rec::Event* unmade = verdict.unmade) {
        // The recorded interface supplies the product id that selects the protocol for describing
        // the bytes; without a known id the description falls back to the unknown protocol.
        const std::optional<dev::rec::RecordedInterface> iface =
            replay.Interface(unmade->path, unmade->line);
        const dev::WireProtocol protocol = iface && iface->idsKnown
                                               ? dev::ProtocolOf(iface->productId)
                                               : dev::WireProtocol::kUnknown;
        // The first request left unmade follows the matched ones: after 12 matches it is number
        // 13.
        text = Tf(Txt::kReplayUnmade, verdict.requestsMatched + 1, unmade->line,
                  dev::DescribeRequest(protocol, false, unmade->bytes).c_str());
        event.Int("request", static_cast<int64_t>(verdict.requestsMatched + 1))
            .Int("line", static_cast<int64_t>(unmade->line));
    } else if (!verdict.sameResult) {
        // The recorded result is used without a test, so Judge may report a different result only
        // when the recording holds one.
        text = Tf(Txt::kReplayOtherResult, OutcomeText(recordedResult->outcome).c_str(),
                  recordedResult->exitCode, OutcomeText(outcome).c_str(), end.exitCode);
        event.Str("recorded_outcome", recordedResult->outcome)
            .Int("recorded_exit_code", recordedResult->exitCode);
    } else if (recordedResult) {
        text = Tf(Txt::kReplayMatched, verdict.requestsMatched, OutcomeText(outcome).c_str(),
                  end.exitCode);
    } else {
        // The recording has no result to compare, so the match covers the requests alone and the
        // text says so.
        text = Tf(Txt::kReplayMatchedNoResult, verdict.requestsMatched);
    }
    if (verdict.matched) {
        console.Line(text);
    } else {
        console.Error(text);
    }
    console.Event(event.Str("message", text));
    // The code tells whether the replay matched, not how the recorded run ended: a failed update
    // that fails again in the same way returns kExitUpdated.
    return verdict.matched ? kExitUpdated : kExitUpdateFailed;
}

}  // namespace term
