// Pages served to the intake by address, in memory, with a count of every
// fetch. Stands in for the marketplace where a test needs exact control of
// timing (slow pages, a page that hangs until cancelled).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/intake_types.h"

namespace kestrelo::test {

class FakeSite {
public:
    void setPage(const std::string& address, std::string body)
    {
        std::lock_guard lock(mutex_);
        pages_[address] = std::move(body);
    }
    void setDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    // Fetches of addresses containing `part` wait until cancelled.
    void hangOn(std::string part)
    {
        std::lock_guard lock(mutex_);
        hangPart_ = std::move(part);
    }

    int fetchCount(const std::string& address) const
    {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(address);
        return it == counts_.end() ? 0 : it->second;
    }
    std::vector<std::string> fetched() const
    {
        std::lock_guard lock(mutex_);
        return order_;
    }

    PageFetcher fetcher()
    {
        return [this](const std::string& address, const AbortToken& abort) {
            bool hang = false;
            std::string body;
            {
                std::lock_guard lock(mutex_);
                ++counts_[address];
                order_.push_back(address);
                hang = !hangPart_.empty() && address.find(hangPart_) != std::string::npos;
                const auto it = pages_.find(address);
                if (it != pages_.end()) {
                    body = it->second;
                }
            }
            const auto until = std::chrono::steady_clock::now() + (hang ? std::chrono::hours(1) : delay_.load());
            while (std::chrono::steady_clock::now() < until) {
                if (abort.aborted()) {
                    return std::string();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return body;
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, int> counts_;
    std::vector<std::string> order_;
    std::string hangPart_;
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

// A result page of layout 2 holding `count` items with ids first..first+count-1.
inline std::string resultPage(int first, int count)
{
    std::string listing;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(first + i);
        listing += "<a class=\"item-name\" href=\"http://item.taobao.com/item.htm?id=" + id +
                   "\" target=\"_blank\">item " + id + "</a><span class=\"c-price\">" + id + ".00</span>\n";
    }
    return "<html><body>排序<div>" + listing + "</div>到第</body></html>";
}

// The log's lines without their time stamps and line ends.
inline std::vector<std::string> logTexts(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // The stamp has no spaces; every text here begins with two.
        const std::size_t at = line.find("  ");
        std::string text = at == std::string::npos ? line : line.substr(at);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
            text.resize(text.size() - 2);
        }
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace kestrelo::test
