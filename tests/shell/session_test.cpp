/*
 * Runs a Session against a scratch home folder and checks what reaches its list, log, settings and
 * run, and tests the progress and clock formatting apart from any session. The session tests write
 * files under the home folder first, then call the load methods, because a Session takes nothing
 * from options.ini until loadSettings is called. Shutdown is tested with a crawl and a run started
 * against a local sandbox server. List imports report through an observer, so that test waits on a
 * condition variable instead of polling.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "intake/link_intake.h"
#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

// Gives each test its own home folder with the "options" subfolder already made, so tests can
// write credentials and settings without sharing state.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home_ / "options"); }

    void writeCredentials(const std::string& text, mode_t mode = 0600)
    {
        // A failed ASSERT returns from this helper only, so the calling test carries on with no
        // credentials file and fails at its own checks.
        ASSERT_TRUE(test::writeFile(home_ / "options" / "credentials", text));
        ::chmod((home_ / "options" / "credentials").c_str(), mode);
    }

    // Must stay declared before home_, since members are initialised in declaration order and
    // home_ is read from scratch_.path().
    test::ScratchFolder scratch_{"session"};
    const fs::path home_ = scratch_.path();
};

TEST_F(SessionTest, CredentialsAndSettingsComeFromTheHomeFolder)
{
    Session session(home_);
    // One comment line and one key with its secret, which is why the ring must hold exactly one
    // entry.
    writeCredentials("# demo\nkey01 secret01\n");
    ASSERT_TRUE(test::writeFile(session.settingsFile(), "[SAVE]\r\ntype=4\r\n[SERVICE]\r\nitem_host=127.0.0.1:9\r\n"));

    EXPECT_TRUE(session.loadCredentials().ok);
    EXPECT_EQ(session.ring().size(), 1);
    const LoadedSettings loaded = session.loadSettings();
    EXPECT_TRUE(loaded.fileRead);
    EXPECT_EQ(session.settings().layout(), PackageFormat::Layout4X);
    EXPECT_EQ(session.service().itemHost, "127.0.0.1:9");
    EXPECT_EQ(session.intake().addressLabel(), "商品地址：");

    session.setDefaultSavePath();
    const std::string path = session.packagePath().packagePath();
    // rfind with position 0 can match only at the start, so this is a prefix test: the default
    // path has to begin with the home folder's "/csv".
    EXPECT_EQ(path.rfind(home_.string() + "/csv", 0), 0u) << path;
    // The picture folder is the package path without its ".csv" ending, so the two sit side by
    // side under the same name.
    EXPECT_EQ(session.packagePath().pictureFolder() + ".csv", path);
}

TEST_F(SessionTest, RefusedCredentialsLeaveTheRingEmptyAndSayWhichFile)
{
    Session session(home_);
    // The text is well formed and the same key line loads under mode 0600 in the test above, so
    // the group and world read bits are what cause the refusal.
    writeCredentials("key01 secret01\n", 0644);
    const CredentialRing::LoadResult result = session.loadCredentials();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(session.ring().empty());
    EXPECT_NE(result.error.find("credentials"), std::string::npos) << result.error;
    // The error may name the file but must not repeat the secret it holds.
    EXPECT_EQ(result.error.find("secret01"), std::string::npos);
}

TEST_F(SessionTest, ShutdownEndsACrawlAndARunPromptly)
{
    sandbox::Sandbox server;
    sandbox::SandboxOptions options;
    options.itemsPerShop = 60;
    ASSERT_TRUE(server.start(options));
    sandbox::Knobs knobs;
    // Both kinds of request are set to hang, so the crawl and the run are each still in progress
    // when shutdown is called.
    knobs.hang = sandbox::ShopPages | sandbox::Service;
    server.setKnobs(knobs);
    ASSERT_TRUE(test::writeFile(home_ / "options" / "options.ini", server.serviceSection()));
    std::string credentials;
    for (const auto& credential : server.credentials()) {
        credentials += credential.key + " " + credential.secret + "\n";
    }
    writeCredentials(credentials);

    Session session(home_);
    ASSERT_TRUE(session.loadCredentials().ok);
    session.loadSettings();
    session.setDefaultSavePath();
    // The run needs at least one row to work on, and the shop crawl is not expected to deliver any
    // while its pages hang.
    session.list().appendRow("a", "1", server.itemAddress(server.items()[0].id), server.items()[0].id);
    session.intake().setAddressKind(AddressKind::Shop);
    session.intake().addToList(server.shops()[0].address(), {});

    RunSetup setup;
    setup.packagePath = session.packagePath().packagePath();
    setup.pictureFolder = session.packagePath().pictureFolder();
    setup.service = session.service();
    setup.live = &session.settings();
    ASSERT_TRUE(session.run().start(setup).started);

    const auto begin = std::chrono::steady_clock::now();
    session.shutdown();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(session.run().state(), RunState::Idle);
    // A run cut off by shutdown must leave no package file behind.
    EXPECT_FALSE(fs::exists(fsPath(session.packagePath().packagePath())));
    session.shutdown();  // a second call is harmless
}

}  // namespace

// Failures are done minus successes: 5 done with 4 successes gives 1. The estimate scales elapsed
// time by the items left, so 1 of 3 done in 1499 ms leaves 2 × 1499 = 2998 ms, shown as 3 s. A
// remaining time of -1 means there is no estimate, both before the first item is done and once all
// are.
TEST(ProgressFigures, EstimateFromThePaceSoFar)
{
    struct Case {
        RunProgress now;
        long long elapsedMs;
        long long elapsed;
        long long remaining;
        int failures;
    };
    const Case cases[] = {
        {{10, 0, 0}, 5000, 5, -1, 0},     // nothing done yet: no estimate
        {{10, 5, 4}, 10000, 10, 10, 1},   // half done in 10 s
        {{10, 10, 7}, 20000, 20, -1, 3},  // all done
        {{3, 1, 1}, 1499, 1, 3, 0},       // rounded to whole seconds
    };
    for (const Case& c : cases) {
        const ProgressFigures f = progressFigures(c.now, std::chrono::milliseconds(c.elapsedMs));
        EXPECT_EQ(f.elapsedSeconds, c.elapsed);
        EXPECT_EQ(f.remainingSeconds, c.remaining);
        EXPECT_EQ(f.failures, c.failures);
        EXPECT_EQ(f.total, c.now.total);
    }
}

// Minutes and seconds are padded to two digits while hours grow freely: 360062 s is 100 × 3600 +
// 62, hence "100:01:02".
TEST(ProgressFigures, ClockText)
{
    const std::pair<long long, const char*> cases[] = {
        {0, "0:00:00"},    {59, "0:00:59"},   {61, "0:01:01"},
        {3599, "0:59:59"}, {3600, "1:00:00"}, {360000 + 62, "100:01:02"},  // hours without a bound
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(clockText(seconds), text) << seconds;
    }
}

TEST_F(SessionTest, DeleteDuplicateItemsLogsHowManyWent)
{
    Session session(home_);
    // The two rows differ in name but share the item id "7", so one of them must go and one stay.
    session.list().appendRow("a", "", "u", "7");
    session.list().appendRow("b", "", "u", "7");
    EXPECT_EQ(session.deleteDuplicateItems(), 1);
    const std::string line = test::withoutStamp(session.log().lines().back());
    EXPECT_EQ(line, "删除重复宝贝：1 个，列表还有 1 个宝贝");
}

// Intake and a run's setup are built from what the caller loaded: intake
// does not read options.ini by itself, and the command line's --layout
// reaches the run and the 4.X radio state without changing the loaded
// settings.
TEST_F(SessionTest, IntakeAndRunSetupUseWhatTheCallerLoaded)
{
    Session session(home_);
    ASSERT_TRUE(test::writeFile(session.settingsFile(), "[SAVE]\r\ntype=4\r\n[SERVICE]\r\nitem_host=127.0.0.1:9\r\n"));
    // The settings file already exists here, yet the defaults still apply because loadSettings has
    // not been called.
    EXPECT_EQ(session.intake().addressLabel(), "商品地址：");
    EXPECT_EQ(session.service().itemHost, ServiceConfig{}.itemHost);
    EXPECT_EQ(session.settings().layout(), PackageFormat::Layout5X);
    EXPECT_EQ(session.runSetup().fixed.layout, PackageFormat::Layout5X);

    session.loadSettings();
    session.packagePath().setPath(home_.string() + "/out.csv");
    RunSetup setup = session.runSetup();
    EXPECT_EQ(setup.packagePath, home_.string() + "/out.csv");
    EXPECT_EQ(setup.pictureFolder, home_.string() + "/out");
    EXPECT_EQ(setup.fixed.layout, PackageFormat::Layout4X);
    EXPECT_EQ(setup.service.itemHost, "127.0.0.1:9");
    // The run gets a pointer to the session's own settings alongside the fixed layout, so the
    // session has to outlive any run started from this setup.
    EXPECT_EQ(setup.live, &session.settings());
    EXPECT_TRUE(session.settings().fourXChecked());

    session.useLayout(PackageFormat::Layout5X);
    // The setup is taken again because the earlier one is a value that still holds the 4.X layout.
    setup = session.runSetup();
    EXPECT_EQ(setup.fixed.layout, PackageFormat::Layout5X);
    EXPECT_FALSE(session.settings().fourXChecked());
    EXPECT_EQ(session.settings().layout(), PackageFormat::Layout4X);  // as loaded
}

TEST_F(SessionTest, ALogThatKeepsNoLinesStillHandsEachOn)
{
    // The second argument of 0 keeps no lines in the log, so the observer is the only way to see
    // what was logged.
    Session session(home_, 0);
    std::vector<std::string> heard;
    session.log().addObserver([&heard](const std::string& line) { heard.push_back(line); });
    session.list().appendRow("a", "", "u", "7");
    session.list().appendRow("b", "", "u", "7");
    session.deleteDuplicateItems();
    EXPECT_TRUE(session.log().lines().empty());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(test::withoutStamp(heard[0]), "删除重复宝贝：1 个，列表还有 1 个宝贝");
}

// "导入列表" runs on a thread of its own: one import at a time, the list
// takes the rows in one step, a cancel before then leaves it as it was, and
// every end is told to the observer.
TEST_F(SessionTest, ImportsAListFileOnAThreadOfItsOwn)
{
    Session session(home_);
    session.list().appendRow("old", "1.00", "http://127.0.0.1:9/", "1");
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Session::ListImport> results;
    session.setImportObserver([&](const Session::ListImport& result) {
        std::lock_guard lock(mutex);
        results.push_back(result);
        ended.notify_all();
    });
    // The count is cumulative over the whole test, so the calls ask for 1, 2, then 3. Because the
    // predicate looks at the stored results, an end that arrives before the wait begins is not
    // missed.
    const auto endsHeard = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= count; });
    };

    // A FIFO holds the import in its read until the test writes.
    const fs::path fifo = home_ / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(session.importList(fifo));
    EXPECT_TRUE(session.importRunning());
    // Refused because the first import is still held in its read; the return value alone reports
    // this, and no result is added for it.
    EXPECT_FALSE(session.importList(home_ / "other.txt"));
    session.cancelImport();
    {
        // Opening a FIFO for writing blocks until a reader has it open, and closing it at the end
        // of this block gives the import its end of file. The cancel came before any row could be
        // read.
        std::ofstream writer(fifo, std::ios::binary);
        writer << "new||2||2.00||http://127.0.0.1:9/\r\n";
    }
    ASSERT_TRUE(endsHeard(1));
    // A cancelled import is not an error: the message is ok, and only replaced tells that the list
    // was left alone.
    EXPECT_TRUE(results[0].message.ok);
    EXPECT_FALSE(results[0].replaced);
    ASSERT_EQ(session.list().rowCount(), 1);
    EXPECT_EQ(session.list().row(0).name, "old");

    const fs::path file = home_ / "rows.txt";
    // Two valid rows around one unreadable line: the import goes through, counts 1 skipped line,
    // and replaces the "old" row instead of adding to it, leaving 2 rows.
    ASSERT_TRUE(test::writeFile(
        file, "a||10||1.00||http://127.0.0.1:9/a\r\nnot a row\r\nb||11||2.00||http://127.0.0.1:9/b\r\n"));
    // Starting again straight after an end was heard requires that the previous import no longer
    // counts as running by then.
    ASSERT_TRUE(session.importList(file));
    ASSERT_TRUE(endsHeard(2));
    EXPECT_TRUE(results[1].replaced);
    EXPECT_EQ(results[1].message.text, ListFiles::importedMessage().text + "（1 行无法识别，已跳过）");
    ASSERT_EQ(session.list().rowCount(), 2);
    EXPECT_EQ(session.list().row(1).itemId, "11");

    // A folder is no list file: the list stays.
    ASSERT_TRUE(session.importList(home_));
    // The start itself succeeds even for a folder; the failure arrives through the observer like
    // any other end.
    ASSERT_TRUE(endsHeard(3));
    EXPECT_FALSE(results[2].message.ok);
    EXPECT_FALSE(results[2].replaced);
    EXPECT_EQ(session.list().rowCount(), 2);
    EXPECT_FALSE(session.importRunning());
}
