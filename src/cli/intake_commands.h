// The commands of kestrelo-cli that fill the list and copy it: collect,
// changes and spreadsheet, and catalogue, which lists the items packaged
// before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "intake/intake_types.h"
#include "shell/shop_changes.h"

namespace kestrelo::cli {

struct CollectOptions {
    std::filesystem::path home;
    AddressKind kind = AddressKind::None;
    std::string address;                        // GBK
    std::optional<std::filesystem::path> list;  // default home/list.txt
    std::optional<std::filesystem::path> logFile;
    // Items packaged before (the home's catalogue) or already in the list
    // file are skipped (--only-new; a category or a shop only).
    bool onlyNew = false;
};

struct CollectResult {
    int exitStatus = 1;
    int rowsAdded = 0;
};

// Collects an item, a category or a shop into the list file: the intake in
// that mode, waiting until the crawl has ended; the new rows are appended to
// the file. The log goes to standard output as UTF-8 (and to the log file
// as the pane holds it); messages to standard error. Ctrl-C stops the crawl
// and keeps the rows found so far; a second one ends the program at once.
CollectResult runCollect(const CollectOptions& options);

struct SpreadsheetOptions {
    std::filesystem::path home;
    std::optional<std::filesystem::path> list;  // default home/list.txt
    bool open = false;
};

// Writes home/temp.xls from the list file and, when asked, opens it.
int runSpreadsheet(const SpreadsheetOptions& options);

struct ChangesOptions {
    std::filesystem::path home;
    std::string address;                          // GBK
    std::optional<std::filesystem::path> report;  // the CSV; the HTML page beside it with ".html"
    std::vector<ChangeKind> addKinds;             // rows of these kinds go to the list file
    std::optional<std::filesystem::path> list;    // default home/list.txt
    bool details = false;
};

// Compares a shop as crawled now with the catalogue of packaged items,
// prints the summary and the changes, writes the report and adds the rows
// asked for to the list file.
int runChanges(const ChangesOptions& options);
// The HTML report beside the CSV one: its extension made ".html".
std::filesystem::path htmlReportPath(const std::filesystem::path& csvReport);

// The command lines after "collect" and "spreadsheet" (args[first] is the
// first argument after the command); returns the exit status.
int collectCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                   const char* argv0);
int catalogueCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                     const char* argv0);
int changesCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                   const char* argv0);
int spreadsheetCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                       const char* argv0);

}  // namespace kestrelo::cli
