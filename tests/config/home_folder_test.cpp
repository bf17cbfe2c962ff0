// The home folder rules over real folders: an explicit home, the
// executable's folder when it is set up, the data folder created on first
// start, and the reasons given when no home can be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/scratch_folder.h"
#include "config/home_folder.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

// What one resolution gave, carried back from the process that ran it.
struct Outcome {
    HomeSource source = HomeSource::Option;
    fs::path path;
    int error = 0;
    std::string reason;
};

// Gives failure messages words instead of enum numbers. A number from the child that fits no
// enumerator comes out as "?".
std::string sourceName(HomeSource source)
{
    switch (source) {
    case HomeSource::Option: return "option";
    case HomeSource::Environment: return "environment";
    case HomeSource::ExecutableFolder: return "executable folder";
    case HomeSource::DataFolder: return "data folder";
    }
    return "?";
}

// Keeps the set-user, set-group and sticky bits too, so an expected 0700 also means none of those
// is set. A path that cannot be examined gives 0, which no test here expects.
mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Permission bits mean nothing to root, so as root the rules are applied
// in a child process that runs as "nobody" over folders given to it; as
// anyone else, in a child as well, so that both ways are the same.
class HomeFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() == 0) {
            const struct passwd* nobody = ::getpwnam("nobody");
            // 65534 is used when the system has no such entry. For other users `runAs_` stays
            // empty, which turns off both `giveAway` and the user change in the child.
            runAs_ = nobody ? nobody->pw_uid : 65534;
            runAsGroup_ = nobody ? nobody->pw_gid : 65534;
        }
    }

    // A folder under the test's root, owned by the user the rules run as.
    fs::path folder(const std::string& relative, mode_t mode = 0755)
    {
        const fs::path path = root_ / relative;
        fs::create_directories(path);
        // Every level below the root changes owner, not only the last: for `data/kestrelo` first
        // `kestrelo`, then `data`. The mode goes to the last folder alone, through chmod because
        // the umask does not cut that.
        for (fs::path p = path; p != root_; p = p.parent_path()) {
            giveAway(p);
        }
        ::chmod(path.c_str(), mode);
        return path;
    }
    fs::path file(const std::string& relative)
    {
        const fs::path path = root_ / relative;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::close(fd);
        giveAway(path);
        return path;
    }
    void giveAway(const fs::path& path)
    {
        if (runAs_) {
            EXPECT_EQ(::chown(path.c_str(), *runAs_, runAsGroup_), 0) << path;
        }
    }

    // Forks, lets the child change to the chosen user and resolve, and brings the result back
    // through a pipe, since the child's memory is not shared. The message has source number, error
    // number, path and reason, in that order. The parent keeps its user and so its right to
    // prepare and remove folders.
    Outcome resolveInChild(const HomeFolderInputs& inputs)
    {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            // ASSERT macros need a function that returns void, so the failure is recorded and a
            // default outcome returned.
            ADD_FAILURE() << "pipe";
            return {};
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeEnds[0]);
            // The group goes first: once the user is no longer root, the process may not change to
            // that group.
            if (runAs_ && (::setgid(runAsGroup_) != 0 || ::setuid(*runAs_) != 0)) {
                ::_exit(3);
            }
            const HomeFolder home = resolveHomeFolder(inputs);
            std::string message = std::to_string(static_cast<int>(home.source)) + '\n' +
                                  std::to_string(home.error.value()) + '\n' + home.path.string() + '\n' + home.reason;
            // The child leaves through _exit, which runs no destructors. A normal return would let
            // it go on with the remaining tests and remove the scratch folder the parent still
            // uses.
            const bool sent =
                ::write(pipeEnds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
            ::_exit(sent ? 0 : 4);
        }
        ::close(pipeEnds[1]);
        std::string message;
        char buffer[4096];
        // Reads until every write end is closed, which is why the parent has just closed its own;
        // with it open the loop would never end. Reading comes before waitpid so that a child with
        // more text than the pipe holds is not stuck in its write.
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
            message.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Status 3 means the user could not be changed, 4 that the message was not written whole;
        // a child ended by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

        Outcome outcome;
        std::size_t at = 0;
        // Takes the text up to the next line feed and moves `at` past it: `4\n13\n/d\nwhy` gives
        // 4, 13 and /d, leaving `at` on why. With no line feed left it takes the rest and sets
        // `at` to the size, so later substr calls do not throw.
        auto field = [&] {
            const std::size_t end = message.find('\n', at);
            std::string text = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? message.size() : end + 1;
            return text;
        };
        outcome.source = static_cast<HomeSource>(std::atoi(field().c_str()));
        outcome.error = std::atoi(field().c_str());
        outcome.path = field();
        // The reason comes last and takes all that is left, so it may itself have several lines.
        outcome.reason = message.substr(at);
        return outcome;
    }

    // Open to everyone, as the child may run as another user; read-only
    // folders made by a case do not stop its removal.
    test::ScratchFolder scratch_{"home"};
    // Members are initialised in the order declared, so this must stay below `scratch_`.
    const fs::path root_ = scratch_.path();
    std::optional<uid_t> runAs_;
    gid_t runAsGroup_ = 0;
};

TEST_F(HomeFolderTest, RulesInOrder)
{
    const fs::path setUp = folder("exe-set-up");
    folder("exe-set-up/options");
    const fs::path plain = folder("exe-plain");
    // Its options folder is made while it is still writable; the mode is taken away after that, so
    // only the missing write permission sets it apart from `setUp`.
    const fs::path readOnly = folder("exe-read-only");
    folder("exe-read-only/options");
    ::chmod(readOnly.c_str(), 0555);
    const fs::path data = folder("data");
    const fs::path user = folder("user");
    const fs::path relative = fs::path("relative") / "home";

    struct Case {
        const char* name;
        HomeFolderInputs inputs;
        HomeSource source;
        fs::path path;
    };
    // The inputs are, in order, the --home option, KESTRELO_HOME, the executable's folder,
    // XDG_DATA_HOME and the user's home. Lower-ranked ones are filled in where a rule must win
    // over them.
    const Case cases[] = {
        {"option before everything",
         {"/somewhere/else", "/from/env", setUp, data.string(), user},
         HomeSource::Option,
         "/somewhere/else"},
        {"relative option",
         {relative.string(), "", setUp, "", user},
         HomeSource::Option,
         fs::current_path() / relative},
        {"variable before the executable's folder",
         {"", "/from/env", setUp, data.string(), user},
         HomeSource::Environment,
         "/from/env"},
        {"executable's folder set up by the user",
         {"", "", setUp, data.string(), user},
         HomeSource::ExecutableFolder,
         setUp},
        {"executable's folder without options/",
         {"", "", plain, data.string(), user},
         HomeSource::DataFolder,
         data / "kestrelo"},
        {"read-only executable's folder",
         {"", "", readOnly, data.string(), user},
         HomeSource::DataFolder,
         data / "kestrelo"},
        {"executable's folder unknown", {"", "", "", data.string(), user}, HomeSource::DataFolder, data / "kestrelo"},
        {"XDG_DATA_HOME unset",
         {"", "", plain, "", user},
         HomeSource::DataFolder,
         user / ".local" / "share" / "kestrelo"},
        {"XDG_DATA_HOME relative",
         {"", "", plain, "relative/data", user},
         HomeSource::DataFolder,
         user / ".local" / "share" / "kestrelo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = resolveInChild(c.inputs);
        EXPECT_EQ(outcome.error, 0) << outcome.reason;
        EXPECT_EQ(sourceName(outcome.source), sourceName(c.source));
        EXPECT_EQ(outcome.path, c.path);
        if (c.source == HomeSource::DataFolder) {
            // Made on first start, with every folder it needed private.
            EXPECT_EQ(modeOf(c.path), 0700u);
            EXPECT_EQ(modeOf(c.path / "options"), 0700u);
            // `data` was there before and keeps its 0755; under `user` the parent `.local/share`
            // was made by the resolution and must be 0700.
            EXPECT_EQ(modeOf(c.path.parent_path()), c.path.parent_path() == data ? 0755u : 0700u);
            // The cases share `data` and `user`, so the next one must find no home left by this
            // one.
            fs::remove_all(c.path);
        }
    }
    // Explicit homes are taken as given: nothing was made for them.
    EXPECT_FALSE(fs::exists(fs::current_path() / relative));
    EXPECT_FALSE(fs::exists(setUp / "kestrelo"));
}

TEST_F(HomeFolderTest, ExistingDataFolderKeepsItsFilesAndModeAndGetsOptions)
{
    const fs::path data = folder("data");
    // 0750 differs from the 0700 a new home gets, so a changed mode would show.
    const fs::path home = folder("data/kestrelo", 0750);
    file("data/kestrelo/list.txt");
    const Outcome outcome = resolveInChild({"", "", "", data.string(), "/nonexistent"});
    ASSERT_EQ(outcome.error, 0) << outcome.reason;
    EXPECT_EQ(outcome.path, home);
    EXPECT_EQ(modeOf(home), 0750u);
    EXPECT_EQ(modeOf(home / "options"), 0700u);
    EXPECT_TRUE(fs::exists(home / "list.txt"));

    // The second start finds everything in place.
    const Outcome again = resolveInChild({"", "", "", data.string(), "/nonexistent"});
    EXPECT_EQ(again.error, 0) << again.reason;
    EXPECT_EQ(again.path, home);
}

TEST_F(HomeFolderTest, HomeThatCannotBeMadeOrWrittenIsAReasonNotACrash)
{
    file("blocker");
    folder("locked", 0555);
    folder("unwritable/kestrelo/options");
    ::chmod((root_ / "unwritable" / "kestrelo").c_str(), 0555);
    folder("options-blocked/kestrelo");
    file("options-blocked/kestrelo/options");

    struct Case {
        const char* name;
        std::string dataHome;
        fs::path userHome;
        int error;
        fs::path named;  // the folder the reason must name
    };
    const Case cases[] = {
        {"a file where a folder must go", (root_ / "blocker" / "data").string(), "", ENOTDIR,
         root_ / "blocker" / "data"},
        {"no right to create", (root_ / "locked" / "data").string(), "", EACCES, root_ / "locked" / "data"},
        {"existing home not writable", (root_ / "unwritable").string(), "", EACCES, root_ / "unwritable" / "kestrelo"},
        {"a file named options", (root_ / "options-blocked").string(), "", ENOTDIR,
         root_ / "options-blocked" / "kestrelo" / "options"},
        {"neither XDG_DATA_HOME nor HOME usable", "relative", "", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `locked` as the executable's folder has no options folder and no write permission, so
        // the choice falls to the data folder.
        const Outcome outcome = resolveInChild({"", "", root_ / "locked", c.dataHome, c.userHome});
        EXPECT_EQ(sourceName(outcome.source), sourceName(HomeSource::DataFolder));
        EXPECT_EQ(outcome.error, c.error) << outcome.reason;
        // The reason names what failed and how to choose another home.
        EXPECT_NE(outcome.reason.find(c.named.string()), std::string::npos) << outcome.reason;
        EXPECT_NE(outcome.reason.find("--home"), std::string::npos) << outcome.reason;
        EXPECT_NE(outcome.reason.find("KESTRELO_HOME"), std::string::npos) << outcome.reason;
    }
    // The wording users read: that the home folder cannot be determined, and then that permission
    // is lacking, here to create a folder inside the 0555 `locked`.
    EXPECT_NE(resolveInChild({"", "", "", "", ""}).reason.find("无法确定主文件夹"), std::string::npos);
    EXPECT_NE(resolveInChild({"", "", "", (root_ / "locked").string(), ""}).reason.find("没有权限"), std::string::npos);
}

TEST(HomeFolderInputs, TakesTheEnvironmentAndTheRunningExecutable)
{
    // Copied before setenv, which may make pointers from getenv stale. An unset variable is kept
    // as an empty string, which the loop at the end skips, so it stays unset.
    const std::string saved[] = {std::getenv("KESTRELO_HOME") ? std::getenv("KESTRELO_HOME") : "",
                                 std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "",
                                 std::getenv("HOME") ? std::getenv("HOME") : ""};
    ::setenv("KESTRELO_HOME", "/k/home", 1);
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("HOME", "/u/home", 1);
    HomeFolderInputs inputs = homeFolderInputs("opt", nullptr);
    EXPECT_EQ(inputs.homeOption, "opt");
    EXPECT_EQ(inputs.homeVariable, "/k/home");
    EXPECT_EQ(inputs.dataHomeVariable, "/x/data");
    EXPECT_EQ(inputs.userHome, "/u/home");
    // On Linux this link leads to the running test program, so the expected folder is found
    // independently of the function tested.
    EXPECT_EQ(inputs.executableFolder, fs::read_symlink("/proc/self/exe").parent_path());

    // Without HOME, the password database names the user's folder.
    ::unsetenv("KESTRELO_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    inputs = homeFolderInputs("", nullptr);
    EXPECT_EQ(inputs.homeVariable, "");
    EXPECT_EQ(inputs.dataHomeVariable, "");
    const struct passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(inputs.userHome, me->pw_dir);

    const char* names[] = {"KESTRELO_HOME", "XDG_DATA_HOME", "HOME"};
    for (int i = 0; i < 3; ++i) {
        if (!saved[i].empty()) {
            ::setenv(names[i], saved[i].c_str(), 1);
        }
    }
}

}  // namespace
