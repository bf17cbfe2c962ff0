/*
 * Reads the system clock, either as local date text or as a millisecond count.
 */
#include "support/time_stamp.h"

#include <chrono>

namespace kestrelo {

std::string timeStampText(const std::tm& t)
{
    std::string out = std::to_string(t.tm_year + 1900) + "年" + std::to_string(t.tm_mon + 1) + "月" +
                      std::to_string(t.tm_mday) + "日";
    // The smallest unit is tested first, so a zero before a non-zero part stays: 9:00:05 ends in
    // 9时0分5秒, 9:00:00 in 9时.
    if (t.tm_sec != 0) {
        out += std::to_string(t.tm_hour) + "时" + std::to_string(t.tm_min) + "分" + std::to_string(t.tm_sec) + "秒";
    } else if (t.tm_min != 0) {
        out += std::to_string(t.tm_hour) + "时" + std::to_string(t.tm_min) + "分";
    } else if (t.tm_hour != 0) {
        out += std::to_string(t.tm_hour) + "时";
    }
    return out;
}

std::string timeStampText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills this call's own struct, so concurrent calls share no static buffer.
    localtime_r(&now, &local);
    return timeStampText(local);
}

long long currentMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace kestrelo
