// Generation runs against the sandbox over real loopback sockets: the real
// item-detail client on its three routes, real picture downloads, real
// files. Package bytes, picture files and log lines are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/scratch_folder.h"
#include "common/strict_csv.h"
#include "common/test_files.h"
#include "config/credential_ring.h"
#include "config/settings.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "package/generation_run.h"
#include "package/package_file.h"
#include "package/record_assembly.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"
#include "support/profile_file.h"

using namespace kestrelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrelo::test::readFile;

namespace {

// Counts the lines that contain the text, not how often it occurs, so a line holding it twice
// counts once. Callers add the surrounding spaces or the line end where a shorter text would match
// other lines too.
int countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Cuts at each CRLF without looking at quotes, so it fits packages whose fields hold no line
// breaks. A CRLF at the very end adds no empty row, and a last row without one is kept: "a\r\nb"
// and "a\r\nb\r\n" both give two rows.
std::vector<std::string> splitRows(const std::string& bytes)
{
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            rows.push_back(bytes.substr(start));
            break;
        }
        rows.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return rows;
}

// The fields of one CSV row: quoted fields lose their quotes and turn
// doubled quotes into one.
std::vector<std::string> csvFields(const std::string& row)
{
    // Starts with one empty field and adds another per comma outside quotes, so a row with n such
    // commas gives n + 1 fields, and trailing empty columns are counted.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (quoted) {
            // The doubled quote has to be tested before the single one. For "a ""b""",c the pairs
            // become plain quotes, the last quote closes the field, and the result is a "b"
            // followed by c.
            if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The title as the reply carries it (XML-escaped) after record assembly's
// clean-up.
std::string packagedTitle(const std::string& title)
{
    std::string escaped;
    // Escaping one character at a time keeps the ampersands it adds from being escaped again, so
    // A&B becomes A&amp;B and not A&amp;amp;B.
    for (const char c : title) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    // The clean-up is the program's own function. Tests that use this helper check that the
    // cleaned title reaches the package, not what the clean-up itself does.
    return cleanTitle(escaped);
}

// Sets up a whole run against a local service. A test calls startSandbox first, since it fills
// setup_ and creates run_, then changes setup_ or the sandbox as needed, lists items, and runs.
// The same run_, list_ and log_ serve several runs within one test, so a later run has to tell its
// own log lines from the earlier ones.
class GenerationE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        tzset();  // before the sandbox's threads and the workers start
    }
    void TearDown() override
    {
        // The run goes first, while the sandbox still answers, so nothing of it is left working
        // against a server that has stopped.
        run_.reset();
        sandbox_.stop();
    }

    void startSandbox(sandbox::SandboxOptions options = {})
    {
        ASSERT_TRUE(sandbox_.start(options));
        ProfileFile profile;
        // The sandbox describes its addresses as a [SERVICE] section, which is read the same way
        // as one in an options file. Hosts and ports therefore pass the same checks as a user's.
        profile.parse(sandbox_.serviceSection());
        setup_.service = readServiceConfig(profile);
        // The default is 90 seconds. With 5, a request that gets no answer ends while the test is
        // still worth waiting for.
        setup_.service.requestTimeoutSeconds = 5;
        std::vector<ApiCredential> credentials;
        for (const auto& credential : sandbox_.credentials()) {
            credentials.push_back({credential.key, credential.secret});
        }
        ring_ = CredentialRing(credentials);
        setup_.packagePath = (dir_ / "shop.csv").string();
        setup_.pictureFolder = (dir_ / "shop").string();
        setup_.fixed.layout = PackageFormat::Layout5X;
        setup_.fixed.descPictureMode = DescPictureMode::All;
        setup_.fixed.pictureFailureMode = PictureFailureMode::RetryThenDelete;
        // Price, stock and the 4.X box are read through this pointer, so a test can change them
        // with settings_.setPage, while the values in fixed are set directly in setup_.
        setup_.live = &settings_;
        run_ = std::make_unique<GenerationRun>(list_, log_, ring_);
    }
    // Adds a consecutive range of the sandbox's items. A later pass can start at another index to
    // work on items it has not fetched before; an index past the end makes at() throw, which fails
    // the test.
    void listItems(std::size_t count, std::size_t first = 0)
    {
        for (std::size_t i = first; i < first + count; ++i) {
            const sandbox::ItemInfo& item = sandbox_.items().at(i);
            list_.appendRow(item.title, item.price, sandbox_.itemAddress(item.id), item.id);
        }
    }
    // For runs that end by themselves. A run that may pause needs someone to continue it, so those
    // tests call start and wait on their own.
    RunSummary runToEnd()
    {
        const GenerationRun::StartResult started = run_->start(setup_);
        EXPECT_TRUE(started.started) << started.message;
        run_->wait();
        return run_->summary();
    }
    // Reads the package and strips its header, which must match the one for the layout now in
    // setup_. The layout must therefore not be changed between the run and this call.
    std::vector<std::string> packageRows()
    {
        const std::string bytes = readFile(dir_ / "shop.csv");
        const std::string header = packageHeader(setup_.fixed.layout);
        EXPECT_EQ(bytes.compare(0, header.size(), header), 0);
        // substr throws when it starts past the end. With the smaller of the two sizes a file
        // shorter than the header gives no rows, and the comparison above reports the problem.
        return splitRows(bytes.substr(std::min(header.size(), bytes.size())));
    }
    // The commas on both sides keep an id from matching inside a longer number. The result points
    // into the vector passed in, so the caller has to keep that vector alive while using it.
    const std::string* rowOf(const std::vector<std::string>& rows, const std::string& id)
    {
        for (const std::string& row : rows) {
            if (row.find("," + id + ",") != std::string::npos) {
                return &row;
            }
        }
        return nullptr;
    }
    // The main and sale-property picture files of a row hold exactly what
    // the sandbox serves for the item's addresses, in order.
    void expectItemPictures(const std::string& row, const sandbox::ItemInfo& item)
    {
        // An entry is a 32-digit hex name, two numbers, and a text that may be empty, closed by
        // |;. The first group is the name under which the picture lies on disk.
        const std::regex entry("([0-9a-f]{32}):([0-9]):([0-9]+):([^|,\"]*)\\|;");
        std::vector<std::string> names;
        for (std::sregex_iterator it(row.begin(), row.end(), entry), end; it != end; ++it) {
            names.push_back((*it)[1]);
        }
        // Main pictures come first and sale-property pictures after them. The file bytes are
        // compared by index, so this order has to match that of the entries in the row.
        std::vector<std::string> addresses = item.mainPictures;
        addresses.insert(addresses.end(), item.propPictures.begin(), item.propPictures.end());
        // Has to stop the check on a mismatch: the loop below uses one index for both lists and
        // would otherwise read past the end of the shorter one.
        ASSERT_EQ(names.size(), addresses.size()) << item.id;
        for (std::size_t k = 0; k < names.size(); ++k) {
            // Drops the scheme and host, since the sandbox looks its pictures up by path.
            const std::string path = addresses[k].substr(addresses[k].find("/img/"));
            EXPECT_EQ(readFile(dir_ / "shop" / (names[k] + ".tbi")), sandbox_.pictureBytes(path))
                << item.id << " picture " << k;
        }
    }
    // Every local reference of the description exists, and the pictures
    // with plain addresses hold the sandbox's bytes under their names.
    void expectDescriptionPictures(const std::string& row, const sandbox::ItemInfo& item)
    {
        const std::string prefix = "file://" + setup_.pictureFolder + "/";
        std::size_t at = 0;
        int references = 0;
        while ((at = row.find(prefix, at)) != std::string::npos) {
            const std::size_t end = row.find_first_of("\"", at);
            ASSERT_NE(end, std::string::npos);
            const std::string path = row.substr(at + 7, end - at - 7);
            EXPECT_TRUE(fs::exists(fsPath(path))) << path;
            ++references;
            at = end;
        }
        // Without this a description that lost all its pictures would pass, because the loop would
        // have nothing to check.
        EXPECT_GT(references, 0) << item.id;
        // An original address left in the row would mean that the picture was not replaced by its
        // local copy.
        EXPECT_EQ(row.find("http://" + sandbox_.host() + "/img/jpg/" + item.id + "_d"), std::string::npos);
    }

    // The order of the members matters: dir_ is initialized from scratch_, and run_ comes last so
    // that it is destroyed before the list, log and ring it was created with.
    test::ScratchFolder scratch_{"e2e"};
    const fs::path dir_ = scratch_.path();
    sandbox::Sandbox sandbox_;
    ItemList list_;
    RunLog log_;
    CredentialRing ring_;
    GenerationSettings settings_;
    RunSetup setup_;
    std::unique_ptr<GenerationRun> run_;
};

TEST_F(GenerationE2E, ThirtyItemsOverAllRoutesWithAnExhaustedCredential)
{
    startSandbox();
    // One credential of the second proxy answers with an error from the start. Items that meet it
    // have to be asked for again and still arrive, so the run is expected to log retries but no
    // final failure.
    sandbox_.setCredentialExhausted(sandbox_.credential(sandbox::ServiceRoute::SecondProxy, 0).key, true);
    listItems(30);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.total, 30);
    EXPECT_EQ(summary.successCount, 30);
    EXPECT_EQ(summary.failureCount, 0);
    EXPECT_TRUE(summary.written);
    // Packaged items leave the list, so a run without failures empties it.
    EXPECT_EQ(list_.rowCount(), 0);

    const std::vector<std::string> lines = log_.lines();
    const int retries = countLines(lines, "个宝贝下载失败！正在重试！");
    EXPECT_GT(retries, 0);
    EXPECT_EQ(countLines(lines, "请联系工具开始页下方的在线客服！"), 0);
    const std::size_t first = sandbox_.requestCount("/item_get");
    const std::size_t second = sandbox_.requestCount("/office/outUserDelegate/outService4getItem.run");
    const std::size_t gateway = sandbox_.requestCount("/router/rest");
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, 0u);
    EXPECT_GT(gateway, 0u);
    // Each item costs one request, plus one for each logged retry. With 4 retries, for example,
    // the three routes together must have seen 34, so a request that is sent twice without a log
    // line would show.
    EXPECT_EQ(first + second + gateway, 30u + static_cast<std::size_t>(retries));
    // The CRLF belongs to the search text: the closing line of the run starts with the same words
    // and goes on with the totals, and would otherwise be counted as well.
    EXPECT_EQ(countLines(lines, " 个宝贝 下载完成！\r\n"), 30);
    EXPECT_EQ(countLines(lines, " 个宝贝 下载完成！成功： 30 失败：0 正在写文件...\r\n"), 1);
    EXPECT_EQ(countLines(lines, " 文件写成功！\r\n"), 1);

    const std::vector<std::string> rows = packageRows();
    ASSERT_EQ(rows.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        const sandbox::ItemInfo& item = sandbox_.items()[i];
        // Looks rows up by id because items are worked on in parallel routes and no order of rows
        // is promised here.
        const std::string* row = rowOf(rows, item.id);
        ASSERT_NE(row, nullptr) << item.id;
        const std::vector<std::string> fields = csvFields(*row);
        ASSERT_EQ(fields.size(), 48u) << *row;
        EXPECT_EQ(fields[0], packagedTitle(item.title));                                      // title
        EXPECT_EQ(fields[7], item.price);                                                     // price, not adjusted
        EXPECT_EQ(fields[36], item.id);                                                       // num_id
        EXPECT_NE(fields[20].find("file://"), std::string::npos);                             // description
        EXPECT_NE(fields[47].find("<img>" + setup_.pictureFolder + "/"), std::string::npos);  // wireless_desc
        expectItemPictures(*row, item);
        expectDescriptionPictures(*row, item);
    }
    // With the sandbox's standard options an item has 7 main and sale-property pictures together,
    // which makes 210 files for 30 items. The comparison adds 1 for each file with that extension
    // and 0 for others.
    std::size_t tbi = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "shop")) {
        tbi += entry.path().extension() == ".tbi";
    }
    EXPECT_EQ(tbi, 30u * 7u);
}

TEST_F(GenerationE2E, ErrorReplyKeptAfterTheLastRetryAndUnparsableReplies)
{
    startSandbox();
    // A ring of one exhausted credential: fetched twice, given up, no row.
    const sandbox::SandboxCredential only = sandbox_.credential(sandbox::ServiceRoute::Gateway, 0);
    // Replaces the ring after run_ was created. The test counts on the run working with this very
    // object, so that from now on it has one credential and uses just the gateway.
    ring_ = CredentialRing({{only.key, only.secret}});
    sandbox_.setCredentialExhausted(only.key, true);
    listItems(3);
    RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 0);
    EXPECT_EQ(summary.failureCount, 3);
    // Nothing packaged, nothing written.
    EXPECT_FALSE(summary.written);
    EXPECT_FALSE(fs::exists(dir_ / "shop.csv"));
    EXPECT_EQ(list_.rowCount(), 3);
    // Three items, each asked for once and retried once, make 6 requests. The failed items also
    // stay in the list, ready for another run.
    EXPECT_EQ(sandbox_.requestCount("/router/rest"), 6u);
    std::vector<std::string> lines = log_.lines();
    EXPECT_EQ(countLines(lines, "个宝贝下载失败！正在重试！"), 3);
    EXPECT_EQ(countLines(lines, "个宝贝下载失败！####################请联系工具开始页下方的在线客服！"), 3);
    // This line marks the end of work on an item and appears for failures too, so it must not be
    // taken as a sign of success.
    EXPECT_EQ(countLines(lines, " 个宝贝 下载完成！\r\n"), 3);
    EXPECT_EQ(sandbox_.requestCount("/img/"), 0u);

    // Cut-off replies read as no error: not retried, no row.
    sandbox_.setCredentialExhausted(only.key, false);
    sandbox::Knobs knobs;
    knobs.malformedXml = true;
    sandbox_.setKnobs(knobs);
    // Forgets the requests of the first run, so that the count below is that of the second alone:
    // 3 items, asked for once each. The log is not cleared, and its old length is kept instead to
    // cut off the earlier lines.
    sandbox_.clearRequests();
    const std::size_t before = log_.lines().size();
    summary = runToEnd();
    EXPECT_EQ(summary.successCount, 0);
    EXPECT_EQ(summary.failureCount, 3);
    EXPECT_EQ(sandbox_.requestCount("/router/rest"), 3u);
    lines = log_.lines();
    const std::vector<std::string> these(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(countLines(these, "正在重试"), 0);
    EXPECT_EQ(list_.rowCount(), 3);
}

TEST_F(GenerationE2E, ItemsWithoutPictures)
{
    sandbox::SandboxOptions none;
    none.mainPictures = 0;
    none.propPictures = 0;
    none.descPictures = 0;
    startSandbox(none);
    listItems(4);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 4);
    for (const std::string& row : packageRows()) {
        EXPECT_EQ(row.find(".tbi"), std::string::npos);
        EXPECT_FALSE(std::regex_search(row, std::regex("[0-9a-f]{32}:[0-9]:")));
    }
    // The picture folder is created even though nothing goes into it; is_empty would throw if it
    // were missing.
    EXPECT_TRUE(fs::is_empty(dir_ / "shop"));
    EXPECT_EQ(countLines(log_.lines(), "张 宝贝主图数据"), 0);
    // Two such lines are expected for each of the 4 items, even though there is no picture to work
    // on.
    EXPECT_EQ(countLines(log_.lines(), "个宝贝   宝贝主图数据！"), 8);
}

TEST_F(GenerationE2E, ItemsWithManyPictures)
{
    // 12 main and 6 property pictures give 18 entries in a row, which takes the picture numbers
    // past one digit, and 25 description pictures make up the largest description in these tests.
    // All of them have to come out complete and in order.
    sandbox::SandboxOptions many;
    many.mainPictures = 12;
    many.propPictures = 6;
    many.descPictures = 25;
    startSandbox(many);
    listItems(3);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 3);
    const std::vector<std::string> rows = packageRows();
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string* row = rowOf(rows, sandbox_.items()[i].id);
        ASSERT_NE(row, nullptr);
        expectItemPictures(*row, sandbox_.items()[i]);
        expectDescriptionPictures(*row, sandbox_.items()[i]);
    }
}

// A pacing with short waits of its own (a server's Retry-After still
// counts), unlimited on loopback as by default.
PacingPolicy quickPacing(int troublesBeforePause, int retriesPerItem)
{
    PacingPolicy policy;
    policy.maxRequestsPerSecond = 0;
    // Back-offs of the run's own making start at 10 ms and stop growing at 20 ms, which keeps
    // tests with many refusals short.
    policy.firstBackoff = 10ms;
    policy.backoffCap = 20ms;
    // The number of back-offs in a row after which the run pauses itself. Tests that must run
    // through without a pause pass 0.
    policy.troublesBeforePause = troublesBeforePause;
    policy.retriesPerItem = retriesPerItem;
    return policy;
}

TEST_F(GenerationE2E, PictureFailures)
{
    sandbox::SandboxOptions options;
    options.failingDescPictures = true;  // a missing picture and the blank pixel in every description
    options.descPictures = 3;
    startSandbox(options);
    // Each description has two pictures that cannot be used. Keep logs nothing and leaves their
    // addresses, Delete logs two removals, and RetryThenDelete logs two new attempts before they
    // are dropped.
    struct Case {
        PictureFailureMode mode;
        int deleteLines;
        int retryLines;
    };
    for (const Case& c : {Case{PictureFailureMode::Keep, 0, 0}, Case{PictureFailureMode::Delete, 2, 0},
                          Case{PictureFailureMode::RetryThenDelete, 0, 2}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        list_.deleteAll();
        listItems(1);
        setup_.fixed.pictureFailureMode = c.mode;
        // The log goes on across the runs of this test. Remembering its length lets each pass look
        // at its own lines.
        const std::size_t before = log_.lines().size();
        const RunSummary summary = runToEnd();
        EXPECT_EQ(summary.successCount, 1);
        const std::vector<std::string> all = log_.lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(countLines(these, " 个宝贝 描述图片 字节集为0 已经删除 "), c.deleteLines);
        EXPECT_EQ(countLines(these, " 个宝贝 描述图片 字节集为0 正在重新下载 "), c.retryLines);
        // Both failures are pass A pictures: no "重新下载失败" line there.
        EXPECT_EQ(countLines(these, "重新下载失败"), 0);
        const std::vector<std::string> rows = packageRows();
        ASSERT_EQ(rows.size(), 1u);
        // Both addresses must still be in the row when pictures are kept and must be gone in the
        // other two modes, whether the picture was missing or blank.
        const bool kept = c.mode == PictureFailureMode::Keep;
        const sandbox::ItemInfo& item = sandbox_.items()[0];
        EXPECT_EQ(rows[0].find("http://" + sandbox_.host() + "/img/missing/" + item.id) != std::string::npos, kept);
        EXPECT_EQ(rows[0].find("http://" + sandbox_.host() + "/img/blank/" + item.id) != std::string::npos, kept);
    }

    // Main and property pictures cut off mid-body: each is tried once more,
    // then left out (no file, no entry) with a line saying why; the item is
    // packaged and counted as missing pictures. The description pictures
    // fail too and are dropped after the retry.
    // One reset at a time: no burst here (resets in a burst back the host
    // off, see the fault matrix), so each picture fails as cut off.
    PacingPolicy oneAtATime = quickPacing(0, 2);
    // A number that is out of reach here, so that resets do not count as a burst and the run does
    // not hold back from the host.
    oneAtATime.resetsInABurst = 1000000;
    HostPacing resets(oneAtATime);
    setup_.pacing = &resets;
    sandbox::Knobs knobs;
    knobs.resetMidBody = sandbox::Pictures;
    sandbox_.setKnobs(knobs);
    list_.deleteAll();
    listItems(1, 1);
    const auto countTbi = [&] {
        std::size_t count = 0;
        for (const auto& file : fs::directory_iterator(dir_ / "shop")) {
            count += file.path().extension() == ".tbi";
        }
        return count;
    };
    // The earlier passes left their files in this folder, so the check at the end compares the
    // count before and after instead of expecting none.
    const std::size_t tbiFiles = countTbi();
    std::size_t before = log_.lines().size();
    RunSummary cut = runToEnd();
    EXPECT_EQ(cut.successCount, 1);
    // An item that lacks pictures is still a success, with a count of its own beside the
    // successes.
    EXPECT_EQ(cut.itemsWithMissingPictures, 1);
    const std::vector<std::string> rows = packageRows();
    ASSERT_EQ(rows.size(), 1u);
    const std::regex entry("([0-9a-f]{32}):[0-9]:[0-9]+:[^|,\"]*\\|;");
    EXPECT_FALSE(std::regex_search(rows[0], entry));
    EXPECT_EQ(rows[0].find("file://"), std::string::npos);
    {
        const std::vector<std::string> all = log_.lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
        // One line for each of the item's 7 main and property pictures. The description pictures
        // fail as well but are reported with other words.
        EXPECT_EQ(countLines(these, "  图片不可用，未保存："), 7);
    }
    EXPECT_EQ(tbiFiles, countTbi());  // no file for a picture left out

    // Pictures answered with a 404 page: unusable for main and property
    // pictures (left out after one more try, the log names the status) as
    // for description pictures (dropped).
    setup_.pacing = nullptr;
    knobs = sandbox::Knobs();
    knobs.notFound = sandbox::Pictures;
    sandbox_.setKnobs(knobs);
    list_.deleteAll();
    listItems(1, 2);
    before = log_.lines().size();
    const RunSummary notFound = runToEnd();
    EXPECT_EQ(notFound.successCount, 1);
    EXPECT_EQ(notFound.itemsWithMissingPictures, 1);
    const std::vector<std::string> notFoundRows = packageRows();
    ASSERT_EQ(notFoundRows.size(), 1u);
    EXPECT_FALSE(std::regex_search(notFoundRows[0], entry));
    EXPECT_EQ(notFoundRows[0].find("file://"), std::string::npos);
    const std::vector<std::string> all = log_.lines();
    const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(countLines(these, "（服务返回 HTTP 404）"), 7);
    // The number of description pictures is read from the item, since each of them is answered
    // with 404 and each has to be retried once.
    const int described = static_cast<int>(sandbox_.items()[2].descPictures.size());
    EXPECT_EQ(countLines(these, " 个宝贝 描述图片 字节集为0 正在重新下载 "), described);
}

TEST_F(GenerationE2E, TaobaoOnlyFetchesOnlyMarketplacePictures)
{
    startSandbox();
    setup_.fixed.descPictureMode = DescPictureMode::TaobaoOnly;
    listItems(2);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 2);
    int skipped = 0;
    int fetched = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        // Sorts the addresses the way the mode is expected to: those that contain "taobao" are
        // fetched and the others are skipped.
        for (const std::string& address : sandbox_.items()[i].descPictures) {
            (address.find("taobao") == std::string::npos ? skipped : fetched) += 1;
        }
    }
    // Both kinds have to occur in the two items, otherwise one half of the checks below would pass
    // without having tested anything.
    ASSERT_GT(skipped, 0);
    ASSERT_GT(fetched, 0);
    EXPECT_EQ(countLines(log_.lines(), "  非淘宝空间图片 已跳过\r\n"), skipped);
    // The main and sale-property pictures, and the marketplace's pictures.
    EXPECT_EQ(sandbox_.requestCount("/img/"), 2u * 7u + static_cast<std::size_t>(fetched));
    for (const std::string& row : packageRows()) {
        std::size_t at = 0;
        // Walks over the remote addresses still in the row. Skipped pictures keep theirs, so
        // finding some is fine, but none of them may be one that should have been replaced by a
        // local file.
        while ((at = row.find("http://" + sandbox_.host() + "/img/", at)) != std::string::npos) {
            const std::size_t end = row.find('"', at);
            EXPECT_EQ(row.substr(at, end - at).find("taobao"), std::string::npos);
            at = end;
        }
        EXPECT_NE(row.find("file://"), std::string::npos);
    }
}

TEST_F(GenerationE2E, PauseThenContinueAgainstTheService)
{
    sandbox::SandboxOptions options;
    options.latencyMs = 20;
    options.descPictures = 2;
    startSandbox(options);
    listItems(15);
    ASSERT_TRUE(run_->start(setup_).started);
    // Pausing after 3 of 15 items makes sure that there is work under way and work left.
    while (run_->progress().done < 3) {
        std::this_thread::sleep_for(5ms);
    }
    run_->pauseOrContinue();
    // Pausing lets requests already sent finish. With 20 ms of latency they are long done after
    // this wait, and from then on neither requests nor log lines may be added.
    std::this_thread::sleep_for(300ms);  // the requests under way end
    const std::size_t requests = sandbox_.requests().size();
    const std::size_t lines = log_.lines().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sandbox_.requests().size(), requests);
    EXPECT_EQ(log_.lines().size(), lines);
    run_->pauseOrContinue();
    run_->wait();
    const RunSummary summary = run_->summary();
    EXPECT_EQ(summary.successCount, 15);
    const std::size_t service = sandbox_.requestCount("/item_get") +
                                sandbox_.requestCount("/office/outUserDelegate/outService4getItem.run") +
                                sandbox_.requestCount("/router/rest");
    // One request per item shows that continuing picks up where the run stopped and fetches
    // nothing a second time.
    EXPECT_EQ(service, 15u);
    EXPECT_EQ(packageRows().size(), 15u);
}

TEST_F(GenerationE2E, ThrottledServiceIsWaitedForAndNoItemFails)
{
    sandbox::SandboxOptions options;
    // Without pictures the service calls are the only traffic, so the limit acts on them alone.
    options.mainPictures = 0;
    options.propPictures = 0;
    options.descPictures = 0;
    startSandbox(options);
    sandbox::Knobs knobs = sandbox_.knobs();
    knobs.rateLimit = 3;  // Retry-After: 1
    sandbox_.setKnobs(knobs);
    // No pause, and up to 50 retries per item, so that 10 items can get through a limit of 3
    // without one of them running out of attempts.
    HostPacing pacing(quickPacing(0, 50));
    setup_.pacing = &pacing;
    listItems(10);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 10);
    EXPECT_EQ(summary.failureCount, 0);
    EXPECT_EQ(packageRows().size(), 10u);
    const auto lines = log_.lines();
    EXPECT_GT(countLines(lines, "服务限流：429"), 0);
    EXPECT_EQ(countLines(lines, "获取失败"), 0);
    long long throttled = 0;
    // The figures are kept per host; their sum shows that the refusals were counted as throttling
    // and not just logged.
    for (const HostFigures& host : pacing.figures()) {
        throttled += host.throttled;
    }
    EXPECT_GT(throttled, 0);
}

// The figures of the summary are those the sandbox counted: every request
// the run sent reached the one host it talked to, and each 429 it answered
// is one the run counted as throttled; the log and the summary say the same.
TEST_F(GenerationE2E, HostFiguresAreWhatTheSandboxCounted)
{
    sandbox::SandboxOptions options;
    options.mainPictures = 0;
    options.propPictures = 0;
    options.descPictures = 0;
    startSandbox(options);
    sandbox::Knobs knobs = sandbox_.knobs();
    knobs.rateLimit = 8;  // Retry-After: 1
    sandbox_.setKnobs(knobs);
    HostPacing pacing(quickPacing(0, 50));
    setup_.pacing = &pacing;
    // The process talked to another host before: not the run's.
    ASSERT_TRUE(pacing.forHost("other.example:81").acquire().granted);
    listItems(12);
    // Measured around the whole run, so that the working time the run reports has an upper bound
    // that does not come from the run.
    const auto begin = std::chrono::steady_clock::now();
    const RunSummary summary = runToEnd();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(summary.successCount, 12);
    EXPECT_EQ(summary.failureCount, 0);

    const std::vector<sandbox::RecordedRequest> requests = sandbox_.requests();
    const auto throttled = std::count_if(requests.begin(), requests.end(),
                                         [](const sandbox::RecordedRequest& r) { return r.refusedStatus == 429; });
    ASSERT_GT(throttled, 0);  // the limit was met
    ASSERT_EQ(summary.hosts.size(), 1u);
    const HostFigures& host = summary.hosts[0];
    EXPECT_EQ(host.host, sandbox_.host());
    EXPECT_EQ(host.requests, static_cast<long long>(requests.size()));
    // Each of the 12 items needs one request that succeeds, and each refused one comes on top.
    // With 5 refusals, for example, both sides must count 17.
    EXPECT_EQ(host.requests, 12 + throttled);
    EXPECT_EQ(host.throttled, throttled);
    EXPECT_GE(host.backoffs, 1);
    // Several requests can be refused at about the same time and share one back-off, so there may
    // be fewer back-offs than refusals but not more.
    EXPECT_LE(host.backoffs, host.throttled);
    EXPECT_EQ(host.blocks, 0);
    EXPECT_EQ(pacing.figures().size(), 2u);

    EXPECT_EQ(summary.itemsWorked, 12);
    EXPECT_GT(summary.workingTime.count(), 0);
    EXPECT_LE(summary.workingTime, took);
    // Builds the texts from the summary again and looks for them in the log, which proves that
    // both show the same figures. The host's text is also spelled out once below, so that a change
    // to its wording is noticed.
    const FigureTexts texts = figureTexts(summary);
    const auto lines = log_.lines();
    ASSERT_EQ(texts.hosts.size(), 1u);
    EXPECT_EQ(countLines(lines, "  " + texts.hosts[0] + "\r\n"), 1);
    EXPECT_EQ(countLines(lines, " " + texts.pace + "\r\n"), 1);
    EXPECT_EQ(texts.hosts[0], "主机 " + sandbox_.host() + "：请求 " + std::to_string(requests.size()) + " 次，限流 " +
                                  std::to_string(throttled) + " 次，退避 " + std::to_string(host.backoffs) +
                                  " 次，被限制访问 0 次");
}

// Tells the test each time the run paused itself.
class SelfPauseWatch : public GenerationRunObserver {
public:
    // Called by the run while the test thread waits, so the list is changed under the mutex and
    // the waiting thread is woken.
    void pausedItself(const std::string& why, std::chrono::milliseconds) override
    {
        std::lock_guard lock(mutex_);
        whys_.push_back(why);
        changed_.notify_all();
    }
    // Remembers whether the run is idle. Without this a test waiting for a pause would hang once
    // the run ended without another one.
    void stateChanged(RunState state, const RunCommands&) override
    {
        std::lock_guard lock(mutex_);
        idle_ = state == RunState::Idle;
        changed_.notify_all();
    }
    // Waits for a self pause after the first `seen`, or the run's end;
    // true for a pause.
    bool waitForPause(std::size_t seen)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return whys_.size() > seen || idle_; });
        return whys_.size() > seen;
    }
    // Returns a copy made under the lock, so the caller can go through it while the run may still
    // add to the list.
    std::vector<std::string> whys() const
    {
        std::lock_guard lock(mutex_);
        return whys_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> whys_;
    // Starts as false, so that a wait begun before the first state change does not mistake the run
    // for one that is over.
    bool idle_ = false;
};

TEST_F(GenerationE2E, BlockedHostPausesTheRunAndContinuingPackagesEveryItem)
{
    sandbox::SandboxOptions options;
    options.mainPictures = 1;
    options.propPictures = 0;
    options.descPictures = 0;
    startSandbox(options);
    sandbox::Knobs knobs = sandbox_.knobs();
    // The sandbox starts to block after 12 requests. 15 items need at least 30 requests, one for
    // the data and one for the main picture of each, so the run is sure to meet the block.
    knobs.blockAfter = 12;
    knobs.blockPauseMs = 300;
    knobs.blockTargets = sandbox::Service | sandbox::Pictures;
    sandbox_.setKnobs(knobs);
    setup_.fixed.descPictureMode = DescPictureMode::Off;
    // The run pauses itself after 5 back-offs in a row, and 8 retries per item leave room for an
    // item to go through the refusals without being given up.
    HostPacing pacing(quickPacing(5, 8));
    setup_.pacing = &pacing;
    SelfPauseWatch watch;
    run_->setObserver(&watch);
    listItems(15);
    ASSERT_TRUE(run_->start(setup_).started);
    std::size_t pauses = 0;
    // Continues the run each time it pauses itself. The limit of 20 keeps the loop from going on
    // for good if the block were not lifted.
    while (watch.waitForPause(pauses) && pauses < 20) {
        ++pauses;
        EXPECT_EQ(run_->state(), RunState::Paused);
        // The sandbox lifts its block once the host has been left alone.
        std::this_thread::sleep_for(400ms);
        run_->pauseOrContinue();
    }
    run_->wait();
    EXPECT_GE(pauses, 1u);
    for (const std::string& why : watch.whys()) {
        EXPECT_NE(why.find("被限制访问："), std::string::npos) << why;
    }
    const RunSummary summary = run_->summary();
    // A block must cost time but no items: all 15 succeed, and the row count shows that none was
    // packaged twice.
    EXPECT_EQ(summary.successCount, 15);
    EXPECT_EQ(summary.failureCount, 0);
    const std::vector<std::string> rows = packageRows();
    EXPECT_EQ(rows.size(), 15u);
    for (const sandbox::ItemInfo& item :
         std::vector<sandbox::ItemInfo>(sandbox_.items().begin(), sandbox_.items().begin() + 15)) {
        const std::string* row = rowOf(rows, item.id);
        ASSERT_NE(row, nullptr) << item.id;
        EXPECT_NE(row->find(packagedTitle(item.title)), std::string::npos) << item.id;
    }
    // No verification page was kept as a picture.
    std::error_code ec;
    // Given an error code, the iterator does not throw if the folder cannot be opened. The loop is
    // then empty, as there would be no picture to look at.
    for (const auto& entry : fs::directory_iterator(dir_ / "shop", ec)) {
        const std::string bytes = readFile(entry.path());
        EXPECT_EQ(bytes.find("<html"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("<!DOCTYPE"), std::string::npos) << entry.path();
    }
    EXPECT_GT(countLines(log_.lines(), "访问被限制，生成已暂停，可稍后继续"), 0);
}

// Pictures of every kind under the host's rate limit and under a block of
// the picture host: each picture is asked again after the host's back-off,
// the block pauses the run, and continuing gets every picture: no item
// fails, none misses a picture, and no file is a page.
TEST_F(GenerationE2E, RefusedPicturesAreWaitedForAndNoneIsMissingOrAPage)
{
    sandbox::SandboxOptions options;
    options.mainPictures = 2;
    options.propPictures = 1;
    options.descPictures = 1;
    startSandbox(options);
    struct Case {
        std::string name;
        sandbox::Knobs knobs;
        std::string refusal;  // in the lines of pictures asked again
        bool pauses;          // the run pauses itself (after 3 back-offs in a row; never when false)
    };
    sandbox::Knobs limited;
    limited.rateLimit = 4;  // Retry-After: 1
    sandbox::Knobs blocked;
    blocked.blockAfter = 6;
    blocked.blockPauseMs = 300;
    blocked.blockTargets = sandbox::Pictures;
    // The rate limit must be sat out without a pause, while the block must lead to one. The
    // refusal text is what the log, and in the second case the reason for the pause, has to name.
    const std::vector<Case> cases = {
        {"rate limit", limited, "服务限流：429", false},
        {"block", blocked, "被限制访问：", true},
    };
    std::size_t first = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.setKnobs(c.knobs);
        list_.deleteAll();
        listItems(5, first);
        // With a threshold of 3 the block soon pauses the run. With 0 the run does not pause
        // itself, however often the rate limit refuses it.
        HostPacing pacing(quickPacing(c.pauses ? 3 : 0, 8));
        setup_.pacing = &pacing;
        SelfPauseWatch watch;
        run_->setObserver(&watch);
        const std::size_t before = log_.lines().size();
        ASSERT_TRUE(run_->start(setup_).started);
        std::size_t pauses = 0;
        while (watch.waitForPause(pauses) && pauses < 20) {
            ++pauses;
            // The sandbox lifts its block once the host has been left alone.
            std::this_thread::sleep_for(400ms);
            run_->pauseOrContinue();
        }
        run_->wait();
        // The watch lives just for this pass, so the run must let go of it before it is destroyed.
        // The next pass sets its own.
        run_->setObserver(nullptr);
        EXPECT_EQ(pauses > 0, c.pauses) << pauses;
        for (const std::string& why : watch.whys()) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
        const RunSummary summary = run_->summary();
        EXPECT_EQ(summary.successCount, 5);
        EXPECT_EQ(summary.failureCount, 0);
        // Counted apart from failures: an item may succeed and still lack a picture, so a success
        // count of 5 alone would not prove that each picture arrived.
        EXPECT_EQ(summary.itemsWithMissingPictures, 0);
        const std::vector<std::string> rows = packageRows();
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = first; i < first + 5; ++i) {
            const sandbox::ItemInfo& item = sandbox_.items()[i];
            const std::string* row = rowOf(rows, item.id);
            ASSERT_NE(row, nullptr) << item.id;
            expectItemPictures(*row, item);
            expectDescriptionPictures(*row, item);
        }
        // Goes into subfolders as well, since description pictures lie one level below the main
        // ones. A refusal page saved under a picture's name would show up here by its HTML.
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "shop")) {
            if (entry.is_regular_file()) {
                const std::string bytes = readFile(entry.path());
                EXPECT_EQ(bytes.find("<html"), std::string::npos) << entry.path();
                EXPECT_EQ(bytes.find("<!DOCTYPE"), std::string::npos) << entry.path();
            }
        }
        const std::vector<std::string> all = log_.lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
        EXPECT_GT(countLines(these, c.refusal), 0);
        EXPECT_GT(countLines(these, "稍后重试"), 0);
        EXPECT_EQ(countLines(these, "图片不可用"), 0);
        // Moves on to the next five items, so the block is tested on items 5 to 9 after the rate
        // limit on items 0 to 4.
        first += 5;
    }
}

TEST_F(GenerationE2E, StopDuringAServersBackOffEndsTheWait)
{
    sandbox::SandboxOptions options;
    options.mainPictures = 0;
    options.propPictures = 0;
    options.descPictures = 0;
    startSandbox(options);
    sandbox::Knobs knobs = sandbox_.knobs();
    knobs.rateLimit = 1;
    // If stopping did not interrupt the wait, the test would hang for about four minutes.
    knobs.retryAfterSeconds = 240;  // far longer than the test may take
    sandbox_.setKnobs(knobs);
    HostPacing pacing(quickPacing(0, 8));
    setup_.pacing = &pacing;
    listItems(4);
    ASSERT_TRUE(run_->start(setup_).started);
    // Waits for the log line that announces a later retry, so that the stop comes while at least
    // one worker is held back by the server's answer.
    while (countLines(log_.lines(), "稍后重试") == 0) {
        std::this_thread::sleep_for(5ms);
    }
    // Only the abort can end the workers' wait for the host.
    run_->stop(StopChoice::Yes);
    run_->wait();
    const RunSummary summary = run_->summary();
    EXPECT_TRUE(summary.stopped);
    // Items cut short by the stop are counted as unprocessed and not as failed, even if they had
    // already been refused.
    EXPECT_EQ(summary.failureCount, 0);
    EXPECT_GT(summary.unprocessedCount, 0);
}

TEST_F(GenerationE2E, StopWithYesAndWithNoWhileRequestsArePending)
{
    sandbox::SandboxOptions options;
    // Slow answers make sure that requests are still open when the stop comes.
    options.latencyMs = 150;
    options.mainPictures = 1;
    options.propPictures = 1;
    options.descPictures = 0;
    startSandbox(options);
    // Carried from the first pass into the second, which must leave exactly the files of the
    // package written before.
    std::size_t filesAfterYes = 0;
    for (StopChoice choice : {StopChoice::Yes, StopChoice::No}) {
        SCOPED_TRACE(choice == StopChoice::Yes ? "yes" : "no");
        // Removed so that the existence of the file tells what this pass did, and not the one
        // before.
        fs::remove(dir_ / "shop.csv");
        list_.deleteAll();
        listItems(20);
        ASSERT_TRUE(run_->start(setup_).started);
        while (run_->progress().done < 5) {
            std::this_thread::sleep_for(5ms);
        }
        run_->stop(choice);
        // stop returns only when the run is over, so no separate wait is needed before the summary
        // is read.
        EXPECT_EQ(run_->state(), RunState::Idle);
        const std::size_t lines = log_.lines().size();
        const auto countFiles = [&] {
            std::size_t files = 0;
            for (const auto& entry : fs::recursive_directory_iterator(dir_ / "shop")) {
                files += entry.is_regular_file();
            }
            return files;
        };
        const std::size_t files = countFiles();
        // Longer than the 150 ms a request takes. An answer that arrived late and was still worked
        // on would add a log line or a file in this time.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(log_.lines().size(), lines);
        EXPECT_EQ(countFiles(), files);
        const RunSummary summary = run_->summary();
        if (choice == StopChoice::Yes) {
            EXPECT_TRUE(summary.written);
            EXPECT_GE(summary.successCount, 5);
            // At least the 5 items seen as done are packaged, and fewer than 20 show that the stop
            // really cut the run short.
            EXPECT_LT(summary.successCount, 20);
            EXPECT_EQ(packageRows().size(), static_cast<std::size_t>(summary.successCount));
            EXPECT_EQ(list_.rowCount(), 20 - summary.successCount);
            // The write's line is the last but the run's figures: its pace
            // and the one host it talked to.
            const std::vector<std::string> last = log_.lines();
            ASSERT_GE(last.size(), 3u);
            EXPECT_NE(last[last.size() - 3].find(" 文件写成功！\r\n"), std::string::npos);
            EXPECT_NE(last[last.size() - 2].find(" 速度：每分钟 "), std::string::npos);
            EXPECT_NE(last.back().find("  主机 " + sandbox_.host() + "："), std::string::npos);
            // The items the stop left are not failures.
            EXPECT_TRUE(summary.stopped);
            EXPECT_EQ(summary.failureCount, 0);
            EXPECT_EQ(summary.unprocessedCount, 20 - summary.successCount);
            EXPECT_GT(files, 0u);
            filesAfterYes = files;
        } else {
            EXPECT_FALSE(fs::exists(dir_ / "shop.csv"));
            EXPECT_EQ(list_.rowCount(), 20);
            EXPECT_TRUE(summary.abandoned);
            // The pictures of this run went; the earlier package's stay.
            EXPECT_EQ(files, filesAfterYes);
        }
    }
}

TEST_F(GenerationE2E, FourXLayoutPackage)
{
    startSandbox();
    setup_.fixed.layout = PackageFormat::Layout4X;
    // The layout in fixed and the 4.X box on the live page are two separate values. Setting both
    // gives the state a user has after ticking the box and saving.
    ConfigurationValues page = settings_.page();
    page.fourXChecked = true;
    settings_.setPage(page);
    listItems(2);
    const RunSummary summary = runToEnd();
    EXPECT_EQ(summary.successCount, 2);
    const std::vector<std::string> rows = packageRows();
    ASSERT_EQ(rows.size(), 2u);
    for (const std::string& row : rows) {
        // In this layout the entry of a main picture has an empty last part, while that of a
        // property picture has a text there.
        EXPECT_TRUE(std::regex_search(row, std::regex("[0-9a-f]{32}:0:0:\\|;")));
        EXPECT_TRUE(std::regex_search(row, std::regex("[0-9a-f]{32}:1:0:[^|]+\\|;")));
    }
}

TEST_F(GenerationE2E, AwkwardTitlesAndRawQuotesGiveWholeRowsInBothLayouts)
{
    sandbox::SandboxOptions options;
    options.awkwardTitles = true;
    options.descPictures = 6;
    startSandbox(options);
    for (const PackageFormat layout : {PackageFormat::Layout5X, PackageFormat::Layout4X}) {
        SCOPED_TRACE(layout == PackageFormat::Layout5X ? "5.X" : "4.X");
        // Takes away the pictures of the other layout, so that the files found below can only come
        // from this run.
        fs::remove_all(dir_ / "shop");
        list_.deleteAll();
        listItems(4);
        setup_.fixed.layout = layout;
        const RunSummary summary = runToEnd();
        EXPECT_EQ(summary.successCount, 4);
        EXPECT_TRUE(summary.written);

        const bool fiveX = layout == PackageFormat::Layout5X;
        // Uses the strict reader instead of splitting by hand, because titles and descriptions
        // hold quotes here. A quote that was not doubled gives an error or a wrong number of
        // fields.
        const test::CsvReadResult read = test::readCsvStrict(readFile(dir_ / "shop.csv"));
        ASSERT_EQ(read.error, "");
        // The 5.X header takes up three records and the 4.X header one; the four item rows follow.
        // The two layouts also put the id and the description into different columns, and 5.X has
        // two columns more.
        const std::size_t header = fiveX ? 3 : 1;
        ASSERT_EQ(read.records.size(), header + 4);
        std::set<std::string> folders;
        for (std::size_t r = header; r < read.records.size(); ++r) {
            const test::CsvRecord& fields = read.records[r];
            ASSERT_EQ(fields.size(), fiveX ? 48u : 46u);
            const sandbox::ItemInfo* item = sandbox_.findItem(fields[fiveX ? 36 : 44]);
            ASSERT_NE(item, nullptr);
            SCOPED_TRACE(item->id);
            // The title as the reply holds it, after the clean-up.
            std::string replyTitle = item->title;
            // Some titles are sent with their quotes as they are. For the others the reply holds
            // &quot; instead, and the expected title has to start from that form.
            if (!item->rawTitleQuotes) {
                replyTitle = replaceAll(replyTitle, "\"", "&quot;");
            }
            EXPECT_EQ(fields[0], cleanTitle(replaceAll(replyTitle, "&", "&amp;")));
            EXPECT_EQ(fields[7], item->price);

            // The descriptions read back as the shop wrote them, raw quotes
            // included, and their pictures are where they point.
            const std::string& desc = fields[fiveX ? 20 : 24];
            EXPECT_NE(desc.find("<p><span style=\"font-size:14px\">【商品名称】"), std::string::npos);
            // The mobile description in the last column of 5.X refers to the same folder, so both
            // texts go through the same checks.
            std::vector<std::string> texts = {desc};
            if (fiveX) {
                texts.push_back(fields[47]);
            }
            int references = 0;
            for (const std::string& text : texts) {
                for (std::size_t at = 0; (at = text.find(setup_.pictureFolder + "/", at)) != std::string::npos;) {
                    // A path ends at the quote that closes an attribute or, in the mobile
                    // description, at the tag that closes the <img> element.
                    const std::size_t end = text.find_first_of("\"<", at);
                    ASSERT_NE(end, std::string::npos);
                    const fs::path path = fsPath(text.substr(at, end - at));
                    EXPECT_TRUE(fs::is_regular_file(path)) << path;
                    // Folder names come from titles, which can be very long here. 255 bytes is the
                    // usual limit of a file system for one name, and a quote in the name would end
                    // the path early in the description.
                    EXPECT_LE(path.parent_path().filename().string().size(), 255u);
                    EXPECT_EQ(path.parent_path().filename().string().find('"'), std::string::npos);
                    folders.insert(path.parent_path().filename().string());
                    ++references;
                    at = end;
                }
                EXPECT_EQ(text.find("http://" + sandbox_.host() + "/img/"), std::string::npos);
            }
            EXPECT_EQ(references, fiveX ? 6 : 4);  // the mobile column is the 5.X layout's
        }
        // Four titles, four folders: the two long ones share their beginning.
        EXPECT_EQ(folders.size(), 4u);
    }
}

}  // namespace
