/*
 * Keeps a run's tallies and turns them into figures and display texts. RunCounts gathers successes
 * and ended items as workers report them, and fill copies the counts into a RunSummary.
 * progressFigures derives elapsed and remaining time during the run; summaryTexts, summaryLine and
 * figureTexts word the summary after it. RunCounts takes no lock itself, so its callers have to
 * hold the run's lock.
 */
#include "package/run_summary.h"

#include <algorithm>
#include <cstdio>

namespace kestrelo {

namespace {

std::string n(int value) { return std::to_string(value); }

}  // namespace

// Counts the success only. The item counts as done when itemEnded follows, which needs `packaged`
// true for it, or the same item is counted as a failure as well.
void RunCounts::rowAdded(bool missingPictures)
{
    ++successes_;
    if (missingPictures) {
        ++missingPictures_;
    }
}

void RunCounts::itemEnded(bool packaged)
{
    ++done_;
    if (!packaged) {
        ++failures_;
    }
}

void RunCounts::fill(RunSummary& summary) const
{
    summary.total = total_;
    summary.successCount = successes_;
    summary.failureCount = failures_;
    // With 10 items, 6 successes and 1 failure, 3 are left as unprocessed. The maximum with 0
    // keeps the count from going negative.
    summary.unprocessedCount = std::max(0, total_ - successes_ - failures_);
    summary.itemsWithMissingPictures = missingPictures_;
}

ProgressFigures progressFigures(const RunProgress& now, std::chrono::milliseconds elapsed)
{
    ProgressFigures figures;
    figures.done = now.done;
    figures.total = now.total;
    figures.successes = now.successes;
    figures.failures = now.done - now.successes;
    const long long milliseconds = elapsed.count();
    figures.elapsedSeconds = milliseconds / 1000;
    // With nothing done there is no pace to divide by, and with everything done nothing remains;
    // both leave remainingSeconds at -1.
    if (now.done > 0 && now.done < now.total) {
        // The average time per finished item times the items left, rounded to the nearest second:
        // 2 of 5 done in 10000 ms leaves 15000 ms, so 15 seconds.
        figures.remainingSeconds = (milliseconds * (now.total - now.done) / now.done + 500) / 1000;
    }
    return figures;
}

std::string clockText(long long seconds)
{
    char buffer[48];
    // 3725 seconds give 1:02:05.
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buffer;
}

std::string nothingPackagedProblem() { return "没有一个宝贝获取成功，没有写数据包"; }

SummaryTexts summaryTexts(const RunSummary& summary)
{
    SummaryTexts texts;
    texts.total = "下载总数： " + n(summary.total);
    texts.successes = "成功下载： " + n(summary.successCount);
    texts.failures = "下载失败： " + n(summary.failureCount);
    texts.unprocessed = "未处理： " + n(summary.unprocessedCount);
    texts.missingPictures = "缺少图片的宝贝： " + n(summary.itemsWithMissingPictures);
    texts.showsUnprocessed = summary.stopped;
    texts.showsMissingPictures = summary.itemsWithMissingPictures > 0;
    // The order matters: an abandoned run is unwritten too and would otherwise get one of the
    // messages below. A written package, or a run without items that was not abandoned, leaves
    // `problem` empty.
    if (summary.abandoned) {
        texts.problem = "运行已中止，没有生成数据包；已下载的图片已删除，列表保持原样。";
    } else if (!summary.written && summary.total > 0 && summary.successCount == 0) {
        texts.problem = nothingPackagedProblem() + "；列表中的宝贝都保留着。";
    } else if (!summary.written && summary.total > 0) {
        texts.problem = "数据包文件没有写成功";
        if (!summary.writeProblem.empty()) {
            texts.problem += "：" + summary.writeProblem;
        }
        texts.problem += "。列表中的宝贝都保留着，可以修改保存路径后再生成。";
    }
    return texts;
}

std::string summaryLine(const RunSummary& summary)
{
    const SummaryTexts texts = summaryTexts(summary);
    std::string line = texts.total + "  " + texts.successes + "  " + texts.failures;
    if (texts.showsUnprocessed) {
        line += "  " + texts.unprocessed;
    }
    if (texts.showsMissingPictures) {
        line += "  " + texts.missingPictures;
    }
    return line;
}

double itemsPerMinute(const RunSummary& summary)
{
    if (summary.itemsWorked <= 0) {
        return 0;
    }
    // A run too quick for the clock counts as one millisecond.
    const long long milliseconds = std::max<long long>(summary.workingTime.count(), 1);
    // 60000 ms make a minute, so 30 items in 90000 ms are 20 a minute.
    return summary.itemsWorked * 60000.0 / static_cast<double>(milliseconds);
}

FigureTexts figureTexts(const RunSummary& summary)
{
    FigureTexts texts;
    // A run without items leaves the pace text and the host lines empty.
    if (summary.total == 0) {
        return texts;
    }
    char perMinute[32];
    std::snprintf(perMinute, sizeof perMinute, "%.1f", itemsPerMinute(summary));
    texts.pace = std::string("速度：每分钟 ") + perMinute + " 个宝贝（本次处理 " + n(summary.itemsWorked) +
                 " 个，用时 " + clockText((summary.workingTime.count() + 500) / 1000) + "，不含暂停）";
    for (const HostFigures& host : summary.hosts) {
        texts.hosts.push_back("主机 " + host.host + "：请求 " + std::to_string(host.requests) + " 次，限流 " +
                              std::to_string(host.throttled) + " 次，退避 " + std::to_string(host.backoffs) +
                              " 次，被限制访问 " + std::to_string(host.blocks) + " 次");
    }
    return texts;
}

bool everyItemPackaged(const RunSummary& summary)
{
    return summary.written && summary.failureCount == 0 && summary.unprocessedCount == 0 &&
           summary.itemsWithMissingPictures == 0;
}

}  // namespace kestrelo
