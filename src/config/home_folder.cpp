/*
 * Finds the folder the program keeps its files in, in two stages. homeFolderInputs collects the
 * option, the environment, the executable's folder and the user's home into plain values;
 * resolveHomeFolder then picks a home from those values and the state of the file system. Only the
 * last choice, the data folder, creates anything. Failures come back as an error code with a ready
 * message, and the path may be set even then.
 */
#include "config/home_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/gbk.h"
#include "support/system_reason.h"

namespace kestrelo {

namespace {

namespace fs = std::filesystem;

const char kOtherHomeHint[] = "可用 --home 目录 或环境变量 KESTRELO_HOME 指定另一个主文件夹。";

std::string shownPath(const fs::path& path) { return utf8ToGbk(path.string()); }

bool isDirectory(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creating an entry in a folder needs both write and search permission on it.
bool isWritableDirectory(const fs::path& path) { return isDirectory(path) && ::access(path.c_str(), W_OK | X_OK) == 0; }

// Creates `folder` and every missing parent with mode 0700. On failure
// `failedAt` names the folder that could not be made.
std::error_code makePrivateFolders(const fs::path& folder, fs::path& failedAt)
{
    // The prefix grows by one component a round: for /home/u/.local it is "/", "/home", "/home/u",
    // then the whole. Folders that already exist are left with the mode they have.
    fs::path prefix;
    for (const fs::path& part : folder) {
        if (part.empty()) {
            continue;  // a trailing "/"
        }
        prefix /= part;
        if (isDirectory(prefix)) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            continue;
        }
        // Saved at once, because the stat inside isDirectory can overwrite errno.
        const int made = errno;
        if (made == EEXIST && isDirectory(prefix)) {
            continue;  // made by someone else meanwhile
        }
        failedAt = prefix;
        // EEXIST here means that something other than a folder holds the name, so it is reported
        // as "not a directory".
        return {made == EEXIST ? ENOTDIR : made, std::generic_category()};
    }
    return {};
}

HomeFolder dataFolderHome(const HomeFolderInputs& inputs)
{
    HomeFolder home;
    home.source = HomeSource::DataFolder;
    const fs::path dataHome(inputs.dataHomeVariable);
    // An empty variable is not an absolute path either, so unset, empty and relative values all
    // fall through to the user's home.
    if (dataHome.is_absolute()) {
        home.path = dataHome / "kestrelo";
    } else if (inputs.userHome.is_absolute()) {
        home.path = inputs.userHome / ".local" / "share" / "kestrelo";
    } else {
        home.error = std::make_error_code(std::errc::no_such_file_or_directory);
        home.reason = std::string("无法确定主文件夹：XDG_DATA_HOME 和 HOME 都不是绝对路径。") + kOtherHomeHint;
        return home;
    }

    // The order matters only for the message: a failure on the home itself is found before
    // "options" is tried. Each folder must be writable, also when it existed before.
    for (const fs::path& folder : {home.path, home.path / "options"}) {
        fs::path failedAt;
        home.error = makePrivateFolders(folder, failedAt);
        if (home.error) {
            home.reason = "无法创建主文件夹 " + shownPath(home.path) + "：在 " + shownPath(failedAt) + " 处" +
                          systemReasonText(home.error) + "。" + kOtherHomeHint;
            return home;
        }
        if (!isWritableDirectory(folder)) {
            home.error = std::make_error_code(std::errc::permission_denied);
            home.reason = "主文件夹不可写：" + shownPath(folder) + "。" + kOtherHomeHint;
            return home;
        }
    }
    return home;
}

// Relative paths count from the working folder; if that cannot be determined, the path is returned
// as given.
fs::path absoluteFrom(const std::string& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? fs::path(path) : absolute;
}

}  // namespace

HomeFolderInputs homeFolderInputs(const std::string& homeOption, const char* argv0)
{
    HomeFolderInputs inputs;
    inputs.homeOption = homeOption;
    if (const char* env = std::getenv("KESTRELO_HOME")) {
        inputs.homeVariable = env;
    }
    std::error_code ec;
    // The link names the running binary itself, whatever name or search path started it.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Without a "/" in argv0 the shell found the program through PATH, so the name says
        // nothing about its folder, which then stays empty.
        inputs.executableFolder = self.parent_path();
    } else if (argv0 && std::strchr(argv0, '/')) {
        inputs.executableFolder = absoluteFrom(argv0).parent_path();
    }
    if (const char* env = std::getenv("XDG_DATA_HOME")) {
        inputs.dataHomeVariable = env;
    }
    // A HOME that is empty or relative is treated as unset, and the password database is asked
    // instead.
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
        inputs.userHome = env;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // getpwuid_r returns 0 also when the user has no entry, leaving `found` null, so both are
        // tested. pw_dir points into `buffer` and is copied into the inputs before that goes away.
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
            inputs.userHome = found->pw_dir;
        }
    }
    return inputs;
}

HomeFolder resolveHomeFolder(const HomeFolderInputs& inputs)
{
    HomeFolder home;
    // When both are given the option wins over the variable.
    if (!inputs.homeOption.empty() || !inputs.homeVariable.empty()) {
        const bool option = !inputs.homeOption.empty();
        home.path = absoluteFrom(option ? inputs.homeOption : inputs.homeVariable);
        home.source = option ? HomeSource::Option : HomeSource::Environment;
        struct stat info {};
        // Only something that exists and is not a folder is refused; a missing folder passes and
        // is not created here.
        if (::stat(home.path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            home.error = std::make_error_code(std::errc::not_a_directory);
            home.reason = std::string("主文件夹 ") + shownPath(home.path) + " 不是文件夹" +
                          (option ? "（--home 给出的是一个文件）。" : "（KESTRELO_HOME 指向一个文件）。") +
                          kOtherHomeHint;
        }
        return home;
    }
    // Being writable is not enough: without the "options" test, a private folder that merely holds
    // the program would become the home.
    if (!inputs.executableFolder.empty() && isWritableDirectory(inputs.executableFolder) &&
        isDirectory(inputs.executableFolder / "options")) {
        home.path = inputs.executableFolder;
        home.source = HomeSource::ExecutableFolder;
        return home;
    }
    return dataFolderHome(inputs);
}

}  // namespace kestrelo
