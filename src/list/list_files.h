// The list's files: the list text file (export and import) and the
// spreadsheet copy temp.xls.
//
// List text file: GBK, one line per row, name||itemId||price||address, CR LF
// after every line. Reading ends a line at LF, at a zero byte or at the byte
// 26, dropping a CR before an LF; a line is taken only when it splits into
// exactly four fields.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "list/item_list.h"
#include "list/list_lock.h"

namespace kestrelo {

namespace ListFiles {

// What a command has to tell the user; `shown` is false when the command
// did nothing and has nothing to say.
struct Message {
    bool shown = false;
    bool ok = true;
    std::string title;  // GBK
    std::string text;   // GBK
};

// The file's text for these rows, trimmed of spaces at its very start and
// end.
std::string formatListText(const std::vector<ItemRow>& rows);

// The pieces of one line cut at every "||" (never inside a double-byte
// character); an empty piece after the last separator is not a field.
std::vector<std::string> splitFields(std::string_view line);

// The rows of a list file's bytes: lines of exactly four fields, in order.
std::vector<ItemRow> parseListText(std::string_view bytes);
// The same, counting in `unreadable` the lines that are not rows (lines
// that are empty or only spaces do not count).
std::vector<ItemRow> parseListText(std::string_view bytes, std::size_t& unreadable);

// The bytes of a list file without one line for each of `rows` (a line
// that reads as that row; each row takes out one line), every other line
// kept byte for byte with its line break: lines that do not read as rows
// stay as they are. `removed` counts the lines taken out.
std::string withoutRows(std::string_view bytes, std::vector<ItemRow> rows, std::size_t& removed);

// How a change of the list file takes the list's edit lock: through
// `lock` (held by the caller for its run, so that its own process keeps one
// descriptor of the lock file) or, without one, through a lock of its own;
// waiting at most as `wait` says for another editor.
struct ListEdit {
    ListFileLock* lock = nullptr;
    EditLockWait wait;
};

// The part of listReplaceProblem known before a command starts: a list
// file with more than one hard link (UTF-8, naming the file). Empty
// otherwise.
std::string listLinksProblem(const std::filesystem::path& file);

// Why the list file cannot be replaced, known before anything is written
// (UTF-8): it has more than one hard link (a replacement would part it from
// its other names, which would keep the old rows), it is marked read-only
// (no write permission bit, or not writable for this user), or its folder
// cannot be written.
// Empty when nothing is known against it; a missing file is fine.
std::string listReplaceProblem(const std::filesystem::path& file);

// Takes `rows` out of the list file as it is now (see withoutRows), holding
// the list's edit lock from the read to the atomic replacement; the file is
// not written when no line goes. `left` is the number of rows the file
// holds afterwards. False when the edit lock cannot be taken in time, or
// the file cannot be read or replaced (it then keeps its bytes), with the
// reason (UTF-8) in `problem`.
bool removeRows(const std::vector<ItemRow>& rows, const std::filesystem::path& file, std::size_t& left,
                std::string* problem = nullptr, const ListEdit& edit = {});

// Writes the list to `file` atomically. An empty list writes nothing and
// shows nothing.
Message exportList(const ItemList& list, const std::filesystem::path& file);

// Replaces the list by the rows of `file`. A file that cannot be read leaves
// the list as it was.
Message importList(ItemList& list, const std::filesystem::path& file);

// The rows of `file` for the window's import, which keeps the list as it
// is when no row was found. Not ok when the file cannot be read, or holds
// no row (then the message says how many lines could not be read); ok with
// a message that names the skipped lines, if any, otherwise.
Message readImportFile(const std::filesystem::path& file, std::vector<ItemRow>& rows);

// The first half of an import: the rows of `file`, without touching any
// list. Not ok (with the import's message) when the file cannot be read.
Message readListFile(const std::filesystem::path& file, std::vector<ItemRow>& rows);
// The import's message once its rows have replaced the list.
Message importedMessage();

// Adds the rows at the end of the list file, which is created when missing
// (then exactly as an export writes it); what the file holds stays byte for
// byte, and a last line without a line break gets one first. The file is
// replaced atomically, under the list's edit lock. Not ok, with the reason,
// when the edit lock cannot be taken or the file cannot be read or written
// (see listReplaceProblem).
Message appendRows(const std::vector<ItemRow>& rows, const std::filesystem::path& file, const ListEdit& edit = {});

// The spreadsheet copy's place: home folder + "/temp.xls".
std::filesystem::path spreadsheetPath(const std::filesystem::path& homeFolder);

// Writes the list into `file` atomically as a BIFF8 workbook (headings in
// row 1, then name, price and address per row, every cell with the text
// format "@"). Not ok when the file cannot be written. Rows beyond the
// sheet's last row are left out and said so (shown, still ok).
Message writeSpreadsheet(const ItemList& list, const std::filesystem::path& file);

// Writes the spreadsheet copy to spreadsheetPath(homeFolder) and, when
// `open` is set and the write succeeded, opens it with the desktop's default
// program.
Message openInSpreadsheet(const ItemList& list, const std::filesystem::path& homeFolder, bool open);

// Opens a file the program wrote with the desktop's default program
// ("xdg-open", started without a shell; the program is not waited for).
// False when it could not be started.
bool openWithDefaultProgram(const std::filesystem::path& file);

}  // namespace ListFiles

}  // namespace kestrelo
