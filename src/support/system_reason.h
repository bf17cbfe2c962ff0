// Why a system call failed, in the user's words.
#pragma once

#include <string>
#include <system_error>

namespace kestrelo {

// GBK. For the common reasons (no permission, read-only file system, disk
// full, name too long, missing, ...) Chinese words followed by the system's
// own text in parentheses; for any other reason the system's text alone.
std::string systemReasonText(int errorNumber);
inline std::string systemReasonText(const std::error_code& error) { return systemReasonText(error.value()); }

}  // namespace kestrelo
