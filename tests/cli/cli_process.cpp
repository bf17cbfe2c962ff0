#include "cli/cli_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_files.h"

namespace kestrelo::test {

CliResult runCli(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const std::function<void(pid_t, const std::filesystem::path&)>& whileRunning)
{
    const std::string cli = std::string(KESTRELO_BINARY_DIR) + "/src/kestrelo-cli";
    const std::filesystem::path out = dir / "stdout";
    const std::filesystem::path err = dir / "stderr";
    // No output of an earlier run may be mistaken for this one's.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(cli.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(cli.c_str(), argv.data());
        ::_exit(127);
    }
    if (whileRunning) {
        whileRunning(pid, out);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    CliResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

}  // namespace kestrelo::test
