// libFuzzer target: collectSetCookies on random header texts. The cookie
// text held before is kept at the start; what is appended is one
// "name=value" pair per accepted "Set-Cookie" line, each without ";" or a
// line break, trimmed of spaces (trimSpaces), joined by "; " (and after a
// "; " when the text was not empty). The same header text appends the same
// pairs whatever the text held before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/bounded_requester.h"
#include "support/text_cut.h"

using kestrelo::fuzz::check;

namespace {

std::size_t setCookieLines(std::string_view headers)
{
    std::size_t count = 0;
    std::size_t from = 0;
    while (from <= headers.size()) {
        std::size_t end = headers.find("\r\n", from);
        end = end == std::string_view::npos ? headers.size() : end;
        count += headers.substr(from, end - from).find("Set-Cookie") != std::string_view::npos ? 1 : 0;
        from = end + 2;
    }
    return count;
}

// The pairs appended after a non-empty text: each one after "; ".
std::vector<std::string> pairsAfter(std::string_view appended)
{
    std::vector<std::string> pairs;
    while (!appended.empty()) {
        check(appended.starts_with("; "), "each pair follows \"; \"");
        appended.remove_prefix(2);
        const std::size_t next = appended.find(';');
        pairs.emplace_back(appended.substr(0, next));
        appended = next == std::string_view::npos ? std::string_view() : appended.substr(next);
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view headers(reinterpret_cast<const char*>(data), size);

    const std::string before = "x=9";
    std::string cookies = before;
    kestrelo::collectSetCookies(headers, cookies);
    check(cookies.starts_with(before), "the text held before stays at the start");
    const std::vector<std::string> pairs = pairsAfter(std::string_view(cookies).substr(before.size()));
    check(pairs.size() <= setCookieLines(headers), "at most one pair per Set-Cookie line");
    if (headers.find("Set-Cookie") == std::string_view::npos) {
        check(pairs.empty(), "no Set-Cookie, no pair");
    }
    for (const std::string& pair : pairs) {
        check(pair.find("\r\n") == std::string::npos, "a pair holds no line break");
        check(kestrelo::trimSpaces(pair) == pair, "a pair is trimmed of spaces");
    }

    // From an empty text: the same pairs, the first without "; " before it
    // (an empty pair adds nothing while the text is still empty).
    std::string fresh;
    kestrelo::collectSetCookies(headers, fresh);
    std::string expected;
    for (const std::string& pair : pairs) {
        if (!expected.empty()) {
            expected += "; ";
        }
        expected += pair;
    }
    check(fresh == expected, "the pairs do not depend on the text held before");
    return 0;
}
