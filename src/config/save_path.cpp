/*
 * Keeps the save path together with the directory and base name derived from it, and explains why
 * a path will not do. Both ways of entering a path complete it with an extension and pass it to
 * setPath, which recomputes the derived parts. folderProblem compares the stored result with the
 * file system's limits and current state, changing nothing. The free functions describe characters
 * that GBK text cannot hold.
 */
#include "config/save_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

#include "support/gbk.h"
#include "support/system_reason.h"

namespace kestrelo {

namespace {

// The file name of a path: after its last "/". Byte searches: the path
// holds the file system's bytes, not GBK.
std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withExtension(std::string path)
{
    // Only the file name is searched, so "/a.b/pack" still gains the extension. A path ending in
    // "/" has an empty name and becomes "/a/.csv", whose base name is empty.
    if (fileNameOf(path).find('.') == std::string::npos) {
        path += ".csv";
    }
    return path;
}

}  // namespace

void PackagePath::setPath(std::string path)
{
    path_ = std::move(path);
    // "/d/pack.v2.csv" gives the directory "/d/" and the base name "pack.v2", cut at the last dot.
    // Without a "/" the directory is empty.
    const std::size_t slash = path_.rfind('/');
    directory_ = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string name = fileNameOf(path_);
    const std::size_t dot = name.rfind('.');
    baseName_ = dot == std::string::npos ? std::string() : name.substr(0, dot);
}

PackagePath::ChangeResult PackagePath::changeSavePath(std::string path)
{
    setPath(withExtension(std::move(path)));
    if (baseName_.empty()) {
        // Only the path is emptied; directory_ keeps the refused path's folder until the next
        // setPath.
        path_.clear();
        return {false, "请检查文件名是否正确！"};
    }
    return {};
}

void PackagePath::setTypedPath(std::string path, const std::filesystem::path& home)
{
    // Returns before the steps below, which would turn an empty box into the home folder plus
    // ".csv".
    if (path.empty()) {
        setPath({});
        return;
    }
    // With the home "/h", "packs/a" becomes "/h/packs/a" and then "/h/packs/a.csv".
    if (path.front() != '/' && !home.empty()) {
        std::string folder = home.string();
        if (folder.back() != '/') {
            folder += '/';
        }
        path = folder + path;
    }
    // Unlike changeSavePath, an empty base name is not refused here; folderProblem reports it.
    setPath(withExtension(std::move(path)));
}

std::string PackagePath::folderProblem() const
{
    namespace fs = std::filesystem;
    if (path_.empty()) {
        return "保存路径为空，请点击“更改”选择数据包文件。";
    }
    const std::string shown = utf8ToGbk(path_);
    if (path_.size() >= PATH_MAX) {
        return "保存路径过长（" + std::to_string(path_.size()) + " 字节），请选择较短的路径。";
    }
    // Measures each name between slashes in bytes. After the last one, start is size + 1, which
    // ends the loop.
    for (std::size_t start = 0; start <= path_.size();) {
        std::size_t end = path_.find('/', start);
        if (end == std::string::npos) {
            end = path_.size();
        }
        if (end - start > NAME_MAX) {
            return "保存路径中有名称过长（超过 " + std::to_string(NAME_MAX) + " 字节），请选择较短的名称。";
        }
        start = end + 1;
    }
    if (baseName_.empty()) {
        return "请检查文件名是否正确！（" + shown + "）";
    }
    std::string folder = directory_.empty() ? std::string(".") : directory_;
    // The size test keeps "/" itself, the folder of a path such as "/a.csv".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();  // "file/" would read as missing instead of as a file
    }
    const std::string shownFolder = utf8ToGbk(folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        // Saved before the message is built, since later calls may change errno.
        const int error = errno;
        if (error == ENOENT) {
            return "保存文件夹不存在：" + shownFolder;
        }
        return "无法使用保存文件夹 " + shownFolder + "：" + systemReasonText(error);
    }
    if (!S_ISDIR(info.st_mode)) {
        return "保存路径中的“" + shownFolder + "”不是文件夹。";
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "保存文件夹无法写入：" + shownFolder + "：" + systemReasonText(errno);
    }
    // A package that does not exist yet, or an existing file, is no obstacle; only a folder of
    // that name is.
    struct stat package {};
    if (::stat(path_.c_str(), &package) == 0 && S_ISDIR(package.st_mode)) {
        return "保存路径是一个已有的文件夹：" + shown + "，请给出数据包的文件名。";
    }
    return {};
}

std::string codePointText(std::string_view c)
{
    if (c.empty()) {
        return {};
    }
    // char may be signed, and a byte such as 0xF0 would then compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
    char buffer[16];
    unsigned long value = 0;
    // The lead byte gives the length and the high bits, and each later byte adds six. F0 9F 98 80
    // gives 0, 0x1F, 0x18 and 0, which combine to 0x1F600. The size tests keep the reads inside
    // `c`.
    if (byte(0) >= 0xF0 && c.size() >= 4) {
        value = (byte(0) & 0x07UL) << 18 | (byte(1) & 0x3FUL) << 12 | (byte(2) & 0x3FUL) << 6 | (byte(3) & 0x3FUL);
    } else if (byte(0) >= 0xE0 && c.size() >= 3) {
        value = (byte(0) & 0x0FUL) << 12 | (byte(1) & 0x3FUL) << 6 | (byte(2) & 0x3FUL);
    } else if (byte(0) >= 0xC0 && c.size() >= 2) {
        value = (byte(0) & 0x1FUL) << 6 | (byte(1) & 0x3FUL);
    } else {
        std::snprintf(buffer, sizeof buffer, "0x%02X", byte(0));
        return buffer;
    }
    // Pads to at least four digits, so 0xE9 is shown as U+00E9.
    std::snprintf(buffer, sizeof buffer, "U+%04lX", value);
    return buffer;
}

std::string pictureFolderReferenceProblem(const std::string& pictureFolder)
{
    const std::string character = firstCharacterOutsideGbk(pictureFolder);
    if (character.empty()) {
        return {};
    }
    return "保存路径中的字符 " + codePointText(character) +
           " 无法写入数据包（数据包是 GBK 文本，描述图片的地址写不下它），请换一个保存路径或关闭“下载描述图片”。";
}

std::string PackagePath::defaultSavePath(const std::string& homeDirectory)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds of local wall-clock time since 1970-01-01 08:00:00.
    const long long offset = local.tm_gmtoff;
    // tm_gmtoff is the zone's offset east of UTC in seconds. At UTC+8 it is 28800 and cancels the
    // 8 * 3600, leaving `now` itself; at UTC the result is 28800 lower.
    const long long seconds = static_cast<long long>(now) + offset - 8 * 3600;
    std::string home = homeDirectory;
    // Drops trailing slashes, so "/h/" and "/h" lead to the same path.
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home + "/csv" + std::to_string(seconds) + ".csv";
}

}  // namespace kestrelo
