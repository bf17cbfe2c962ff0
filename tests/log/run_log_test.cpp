#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "common/test_files.h"
#include "log/run_log.h"
#include "support/gbk.h"

using namespace kestrelo;

TEST(RunLog, LinesAreStampedWholeAndInOrderFromManyThreads)
{
    RunLog log;
    std::vector<std::string> seen;
    log.addObserver([&seen](const std::string& line) { seen.push_back(line); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i) {
                log.append("  worker " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen, log.lines());
    // Per thread, lines arrive in the order they were appended; every line is whole.
    const std::regex shape("^\\d+\xC4\xEA\\d+\xD4\xC2\\d+\xC8\xD5.*  worker (\\d) line (\\d+)\r\n$");
    std::map<int, int> next;
    for (const auto& line : seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int worker = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[worker]++);
    }
    std::string all;
    for (const auto& line : seen) {
        all += line;
    }
    EXPECT_EQ(log.text(), all);
}

// A log told to keep fewer lines keeps the latest ones; observers hear
// every line whatever the log keeps.
TEST(RunLog, KeepsOnlyTheLatestLinesItIsToldTo)
{
    struct Case {
        std::size_t kept;
        std::vector<std::string> expected;  // texts of the lines kept
    };
    const std::vector<Case> cases = {
        {0, {}},
        {2, {"c", "d"}},
        {4, {"a", "b", "c", "d"}},
        {RunLog::kAllLines, {"a", "b", "c", "d"}},
    };
    for (const Case& c : cases) {
        RunLog log(c.kept);
        std::vector<std::string> heard;
        log.addObserver([&heard](const std::string& line) { heard.push_back(line); });
        for (const char* text : {"a", "b", "c", "d"}) {
            log.append(text);
        }
        ASSERT_EQ(heard.size(), 4u) << c.kept;
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.expected.size()) << c.kept;
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], heard[heard.size() - lines.size() + i]);
            EXPECT_TRUE(lines[i].ends_with(c.expected[i] + "\r\n")) << lines[i];
            text += lines[i];
        }
        EXPECT_EQ(log.text(), text);
    }
}

namespace {

// A fresh folder for one test's files, removed at its end.
class RunLogFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ =
            std::filesystem::temp_directory_path() / ("kestrelo_run_log_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The names in the folder.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    std::filesystem::path folder_;
};

std::string concatenated(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines) {
        out += line;
    }
    return out;
}

}  // namespace

// Every line gets the next number, observers hear it with the line, and a
// view asking for the lines after the last it has gets exactly the new ones
// as long as they are kept, and the kept ones after a gap otherwise.
TEST(RunLog, NumbersLinesAndHandsOnTheKeptOnesAfterAGivenNumber)
{
    RunLog log(3);
    EXPECT_EQ(log.lastSequence(), 0u);
    EXPECT_TRUE(log.linesBetween(0, 10).empty());
    std::vector<std::pair<std::uint64_t, std::string>> heard;
    log.addNumberedObserver(
        [&heard](std::uint64_t sequence, const std::string& line) { heard.emplace_back(sequence, line); });
    for (const char* text : {"a", "b", "c", "d", "e"}) {
        log.append(text);
    }
    ASSERT_EQ(heard.size(), 5u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].first, i + 1);
    }
    EXPECT_EQ(log.lastSequence(), 5u);

    struct Case {
        std::uint64_t after, upTo;
        std::size_t most;
        std::vector<std::uint64_t> expected;
    };
    constexpr std::size_t all = RunLog::kAllLines;
    const std::vector<Case> cases = {
        {4, 5, all, {5}},                         // the one new line
        {2, 5, all, {3, 4, 5}},                   // all new lines still kept
        {0, 5, all, {3, 4, 5}},                   // 1 and 2 have left the window: a gap
        {2, 4, all, {3, 4}},                      // up to a line, not beyond
        {2, 5, 2, {3, 4}},                        // no more than asked for
        {0, 5, 1, {3}},                           // ... after a gap
        {2, 5, 0, {}},          {5, 5, all, {}},  // nothing new
        {5, 9, all, {}},                          // nothing logged beyond 5 yet
        {4, 2, all, {}},                          // an empty range
    };
    for (const Case& c : cases) {
        const std::vector<RunLog::Line> lines = log.linesBetween(c.after, c.upTo, c.most);
        std::vector<std::uint64_t> numbers;
        for (const auto& line : lines) {
            numbers.push_back(line.sequence);
            EXPECT_EQ(line.text, heard[line.sequence - 1].second);
        }
        EXPECT_EQ(numbers, c.expected) << c.after << ".." << c.upTo << " most " << c.most;
    }
}

// The whole log, however few lines the log keeps, is in the file written
// through (the kept lines from before it opened included), and a save
// gives it GBK with CR LF or UTF-8; the file has no name in the folder.
TEST_F(RunLogFiles, WritesTheWholeLogThroughAndSavesIt)
{
    RunLog log(2);
    std::vector<std::string> all;
    log.addObserver([&all](const std::string& line) { all.push_back(line); });
    log.append("\xC7\xB0 before 1");  // leaves the window before the file opens
    log.append("\xC7\xB0 before 2");
    log.append("\xC7\xB0 before 3");
    ASSERT_TRUE(log.writeThroughToUnnamedFile(folder_));
    EXPECT_TRUE(log.writesThrough());
    EXPECT_TRUE(names().empty());
    for (int i = 0; i < 20; ++i) {
        log.append("\xB5\xDA " + std::to_string(i) + " \xD0\xD0");  // "第 i 行"
    }
    ASSERT_EQ(log.lines().size(), 2u);

    const std::filesystem::path gbk = folder_ / "log-gbk.txt";
    const std::filesystem::path utf8 = folder_ / "log-utf8.txt";
    ASSERT_TRUE(log.saveWholeLog(gbk, false));
    ASSERT_TRUE(log.saveWholeLog(utf8, true));
    const std::string expected = concatenated({all.begin() + 1, all.end()});
    EXPECT_EQ(test::readFile(gbk), expected);
    EXPECT_EQ(test::readFile(utf8), gbkToUtf8(expected));
    EXPECT_NE(test::readFile(utf8).find("\xE7\xAC\xAC 19 \xE8\xA1\x8C\r\n"), std::string::npos);  // "第 19 行"

    // Lines after a save are in the next one.
    log.append("after");
    ASSERT_TRUE(log.saveWholeLog(gbk, false));
    EXPECT_EQ(test::readFile(gbk), expected + all.back());
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"log-gbk.txt", "log-utf8.txt"}));
}

// Without a file written through, a save gives the lines kept; one that
// cannot be written says so and leaves an older file as it was.
TEST_F(RunLogFiles, SavesTheKeptLinesWithoutAFileAndFailsWithoutAFolder)
{
    RunLog log(2);
    for (const char* text : {"a", "b", "c"}) {
        log.append(text);
    }
    EXPECT_FALSE(log.writesThrough());
    const std::filesystem::path file = folder_ / "log.txt";
    ASSERT_TRUE(log.saveWholeLog(file, false));
    EXPECT_EQ(test::readFile(file), log.text());

    errno = 0;
    EXPECT_FALSE(log.saveWholeLog(folder_ / "missing" / "log.txt", false));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(log.writeThroughToUnnamedFile(folder_ / "missing"));
    EXPECT_FALSE(log.writesThrough());

    ASSERT_TRUE(test::writeFile(folder_ / "older.txt", "older"));
    ASSERT_TRUE(std::filesystem::create_directory(folder_ / "older.txt.d"));
    EXPECT_FALSE(log.saveWholeLog(folder_ / "older.txt.d", false));  // a folder is not replaced
    EXPECT_EQ(test::readFile(folder_ / "older.txt"), "older");
}

// A long run's log: the log keeps its window of lines however many come,
// and the save (read in pieces, converted piece by piece) gives every line
// whole, double-byte characters across every piece's end included.
TEST_F(RunLogFiles, ALongLogKeepsItsWindowAndSavesEveryLine)
{
    constexpr int kLines = 300000;
    RunLog log(1000);
    ASSERT_TRUE(log.writeThroughToUnnamedFile(folder_));
    for (int i = 0; i < kLines; ++i) {
        // Lines of odd lengths, so that the pieces end anywhere in a line.
        log.append(std::string(static_cast<std::size_t>(i % 7), 'x') + "\xB5\xDA" + std::to_string(i));
    }
    EXPECT_EQ(log.lines().size(), 1000u);
    EXPECT_EQ(log.lastSequence(), static_cast<std::uint64_t>(kLines));
    const std::filesystem::path gbk = folder_ / "gbk.txt";
    const std::filesystem::path utf8 = folder_ / "utf8.txt";
    ASSERT_TRUE(log.saveWholeLog(gbk, false));
    ASSERT_TRUE(log.saveWholeLog(utf8, true));
    const std::string saved = test::readFile(gbk);
    EXPECT_EQ(test::count(saved, "\r\n"), static_cast<std::size_t>(kLines));
    EXPECT_TRUE(saved.ends_with(log.text()));
    EXPECT_EQ(test::readFile(utf8), gbkToUtf8(saved));
    // Every line in order, none cut.
    std::size_t at = 0;
    for (int i = 0; i < kLines; i += 9973) {
        const std::string mark = "\xB5\xDA" + std::to_string(i) + "\r\n";
        const std::size_t found = saved.find(mark, at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found + mark.size();
    }
}
