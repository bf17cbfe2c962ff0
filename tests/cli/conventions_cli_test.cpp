// kestrelo-cli's conventions: --version, each command's --help, usage
// errors, and the home folder it picks when none is named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "kestrelo_version.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;

namespace {

// Runs the program and compares its exact words, output stream and exit status with what users and
// scripts rely on. run() adds no --home, so the home comes from a test's arguments or from
// variables changed through environment(), which must be called before the run meant to see them.
// Help and version text belongs on standard output with status 0, usage errors on standard error
// with status 2. The table of commands in the help test has to be updated along with a command's
// options or exit statuses.
class CliConventions : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& [name, value] : savedEnvironment_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // Sets (or with nullptr unsets) a variable for the runs of this test.
    void environment(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may not survive setenv or unsetenv.
        savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    CliResult run(const std::vector<std::string>& args) { return test::runCli(dir_, args); }

    // Declared before dir_, which is initialized from it.
    test::ScratchFolder scratch_{"conventions"};
    const fs::path dir_ = scratch_.path();
    // nullopt stands for a variable that was not set, which differs from one set to an empty
    // string.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

TEST_F(CliConventions, VersionIsTheProjectVersion)
{
    // The output below is compared with this same macro, so a malformed version would match
    // itself; its form is checked separately here.
    EXPECT_TRUE(std::regex_match(std::string(KESTRELO_VERSION), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--home", "/nowhere", "--version"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, std::string("kestrelo-cli ") + KESTRELO_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
    // Asking for the version must not create the home that was named.
    EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST_F(CliConventions, EachCommandDescribesItsOptionsAndExitStatuses)
{
    // options holds the text that opens an option's line in the help. statuses must be single
    // digits in ascending order, because they are joined and compared with a sorted string.
    struct Case {
        std::string command;
        std::vector<std::string> options;
        std::vector<std::string> statuses;
    };
    const std::vector<Case> cases = {
        {"generate",
         {"--home DIR", "--list FILE", "--out PACKAGE", "--layout 4x|5x", "--log LOGFILE", "-h, --help"},
         {"0", "1", "2", "3", "4"}},
        {"collect",
         {"--home DIR", "--item ADDRESS", "--category ADDRESS", "--shop ADDRESS", "--list FILE", "--log LOGFILE",
          "-h, --help"},
         {"0", "1", "2"}},
        {"spreadsheet", {"--home DIR", "--list FILE", "--open", "-h, --help"}, {"0", "1", "2"}},
        {"changes",
         {"--home DIR", "--shop ADDRESS", "--report FILE", "--add new,changed", "--list FILE", "--details",
          "-h, --help"},
         {"0", "1", "2", "4"}},
        {"demo", {"-h, --help"}, {"0", "1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        // --help or -h, alone or after other arguments, even wrong ones.
        for (const auto& args :
             std::vector<std::vector<std::string>>{{c.command, "--help"},
                                                   {c.command, "-h"},
                                                   {"--home", "/nowhere", c.command, "--list", "x", "--help"}}) {
            SCOPED_TRACE(::testing::PrintToString(args));
            const CliResult result = run(args);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out.rfind("usage: kestrelo-cli", 0), 0u) << result.out;
            EXPECT_NE(result.out.find(" " + c.command), std::string::npos);
            for (const std::string& option : c.options) {
                // The line break and two spaces tie the match to the start of a help line, so a
                // mention of the option inside a sentence does not count.
                EXPECT_NE(result.out.find("\n  " + option), std::string::npos) << option << "\n" << result.out;
            }
            const std::size_t statusPart = result.out.find("\nExit status:\n");
            // Has to end the test when the heading is missing, since the position is used as an
            // iterator offset below.
            ASSERT_NE(statusPart, std::string::npos) << result.out;
            std::string listed;
            const std::regex statusLine("\n  ([0-9])  ");
            // Starting at the heading keeps digits in the option descriptions out of the result.
            // The heading's own final line break serves as the start of the first status line.
            for (auto it = std::sregex_iterator(result.out.begin() + static_cast<long>(statusPart), result.out.end(),
                                                statusLine);
                 it != std::sregex_iterator(); ++it) {
                listed += (*it)[1].str();
            }
            std::string expected;
            for (const std::string& status : c.statuses) {
                expected += status;
            }
            std::sort(listed.begin(), listed.end());
            // For changes the table gives "0124", so a help text that also lists 3 yields "01234"
            // and fails. The order in the help is free, but a missing, extra or repeated status is
            // not.
            EXPECT_EQ(listed, expected) << result.out;
        }
    }

    // The general help names every command and how to get its help.
    const CliResult general = run({"--help"});
    EXPECT_EQ(general.status, 0);
    for (const Case& c : cases) {
        // The space after the name stops a longer command with the same beginning from passing.
        EXPECT_NE(general.out.find("\n  " + c.command + " "), std::string::npos) << general.out;
    }
    EXPECT_NE(general.out.find("COMMAND --help"), std::string::npos);
    EXPECT_NE(general.out.find("--version"), std::string::npos);
    EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST_F(CliConventions, UnknownOptionsAndCommandsAreUsageErrors)
{
    // Before a command the message says "unknown option", after one "unknown argument". The
    // collect and changes cases carry a valid source, leaving --bogus as the only mistake.
    // --version is refused after a command.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"help"}, "unknown command: help"},
        {{"generate", "--bogus"}, "unknown argument: --bogus"},
        {{"collect", "--item", "x", "--bogus"}, "unknown argument: --bogus"},
        {{"spreadsheet", "--bogus"}, "unknown argument: --bogus"},
        {{"changes", "--shop", "x", "--bogus"}, "unknown argument: --bogus"},
        {{"demo", "--bogus"}, "demo takes no arguments"},
        {{"generate", "--version"}, "unknown argument: --version"},
    };
    for (const auto& [args, problem] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // The closing line break makes the message end exactly there, with nothing added after it.
        EXPECT_NE(result.err.find("kestrelo-cli: " + problem + "\n"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("usage: kestrelo-cli"), std::string::npos) << result.err;
    }
}

// Without --home and KESTRELO_HOME, and with the build folder not set up as
// a home, the command line uses the data folder: made on first use, or a
// reason and exit status 1 when it cannot be made.
TEST_F(CliConventions, DefaultHomeIsTheDataFolder)
{
    if (fs::exists(fs::path(KESTRELO_BINARY_DIR) / "src" / "options")) {
        GTEST_SKIP() << "the build folder holds options/ and is the home";
    }
    environment("KESTRELO_HOME", nullptr);
    // Points at a folder that does not exist yet, so the run has to create it, and keeps the
    // user's own data folder out of the test.
    environment("XDG_DATA_HOME", (dir_ / "data").c_str());
    // An empty list is enough: the spreadsheet is still written and the status is 0.
    test::writeFile(dir_ / "list.txt", "");
    const CliResult made = run({"spreadsheet", "--list", (dir_ / "list.txt").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    const fs::path home = dir_ / "data" / "kestrelo";
    EXPECT_EQ(made.out, (home / "temp.xls").string() + "\n");
    struct stat info {};
    // Ends the test on failure, as info would hold no mode to check.
    ASSERT_EQ(::stat((home / "options").c_str(), &info), 0);
    // The mask leaves the permission bits, and 0700 means the owner alone may enter.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A regular file where a folder is needed makes creation fail whoever runs the test, even
    // root, which mere permissions would not stop.
    test::writeFile(dir_ / "blocker", "");
    environment("XDG_DATA_HOME", (dir_ / "blocker").c_str());
    const CliResult refused = run({"spreadsheet", "--list", (dir_ / "list.txt").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("kestrelo-cli: "), std::string::npos);
    // The message must name the folder that could not be made, and then mention --home as the way
    // to choose another.
    EXPECT_NE(refused.err.find((dir_ / "blocker" / "kestrelo").string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--home"), std::string::npos) << refused.err;
}

}  // namespace
