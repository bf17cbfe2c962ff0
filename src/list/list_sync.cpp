#include "list/list_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "list/list_files.h"
#include "list/list_lock.h"
#include "support/atomic_file.h"
#include "support/whole_file.h"

namespace kestrelo {

namespace {

// The file's bytes; a missing file reads as empty. False when it exists
// but cannot be read.
bool readListBytes(const std::filesystem::path& file, std::string& bytes)
{
    if (readWholeFile(file, bytes)) {
        return true;
    }
    const bool missing = errno == ENOENT;
    bytes.clear();
    return missing;
}

}  // namespace

ListFileSync::ListFileSync(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<ItemRow> ListFileSync::without(const std::vector<ItemRow>& from, const std::vector<ItemRow>& take)
{
    std::unordered_map<ItemRow, std::size_t, ItemRowHash> left;
    left.reserve(take.size());
    for (const ItemRow& row : take) {
        ++left[row];
    }
    std::vector<ItemRow> kept;
    for (const ItemRow& row : from) {
        const auto it = left.find(row);
        if (it != left.end()) {
            if (--it->second == 0) {
                left.erase(it);
            }
            continue;
        }
        kept.push_back(row);
    }
    return kept;
}

std::string ListFileSync::rewritten(std::string_view bytes, const std::vector<ItemRow>& removed,
                                    const std::vector<ItemRow>& added)
{
    std::size_t count = 0;
    std::string text = removed.empty() ? std::string(bytes) : ListFiles::withoutRows(bytes, removed, count);
    if (added.empty()) {
        return text;
    }
    // As the command line's collect appends: a new file is written as an
    // export writes it, an existing one keeps its bytes and gains lines.
    if (text.empty()) {
        return ListFiles::formatListText(added);
    }
    if (text.back() != '\n') {
        text += "\r\n";
    }
    for (const ItemRow& row : added) {
        text += row.name + "||" + row.itemId + "||" + row.price + "||" + row.address + "\r\n";
    }
    return text;
}

bool ListFileSync::load(ItemList& list)
{
    std::string bytes;
    {
        ListEditLock lock(file_);
        if (!readListBytes(file_, bytes)) {
            return false;
        }
    }
    base_ = ListFiles::parseListText(bytes);
    list.replaceAll(base_);
    return true;
}

ListFileSync::Result ListFileSync::sync(ItemList& list, bool takeFileChanges, std::chrono::milliseconds lockWait)
{
    Result result;
    EditLockWait wait;
    wait.limit = lockWait;
    ListEditLock lock(file_, wait);
    if (!lock.held()) {
        result.ok = false;
        result.problem = lock.problem();
        return result;
    }
    std::string bytes;
    if (!readListBytes(file_, bytes)) {
        result.ok = false;
        return result;
    }
    const std::vector<ItemRow> fileRows = ListFiles::parseListText(bytes);
    const std::vector<ItemRow> listRows = list.rows();

    const std::vector<ItemRow> listAdded = without(listRows, base_);
    const std::vector<ItemRow> listRemoved = without(base_, listRows);
    const std::vector<ItemRow> fileAdded = without(fileRows, base_);
    const std::vector<ItemRow> fileRemoved = without(base_, fileRows);
    // A row both sides removed (a run packaged it, the window deleted it)
    // goes once, not twice.
    const std::vector<ItemRow> removeFromFile = without(listRemoved, fileRemoved);
    const std::vector<ItemRow> removeFromList = without(fileRemoved, listRemoved);

    std::string newBytes = bytes;
    if (!removeFromFile.empty() || !listAdded.empty()) {
        newBytes = rewritten(bytes, removeFromFile, listAdded);
        if (newBytes != bytes) {
            // A list the user marked read-only, or one with other names
            // that a replacement would part from it, is not replaced.
            result.problem = ListFiles::listReplaceProblem(file_);
            if (!result.problem.empty() || !replaceFileAtomically(file_, newBytes)) {
                result.ok = false;
                return result;
            }
            result.fileWritten = true;
        }
    }
    if (!takeFileChanges) {
        // The file's own changes still differ from this base at the next sync.
        base_ = listRows;
        return result;
    }
    if (!removeFromList.empty()) {
        result.rowsRemoved = list.deleteEqualRows(removeFromList);
    }
    for (const ItemRow& row : fileAdded) {
        list.appendRow(row);
        ++result.rowsAdded;
    }
    if (!fileAdded.empty()) {
        list.refreshCount();
    }
    base_ = ListFiles::parseListText(newBytes);
    return result;
}

}  // namespace kestrelo
