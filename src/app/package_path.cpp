/*
 * Splits a GBK save path into directory and base name, tells whether a package could be written
 * there, and picks the home folder the program works in. setPath derives all three fields together
 * and changeSavePath goes through it, while folderProblem only reads them. For the home,
 * homeFolderInputs gathers what the environment and system say, and resolveHomeFolder decides from
 * those inputs alone, so the same rules can be run on made-up inputs. Its last resort,
 * dataFolderHome, is the one branch that creates folders.
 */
#include "app/package_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/gbk.h"

namespace kestrelo {

void PackagePath::setPath(std::string path)
{
    path_ = std::move(path);
    const std::size_t slash = findLastText(path_, "/");
    // The slash stays with the directory so that directory_ + baseName_ joins without a separator:
    // "/home/u/shop.v2.csv" gives "/home/u/" and "shop.v2".
    directory_ = slash == npos ? std::string() : path_.substr(0, slash + 1);
    const std::string name = slash == npos ? path_ : path_.substr(slash + 1);
    // Only the name is searched, so a dot in a folder does not count: "/a.b/shop" has an empty
    // base name.
    const std::size_t dot = findLastText(name, ".");
    baseName_ = dot == npos ? std::string() : name.substr(0, dot);
}

PackagePath::ChangeResult PackagePath::changeSavePath(std::string path)
{
    // This looks at the whole path, folders included, so "/data/shop" becomes "/data/shop.csv"
    // while "/a.b/shop" is left as it is and refused below.
    if (!containsText(path, ".")) {
        path += ".csv";
    }
    setPath(std::move(path));
    // A name such as ".csv" also ends up here, since nothing precedes its last dot. Only path_ is
    // cleared; directory_ keeps the folder of the refused path.
    if (baseName_.empty()) {
        path_.clear();
        return {false, "请检查文件名是否正确！"};
    }
    return {};
}

std::string PackagePath::folderProblem() const
{
    namespace fs = std::filesystem;
    if (path_.empty()) {
        return "保存路径为空，请点击“更改”选择数据包文件。";
    }
    // The limits count bytes of the names on disk, so lengths are measured after conversion: a
    // common Chinese character takes two bytes in GBK but three in UTF-8.
    const std::string utf8 = gbkToUtf8(path_);
    // PATH_MAX includes the terminating null, hence >= here, while NAME_MAX below does not and is
    // compared with >.
    if (utf8.size() >= PATH_MAX) {
        return "保存路径过长（" + std::to_string(utf8.size()) + " 字节），请选择较短的路径。";
    }
    // Setting end to the size for the last name makes start pass the size and ends the loop.
    // "/a/b" yields the ranges 0-0, 1-2 and 3-4, then start is 5 and the loop stops.
    for (std::size_t start = 0; start <= utf8.size();) {
        std::size_t end = utf8.find('/', start);
        if (end == std::string::npos) {
            end = utf8.size();
        }
        if (end - start > NAME_MAX) {
            return "保存路径中有名称过长（超过 " + std::to_string(NAME_MAX) + " 字节），请选择较短的名称。";
        }
        start = end + 1;
    }
    std::string folder = directory_.empty() ? std::string(".") : directory_;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();  // "file/" would read as missing instead of as a file
    }
    std::error_code ec;
    // With an error code given, status does not throw. A folder whose status cannot be read also
    // counts as not existing, so it gets the same message as a missing one.
    const fs::file_status status = fs::status(fsPath(folder), ec);
    if (!fs::exists(status)) {
        return "保存文件夹不存在：" + folder;
    }
    if (!fs::is_directory(status)) {
        return "保存路径中的“" + folder + "”不是文件夹。";
    }
    // Creating a file in a folder needs both write and search permission on it.
    if (::access(fsPath(folder).c_str(), W_OK | X_OK) != 0) {
        return "保存文件夹无法写入：" + folder;
    }
    return {};
}

std::string PackagePath::defaultSavePath(const std::string& homeDirectory)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds of local wall-clock time since 1970-01-01 08:00:00.
    const long long offset = local.tm_gmtoff;
    // tm_gmtoff is seconds east of UTC. At UTC+8 it is 28800 and cancels the 8 * 3600, leaving
    // plain Unix time; at UTC the result is 28800 smaller.
    const long long seconds = static_cast<long long>(now) + offset - 8 * 3600;
    std::string home = homeDirectory;
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home + "/csv" + std::to_string(seconds) + ".csv";
}

namespace {

namespace fs = std::filesystem;

const char kOtherHomeHint[] = "可用 --home 目录 或环境变量 KESTRELO_HOME 指定另一个主文件夹。";

std::string shownPath(const fs::path& path) { return utf8ToGbk(path.string()); }

// What went wrong, in words, with the system's own text after it.
std::string describe(const std::error_code& error)
{
    std::string words;
    // The value is compared with errno constants, which fits the generic-category codes that
    // makePrivateFolders returns.
    switch (error.value()) {
    case EACCES:
    case EPERM:
        words = "没有权限";
        break;
    case EROFS:
        words = "文件系统只读";
        break;
    case ENOTDIR:
    case EEXIST:
        words = "路径上有一个文件挡住了文件夹";
        break;
    case ENOSPC:
    case EDQUOT:
        words = "磁盘空间不足";
        break;
    case ENAMETOOLONG:
        words = "路径太长";
        break;
    case ENOENT:
        words = "路径不存在";
        break;
    default:
        words = "系统错误";
        break;
    }
    // The system's text may be localised (UTF-8) once a front end set the locale.
    return words + "（" + utf8ToGbk(error.message()) + "）";
}

bool isDirectory(const fs::path& path)
{
    // stat follows symbolic links, so a link to a folder counts as a folder. Any failure of stat
    // reads as "not a folder".
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isWritableDirectory(const fs::path& path)
{
    return isDirectory(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Creates `folder` and every missing parent with mode 0700. On failure
// `failedAt` names the folder that could not be made.
std::error_code makePrivateFolders(const fs::path& folder, fs::path& failedAt)
{
    fs::path prefix;
    for (const fs::path& part : folder) {
        if (part.empty()) {
            continue;  // a trailing "/"
        }
        // For "/home/u/.local" the prefix grows as "/", "/home", "/home/u", "/home/u/.local".
        // Folders already there are passed over and keep their mode.
        prefix /= part;
        if (isDirectory(prefix)) {
            continue;
        }
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            continue;
        }
        // errno is saved first because the stat inside isDirectory may overwrite it.
        const int made = errno;
        if (made == EEXIST && isDirectory(prefix)) {
            continue;  // made by someone else meanwhile
        }
        failedAt = prefix;
        // EEXIST at this point means something other than a folder holds the name, so it is
        // reported as ENOTDIR.
        return {made == EEXIST ? ENOTDIR : made, std::generic_category()};
    }
    return {};
}

HomeFolder dataFolderHome(const HomeFolderInputs& inputs)
{
    HomeFolder home;
    home.source = HomeSource::DataFolder;
    const fs::path dataHome(inputs.dataHomeVariable);
    // An empty path is not absolute, so an unset variable falls through to the user's home like a
    // relative one.
    if (dataHome.is_absolute()) {
        home.path = dataHome / "kestrelo";
    } else if (inputs.userHome.is_absolute()) {
        home.path = inputs.userHome / ".local" / "share" / "kestrelo";
    } else {
        home.error = std::make_error_code(std::errc::no_such_file_or_directory);
        home.reason = std::string("无法确定主文件夹：XDG_DATA_HOME 和 HOME 都不是绝对路径。") + kOtherHomeHint;
        return home;
    }

    for (const fs::path& folder : {home.path, home.path / "options"}) {
        fs::path failedAt;
        home.error = makePrivateFolders(folder, failedAt);
        if (home.error) {
            home.reason = "无法创建主文件夹 " + shownPath(home.path) + "：在 " + shownPath(failedAt) + " 处" +
                          describe(home.error) + "。" + kOtherHomeHint;
            return home;
        }
        // Folders that already existed were accepted above whatever their permissions, so
        // writability still has to be tested.
        if (!isWritableDirectory(folder)) {
            home.error = std::make_error_code(std::errc::permission_denied);
            home.reason = "主文件夹不可写：" + shownPath(folder) + "。" + kOtherHomeHint;
            return home;
        }
    }
    return home;
}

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
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // A bare argv0 without "/" was found through PATH and says nothing about the folder, so
        // executableFolder then stays empty and its rule is skipped.
        inputs.executableFolder = self.parent_path();
    } else if (argv0 && std::strchr(argv0, '/')) {
        inputs.executableFolder = absoluteFrom(argv0).parent_path();
    }
    if (const char* env = std::getenv("XDG_DATA_HOME")) {
        inputs.dataHomeVariable = env;
    }
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
        inputs.userHome = env;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        // The strings in the entry point into buffer, so pw_dir has to be copied into userHome
        // before this block ends.
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir) {
            inputs.userHome = found->pw_dir;
        }
    }
    return inputs;
}

HomeFolder resolveHomeFolder(const HomeFolderInputs& inputs)
{
    HomeFolder home;
    if (!inputs.homeOption.empty()) {
        home.path = absoluteFrom(inputs.homeOption);
        home.source = HomeSource::Option;
        return home;
    }
    if (!inputs.homeVariable.empty()) {
        home.path = absoluteFrom(inputs.homeVariable);
        home.source = HomeSource::Environment;
        return home;
    }
    // Both tests must hold; "options" is only looked for here, not created, so a writable folder
    // without it falls through to the data folder.
    if (!inputs.executableFolder.empty() && isWritableDirectory(inputs.executableFolder) &&
        isDirectory(inputs.executableFolder / "options")) {
        home.path = inputs.executableFolder;
        home.source = HomeSource::ExecutableFolder;
        return home;
    }
    return dataFolderHome(inputs);
}

std::filesystem::path fsPath(const std::string& gbkPath) { return std::filesystem::path(gbkToUtf8(gbkPath)); }

}  // namespace kestrelo
