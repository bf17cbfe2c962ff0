// What generate remembers in the home's store: an interrupted run continued
// by the next one (the real executable against the sandbox, killed with
// SIGKILL part-way through its run) and pictures fetched before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::count;
using kestrelo::test::readFile;

namespace {

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string utf8(const std::string& gbk) { return gbkToUtf8(gbk); }

int envNumber(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The package's rows (header block left out), in the file's order.
std::vector<std::string> packageRows(const std::string& package)
{
    std::vector<std::string> rows;
    std::size_t at = 0;
    int line = 0;
    while (at < package.size()) {
        std::size_t end = package.find("\r\n", at);
        end = end == std::string::npos ? package.size() : end + 2;
        if (++line > 3) {
            rows.push_back(package.substr(at, end - at));
        }
        at = end;
    }
    return rows;
}

// Picture names hold the time they were made: rows compare with them
// masked.
std::vector<std::string> masked(std::vector<std::string> rows)
{
    static const std::regex name("[0-9a-f]{32}:|[0-9a-f]{16}\\.");
    for (std::string& row : rows) {
        row = std::regex_replace(row, name, "#");
    }
    return rows;
}

// The names of the files below the folder.
std::set<std::string> fileNamesBelow(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            names.insert(it->path().filename().string());
        }
    }
    return names;
}

// The pictures the package refers to that are not in the picture folder.
std::vector<std::string> missingPictures(const std::string& package, const fs::path& folder)
{
    const std::set<std::string> names = fileNamesBelow(folder);
    std::vector<std::string> missing;
    static const std::regex main("([0-9a-f]{32}):[12]:");
    for (auto it = std::sregex_iterator(package.begin(), package.end(), main); it != std::sregex_iterator(); ++it) {
        if (names.count((*it)[1].str() + ".tbi") == 0) {
            missing.push_back((*it)[1].str());
        }
    }
    static const std::regex description("/([0-9a-f]{16}\\.[a-z]{3,4})");
    for (auto it = std::sregex_iterator(package.begin(), package.end(), description); it != std::sregex_iterator();
         ++it) {
        if (names.count((*it)[1].str()) == 0) {
            missing.push_back((*it)[1].str());
        }
    }
    return missing;
}

// Whether the process has ended (it waits, a zombie, for its parent).
bool ended(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class ResumeCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_ / "home";
        fs::create_directories(home_ / "options");
    }
    void TearDown() override { sandbox_.stop(); }

    void prepareHome(sandbox::SandboxOptions options)
    {
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection() + "request_timeout=5\n");
        std::string text = "# sandbox\n";
        for (const auto& credential : sandbox_.credentials()) {
            text += credential.key + " " + credential.secret + "\n";
        }
        writeFile(home_ / "options" / "credentials", text, 0600);
    }
    std::string listOf(std::size_t items)
    {
        std::string text;
        for (std::size_t i = 0; i < items; ++i) {
            const sandbox::ItemInfo& item = sandbox_.items().at(i);
            text += item.title + "||" + item.id + "||" + item.price + "||" + sandbox_.itemAddress(item.id) + "\r\n";
        }
        return text;
    }
    std::size_t detailRequests() const
    {
        return sandbox_.requestCount("/item_get") +
               sandbox_.requestCount("/office/outUserDelegate/outService4getItem.run") +
               sandbox_.requestCount("/router/rest");
    }
    // Requests for main and property pictures.
    std::size_t itemPictureRequests() const
    {
        static const std::regex picture("/img/jpg/[0-9]+_[mp][0-9]+\\.jpg");
        std::size_t n = 0;
        for (const sandbox::RecordedRequest& request : sandbox_.requests()) {
            n += std::regex_match(request.target, picture) ? 1 : 0;
        }
        return n;
    }
    // Requests for description pictures.
    std::size_t descPictureRequests() const
    {
        static const std::regex picture("/img/[a-z]+/(taobao_)?[0-9]+_d[0-9]+\\.[a-z]+(\\?.*)?");
        std::size_t n = 0;
        for (const sandbox::RecordedRequest& request : sandbox_.requests()) {
            n += std::regex_match(request.target, picture) ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> generateArgs(bool fresh = false) const
    {
        std::vector<std::string> args = {"--home",       home_.string(), "generate",       "--list",
                                         list_.string(), "--out",        package_.string()};
        if (fresh) {
            args.emplace_back("--fresh");
        }
        return args;
    }
    // A run killed with SIGKILL once its log shows `finished` items done
    // (or when it ends first).
    CliResult killedRun(std::size_t finished)
    {
        return test::runCli(dir_, generateArgs(), [finished](pid_t pid, const fs::path& out) {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ended(pid) && count(readFile(out), utf8(" 个宝贝 下载完成！\n")) < finished &&
                   std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::kill(pid, SIGKILL);
        });
    }
    // The number of items the run said it took over (-1: it said none).
    static int continuedCount(const std::string& err, int total)
    {
        const std::regex said(utf8("继续上次没有完成的生成：已完成 ([0-9]+) / ") + std::to_string(total));
        std::smatch match;
        return std::regex_search(err, match, said) ? std::stoi(match[1]) : -1;
    }
    // Every listed item's row is in the package exactly once, in the
    // list's order.
    void expectEveryItemOnce(const std::string& package, std::size_t items)
    {
        EXPECT_EQ(count(package, "\r\n"), 3u + items);
        std::size_t previous = 0;
        for (std::size_t i = 0; i < items; ++i) {
            const std::string& id = sandbox_.items().at(i).id;
            EXPECT_EQ(count(package, "," + id + ","), 1u) << id;
            const std::size_t at = package.find("," + id + ",");
            EXPECT_TRUE(at != std::string::npos && (i == 0 || at > previous)) << id << " out of the list's order";
            previous = at;
        }
    }

    test::ScratchFolder scratch_{"resume_cli"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    fs::path list_ = dir_ / "list.txt";
    fs::path package_ = dir_ / "pack.csv";
    fs::path pictures_ = dir_ / "pack";
    sandbox::Sandbox sandbox_;
};

// The package of a run killed part-way and continued equals, row for row,
// the package of a run that went through (apart from picture names, which
// hold the time), with every picture in place, and the continued run
// fetches only the items the killed one had not finished.
TEST_F(ResumeCliTest, KilledRunIsContinuedWithItsUnfinishedItemsOnly)
{
    constexpr std::size_t kItems = 20;
    sandbox::SandboxOptions options;
    options.latencyMs = 30;
    prepareHome(options);
    const std::string list = listOf(kItems);

    writeFile(list_, list);
    const CliResult whole = test::runCli(dir_, generateArgs());
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(continuedCount(whole.err, kItems), -1);
    const std::vector<std::string> wholeRows = masked(packageRows(readFile(package_)));
    ASSERT_EQ(wholeRows.size(), kItems);
    fs::remove(package_);
    fs::remove_all(pictures_);

    writeFile(list_, list);
    const CliResult killed = killedRun(6);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(readFile(list_), list);
    EXPECT_FALSE(fs::exists(package_));

    sandbox_.clearRequests();
    const CliResult continued = test::runCli(dir_, generateArgs());
    ASSERT_EQ(continued.status, 0) << continued.err;
    const int done = continuedCount(continued.err, kItems);
    EXPECT_GE(done, 6) << continued.err;
    EXPECT_LT(done, static_cast<int>(kItems));
    EXPECT_EQ(detailRequests(), kItems - static_cast<std::size_t>(done));
    const std::string package = readFile(package_);
    expectEveryItemOnce(package, kItems);
    EXPECT_EQ(masked(packageRows(package)), wholeRows);
    EXPECT_EQ(missingPictures(package, pictures_), std::vector<std::string>{});
    EXPECT_EQ(readFile(list_), "");

    // Finished: the next run over a new list starts from nothing.
    writeFile(list_, list);
    sandbox_.clearRequests();
    const CliResult again = test::runCli(dir_, generateArgs());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(continuedCount(again.err, kItems), -1);
    EXPECT_EQ(detailRequests(), kItems);
}

TEST_F(ResumeCliTest, FreshStartsAgainFromNothing)
{
    constexpr std::size_t kItems = 12;
    sandbox::SandboxOptions options;
    options.latencyMs = 30;
    prepareHome(options);
    const std::string list = listOf(kItems);
    writeFile(list_, list);
    ASSERT_EQ(killedRun(4).status, 128 + SIGKILL);

    sandbox_.clearRequests();
    const CliResult fresh = test::runCli(dir_, generateArgs(true));
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(continuedCount(fresh.err, kItems), -1) << fresh.err;
    EXPECT_EQ(detailRequests(), kItems);
    expectEveryItemOnce(readFile(package_), kItems);
}

// Runs killed at random moments and continued until one ends: each package
// complete, no item twice, none lost, the list untouched until the run that
// writes the package rewrites it. KESTRELO_CRASH_RUNS and
// KESTRELO_CRASH_ITEMS make it longer (e.g. 50 runs of 200 items);
// KESTRELO_CRASH_SEED picks the moments.
TEST_F(ResumeCliTest, RunsKilledAtRandomMomentsEndComplete)
{
    const int runs = envNumber("KESTRELO_CRASH_RUNS", 3);
    const int items = std::clamp(envNumber("KESTRELO_CRASH_ITEMS", 30), 1, 1000);
    const int seed = envNumber("KESTRELO_CRASH_SEED", 21);
    sandbox::SandboxOptions options;
    options.latencyMs = 5;
    options.itemsPerShop = (items + options.shopCount - 1) / options.shopCount;
    prepareHome(options);
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " seed " + std::to_string(seed));
        package_ = dir_ / ("pack" + std::to_string(run) + ".csv");
        const std::string list = listOf(static_cast<std::size_t>(items));
        writeFile(list_, list);
        CliResult result;
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::uniform_int_distribution<int> moment(0, items);
            result = killedRun(static_cast<std::size_t>(moment(random)));
            if (result.status != 128 + SIGKILL) {
                break;
            }
            // Killed after its rewrite of the list, the run was done;
            // before it, the list is as it was.
            const std::string after = readFile(list_);
            if (after.empty()) {
                result.status = 0;
                break;
            }
            ASSERT_EQ(after, list) << "attempt " << attempt;
        }
        if (result.status == 128 + SIGKILL) {
            result = test::runCli(dir_, generateArgs());
        }
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string package = readFile(package_);
        expectEveryItemOnce(package, static_cast<std::size_t>(items));
        EXPECT_EQ(missingPictures(package, dir_ / ("pack" + std::to_string(run))), std::vector<std::string>{});
        EXPECT_EQ(readFile(list_), "");
    }
}

// A store that cannot be opened is said and left out: the run goes on as
// without one.
TEST_F(ResumeCliTest, UnusableStoreDoesNotStopTheRun)
{
    constexpr std::size_t kItems = 4;
    prepareHome({});
    fs::create_directories(home_ / "kestrelo.sqlite");
    writeFile(list_, listOf(kItems));
    const CliResult result = test::runCli(dir_, generateArgs());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(utf8("数据库不能使用，本次不记录：")), std::string::npos) << result.err;
    expectEveryItemOnce(readFile(package_), kItems);
    EXPECT_EQ(readFile(list_), "");
    EXPECT_TRUE(fs::is_directory(home_ / "kestrelo.sqlite"));
}

// A second run over the same items takes their main, property and
// description pictures from the first run's files; a changed or missing
// file is fetched again, and --no-cache or the setting fetches them all.
TEST_F(ResumeCliTest, PicturesFetchedBeforeAreTakenFromTheirFiles)
{
    constexpr std::size_t kItems = 4;
    sandbox::SandboxOptions options;
    options.descPictures = 3;  // the first one's address holds "&amp;"
    prepareHome(options);
    writeFile(home_ / "options" / "options.ini",
              readFile(home_ / "options" / "options.ini") + "[DL_PIC]\ndownload=真\n");
    const std::size_t perItem = static_cast<std::size_t>(options.mainPictures + options.propPictures);
    const std::size_t descPerItem = static_cast<std::size_t>(options.descPictures);
    const std::string cached = utf8("  已有图片，未重新下载：");
    const auto runTo = [&](const std::string& name, bool noCache) {
        writeFile(list_, listOf(kItems));
        package_ = dir_ / (name + ".csv");
        std::vector<std::string> args = generateArgs();
        if (noCache) {
            args.emplace_back("--no-cache");
        }
        sandbox_.clearRequests();
        return test::runCli(dir_, args);
    };

    const CliResult first = runTo("first", false);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count(first.out, cached), 0u);
    EXPECT_EQ(itemPictureRequests(), kItems * perItem);
    EXPECT_EQ(descPictureRequests(), kItems * descPerItem);
    const std::string firstPackage = readFile(package_);

    const CliResult second = runTo("second", false);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count(second.out, cached), kItems * (perItem + descPerItem));
    EXPECT_EQ(itemPictureRequests(), 0u);
    EXPECT_EQ(descPictureRequests(), 0u);
    const std::string package = readFile(package_);
    expectEveryItemOnce(package, kItems);
    EXPECT_EQ(missingPictures(package, dir_ / "second"), std::vector<std::string>{});
    // The rows refer to the pictures as a download would name them (the
    // description pictures by their own folder).
    std::vector<std::string> firstRows = masked(packageRows(firstPackage));
    const std::string from = dir_.string() + "/first/";
    const std::string to = dir_.string() + "/second/";
    for (std::string& row : firstRows) {
        for (std::size_t at = row.find(from); at != std::string::npos; at = row.find(from, at + to.size())) {
            row.replace(at, from.size(), to);
        }
    }
    EXPECT_EQ(masked(packageRows(package)), firstRows);

    const CliResult fetched = runTo("third", true);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(count(fetched.out, cached), 0u);
    EXPECT_EQ(itemPictureRequests(), kItems * perItem);
    EXPECT_EQ(descPictureRequests(), kItems * descPerItem);

    // One remembered file changed (the second run's link shares it), one
    // gone, a description picture changed: all three are fetched again.
    std::vector<fs::path> files;
    fs::path descPicture;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "first")) {
        if (entry.path().extension() == ".tbi") {
            files.push_back(entry.path());
        } else if (entry.is_regular_file() && descPicture.empty()) {
            descPicture = entry.path();
        }
    }
    ASSERT_GE(files.size(), 2u);
    ASSERT_FALSE(descPicture.empty());
    writeFile(files[0], "changed");
    fs::remove(files[1]);
    writeFile(descPicture, "changed too");
    const CliResult fourth = runTo("fourth", false);
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(count(fourth.out, cached), kItems * (perItem + descPerItem) - 3);
    EXPECT_EQ(itemPictureRequests(), 2u);
    EXPECT_EQ(descPictureRequests(), 1u);
    EXPECT_EQ(missingPictures(readFile(package_), dir_ / "fourth"), std::vector<std::string>{});
    // The picture fetched again is remembered anew: a fifth run fetches
    // nothing.
    const CliResult fifth = runTo("fifth", false);
    ASSERT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_EQ(itemPictureRequests() + descPictureRequests(), 0u);

    // The setting turns it off as --no-cache does.
    writeFile(home_ / "options" / "options.ini",
              readFile(home_ / "options" / "options.ini") + "[STORE]\npicture_cache=假\n");
    const CliResult turnedOff = runTo("sixth", false);
    ASSERT_EQ(turnedOff.status, 0) << turnedOff.err;
    EXPECT_EQ(count(turnedOff.out, cached), 0u);
    EXPECT_EQ(itemPictureRequests(), kItems * perItem);
    EXPECT_EQ(descPictureRequests(), kItems * descPerItem);
}

}  // namespace
