/*
 * Turns list rows into file bytes and back, and changes list files on disk. Reading takes a whole
 * file, walks it line by line and keeps the lines that split into four fields. Writing builds the
 * complete new bytes in memory and hands them to an atomic replacement. Adding or removing rows
 * takes the edit lock first, reads the file under it, checks that it can be replaced and then
 * writes, so no other lock holder's change falls between read and write. Problem strings are UTF-8
 * and are converted to GBK where they join a message.
 */
#include "list/list_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "list/list_lock.h"
#include "list/xls_writer.h"
#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/system_reason.h"
#include "support/text_cut.h"
#include "support/whole_file.h"

// POSIX leaves the declaration of this variable to the program; the spawned opener gets it as its
// environment.
extern char** environ;

namespace kestrelo {
namespace ListFiles {
namespace {

const std::string_view kSeparator = "||";

// Equal rows must hash alike, so a field may enter the hash only if ItemRow's equality compares it
// too.
struct ItemRowHash {
    std::size_t operator()(const ItemRow& row) const noexcept
    {
        std::size_t h = 0;
        for (const std::string* field : {&row.name, &row.price, &row.address, &row.itemId}) {
            // The multiplication binds tighter than the XOR and makes the order count: without it,
            // a row with name and price swapped would get the same hash.
            h = h * 1000003u ^ std::hash<std::string>{}(*field);
        }
        return h;
    }
};

// The list's edit lock for one change: the caller's lock, or one of its
// own; held from construction to destruction when it could be taken.
class EditSession {
public:
    EditSession(const std::filesystem::path& file, const ListEdit& edit) : limit_(edit.wait.limit)
    {
        if (edit.lock) {
            lock_ = edit.lock;
        } else {
            // Built only when the caller brings no lock. Closing a second descriptor of the lock
            // file would end the record lock that names the caller as the run's holder.
            own_.emplace(file);
            lock_ = &*own_;
        }
        result_ = lock_->lockEdits(edit.wait);
    }
    ~EditSession()
    {
        // A borrowed lock outlives this session, so the edit lock has to be released here and not
        // left to the lock's destructor. Nothing is released when nothing was taken.
        if (result_ == EditLockResult::Taken) {
            lock_->unlockEdits();
        }
    }
    // A copy's lock_ could point into the other session's own_, and both would unlock.
    EditSession(const EditSession&) = delete;
    EditSession& operator=(const EditSession&) = delete;

    // Empty when the lock is held; else why not (UTF-8).
    std::string problem(const std::filesystem::path& file) const
    {
        const std::string lockFile = " (lock file " + ListFileLock::lockFileFor(file).string() + ")";
        switch (result_) {
        case EditLockResult::Taken: return {};
        case EditLockResult::TimedOut:
            return "another process has been changing the list file for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) + " seconds" +
                   lockFile;
        case EditLockResult::Cancelled:
            return "interrupted while waiting for another process changing the list file" + lockFile;
        case EditLockResult::Failed: break;
        }
        // lockEdits answers Failed only when the lock's problem() has text, so this is not empty
        // and callers can read an empty result as "held".
        return lock_->problem();
    }

private:
    std::optional<ListFileLock> own_;
    ListFileLock* lock_ = nullptr;
    EditLockResult result_ = EditLockResult::Failed;
    std::chrono::milliseconds limit_;
};

// Reaps xdg-open in the background so that it leaves no zombie behind.
void reapLater(pid_t pid)
{
    // The pid is captured by value: the detached thread may run long after the caller has
    // returned.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

// The file order is not the struct's order: name "A", price "9.5", address "u" and itemId "7"
// become "A||7||9.5||u" and a CR LF. rowOfLine undoes this order, so the two must change together.
std::string formatListText(const std::vector<ItemRow>& rows)
{
    std::string text;
    for (const ItemRow& row : rows) {
        text += row.name;
        text += kSeparator;
        text += row.itemId;
        text += kSeparator;
        text += row.price;
        text += kSeparator;
        text += row.address;
        text += "\r\n";
    }
    // Trims the text as a whole, not row by row: spaces before the second row's name stay.
    return trimSpaces(text);
}

std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        // A plain byte search could cut a character in two, since the second byte of a GBK
        // character may be 0x7C, the code of '|'.
        const std::size_t at = findText(line, kSeparator, from);
        if (at == npos) {
            break;
        }
        fields.emplace_back(line.substr(from, at - from));
        from = at + kSeparator.size();
    }
    // The piece after the last separator counts only when it is not empty.
    if (from < line.size() || fields.empty()) {
        // "a||b||c||" gives three fields, "a||b||c||d" four. An empty line gives one empty field,
        // so the result is never an empty vector.
        fields.emplace_back(line.substr(from));
    }
    return fields;
}

// Calls visit(line, whole) for every line of a list file: `line` without
// its ending (LF, CR LF, NUL or ^Z), `whole` with it, as the bytes stand.
template <typename Visit>
void forEachListLine(std::string_view bytes, Visit&& visit)
{
    // The `whole` pieces joined in order give back the input exactly; withoutRows relies on this
    // to keep lines unchanged.
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        // Scanning single bytes cannot split a character: the second byte of a GBK character is
        // 0x40 or higher, above all three endings.
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\0' && bytes[end] != '\x1A') {
            ++end;
        }
        std::string_view line = bytes.substr(start, end - start);
        // The last line may lack an ending: for the bytes "ab", end is 2 and the minimum of 3 and
        // 2 keeps the piece inside the buffer.
        const std::string_view whole = bytes.substr(start, std::min(end + 1, bytes.size()) - start);
        if (end < bytes.size() && bytes[end] == '\n' && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        visit(line, whole);
        start = end + 1;
    }
}

// The row a line holds, when it holds one.
std::optional<ItemRow> rowOfLine(std::string_view line)
{
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() != 4) {
        return std::nullopt;
    }
    // Fields 0 to 3 are name, itemId, price and address, while ItemRow takes name, price, address
    // and itemId, hence 0, 2, 3, 1.
    return ItemRow{std::move(fields[0]), std::move(fields[2]), std::move(fields[3]), std::move(fields[1])};
}

std::vector<ItemRow> parseListText(std::string_view bytes)
{
    std::size_t unreadable = 0;
    return parseListText(bytes, unreadable);
}

std::vector<ItemRow> parseListText(std::string_view bytes, std::size_t& unreadable)
{
    unreadable = 0;
    std::vector<ItemRow> rows;
    forEachListLine(bytes, [&rows, &unreadable](std::string_view line, std::string_view) {
        if (std::optional<ItemRow> row = rowOfLine(line)) {
            rows.push_back(std::move(*row));
        } else if (!trimSpaces(line).empty()) {
            ++unreadable;
        }
    });
    return rows;
}

std::string withoutRows(std::string_view bytes, std::vector<ItemRow> rows, std::size_t& removed)
{
    removed = 0;
    // How many lines each row still takes out: one look-up per line, so a
    // run's thousand rows leave a list of a whole shop in linear time.
    std::unordered_map<ItemRow, std::size_t, ItemRowHash> left;
    left.reserve(rows.size());
    for (ItemRow& row : rows) {
        // A row given twice counts 2 and takes out the first two lines that match it.
        ++left[std::move(row)];
    }
    std::string kept;
    kept.reserve(bytes.size());
    forEachListLine(bytes, [&](std::string_view line, std::string_view whole) {
        bool drop = false;
        // Once every row has found its line, the rest is copied without being split.
        if (!left.empty()) {
            if (const std::optional<ItemRow> row = rowOfLine(line)) {
                const auto it = left.find(*row);
                if (it != left.end()) {
                    // An entry must go when it reaches zero. With a count of 1 and two matching
                    // lines, the first is dropped and the second kept; a leftover zero would wrap
                    // around on the next match and drop that line too.
                    if (--it->second == 0) {
                        left.erase(it);
                    }
                    drop = true;
                }
            }
        }
        if (drop) {
            ++removed;
        } else {
            kept += whole;
        }
    });
    return kept;
}

std::string listLinksProblem(const std::filesystem::path& file)
{
    const std::filesystem::path target = replacementTarget(file);
    struct stat existing {};
    // The file type is tested before the link count because folders commonly have more than one
    // link.
    if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode) || existing.st_nlink <= 1) {
        return {};
    }
    return target.string() + " has " + std::to_string(existing.st_nlink) +
           " hard links: replacing it would leave the old rows under its other names (give the list a file of its "
           "own)";
}

std::string listReplaceProblem(const std::filesystem::path& file)
{
    const std::filesystem::path target = replacementTarget(file);
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        return {};  // missing or no file: the write says why
    }
    if (std::string links = listLinksProblem(file); !links.empty()) {
        return links;
    }
    // Tested apart from access(), which lets root write even a file without any write bit.
    if ((existing.st_mode & 0222) == 0) {
        return target.string() + " is marked read-only";
    }
    if (::access(target.c_str(), W_OK) != 0) {
        return target.string() + ": " + std::strerror(errno);
    }
    // The replacement is a new file in the folder.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // Making a new entry needs write and search permission on the folder, whatever the old file's
    // mode says. A bare file name has an empty parent path, hence ".".
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the folder " + folder.string() + " cannot be written: " + std::strerror(errno);
    }
    return {};
}

bool removeRows(const std::vector<ItemRow>& rows, const std::filesystem::path& file, std::size_t& left,
                std::string* problem, const ListEdit& edit)
{
    left = 0;
    std::string why;
    // The lambda gives every early return one way out through `problem`, and ends the edit session
    // before the reason is handed over.
    const bool ok = [&] {
        const EditSession lock(file, edit);
        why = lock.problem(file);
        if (!why.empty()) {
            return false;
        }
        std::string bytes;
        if (!readWholeFile(file, bytes)) {
            why = gbkToUtf8(systemReasonText(errno));
            return false;
        }
        std::size_t removed = 0;
        const std::string kept = withoutRows(bytes, rows, removed);
        // Counted from the new bytes before they are written, so it describes the file only when
        // the function returns true.
        left = parseListText(kept).size();
        // With no matching line there is nothing to write, so this succeeds even on a list that
        // could not be replaced.
        if (removed == 0) {
            return true;
        }
        why = listReplaceProblem(file);
        if (!why.empty()) {
            return false;
        }
        if (!replaceFileAtomically(file, kept)) {
            why = gbkToUtf8(systemReasonText(errno));
            return false;
        }
        return true;
    }();
    if (problem) {
        *problem = why;
    }
    return ok;
}

Message exportList(const ItemList& list, const std::filesystem::path& file)
{
    const std::vector<ItemRow> rows = list.rows();
    if (rows.empty()) {
        // A default Message is ok but not shown; the target file is left untouched.
        return {};
    }
    if (!replaceFileAtomically(file, formatListText(rows))) {
        return {true, false, "信息：", "宝贝列表导出失败，无法写入文件：" + utf8ToGbk(file.string())};
    }
    return {true, true, "信息：", "宝贝列表已经成功导出！"};
}

Message readListFile(const std::filesystem::path& file, std::vector<ItemRow>& rows)
{
    std::string bytes;
    if (!readWholeFile(file, bytes)) {
        return {true, false, "温馨提示：", "无法读取宝贝列表文件，列表未改变！"};
    }
    // A readable file without any row still counts as ok here, so importList then empties the
    // list. readImportFile refuses that case.
    rows = parseListText(bytes);
    return importedMessage();
}

Message readImportFile(const std::filesystem::path& file, std::vector<ItemRow>& rows)
{
    std::string bytes;
    if (!readWholeFile(file, bytes)) {
        return {true, false, "温馨提示：", "无法读取宝贝列表文件，列表未改变！"};
    }
    std::size_t unreadable = 0;
    rows = parseListText(bytes, unreadable);
    if (rows.empty()) {
        return {true, false, "温馨提示：", "没有找到宝贝：" + std::to_string(unreadable) + " 行无法识别，列表未改变！"};
    }
    Message message = importedMessage();
    if (unreadable > 0) {
        message.text += "（" + std::to_string(unreadable) + " 行无法识别，已跳过）";
    }
    return message;
}

Message importedMessage() { return {true, true, "温馨提示：", "已经成功导入宝贝列表！"}; }

Message importList(ItemList& list, const std::filesystem::path& file)
{
    std::vector<ItemRow> rows;
    Message message = readListFile(file, rows);
    if (message.ok) {
        list.replaceAll(std::move(rows));
    }
    return message;
}

Message appendRows(const std::vector<ItemRow>& rows, const std::filesystem::path& file, const ListEdit& edit)
{
    const EditSession lock(file, edit);
    const std::string locked = lock.problem(file);
    if (!locked.empty()) {
        return {true, false, "信息：", "无法写入宝贝列表文件：" + utf8ToGbk(file.string() + " (" + locked + ")")};
    }
    std::string bytes;
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && !readWholeFile(file, bytes)) {
        return {true, false, "温馨提示：",
                "无法读取宝贝列表文件：" + utf8ToGbk(file.string() + " (" + std::strerror(errno) + ")")};
    }
    // A missing file skips the read and arrives here empty, just like an existing file of zero
    // bytes.
    if (bytes.empty()) {
        bytes = formatListText(rows);
    } else {
        // Without the break, appending "c||3||4||d" to "a||1||2||b" would make one line of seven
        // fields, and neither row could be read.
        if (bytes.back() != '\n') {
            bytes += "\r\n";
        }
        for (const ItemRow& row : rows) {
            // Must keep the separator and field order of formatListText, or rowOfLine would
            // misread the added rows.
            bytes += row.name + "||" + row.itemId + "||" + row.price + "||" + row.address + "\r\n";
        }
    }
    std::string why = listReplaceProblem(file);
    if (why.empty() && !replaceFileAtomically(file, bytes)) {
        why = gbkToUtf8(systemReasonText(errno));
    }
    if (!why.empty()) {
        return {true, false, "信息：", "无法写入宝贝列表文件：" + utf8ToGbk(file.string() + " (" + why + ")")};
    }
    return {true, true, "信息：", "已经添加 " + std::to_string(rows.size()) + " 个宝贝到宝贝列表！"};
}

std::filesystem::path spreadsheetPath(const std::filesystem::path& homeFolder) { return homeFolder / "temp.xls"; }

Message writeSpreadsheet(const ItemList& list, const std::filesystem::path& file)
{
    XlsWriter sheet;
    sheet.set(0, 0, "宝贝名称");
    sheet.set(0, 1, "宝贝价格");
    sheet.set(0, 2, "宝贝地址");
    const std::vector<ItemRow> rows = list.rows();
    std::size_t written = 0;
    for (const ItemRow& row : rows) {
        // Sheet row 0 holds the headings, so the first item goes to row 1 and `written` can reach
        // kMaxRow at most.
        const int sheetRow = static_cast<int>(written) + 1;
        if (sheetRow > XlsWriter::kMaxRow) {
            break;
        }
        sheet.set(sheetRow, 0, row.name);
        sheet.set(sheetRow, 1, row.price);
        sheet.set(sheetRow, 2, row.address);
        ++written;
    }
    if (!replaceFileAtomically(file, sheet.fileBytes())) {
        return {true, false, "信息：", "无法写入表格文件：" + utf8ToGbk(file.string())};
    }
    if (written < rows.size()) {
        return {true, true, "信息：",
                "表格只能容纳前 " + std::to_string(written) + " 个宝贝，其余 " + std::to_string(rows.size() - written) +
                    " 个未写入！"};
    }
    return {};
}

Message openInSpreadsheet(const ItemList& list, const std::filesystem::path& homeFolder, bool open)
{
    const std::filesystem::path file = spreadsheetPath(homeFolder);
    Message written = writeSpreadsheet(list, file);
    if (!written.ok) {
        return written;  // an older copy is not opened in its place
    }
    if (open && !openWithDefaultProgram(file)) {
        return {true, false, "信息：", "无法打开表格文件，请用表格程序打开：" + utf8ToGbk(file.string())};
    }
    return written;
}

bool openWithDefaultProgram(const std::filesystem::path& file)
{
    std::error_code ec;
    // An absolute path starts with "/", so the opener cannot take a file name beginning with "-"
    // for an option.
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
        return false;
    }
    // argv wants writable char pointers, so both strings are locals that stay alive until the
    // spawn call returns.
    std::string program = "xdg-open";
    std::string argument = absolute.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener must not write into our terminal or read from it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Returns an error number instead of setting errno. Zero means the child was started, not that
    // the file was opened.
    const int result = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return false;
    }
    reapLater(pid);
    return true;
}

}  // namespace ListFiles
}  // namespace kestrelo
