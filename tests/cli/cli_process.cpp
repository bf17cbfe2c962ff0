#include "cli/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/test_files.h"

extern char** environ;

namespace kestrelo::test {

namespace {

// A run that has not ended after this long is killed, so a hang shows up as
// a failed test with its output rather than as a stalled test run.
constexpr std::chrono::seconds kRunBound{180};

}  // namespace

CliResult runCli(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const std::function<void(pid_t, const std::filesystem::path&)>& whileRunning)
{
    const std::string cli = std::string(KESTRELO_BINARY_DIR) + "/src/kestrelo-cli";
    const std::filesystem::path out = dir / "stdout";
    const std::filesystem::path err = dir / "stderr";
    // No output of an earlier run may be mistaken for this one's.
    std::filesystem::remove(out);
    std::filesystem::remove(err);

    // posix_spawn rather than fork: the test process runs server threads, and
    // a forked child of a threaded process may not allocate before exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cli.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CliResult result;
    if (spawned != 0) {
        result.err = "cannot start " + cli;
        return result;
    }

    if (whileRunning) {
        whileRunning(pid, out);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    bool killed = false;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(out);
    result.err = readFile(err);
    if (killed) {
        result.err += "\n[killed: still running after " + std::to_string(kRunBound.count()) + " s]";
    }
    return result;
}

}  // namespace kestrelo::test
