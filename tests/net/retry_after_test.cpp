/*
 * Tests how a Retry-After header is found in a reply's header block and turned into a wait in
 * milliseconds. The current time is passed in and not read from the clock, so waits until a date
 * come out exact. The result is an optional, which keeps an unreadable value apart from a valid
 * wait of zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/retry_after.h"

using namespace kestrelo;
using namespace std::chrono;

namespace {

// 37 seconds before the example date of the HTTP standard.
const system_clock::time_point kNow = sys_days{1994y / November / 6} + 8h + 49min;

// An empty wait means the value could not be read; 0s means it was read and asks for no delay.
struct Case {
    const char* value;
    std::optional<milliseconds> wait;
};

}  // namespace

TEST(RetryAfter, SecondsAndDatesCappedGarbageIgnored)
{
    const std::optional<milliseconds> none;
    // The default cap is 300 seconds. A number too long for an integer type is capped as well, not
    // treated as garbage. The day needs two digits in the first form, so "6 Nov" is refused.
    const Case cases[] = {
        // Seconds.
        {"0", 0s},
        {"120", 120s},
        {" 7 ", 7s},
        {"007", 7s},
        {"300", 300s},
        {"301", 300s},
        {"86400", 300s},
        {"99999999999999999999999999999999", 300s},
        // Garbage.
        {"", none},
        {"   ", none},
        {"-5", none},
        {"+5", none},
        {"1.5", none},
        {"5s", none},
        {"5 minutes", none},
        {"1e3", none},
        {"soon", none},
        // The three forms of an HTTP date.
        {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
        {"Sun Nov  6 08:49:37 1994", 37s},
        {"sun, 06 nov 1994 08:49:37 GMT", 37s},
        // A date passed asks for no wait; one far ahead is capped.
        {"Sun, 06 Nov 1994 08:48:00 GMT", 0s},
        {"Sat, 01 Jan 1994 00:00:00 GMT", 0s},
        {"Mon, 07 Nov 1994 08:49:37 GMT", 300s},
        // Dates that are not dates.
        {"Sun, 31 Feb 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 24:00:00 GMT", none},
        {"Sun, 06 Nov 1994 08:61:00 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37 UTC", none},
        {"Sun, 6 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Foo 1994 08:49:37 GMT", none},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", none},
        {"Sun Nov 06 08:49:37", none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseRetryAfter(c.value, kNow), c.wait) << '"' << c.value << '"';
    }
}

TEST(RetryAfter, ObsoleteTwoDigitYearsAndOwnCap)
{
    // A two-digit year below 70 is this century's.
    const system_clock::time_point now2026 = sys_days{2026y / December / 14} + 17h;
    EXPECT_EQ(parseRetryAfter("Monday, 14-Dec-26 17:02:00 GMT", now2026), 120s);
    // Now is 1.5 seconds before the date, and the half second is kept, not rounded away.
    EXPECT_EQ(parseRetryAfter("Mon, 14 Dec 2026 17:00:00 GMT", now2026 - 1500ms), 1500ms);
    // The third argument replaces the default cap: 60 here and 37 in the next line both come down
    // to 10.
    EXPECT_EQ(parseRetryAfter("60", kNow, 10s), 10s);
    EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", kNow, 10s), 10s);
}

TEST(RetryAfter, ValueOfTheHeaderBlock)
{
    // The name matches in any case, and the spaces around the value are dropped.
    EXPECT_EQ(
        retryAfterValue("HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/html\r\nretry-after:  120 \r\n\r\n"),
        "120");
    EXPECT_EQ(retryAfterValue("HTTP/1.1 503 Service Unavailable\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    // The name must match whole, so a header that merely contains it does not count. Not found is
    // an empty string.
    EXPECT_EQ(retryAfterValue("HTTP/1.1 429 Too Many Requests\r\nX-Retry-After-Hint: 5\r\n\r\n"), "");
    EXPECT_EQ(retryAfterValue(""), "");
}
