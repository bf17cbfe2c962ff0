/*
 * Lists the packaged items recorded in the home's store, as tab-separated or CSV lines. Arguments
 * are settled before the home is resolved and the store opened, so a usage mistake touches no
 * file. The listing goes to standard output, and notes, errors and the final count go to standard
 * error, which keeps piped output to the header and rows.
 */
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/intake_commands.h"
#include "store/catalogue.h"
#include "store/store.h"
#include "support/gbk.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

// A catalogue line (GBK) as standard output shows it: UTF-8; a tab line
// ends with LF, a CSV line keeps its CR LF.
void printLine(const std::string& gbkLine, CatalogueFormat format)
{
    std::string text = gbkToUtf8(gbkLine);
    if (format == CatalogueFormat::Tab && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        // Removes just the CR: "a\tb\r\n" is 5 bytes, so the byte at index 3 goes and "a\tb\n"
        // remains.
        text.erase(text.size() - 2, 1);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int catalogueCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                     const char* argv0)
{
    CatalogueFilter filter;
    CatalogueFormat format = CatalogueFormat::Tab;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--shop", value, missing)) {
            // The key is tested as well as missing, so a value from which shopKey makes no key is
            // refused too.
            filter.shop = shopKey(value);
            if (missing || filter.shop.empty()) {
                return printUsage(kUsageCatalogue, "--shop needs a shop address");
            }
        } else if (takeOption(args, i, "--since", value, missing)) {
            filter.since = localDayStart(value);
            if (missing || !filter.since) {
                return printUsage(kUsageCatalogue, "--since takes a day as YYYY-MM-DD, e.g. 2026-12-01");
            }
        } else if (args[i] == "--csv") {
            format = CatalogueFormat::Csv;
        } else {
            return printUsage(kUsageCatalogue, "unknown argument: " + args[i]);
        }
    }
    fs::path home;
    if (!resolveHome(homeOption, argv0, home)) {
        return kExitNothing;
    }
    // A home that never kept a store has packaged nothing yet: the listing
    // is its header alone, and no store is made for it.
    std::error_code error;
    if (!fs::exists(Store::fileFor(home), error)) {
        // exists returns false both for an absent file and for a failed query; only the failed
        // query sets error, and it must not pass for an empty catalogue.
        if (error) {
            printError("数据库不能使用：" + utf8ToGbk(error.message()) + " " +
                       utf8ToGbk(Store::fileFor(home).string()));
            return kExitNothing;
        }
        printLine(catalogueHeader(format), format);
        printError("还没有打包记录：" + utf8ToGbk(Store::fileFor(home).string()) + " 不存在");
        return kExitDone;
    }
    StoreOpening opening = Store::open(home);
    // Notes are printed before the store is tested, so they are seen even when opening failed.
    for (const std::string& note : opening.notes) {
        printError(note);
    }
    if (!opening.store) {
        printError("数据库不能使用，无法列出打包记录：" + opening.status.message);
        return kExitNothing;
    }
    printLine(catalogueHeader(format), format);
    int count = 0;
    // Rows are printed as they are handed over, so a read that fails partway may leave some on
    // standard output; the exit status tells such a listing from a complete one.
    const StoreStatus listed = Catalogue(*opening.store).forEach(filter, [&](const PackagedItem& item) {
        printLine(catalogueLine(item, format), format);
        ++count;
    });
    // Flushing first puts the rows ahead of the closing message when both streams go to the same
    // terminal.
    std::fflush(stdout);
    if (!listed) {
        printError("数据库读取失败，无法列出打包记录：" + listed.message);
        return kExitNothing;
    }
    printError("共 " + std::to_string(count) + " 条打包记录");
    return kExitDone;
}

}  // namespace kestrelo::cli
