// Keeps an item list and its list file the same while both change: the
// window edits the list, and the command line appends to the file or takes
// packaged rows out of it. Each sync, under the list's edit lock, brings the
// list's changes since the previous sync (rows added and rows removed) to
// the file, and the file's changes (rows it gained or lost) to the list;
// neither side's changes are lost.
//
// The file is rewritten the way the command line rewrites it: the lines of
// removed rows are taken out (every other line stays byte for byte, lines
// that do not read as rows included) and added rows are appended at the
// end. It is replaced atomically and only when the list changed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "list/item_list.h"

namespace kestrelo {

class ListFileSync {
public:
    explicit ListFileSync(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Replaces the list's rows by the file's; a missing file is an empty
    // list. False (the list as it was) when the file exists but cannot be
    // read.
    bool load(ItemList& list);

    struct Result {
        bool ok = true;       // false: the file could not be read or replaced; try again later
        std::string problem;  // when !ok: why (UTF-8); empty when the reason is only a busy lock or a read error
        bool fileWritten = false;
        int rowsAdded = 0;    // rows the list took from the file
        int rowsRemoved = 0;  // rows the list lost because the file lost them
    };
    // One sync. With `takeFileChanges` false only the list's changes go to
    // the file; the file's wait for a later sync (a run is working on the
    // list's rows by their places).
    // The edit lock is waited for at most `lockWait` (the window calls
    // this on its own thread: another editor's lock means "later", not a
    // frozen window).
    Result sync(ItemList& list, bool takeFileChanges = true,
                std::chrono::milliseconds lockWait = std::chrono::milliseconds(250));

    // The bytes the file has after `bytes` loses one line for each of
    // `removed` and gains one for each of `added` (see above).
    static std::string rewritten(std::string_view bytes, const std::vector<ItemRow>& removed,
                                 const std::vector<ItemRow>& added);

    // The rows of `from` that `take` does not account for, in `from`'s
    // order: each row of `take` accounts for one equal row of `from`.
    static std::vector<ItemRow> without(const std::vector<ItemRow>& from, const std::vector<ItemRow>& take);

private:
    std::filesystem::path file_;
    // The rows the list and the file agreed on at the last sync.
    std::vector<ItemRow> base_;
};

}  // namespace kestrelo
