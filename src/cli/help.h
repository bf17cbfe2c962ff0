// The usage lines and the help texts of kestrelo-cli.
#pragma once

#include <string_view>

namespace kestrelo::cli {

// The program's usage lines (all commands) and its general help.
extern const char kUsage[];
extern const char kHelp[];

// One command's usage line, printed with a usage error.
extern const char kUsageGenerate[];
extern const char kUsageCollect[];
extern const char kUsageChanges[];
extern const char kUsageSpreadsheet[];
extern const char kUsageCatalogue[];
extern const char kUsageDemo[];

// "COMMAND --help": each option of the command and its exit statuses;
// nullptr for a name that is no command.
const char* commandHelp(std::string_view command);

}  // namespace kestrelo::cli
