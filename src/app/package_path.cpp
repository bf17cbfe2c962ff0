#include "app/package_path.h"

#include <cstdlib>
#include <ctime>
#include <climits>
#include <unistd.h>

#include "support/gbk.h"

namespace kestrelo {

void PackagePath::setPath(std::string path)
{
    path_ = std::move(path);
    const std::size_t slash = findLastText(path_, "/");
    directory_ = slash == npos ? std::string() : path_.substr(0, slash + 1);
    const std::string name = slash == npos ? path_ : path_.substr(slash + 1);
    const std::size_t dot = findLastText(name, ".");
    baseName_ = dot == npos ? std::string() : name.substr(0, dot);
}

PackagePath::ChangeResult PackagePath::changeSavePath(std::string path)
{
    if (!containsText(path, ".")) {
        path += ".csv";
    }
    setPath(std::move(path));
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
    const std::string utf8 = gbkToUtf8(path_);
    if (utf8.size() >= PATH_MAX) {
        return "保存路径过长（" + std::to_string(utf8.size()) + " 字节），请选择较短的路径。";
    }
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
    const fs::file_status status = fs::status(fsPath(folder), ec);
    if (!fs::exists(status)) {
        return "保存文件夹不存在：" + folder;
    }
    if (!fs::is_directory(status)) {
        return "保存路径中的“" + folder + "”不是文件夹。";
    }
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
    const long long seconds = static_cast<long long>(now) + offset - 8 * 3600;
    std::string home = homeDirectory;
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home + "/csv" + std::to_string(seconds) + ".csv";
}

std::filesystem::path resolveHomeFolder(const std::string& homeOption, const char* argv0)
{
    namespace fs = std::filesystem;
    if (!homeOption.empty()) {
        return fs::absolute(homeOption);
    }
    if (const char* env = std::getenv("KESTRELO_HOME"); env && *env) {
        return fs::absolute(env);
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        return self.parent_path();
    }
    return fs::absolute(argv0 ? fs::path(argv0).parent_path() : fs::current_path());
}

std::filesystem::path fsPath(const std::string& gbkPath) { return std::filesystem::path(gbkToUtf8(gbkPath)); }

}  // namespace kestrelo
