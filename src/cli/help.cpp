/*
 * Builds the texts kestrelo-cli prints for usage errors and for --help, and finds a command's help
 * page by name. Each command's synopsis is one macro, pasted into its usage line, the program's
 * usage, the general help and its own page, so one edit changes them together. Descriptions,
 * defaults and exit statuses are plain prose that nothing ties to the parsing code, so a change
 * there is carried over by hand. main looks the command word up through commandHelp before it
 * dispatches, and a null result is a usage error.
 */
#include "cli/help.h"

namespace kestrelo::cli {

// The help texts are laid out as they print: one source line per line of
// output.
// clang-format off
#define KESTRELO_USAGE_GENERATE \
    "kestrelo-cli [--home DIR] generate [--list FILE] [--out PACKAGE] [--layout 4x|5x] [--log LOGFILE]\n" \
    "                          [--fresh] [--no-cache] [--on-block wait|stop]\n"
// A macro rather than an array, because only literals side by side are joined at compile time.
// Round brackets mark a choice that has to be made, square ones what may be left out;
// CollectOptions holds just one kind and one address.
#define KESTRELO_USAGE_COLLECT \
    "kestrelo-cli [--home DIR] collect (--item|--category|--shop) ADDRESS [--list FILE] [--log LOGFILE]\n" \
    "                          [--only-new]\n"
#define KESTRELO_USAGE_CHANGES \
    "kestrelo-cli [--home DIR] changes --shop ADDRESS [--report FILE] [--add new,changed] [--list FILE] [--details]\n"
#define KESTRELO_USAGE_SPREADSHEET "kestrelo-cli [--home DIR] spreadsheet [--list FILE] [--open]\n"
#define KESTRELO_USAGE_CATALOGUE "kestrelo-cli [--home DIR] catalogue [--shop ADDRESS] [--since YYYY-MM-DD] [--csv]\n"
// --home is left out because runDemo takes no arguments, so a folder given ahead of the command
// does not reach it.
#define KESTRELO_USAGE_DEMO "kestrelo-cli demo\n"

// Descriptions start at column 20, counted from 0: two blanks, the ten characters of "--home DIR"
// and eight blanks. run takes --home ahead of the command word; after "generate" it is refused as
// an unknown argument.
#define KESTRELO_HOME_OPTION \
    "  --home DIR        the home folder, which holds options/options.ini,\n" \
    "                    options/credentials and the default list and package\n" \
    "                    (see \"kestrelo-cli --help\" for the default)\n"

// run looks for this flag in the arguments after the command before it parses them, so it wins
// over mistakes: "generate --layout 9x --help" prints the page and returns 0.
#define KESTRELO_HELP_OPTION "  -h, --help        show this help and exit\n"

// A const array at namespace scope is private to its source file unless declared extern before.
// The declarations in help.h do that, so without the include other files could not link against
// these names.
const char kUsageGenerate[] = "usage: " KESTRELO_USAGE_GENERATE;
const char kUsageCollect[] = "usage: " KESTRELO_USAGE_COLLECT;
const char kUsageChanges[] = "usage: " KESTRELO_USAGE_CHANGES;
const char kUsageSpreadsheet[] = "usage: " KESTRELO_USAGE_SPREADSHEET;
const char kUsageCatalogue[] = "usage: " KESTRELO_USAGE_CATALOGUE;
const char kUsageDemo[] = "usage: " KESTRELO_USAGE_DEMO;

// For mistakes made before a command is known: --home without a folder, no command, or an unknown
// word. The seven blanks before the later synopses match the length of "usage: ", so that each
// "kestrelo-cli" starts in the same column.
const char kUsage[] =
    "usage: " KESTRELO_USAGE_GENERATE
    "       " KESTRELO_USAGE_COLLECT
    "       " KESTRELO_USAGE_CHANGES
    "       " KESTRELO_USAGE_SPREADSHEET
    "       " KESTRELO_USAGE_CATALOGUE
    "       " KESTRELO_USAGE_DEMO
    "       kestrelo-cli --version\n"
    "       kestrelo-cli [COMMAND] --help\n";

// Printed with status 0 when a help flag comes before the command word. The synopsis block repeats
// kUsage piece by piece, since an array cannot be pasted into a literal; a new command needs its
// line in both, and a row in the list of commands here. The home folders are numbered because
// their order matters: the first match wins.
const char kHelp[] =
    "usage: " KESTRELO_USAGE_GENERATE
    "       " KESTRELO_USAGE_COLLECT
    "       " KESTRELO_USAGE_CHANGES
    "       " KESTRELO_USAGE_SPREADSHEET
    "       " KESTRELO_USAGE_CATALOGUE
    "       " KESTRELO_USAGE_DEMO
    "       kestrelo-cli --version\n"
    "       kestrelo-cli [COMMAND] --help\n"
    "\n"
    "Commands:\n"
    "  generate      generate a data package from the item list\n"
    "  collect       add an item, a shop category or a whole shop to the item list\n"
    "  changes       what is new, repriced or gone in a shop since its items were packaged\n"
    "  spreadsheet   copy the item list into a spreadsheet workbook\n"
    "  catalogue     list the items packaged before\n"
    "  demo          run collect and generate against a sandbox marketplace on loopback\n"
    "\n"
    "\"kestrelo-cli COMMAND --help\" describes a command's options and exit statuses.\n"
    "\n"
    "The home folder is the first of:\n"
    "  1. --home DIR;\n"
    "  2. the environment variable KESTRELO_HOME;\n"
    "  3. the folder of the executable, when it is writable and holds options/;\n"
    "  4. $XDG_DATA_HOME/kestrelo, or ~/.local/share/kestrelo when XDG_DATA_HOME\n"
    "     is unset or not absolute (created with options/ on first use).\n";

namespace {

// The statuses are ordered by outcome and not by number: those with a package written (0, 3, 4)
// come before those without (1, 2). Status 1 is also what main returns when an exception escapes a
// command. When an option is repeated the last value counts, so "--on-block stop --on-block wait"
// waits.
const char kGenerateHelp[] =
    "usage: " KESTRELO_USAGE_GENERATE
    "\n"
    "Generates a data package from the item list: the items' details are fetched\n"
    "with the credentials of HOME/options/credentials and the settings of\n"
    "HOME/options/options.ini, the package (a GBK CSV file) and its picture\n"
    "folder are written, and the packaged rows leave the list file. The run log\n"
    "goes to standard output, messages and progress to standard error.\n"
    "\n"
    "Options:\n" KESTRELO_HOME_OPTION
    "  --list FILE       the list text file to package (default HOME/list.txt);\n"
    "                    it is rewritten without the packaged rows; every other\n"
    "                    line stays as it is. One run at a time per list\n"
    "  --out PACKAGE     the package file to write (default HOME/csv<seconds>.csv);\n"
    "                    \".csv\" is added when the file name holds no \".\"; the pictures\n"
    "                    go to the folder of the same name without the extension\n"
    "  --layout 4x|5x    the seller tool's import layout; default: the layout saved\n"
    "                    in options.ini (5x when none is saved)\n"
    "  --log LOGFILE     also write the run log to LOGFILE, as the window's log pane\n"
    "                    holds it (GBK, CR LF)\n"
    "  --fresh           start afresh: a run of this list and package that was\n"
    "                    interrupted is not continued\n"
    "  --no-cache        fetch every picture: none is taken from the files of an\n"
    "                    earlier run\n" KESTRELO_HELP_OPTION
    "  --on-block wait|stop\n"
    "                    when a server keeps throttling or blocking the run and\n"
    "                    the run pauses itself: wait for the server (the time left\n"
    "                    is shown) and continue (wait, the default), or stop and\n"
    "                    write what is finished (stop; the other rows stay listed,\n"
    "                    exit status 3)\n" KESTRELO_HELP_OPTION
    "\n"
    "Ctrl-C once stops the run and writes the items that are finished; a second\n"
    "Ctrl-C stops at once without writing.\n"
    "\n"
    "Each finished item is recorded in HOME/kestrelo.sqlite. When a run of the\n"
    "same list and package was interrupted (killed, a power loss, stopped without\n"
    "writing), the next run continues it: the items it finished are taken over\n"
    "and only the others are fetched (--fresh starts afresh). A main or property\n"
    "picture fetched by an earlier run whose file is still as it was written is\n"
    "linked or copied from that file instead of fetched, as the log says\n"
    "(--no-cache fetches them all).\n"
    "\n"
    "Exit status:\n"
    "  0  package written and every item packaged\n"
    "  3  package written but some items failed or were left by Ctrl-C (they\n"
    "     stay in the list), or some packaged items miss main or property pictures\n"
    "  4  package written but the list file could not be rewritten: the packaged\n"
    "     rows (named on standard error) are still in it\n"
    "  1  nothing written (another run is using the list, no usable\n"
    "     credentials, unreadable list, empty list,\n"
    "     package not writable, run stopped without writing)\n"
    "  2  wrong usage, or two of the list file, the package, its picture folder\n"
    "     and the log file are one file or one lies inside another, or the\n"
    "     package, its picture folder or the log file is or lies inside the\n"
    "     list's lock file, options/options.ini, options/credentials or\n"
    "     options/, or --out names an existing folder or no file name, or a\n"
    "     file's name (or the longest picture path) is longer than the system\n"
    "     allows, or description pictures are on and the picture folder holds\n"
    "     a character GBK lacks (refused before any work)\n";

// The address options stand above "Options:" because one of them is required. Their descriptions
// start at column 22, not 20: "--category ADDRESS" has 18 characters, with two blanks on either
// side. Status 1 agrees with CollectResult, which starts out with exitStatus 1 and rowsAdded 0.
const char kCollectHelp[] =
    "usage: " KESTRELO_USAGE_COLLECT
    "\n"
    "Adds items to the list file, waiting until the crawl has ended. The log goes\n"
    "to standard output, messages to standard error. Give exactly one of:\n"
    "  --item ADDRESS      one item's page address\n"
    "  --category ADDRESS  the address of one category of a shop: all its items\n"
    "  --shop ADDRESS      a shop's address: all items of the shop\n"
    "\n"
    "Options:\n" KESTRELO_HOME_OPTION
    "  --list FILE       the list text file the rows are appended to\n"
    "                    (default HOME/list.txt, created when missing)\n"
    "  --log LOGFILE     also write the log to LOGFILE (GBK, CR LF)\n"
    "  --only-new        with --category or --shop: skip the items packaged before\n"
    "                    (see \"kestrelo-cli catalogue\") and those already in the\n"
    "                    list file; the log says how many were skipped\n" KESTRELO_HELP_OPTION
    "\n"
    "Ctrl-C once stops the crawl and keeps the rows found so far; a second Ctrl-C\n"
    "ends the program at once.\n"
    "\n"
    "The shop each item of a category or a shop came from is remembered in\n"
    "HOME/kestrelo.sqlite, so that the catalogue knows it when it is packaged.\n"
    "\n"
    "Exit status:\n"
    "  0  rows were added to the list file\n"
    "  1  no rows were added (nothing found, or the list file not writable)\n"
    "  2  wrong usage, --log names the list file or is or lies inside a file\n"
    "     the program keeps (the list's lock file, options/), or a file's name\n"
    "     is longer than the system allows\n";

// The web page takes its name from --report with the extension changed: "prices.csv" gives
// "prices.html". A report itself named "prices.html" would give its own name back and both outputs
// would share one file, hence its place under status 2.
const char kChangesHelp[] =
    "usage: " KESTRELO_USAGE_CHANGES
    "\n"
    "Crawls the shop as \"collect --shop\" does and compares its listing with the\n"
    "items packaged before in this home (HOME/kestrelo.sqlite): new items (never\n"
    "packaged), items whose listed price differs from the price last packaged,\n"
    "and items packaged from this shop that it no longer lists. The summary and\n"
    "one tab-separated line per change go to standard output, messages to\n"
    "standard error.\n"
    "\n"
    "Options:\n" KESTRELO_HOME_OPTION
    "  --shop ADDRESS    the shop's address (any page of the shop names it)\n"
    "  --report FILE     write the report: FILE as a CSV file (GBK, CR LF; kind,\n"
    "                    item id, title, old and new value per change) and, beside\n"
    "                    it, FILE with the extension \".html\" as a web page with one\n"
    "                    table per kind\n"
    "  --add new,changed append the rows of the new items, of the changed ones or\n"
    "                    of both to the list file, for the next generate\n"
    "  --list FILE       the list text file --add appends to (default\n"
    "                    HOME/list.txt, created when missing)\n"
    "  --details         also fetch the details of the items packaged before (with\n"
    "                    the credentials of HOME/options/credentials) and report\n"
    "                    stock changes and changed descriptions or sale properties\n" KESTRELO_HELP_OPTION
    "\n"
    "Ctrl-C once stops the check without a report; a second Ctrl-C ends the\n"
    "program at once.\n"
    "\n"
    "Exit status:\n"
    "  0  the shop was compared (and the report written, the rows added)\n"
    "  4  compared and reported, but the rows could not be added to the list file\n"
    "  1  no report: no store in the home (nothing packaged yet), the shop's\n"
    "     listing did not come whole, no usable credentials for --details, the\n"
    "     report not writable, or stopped by Ctrl-C\n"
    "  2  wrong usage (no shop address, --report naming an \".html\" file, a\n"
    "     report that is or lies inside a file the program keeps, ...)\n";

// Status 1 does not prove that no workbook was written, since a failed --open gives it too. 130 is
// 128 plus 2, the number of SIGINT; SIGTERM shares it, as in watch(), which calls _exit(130) for
// either signal when no handler is set.
const char kSpreadsheetHelp[] =
    "usage: " KESTRELO_USAGE_SPREADSHEET
    "\n"
    "Writes HOME/temp.xls, a BIFF8 workbook holding the rows of the list file,\n"
    "and prints its path.\n"
    "\n"
    "Options:\n" KESTRELO_HOME_OPTION
    "  --list FILE       the list text file to copy (default HOME/list.txt)\n"
    "  --open            open the workbook with the desktop's default program\n"
    "                    (xdg-open)\n" KESTRELO_HELP_OPTION
    "\n"
    "Exit status:\n"
    "  0  workbook written\n"
    "  1  list file unreadable, workbook not writable, or --open could not\n"
    "     start the opener (the workbook is written then)\n"
    "  2  wrong usage\n"
    "  130  stopped by Ctrl-C or SIGTERM (an older workbook stays as it was)\n";

// "--since YYYY-MM-DD" takes a line of its own: two blanks and 18 characters reach column 20,
// which leaves no gap before the description. An empty catalogue counts as success, unlike an
// unusable store.
const char kCatalogueHelp[] =
    "usage: " KESTRELO_USAGE_CATALOGUE
    "\n"
    "Lists the items packaged by the runs of this home (HOME/kestrelo.sqlite),\n"
    "oldest first, one line per item and package: the time, the item id, the\n"
    "shop (its host, where the item was collected from a shop or a category),\n"
    "the title, the price and stock as the service gave them (before the run's\n"
    "price adjustment), hashes of the sale-property combinations and of the\n"
    "description, and the package. Standard output, UTF-8, a header line first.\n"
    "\n"
    "Options:\n" KESTRELO_HOME_OPTION
    "  --shop ADDRESS    only the items of this shop (any address of it: its home\n"
    "                    page, a category, its search page)\n"
    "  --since YYYY-MM-DD\n"
    "                    only the items packaged on that day (local time) or later\n"
    "  --csv             comma-separated values (quoted where needed, CR LF)\n"
    "                    instead of tab-separated lines\n" KESTRELO_HELP_OPTION
    "\n"
    "Exit status:\n"
    "  0  listed (also when nothing was packaged yet)\n"
    "  1  the store cannot be used (named on standard error)\n"
    "  2  wrong usage (also a --since that is no day, a --shop without a host)\n";

// The statuses carry the meanings they have for generate, which the demo runs over the collected
// items, so the two lists have to be kept in step. run returns runDemo's value unchanged.
const char kDemoHelp[] =
    "usage: " KESTRELO_USAGE_DEMO
    "\n"
    "Tries the program without an account: starts the sandbox marketplace inside\n"
    "the process on loopback, makes a fresh home under /tmp pointing at it\n"
    "(settings and credentials), collects one shop's items into its list as\n"
    "\"collect --shop\" does, runs \"generate\" over them and prints where the\n"
    "package, its picture folder and the rewritten list are. Nothing but\n"
    "loopback is used. The demo takes no options but --help.\n"
    "\n"
    "Options:\n" KESTRELO_HELP_OPTION
    "\n"
    "Exit status:\n"
    "  0  package written and every item packaged\n"
    "  3  package written but some items failed\n"
    "  4  package written but the list file could not be rewritten\n"
    "  1  nothing written (the sandbox could not start, nothing was listed, ...)\n"
    "  2  wrong usage\n";

// clang-format on
}  // namespace

// Compares the whole name, case included: "demo" matches, "Demo", "dem" and an empty name do not.
// The result points at an array that lasts as long as the program, so the caller does not free it.
const char* commandHelp(std::string_view command)
{
    // run has no test of its own for generate: a known command that none of its branches takes
    // goes on into generate's option loop. A name added here without a branch there would
    // therefore run as generate.
    if (command == "generate") {
        return kGenerateHelp;
    }
    if (command == "collect") {
        return kCollectHelp;
    }
    if (command == "changes") {
        return kChangesHelp;
    }
    if (command == "spreadsheet") {
        return kSpreadsheetHelp;
    }
    if (command == "catalogue") {
        return kCatalogueHelp;
    }
    if (command == "demo") {
        return kDemoHelp;
    }
    // Options in the wrong place end up here too: for "--list" ahead of the command, run sees the
    // leading dash and reports "unknown option: --list", while "pack" is reported as an unknown
    // command.
    return nullptr;
}

}  // namespace kestrelo::cli
