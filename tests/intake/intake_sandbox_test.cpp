// Link intake against the sandbox marketplace over real loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "fake_site.h"
#include "intake/link_intake.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "net/host_pacing.h"
#include "sandbox/content.h"
#include "sandbox/sandbox.h"

using namespace kestrelo;
using namespace kestrelo::test;
using namespace std::chrono_literals;

namespace {

class IntakeAgainstSandbox : public ::testing::Test {
protected:
    // `pacing`: the pages take their host's turn in it (null: unpaced).
    void start(sandbox::SandboxOptions options = {}, HostPacing* pacing = nullptr)
    {
        ASSERT_TRUE(sb_.start(options));
        ServiceConfig config;
        config.itemHost = sb_.host();
        config.mallItemHost = sb_.host();
        intake_ = std::make_unique<LinkIntake>(list_, log_, config, defaultPageFetcher(kPageBodyLimit, 5, pacing));
    }
    void TearDown() override
    {
        intake_.reset();
        sb_.stop();
    }

    IntakeResult collect(AddressKind kind, const std::string& address)
    {
        intake_->setAddressKind(kind);
        const IntakeResult result = intake_->addToListAndWait(address);
        intake_->crawler().waitUntilIdle();
        return result;
    }

    // The rows the list should hold for these items, by id.
    std::map<std::string, ItemRow> expectedRows(const std::vector<std::string>& ids, bool withPrice)
    {
        std::map<std::string, ItemRow> out;
        for (const std::string& id : ids) {
            const sandbox::ItemInfo* item = sb_.findItem(id);
            out[id] = {item->title, withPrice ? item->price : "", sb_.itemAddress(id), id};
        }
        return out;
    }
    std::map<std::string, ItemRow> listRows()
    {
        std::map<std::string, ItemRow> out;
        for (const ItemRow& row : list_.rows()) {
            EXPECT_FALSE(out.count(row.itemId)) << "twice: " << row.itemId;
            out[row.itemId] = row;
        }
        return out;
    }
    int requestsFor(const std::string& target)
    {
        int n = 0;
        for (const auto& request : sb_.requests()) {
            n += request.target == target;
        }
        return n;
    }

    // Shop pages under the sandbox's rate limit or under its block
    // (`knobs`): each page is asked again after its host's back-off, a
    // host that keeps refusing pauses the crawl, which goes on once the
    // block is over; every item is collected once and no refused page is
    // read as a page without items. `refusal` is in the lines of refused
    // pages.
    void collectUnderPushBack(const sandbox::Knobs& knobs, const std::string& refusal, bool pauses)
    {
        PacingPolicy policy;
        policy.firstBackoff = 20ms;
        policy.backoffCap = 200ms;
        policy.troublesBeforePause = 2;
        HostPacing pacing(policy);
        sandbox::SandboxOptions options;
        options.shopCount = 1;
        options.itemsPerShop = 60;
        options.itemsPerPage = 5;
        start(options, &pacing);
        sb_.setKnobs(knobs);
        // Longer than the sandbox's block lasts once left alone.
        intake_->crawler().setPausePolicy(1000ms, 5);
        const sandbox::ShopInfo& shop = sb_.shops().front();
        ASSERT_EQ(shop.pageCount, 12);
        EXPECT_EQ(collect(AddressKind::Shop, shop.address()), IntakeResult::CrawlStarted);
        EXPECT_EQ(listRows(), expectedRows(shop.itemIds, true));
        EXPECT_EQ(intake_->crawler().progress().pagesDone, 12);
        EXPECT_FALSE(intake_->crawler().endedByRefusals());
        const std::vector<std::string> texts = logTexts(log_.lines());
        const auto containing = [&texts](const std::string& part) {
            return std::count_if(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return t.find(part) != std::string::npos; });
        };
        EXPECT_GT(containing(refusal), 0);
        EXPECT_EQ(containing("没有取到"), 0);
        if (pauses) {
            EXPECT_GT(containing("访问被限制，采集已暂停"), 0);
        }
        long long pushedBack = 0;
        for (const HostFigures& host : pacing.figures()) {
            pushedBack += host.throttled + host.blocks;
        }
        EXPECT_GT(pushedBack, 0);
        intake_.reset();  // before the pacing it uses
    }

    sandbox::Sandbox sb_;
    ItemList list_;
    RunLog log_;
    std::unique_ptr<LinkIntake> intake_;
};

}  // namespace

TEST_F(IntakeAgainstSandbox, EveryShopLayoutIsCollectedWhole)
{
    start();
    ASSERT_EQ(sb_.shops().size(), 4u);
    for (const sandbox::ShopInfo& shop : sb_.shops()) {
        list_.deleteAll();
        EXPECT_EQ(collect(AddressKind::Shop, shop.address()), IntakeResult::CrawlStarted) << shop.number;
        EXPECT_EQ(listRows(), expectedRows(shop.itemIds, true)) << "shop " << shop.number;
        for (int p = 1; p <= shop.pageCount; ++p) {
            EXPECT_EQ(requestsFor("/search.htm?&pageNum=" + std::to_string(p)), shop.number) << p;
        }
    }
    const std::vector<std::string> texts = logTexts(log_.lines());
    EXPECT_EQ(texts.front(), "  共搜索到：30 个商品");
    EXPECT_EQ(texts[1], "  宝贝页码从第 1 页到第  3  页下载，总页码数是 3 页！");
}

TEST_F(IntakeAgainstSandbox, TwelvePagesAreEachReadOnce)
{
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    options.itemsPerShop = 60;
    options.itemsPerPage = 5;
    options.latencyMs = 10;
    start(options);
    const sandbox::ShopInfo& shop = sb_.shops().front();
    ASSERT_EQ(shop.pageCount, 12);
    EXPECT_EQ(collect(AddressKind::Shop, shop.address()), IntakeResult::CrawlStarted);
    for (int p = 1; p <= 12; ++p) {
        EXPECT_EQ(requestsFor("/search.htm?&pageNum=" + std::to_string(p)), 1) << p;
    }
    EXPECT_EQ(listRows(), expectedRows(shop.itemIds, true));
}

TEST_F(IntakeAgainstSandbox, EveryCategoryAddressFormGivesTheCategory)
{
    start();
    for (const sandbox::ShopInfo& shop : sb_.shops()) {
        const sandbox::CategoryInfo& category = shop.categories.front();
        for (const std::string& address :
             {category.scidAddress, category.catIdAddress, category.categoryAddress, category.fullAddress}) {
            list_.deleteAll();
            EXPECT_EQ(collect(AddressKind::Category, address), IntakeResult::CrawlStarted) << address;
            EXPECT_EQ(listRows(), expectedRows(category.itemIds, true)) << address;
        }
    }
}

TEST_F(IntakeAgainstSandbox, SingleItemsWithEveryIdMarkerAndTitleForm)
{
    start();
    std::set<sandbox::IdMarker> markers;
    int added = 0;
    for (const sandbox::ItemInfo& item : sb_.items()) {
        if (added == 24) {
            break;
        }
        markers.insert(item.marker);
        const std::string address = sb_.itemAddress(item.id);
        EXPECT_EQ(collect(AddressKind::SingleItem, address), IntakeResult::ItemAdded) << item.id;
        ++added;
        EXPECT_EQ(list_.row(list_.rowCount() - 1), (ItemRow{item.title, "", address, item.id}));
    }
    EXPECT_EQ(markers.size(), 4u);
    EXPECT_TRUE(log_.lines().empty());

    // An item the marketplace does not know, and an address nothing answers.
    EXPECT_EQ(collect(AddressKind::SingleItem, sb_.itemAddress("1")), IntakeResult::Rejected);
    EXPECT_EQ(collect(AddressKind::SingleItem, "http://127.0.0.1:1/item.htm?id=2"), IntakeResult::Rejected);
    EXPECT_EQ(logTexts(log_.lines()),
              (std::vector<std::string>{"  地址输入不正确，未识别到宝贝！", "  地址输入不正确，未识别到宝贝！"}));
}

// Over real loopback: an item page over the size cap, or one that does
// not come within the time-out, is logged as such, not as a wrong address.
TEST_F(IntakeAgainstSandbox, APageOverTheCapOrTooLateSaysSo)
{
    start();
    struct Case {
        std::size_t cap;
        int timeoutSeconds;
        bool hang;
        std::string says;
    };
    const Case cases[] = {
        {64, 0, false, "回复超过 64 字节 的上限，已放弃"},
        {0, 1, true, "超时"},
    };
    for (const Case& c : cases) {
        sandbox::Knobs knobs = sb_.knobs();
        knobs.hang = c.hang ? static_cast<unsigned>(sandbox::ItemPages) : 0u;
        sb_.setKnobs(knobs);
        ItemList list;
        RunLog log;
        ServiceConfig config;
        config.itemHost = sb_.host();
        LinkIntake intake(list, log, config, defaultPageFetcher(c.cap, c.timeoutSeconds));
        intake.setAddressKind(AddressKind::SingleItem);
        const std::string address = sb_.itemAddress(sb_.items().at(0).id);
        EXPECT_EQ(intake.addToListAndWait(address), IntakeResult::Rejected);
        const std::vector<std::string> lines = logTexts(log.lines());
        ASSERT_EQ(lines.size(), 1u) << c.says;
        EXPECT_EQ(lines[0].rfind("  宝贝页面 " + address + " ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(list.rowCount(), 0);
    }
}

TEST_F(IntakeAgainstSandbox, TheItemPageHostIsNoShop)
{
    start();
    EXPECT_EQ(collect(AddressKind::Shop, "http://" + sb_.host() + "/"), IntakeResult::Rejected);
    EXPECT_EQ(logTexts(log_.lines()), (std::vector<std::string>{"  店铺地址输入不正确，未识别到宝贝！"}));
    EXPECT_EQ(sb_.requests().size(), 0u);
}

TEST_F(IntakeAgainstSandbox, CancelEndsHangingPagesAtOnce)
{
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    options.itemsPerPage = 1;  // 30 pages
    start(options);
    const sandbox::ShopInfo& shop = sb_.shops().front();
    intake_->setAddressKind(AddressKind::Shop);
    sandbox::Knobs knobs;
    knobs.hang = sandbox::ShopPages;
    sb_.setKnobs(knobs);
    // The search page hangs: the caller is not held up, and a cancel ends it.
    std::promise<IntakeResult> searched;
    intake_->addToList(shop.address(), [&](IntakeResult r) { searched.set_value(r); });
    while (sb_.requests().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    auto started = std::chrono::steady_clock::now();
    intake_->cancel();
    EXPECT_EQ(searched.get_future().get(), IntakeResult::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // A crawl whose pages hang after the first few. Every page is slowed
    // down first, so that the crawl cannot finish before the hang is set,
    // however busy the machine.
    sandbox::Knobs slow;
    slow.latencyMs = 300;
    sb_.setKnobs(slow);
    EXPECT_EQ(intake_->addToListAndWait(shop.address()), IntakeResult::CrawlStarted);
    knobs.latencyMs = 300;
    sb_.setKnobs(knobs);
    std::this_thread::sleep_for(50ms);
    started = std::chrono::steady_clock::now();
    intake_->cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(intake_->crawler().running());
    EXPECT_LT(list_.rowCount(), 30);
    const std::size_t lines = log_.lines().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log_.lines().size(), lines);
}

TEST_F(IntakeAgainstSandbox, RateLimitedPagesAreWaitedForAndEveryItemIsCollected)
{
    sandbox::Knobs limited;
    limited.rateLimit = 3;  // Retry-After: 1
    collectUnderPushBack(limited, "服务限流：429", false);
}

TEST_F(IntakeAgainstSandbox, ABlockPausesTheCrawlWhichGoesOnAfterItAndCollectsEveryItem)
{
    sandbox::Knobs blocked;
    blocked.blockAfter = 4;
    blocked.blockPauseMs = 300;
    blocked.blockTargets = sandbox::ShopPages;
    collectUnderPushBack(blocked, "被限制访问：", true);
}

// A shop whose pages all lead to the login page: the first page is refused,
// never read as a shop without items or a wrong address; the crawl pauses
// itself, then ends saying why, and adds no row.
TEST_F(IntakeAgainstSandbox, AShopBehindALoginIsNeitherEmptyNorAWrongAddress)
{
    PacingPolicy policy;
    policy.firstBackoff = 5ms;
    policy.backoffCap = 20ms;
    policy.troublesBeforePause = 2;
    HostPacing pacing(policy);
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    start(options, &pacing);
    sandbox::Knobs knobs;
    knobs.loginRedirect = sandbox::ShopPages;
    sb_.setKnobs(knobs);
    intake_->crawler().setPausePolicy(0ms, 1);
    EXPECT_EQ(collect(AddressKind::Shop, sb_.shops().front().address()), IntakeResult::Rejected);
    EXPECT_EQ(list_.rowCount(), 0);
    EXPECT_TRUE(intake_->crawler().endedByRefusals());
    const std::vector<std::string> texts = logTexts(log_.lines());
    const auto containing = [&texts](const std::string& part) {
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_GT(containing("被限制访问：转到了登录页面"), 0);
    EXPECT_EQ(containing("访问被限制，采集已暂停"), 1);
    EXPECT_EQ(containing("访问一直被限制，采集已结束"), 1);
    EXPECT_EQ(containing("未识别到宝贝"), 0);
    EXPECT_EQ(containing("共搜索到"), 0);
    intake_.reset();  // before the pacing it uses
}
