// The "Retry-After" header of a 429 or 503 reply: how long the server asks
// a client to wait, as a number of seconds or as an HTTP date.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelo {

// The longest wait a server can ask for; a longer one is cut to this.
inline constexpr std::chrono::milliseconds kRetryAfterCap{std::chrono::minutes(5)};

// The wait a Retry-After value asks for, counted from `now`: a whole number
// of seconds ("120"), or an HTTP date in the current form
// ("Sun, 06 Nov 1994 08:49:37 GMT") or one of the two obsolete ones
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). A date
// in the past asks for no wait (zero). Longer waits are cut to `cap`.
// Nothing for an empty value or anything else (a sign, a fraction, a unit,
// a date that does not exist).
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds cap = kRetryAfterCap);

// The value of the last "Retry-After" line of a raw header block (lines
// separated by CR LF, names in any case); empty when there is none.
std::string retryAfterValue(std::string_view headers);

}  // namespace kestrelo
