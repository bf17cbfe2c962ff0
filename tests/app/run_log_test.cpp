/*
 * Lets five threads append 100 lines each to one RunLog, then checks that the observer, lines()
 * and text() agree on the result.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "app/run_log.h"

using namespace kestrelo;

TEST(RunLog, LinesAreStampedWholeAndInOrderFromManyThreads)
{
    RunLog log;
    std::vector<std::string> seen;
    // The callback takes no lock, so the test relies on append calling observers one at a time.
    log.addObserver([&seen](const std::string& line) { seen.push_back(line); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i) {
                log.append("  worker " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    // seen may be read only once every thread has finished.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen, log.lines());
    // Per thread, lines arrive in the order they were appended; every line is whole.
    const std::regex shape("^\\d+\xC4\xEA\\d+\xD4\xC2\\d+\xC8\xD5.*  worker (\\d) line (\\d+)\r\n$");
    // A missing worker starts at 0, so each must count 0, 1, 2 and so on, however the threads
    // interleave.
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
