/*
 * Turns the text of a Retry-After header into a bounded wait. retryAfterValue cuts the value out
 * of a raw header block, and parseRetryAfter picks its path by the value's first character: a
 * digit means a count of seconds, anything else is tried as a date. The date path runs up to three
 * layout readers over a DateReader, then checks the ranges before it builds a UTC time point.
 * Nothing is kept between calls, and malformed text ends in an empty optional.
 */
#include "net/retry_after.h"

#include <array>
#include <cstdint>

namespace kestrelo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& names)
{
    for (const std::string_view name : names) {
        if (equalsIgnoringCase(word, name)) {
            return true;
        }
    }
    return false;
}

// 1..12, or 0 when the word names no month.
unsigned monthNumber(std::string_view word)
{
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (equalsIgnoringCase(word, kMonths[i])) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return 0;
}

// Reads the text left to right; every read fails the whole date when the
// text is not what it expects.
class DateReader {
public:
    // Keeps a view, so the text must outlive the reader.
    explicit DateReader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }

    bool literal(std::string_view expected)
    {
        // substr shortens at the end of the text, so a text that is too short compares unequal
        // instead of being read past its end.
        if (text_.substr(at_, expected.size()) != expected) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    // Exactly `digits` digits (or, with a leading space allowed, a space
    // and one digit fewer, as the obsolete form writes a day below 10).
    bool number(std::size_t digits, int& value, bool spacePadded = false)
    {
        // For " 6" with digits 2, the space is skipped and one digit is read, giving 6.
        if (spacePadded && at_ < text_.size() && text_[at_] == ' ') {
            ++at_;
            --digits;
        }
        if (at_ + digits > text_.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text_[at_ + i];
            if (!isDigit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        at_ += digits;
        return true;
    }

    // Letters up to the next character that is not one.
    std::string_view word()
    {
        // An empty result means that no letter stood here; it matches no name in the tables, so
        // the caller's chain fails.
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               ((text_[at_] >= 'a' && text_[at_] <= 'z') || (text_[at_] >= 'A' && text_[at_] <= 'Z'))) {
            ++at_;
        }
        return text_.substr(start, at_ - start);
    }

    bool clock(int& hour, int& minute, int& second)
    {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") && number(2, second);
    }

private:
    std::string_view text_;
    // Stays within text_.size(): each read checks the length before it moves on, and substr would
    // throw for a larger position.
    std::size_t at_ = 0;
};

struct DateParts {
    int year = 0;
    unsigned month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readFixdate(std::string_view text, DateParts& d)
{
    DateReader r(text);
    // The && chain runs left to right and stops at the first failure, so the order of the calls is
    // the layout itself. done() refuses text left over after GMT.
    return isOneOf(r.word(), kShortDays) && r.literal(", ") && r.number(2, d.day) && r.literal(" ") &&
           (d.month = monthNumber(r.word())) != 0 && r.literal(" ") && r.number(4, d.year) && r.literal(" ") &&
           r.clock(d.hour, d.minute, d.second) && r.literal(" GMT") && r.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year below 70 is this
// century's.
bool readObsoleteDate(std::string_view text, DateParts& d)
{
    DateReader r(text);
    int shortYear = 0;
    const bool ok = isOneOf(r.word(), kLongDays) && r.literal(", ") && r.number(2, d.day) && r.literal("-") &&
                    (d.month = monthNumber(r.word())) != 0 && r.literal("-") && r.number(2, shortYear) &&
                    r.literal(" ") && r.clock(d.hour, d.minute, d.second) && r.literal(" GMT") && r.done();
    // 94 gives 1994 and 06 gives 2006. After a failed read this year means nothing, but the next
    // layout overwrites it or the date is refused.
    d.year = shortYear < 70 ? 2000 + shortYear : 1900 + shortYear;
    return ok;
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctimeDate(std::string_view text, DateParts& d)
{
    DateReader r(text);
    return isOneOf(r.word(), kShortDays) && r.literal(" ") && (d.month = monthNumber(r.word())) != 0 &&
           r.literal(" ") && r.number(2, d.day, true) && r.literal(" ") && r.clock(d.hour, d.minute, d.second) &&
           r.literal(" ") && r.number(4, d.year) && r.done();
}

std::optional<std::chrono::system_clock::time_point> readHttpDate(std::string_view text)
{
    DateParts d;
    // One DateParts serves all three tries: a reader that succeeds has set all six fields, so
    // nothing from a failed try remains.
    if (!readFixdate(text, d) && !readObsoleteDate(text, d) && !readAsctimeDate(text, d)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{d.year}, std::chrono::month{d.month},
                                           std::chrono::day{static_cast<unsigned>(d.day)}};
    // A leap second (60) is allowed; 61 and more are not times.
    if (!date.ok() || d.hour > 23 || d.minute > 59 || d.second > 60) {
        return std::nullopt;
    }
    // sys_days counts in UTC, which matches GMT. Second 60 carries over: 23:59:60 becomes 00:00:00
    // of the next day.
    return std::chrono::sys_days{date} + std::chrono::hours{d.hour} + std::chrono::minutes{d.minute} +
           seconds{d.second};
}

}  // namespace

std::optional<milliseconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now,
                                            milliseconds cap)
{
    value = trimmed(value);
    if (value.empty()) {
        return std::nullopt;
    }
    // No date layout begins with a digit, so this test separates the two forms. "-5" goes to the
    // date readers and fails there.
    if (isDigit(value.front())) {
        // Anything past the cap is the cap: counting stops once above it,
        // long before the number could overflow.
        const auto capSeconds = static_cast<std::uint64_t>(std::chrono::ceil<seconds>(cap).count());
        std::uint64_t asked = 0;
        // Runs to the end even once counting has stopped, so that "9999x" is still refused.
        for (const char c : value) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
            if (asked <= capSeconds) {
                asked = asked * 10 + static_cast<std::uint64_t>(c - '0');
            }
        }
        // With a cap of 300 s, "9999" stops counting at 999 and becomes 300. A cap of 1500 ms was
        // rounded up to 2 s above, and the outer min brings that back to 1500 ms.
        return std::min<milliseconds>(seconds{static_cast<seconds::rep>(std::min(asked, capSeconds))}, cap);
    }
    const auto when = readHttpDate(value);
    if (!when) {
        return std::nullopt;
    }
    if (*when <= now) {
        return milliseconds{0};
    }
    // Rounded up to whole milliseconds, so the wait does not end before the date unless the cap
    // cuts it.
    return std::min<milliseconds>(std::chrono::ceil<milliseconds>(*when - now), cap);
}

std::string retryAfterValue(std::string_view headers)
{
    static constexpr std::string_view kName = "retry-after";
    std::string value;
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) {
            end = headers.size();
        }
        const std::string_view line = headers.substr(start, end - start);
        // The first colon ends the name, so a date keeps the colons of its clock. A line without a
        // colon is passed over.
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(trimmed(line.substr(0, colon)), kName)) {
            value = std::string(trimmed(line.substr(colon + 1)));
        }
        start = end + 1;
    }
    return value;
}

}  // namespace kestrelo
