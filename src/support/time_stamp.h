// The clock as the log and file names read it.
#pragma once

#include <ctime>
#include <string>

namespace kestrelo {

// The local date and time as the log writes it: year 年 month 月 day 日,
// then hour 时 minute 分 second 秒, dropping the trailing zero parts (at
// midnight nothing follows 日). Numbers without leading zeros.
std::string timeStampText();
std::string timeStampText(const std::tm& local);

// Milliseconds since the epoch, for file names and seeds.
long long currentMilliseconds();

}  // namespace kestrelo
