// A run's figures: the tallies its workers keep, the progress a front end
// shows while it works, and the summary at its end with the texts both
// front ends show of it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/host_pacing.h"

namespace kestrelo {

struct RunSummary {
    int total = 0;
    int successCount = 0;
    int failureCount = 0;              // items tried that gave no row
    int unprocessedCount = 0;          // items a stop left before they ended
    int itemsWithMissingPictures = 0;  // packaged, but some main or property picture was unusable
    bool written = false;              // the package file was written
    bool stopped = false;              // ended by "停止" (either answer) rather than by its last item
    bool abandoned = false;            // stopped without writing
    std::string writeProblem;          // why the package could not be written (GBK)
    std::string packagePath;           // GBK, as the run was given it
    // The pace of the run: the items this run took to their end (packaged
    // or failed; not rows taken over from an unfinished run, not items a
    // stop left) and the time it worked on them (paused time not counted).
    int itemsWorked = 0;
    std::chrono::milliseconds workingTime{0};
    // What the run asked of each host it talked to, by host name.
    std::vector<HostFigures> hosts;
};

struct RunProgress {
    int total = 0;
    int done = 0;       // items whose end line was logged
    int successes = 0;  // rows in the buffer
};

// The counts a run keeps while its workers go (under the run's lock).
class RunCounts {
public:
    void start(int total)
    {
        *this = RunCounts{};
        total_ = total;
    }
    // An item's row went into the package.
    void rowAdded(bool missingPictures);
    // An item ended (its end line was logged): a failure unless its row
    // was added.
    void itemEnded(bool packaged);

    int total() const { return total_; }
    int done() const { return done_; }
    int successes() const { return successes_; }
    int failures() const { return failures_; }
    RunProgress progress() const { return {total_, done_, successes_}; }
    // The counts of the summary: total, successes, failures, the items not
    // reached and those with missing pictures.
    void fill(RunSummary& summary) const;

private:
    int total_ = 0;
    int done_ = 0;
    int successes_ = 0;
    int failures_ = 0;
    int missingPictures_ = 0;
};

// What a front end shows of a run under way: the counts, the time it has
// taken and an estimate of the rest (from the pace so far).
struct ProgressFigures {
    int done = 0;
    int total = 0;
    int successes = 0;
    int failures = 0;
    long long elapsedSeconds = 0;
    long long remainingSeconds = -1;  // -1: no estimate yet (nothing done) or nothing left
};
ProgressFigures progressFigures(const RunProgress& now, std::chrono::milliseconds elapsed);
// A figure of seconds as both front ends show it: "h:mm:ss", the hours
// without a bound.
std::string clockText(long long seconds);

// The summary's lines as both front ends show them (GBK): "下载总数： 7" and
// so on. The items not reached are shown only for a stopped run, the items
// with missing pictures only when there are some.
struct SummaryTexts {
    std::string total;
    std::string successes;
    std::string failures;
    std::string unprocessed;
    std::string missingPictures;
    bool showsUnprocessed = false;
    bool showsMissingPictures = false;
    // Why no package was written, and what became of the list (empty
    // when one was written or the run had no item).
    std::string problem;
};
SummaryTexts summaryTexts(const RunSummary& summary);
// The lines shown, in one line two spaces apart.
std::string summaryLine(const RunSummary& summary);
// The run's figures after its summary (GBK): its pace ("速度：每分钟 …
// 个宝贝…") and one line per host it talked to (requests, 429/503 replies,
// back-offs, block pages). Empty for a run that did not start.
struct FigureTexts {
    std::string pace;
    std::vector<std::string> hosts;
};
FigureTexts figureTexts(const RunSummary& summary);
// Items per minute of working time; 0 when nothing was worked on.
double itemsPerMinute(const RunSummary& summary);
// A package was written with every item of the run, none of them missing
// a picture.
bool everyItemPackaged(const RunSummary& summary);
// The write problem of a run that packaged no item (GBK).
std::string nothingPackagedProblem();

}  // namespace kestrelo
