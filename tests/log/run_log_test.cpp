#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "log/run_log.h"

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
