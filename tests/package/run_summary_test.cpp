#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "package/run_summary.h"

using namespace kestrelo;

namespace {

RunSummary summaryOf(int total, int successes, int failures, int unprocessed, int missing, bool written,
                     bool stopped = false)
{
    RunSummary summary;
    summary.total = total;
    summary.successCount = successes;
    summary.failureCount = failures;
    summary.unprocessedCount = unprocessed;
    summary.itemsWithMissingPictures = missing;
    summary.written = written;
    summary.stopped = stopped;
    return summary;
}

}  // namespace

// The one line the command line prints and the window's labels come from
// the same texts; the optional figures appear only where they mean
// something, and the exit status reads "every item packaged" from the same
// summary.
TEST(RunSummaryTexts, LineProblemAndVerdict)
{
    RunSummary abandoned = summaryOf(4, 1, 0, 3, 0, false, true);
    abandoned.abandoned = true;
    RunSummary diskFull = summaryOf(2, 2, 0, 0, 0, false);
    diskFull.writeProblem = "磁盘已满";
    struct Case {
        const char* what;
        RunSummary summary;
        std::string line;
        std::string problem;
        bool everyItem;
    };
    const Case cases[] = {
        {"all packaged", summaryOf(3, 3, 0, 0, 0, true), "下载总数： 3  成功下载： 3  下载失败： 0", "", true},
        {"one failed", summaryOf(3, 2, 1, 0, 0, true), "下载总数： 3  成功下载： 2  下载失败： 1", "", false},
        {"stopped with nothing left", summaryOf(3, 3, 0, 0, 0, true, true),
         "下载总数： 3  成功下载： 3  下载失败： 0  未处理： 0", "", true},
        {"stopped early", summaryOf(5, 2, 0, 3, 0, true, true), "下载总数： 5  成功下载： 2  下载失败： 0  未处理： 3",
         "", false},
        {"pictures missing", summaryOf(2, 2, 0, 0, 2, true),
         "下载总数： 2  成功下载： 2  下载失败： 0  缺少图片的宝贝： 2", "", false},
        {"nothing packaged", summaryOf(2, 0, 2, 0, 0, false), "下载总数： 2  成功下载： 0  下载失败： 2",
         "没有一个宝贝获取成功，没有写数据包；列表中的宝贝都保留着。", false},
        {"write failed", diskFull, "下载总数： 2  成功下载： 2  下载失败： 0",
         "数据包文件没有写成功：磁盘已满。列表中的宝贝都保留着，可以修改保存路径后再生成。", false},
        {"abandoned", abandoned, "下载总数： 4  成功下载： 1  下载失败： 0  未处理： 3",
         "运行已中止，没有生成数据包；已下载的图片已删除，列表保持原样。", false},
        {"empty run", summaryOf(0, 0, 0, 0, 0, false), "下载总数： 0  成功下载： 0  下载失败： 0", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summaryLine(c.summary), c.line) << c.what;
        const SummaryTexts texts = summaryTexts(c.summary);
        EXPECT_EQ(texts.problem, c.problem) << c.what;
        EXPECT_EQ(texts.unprocessed, "未处理： " + std::to_string(c.summary.unprocessedCount)) << c.what;
        EXPECT_EQ(everyItemPackaged(c.summary), c.everyItem) << c.what;
    }
}

// A row added by an item that a stop then ended before its end line is a
// success but not done: it is neither a failure nor left unprocessed, and
// the progress counts it among the successes only.
TEST(RunCounts, ItemsEndedAddedAndLeft)
{
    RunCounts counts;
    counts.start(6);
    counts.rowAdded(false);
    counts.itemEnded(true);   // packaged
    counts.itemEnded(false);  // failed
    counts.rowAdded(true);    // packaged, a picture missing, stopped before its end
    RunSummary summary;
    counts.fill(summary);
    EXPECT_EQ(summary.total, 6);
    EXPECT_EQ(summary.successCount, 2);
    EXPECT_EQ(summary.failureCount, 1);
    EXPECT_EQ(summary.unprocessedCount, 3);
    EXPECT_EQ(summary.itemsWithMissingPictures, 1);
    const RunProgress progress = counts.progress();
    EXPECT_EQ(progress.total, 6);
    EXPECT_EQ(progress.done, 2);
    EXPECT_EQ(progress.successes, 2);

    counts.start(2);  // a new run starts from nothing
    counts.fill(summary);
    EXPECT_EQ(summary.successCount, 0);
    EXPECT_EQ(summary.failureCount, 0);
    EXPECT_EQ(summary.unprocessedCount, 2);
    EXPECT_EQ(summary.itemsWithMissingPictures, 0);
}

// The figures after the summary: the pace counts only the items this run
// worked on over its working time, and every host the run talked to gets
// its line, in host order, with its own counts.
TEST(RunSummaryTexts, PaceAndHostFigures)
{
    using std::chrono::milliseconds;
    RunSummary twoHosts = summaryOf(200, 198, 2, 0, 0, true);
    twoHosts.itemsWorked = 200;
    twoHosts.workingTime = milliseconds(21'500);
    twoHosts.hosts = {{"127.0.0.1:8080", 214, 14, 0, 3, 8.8}, {"img.example.com", 600, 0, 2, 0, 8}};
    RunSummary continued = summaryOf(10, 10, 0, 0, 0, true);
    continued.itemsWorked = 4;  // six rows were taken over
    continued.workingTime = milliseconds(60'000 * 61 + 400);
    RunSummary instant = summaryOf(1, 0, 1, 0, 0, false);
    instant.itemsWorked = 1;  // too quick for the clock
    RunSummary stoppedAtOnce = summaryOf(5, 0, 0, 5, 0, false, true);
    stoppedAtOnce.workingTime = milliseconds(1'499);
    struct Case {
        const char* what;
        RunSummary summary;
        double perMinute;
        std::string pace;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"two hosts",
         twoHosts,
         200 * 60 / 21.5,
         "速度：每分钟 558.1 个宝贝（本次处理 200 个，用时 0:00:22，不含暂停）",
         {"主机 127.0.0.1:8080：请求 214 次，限流 14 次，退避 3 次，被限制访问 0 次",
          "主机 img.example.com：请求 600 次，限流 0 次，退避 0 次，被限制访问 2 次"}},
        {"continued run, over an hour",
         continued,
         4 * 60000.0 / (60'000 * 61 + 400),
         "速度：每分钟 0.1 个宝贝（本次处理 4 个，用时 1:01:00，不含暂停）",
         {}},
        {"no time", instant, 60000, "速度：每分钟 60000.0 个宝贝（本次处理 1 个，用时 0:00:00，不含暂停）", {}},
        {"nothing worked", stoppedAtOnce, 0, "速度：每分钟 0.0 个宝贝（本次处理 0 个，用时 0:00:01，不含暂停）", {}},
        {"no run", RunSummary{}, 0, "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(itemsPerMinute(c.summary), c.perMinute) << c.what;
        const FigureTexts texts = figureTexts(c.summary);
        EXPECT_EQ(texts.pace, c.pace) << c.what;
        EXPECT_EQ(texts.hosts, c.hosts) << c.what;
        // The summary's own line stays as it was.
        EXPECT_EQ(summaryLine(c.summary).find("速度"), std::string::npos) << c.what;
    }
}
