/*
 * Reads, hands out and writes the list of credentials. Loading checks the file's type, permissions
 * and owner before reading a byte, then parses into a local list that replaces the ring only when
 * the whole file was accepted. Writing puts each entry through credentialProblem, whose rules
 * mirror the parser's, so that a written line reads back as the same key and secret.
 */
#include "config/credential_ring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/whole_file.h"

namespace kestrelo {

namespace {

// No key and secret come near this; a longer line is not a credential.
constexpr std::size_t kMaxLineBytes = 4096;

}  // namespace

CredentialRing::LoadResult CredentialRing::load(const std::filesystem::path& file)
{
    // Cleared first, so that every early return below leaves the ring empty.
    credentials_.clear();
    const std::string shown = utf8ToGbk(file.string());
    struct stat info {};
    // stat follows a symbolic link, so the type, mode and owner tested below are those of its
    // target.
    if (::stat(file.c_str(), &info) != 0) {
        return {false, "预定信息文件不存在：" + shown, {}};
    }
    if (!S_ISREG(info.st_mode)) {
        return {false, "预定信息文件不是普通文件：" + shown, {}};
    }
    // 077 covers the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
    // leave 0 and pass.
    if ((info.st_mode & 077) != 0) {
        return {false, "预定信息文件的权限过宽，只允许文件所有者读写（chmod 600）：" + shown, {}};
    }
    if (info.st_uid != ::geteuid()) {
        return {false, "预定信息文件不属于当前用户：" + shown, {}};
    }
    std::string bytes;
    if (!readWholeFile(file, bytes)) {
        return {false, "预定信息文件无法读取：" + shown, {}};
    }
    std::vector<ApiCredential> loaded;
    std::vector<std::string> notes;
    int lineNo = 0;
    // Lines end at LF; a last line without one counts too.
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        // Drops the CR of a CR LF ending, so it does not count towards the line length.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // An overlong line costs only itself and leaves a note, unlike a key without a secret,
        // which refuses the whole file.
        if (line.size() > kMaxLineBytes) {
            notes.push_back("预定信息文件第 " + std::to_string(lineNo) + " 行过长（" + std::to_string(line.size()) +
                            " 字节），已跳过：" + shown);
            continue;
        }
        std::istringstream fields(line);
        ApiCredential credential;
        // Extraction fails on a blank line, and the short circuit then keeps key[0] from being
        // read. Leading white space is skipped, so an indented "#" also starts a comment.
        if (!(fields >> credential.key) || credential.key[0] == '#') {
            continue;
        }
        // Anything after the second field is ignored.
        if (!(fields >> credential.secret)) {
            credentials_.clear();
            return {false, "预定信息文件格式错误（每行应为 密钥名 密钥）：" + shown, {}};
        }
        loaded.push_back(std::move(credential));
    }
    credentials_ = std::move(loaded);
    // The notes go along with the refusal, since skipped lines may be why nothing was left.
    if (credentials_.empty()) {
        return {false, "预定信息文件中没有可用的预定信息：" + shown, std::move(notes)};
    }
    return {true, {}, std::move(notes)};
}

// The ring must not be empty, as the remainder by zero is undefined. In C++ the remainder keeps
// the sign of the index: with three entries, -1 gives -1, and adding 3 gives 2, the last entry.
const ApiCredential& CredentialRing::at(int index) const
{
    const int n = size();
    int i = index % n;
    if (i < 0) {
        i += n;
    }
    return credentials_[static_cast<std::size_t>(i)];
}

std::string credentialRingEmptyMessage() { return "预定信息 加载失败，请重新启动--"; }

std::string credentialProblem(const ApiCredential& credential)
{
    const auto hasSpace = [](const std::string& text) {
        return text.find_first_of(" \t\r\n\v\f") != std::string::npos;
    };
    if (credential.key.empty()) {
        return "请填写密钥名";
    }
    if (credential.secret.empty()) {
        return "请填写密钥";
    }
    // The parser splits at white space, so a key or secret holding some would read back as
    // different fields.
    if (hasSpace(credential.key) || hasSpace(credential.secret)) {
        return "密钥名和密钥中不能有空格";
    }
    // load would skip such a line as a comment. The key is known to be non-empty here.
    if (credential.key[0] == '#') {
        return "密钥名不能以 # 开头";
    }
    // The 1 is the space between the two. A line of exactly kMaxLineBytes is accepted here and by
    // load.
    if (credential.key.size() + 1 + credential.secret.size() > kMaxLineBytes) {
        return "密钥名和密钥太长";
    }
    return {};
}

std::string writeCredentialsFile(const std::filesystem::path& file, const std::vector<ApiCredential>& credentials)
{
    if (credentials.empty()) {
        return "没有要保存的预定信息";
    }
    std::string text = "# key secret\n";
    // The whole text is built and checked in memory first, so a bad entry returns before the disk
    // is touched.
    for (const ApiCredential& credential : credentials) {
        const std::string problem = credentialProblem(credential);
        if (!problem.empty()) {
            return problem;
        }
        text += credential.key + " " + credential.secret + "\n";
    }
    const std::string shown = utf8ToGbk(file.string());
    const std::filesystem::path folder = file.parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        // mkdir makes a single level; if the folder above is missing too, this fails and the
        // reason is returned.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            return "无法建立文件夹 " + utf8ToGbk(folder.string()) + "：" + utf8ToGbk(std::strerror(errno));
        }
    }
    if (!replaceFileAtomically(file, text, 0600)) {
        return "无法写入预定信息文件 " + shown + "：" + utf8ToGbk(std::strerror(errno));
    }
    return {};
}

}  // namespace kestrelo
