/*
 * Helpers that parse options and turn the program's GBK texts into UTF-8 for the console. Commands
 * call takeOption in a loop over their arguments, then resolveHome, and leave with the status from
 * printUsage when the arguments are wrong.
 */
#include "cli/arguments.h"

#include <cstdio>

#include "cli/commands.h"
#include "config/home_folder.h"
#include "support/gbk.h"

namespace kestrelo::cli {

bool takeOption(const std::vector<std::string>& args, std::size_t& i, std::string_view name, std::string& value,
                bool& missing)
{
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) {
            // Returning true marks the option as recognised, so callers must test missing before
            // using value, which is left untouched.
            missing = true;
            return true;
        }
        value = args[++i];
        return true;
    }
    // The "=" test keeps "--shopper" from matching "--shop". "--shop=" matches with an empty
    // value, which callers have to refuse themselves.
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

std::string consoleLine(std::string_view gbkLine)
{
    while (!gbkLine.empty() && (gbkLine.back() == '\n' || gbkLine.back() == '\r')) {
        gbkLine.remove_suffix(1);
    }
    return gbkToUtf8(gbkLine) + "\n";
}

void printError(const std::string& gbkText)
{
    const std::string text = gbkToUtf8(gbkText) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool resolveHome(const std::string& homeOption, const char* argv0, std::filesystem::path& home)
{
    const HomeFolder resolved = resolveHomeFolder(homeOption, argv0);
    if (!resolved.ok()) {
        const std::string text = "kestrelo-cli: " + gbkToUtf8(resolved.reason) + "\n";
        std::fputs(text.c_str(), stderr);
        return false;
    }
    home = resolved.path;
    return true;
}

int printUsage(const char* usageText, const std::string& problem)
{
    if (!problem.empty()) {
        std::fprintf(stderr, "kestrelo-cli: %s\n", problem.c_str());
    }
    std::fputs(usageText, stderr);
    return kExitUsage;
}

}  // namespace kestrelo::cli
