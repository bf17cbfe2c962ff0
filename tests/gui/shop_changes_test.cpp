// Window "店铺更新" against the in-process sandbox whose shops change
// between crawls: the button in shop mode, the check off the UI thread, the
// table with its filters and check boxes, "加入列表" and the failures.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <memory>
#include <set>

#include "gui/collection_page.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/main_window.h"
#include "gui/shop_changes_window.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/summary_window.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "intake/link_intake.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/store.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
namespace fs = std::filesystem;

namespace {

// One in-process shop server, one demo home and one started program, built afresh for each test
// scenario. The constructor puts the home's store into the wanted state before the session opens
// it, open() drives the page as a user would, and the destructor takes everything down even when a
// failed QVERIFY returns early.
struct Desk {
    // What the home's store holds at start: the shop's items recorded as packaged, no records
    // added here, or a schema version above this program's own.
    enum class Catalogued { Packaged, Nothing, NewerStore };
    explicit Desk(Catalogued catalogued = Catalogued::Packaged)
    {
        sandbox::SandboxOptions options;
        // The fixed seed and item count belong to the setup; expected results are still read from
        // changes(), never written as literals.
        options.itemsPerShop = 30;
        options.shopChangesSeed = 9;
        server.start(options);
        demo = sandbox::prepareDemoHome(server);
        if (catalogued == Catalogued::NewerStore) {
            // A store a newer program made: refused, and left as it is.
            Database db;
            // The version is written only if the file opened, since || stops at the first failure.
            // One above kSchemaVersion is the smallest version that counts as newer: were the
            // constant 3, the file would say 4.
            if (!db.open(Store::fileFor(demo.home), 1000) ||
                !db.execute(("PRAGMA user_version = " + std::to_string(Store::kSchemaVersion + 1)).c_str())) {
                // QVERIFY would merely return from the constructor and leave a half-built Desk, so
                // a failed setup ends the program here.
                qFatal("the newer store could not be made");
            }
        }
        if (catalogued == Catalogued::Packaged) {
            // The records copy title and price as the server has them now, so differences found
            // later come from the generation set below.
            std::vector<PackagedItem> items;
            for (const std::string& id : shop().itemIds) {
                // The pointer is dereferenced unchecked: each id in itemIds must be known to the
                // server.
                const sandbox::ItemInfo& item = *server.findItem(id);
                items.push_back({id, shopKey(shop().address()), item.title, item.price, "", "", "", "old.csv", 1});
            }
            // The opening lives only in this block, so it is gone before the session starts on the
            // same home.
            StoreOpening opening = Store::open(demo.home);
            if (!opening.store || !Catalogue(*opening.store).record(items)) {
                qFatal("the catalogue could not be filled");
            }
        }
        // Must follow the recording: the catalogue holds the state before this generation, and the
        // check compares it with the state after.
        server.setShopGeneration(shop().number, 1);
        session = std::make_unique<Session>(demo.home);
        StartupOptions startup;
        startup.splashHoldMs = 0;
        started = startUp(*session, dialogs, splash, startup);
    }
    ~Desk()
    {
        // Reverse order of construction: the window was started on the session, so it goes first,
        // then the session, then the server. The home is removed last, when the session no longer
        // exists. Members would be destroyed only after this body, too late for the removal.
        started = {};
        session.reset();
        server.stop();
        // The error_code form reports a failed removal without a filesystem exception, which must
        // not escape a destructor.
        std::error_code ec;
        fs::remove_all(demo.home, ec);
    }
    const sandbox::ShopInfo& shop() const { return server.shops().at(2); }
    const sandbox::ShopChangeSet& changes() const { return server.shopChanges(shop().number); }
    CollectionPage& page() { return *started.window->collectionPage(); }

    // Shop mode, the shop's address typed, "店铺更新" pressed.
    ShopChangesWindow* open()
    {
        started.window->selectTitleCommand(4);
        const QString address = QString::fromStdString(shop().address());
        page().addressBox()->setText(address);
        // The address is given twice, as Unicode to the page's box and as GBK to the session's
        // intake.
        session->intake().setAddressText(toGbk(address));
        QTest::mouseClick(page().shopChangesButton(), Qt::LeftButton);
        // Null when the click opened no window, so callers check the result before using it.
        return page().findChild<ShopChangesWindow*>();
    }

    sandbox::Sandbox server;
    sandbox::DemoHome demo;
    ScriptedDialogs dialogs;
    std::unique_ptr<Session> session;
    SplashWindow splash;
    StartedWindow started;
};

// Reads column 1 as the kind and column 2 as the item id; both cells must exist in every row. A
// set ignores row order but also swallows duplicates, so callers compare row counts separately.
std::set<std::string> idsOfKind(const ShopChangesWindow& window, const QString& kind, bool shownOnly)
{
    std::set<std::string> ids;
    const QTableWidget* table = window.table();
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 1)->text() == kind && (!shownOnly || !table->isRowHidden(r))) {
            ids.insert(table->item(r, 2)->text().toStdString());
        }
    }
    return ids;
}

std::set<std::string> idSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// Each scenario makes its own Desk, so the tests share no state and can run in any order.
class ShopChangesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initGuiResources(); }

    void theButtonIsThereInShopModeOnly()
    {
        Desk desk;
        QVERIFY(desk.started.window);
        // A child of a hidden window is never visible, so without this the first check would pass
        // for nothing and the second would fail.
        desk.started.window->show();
        desk.started.window->selectTitleCommand(2);
        QVERIFY(!desk.page().shopChangesButton()->isVisible());
        desk.started.window->selectTitleCommand(4);
        QVERIFY(desk.page().shopChangesButton()->isVisible());
        QCOMPARE(desk.page().shopChangesButton()->text(), u"店铺更新"_s);
        QCOMPARE(desk.page().shopChangesButton()->accessibleName(), u"店铺更新"_s);
    }

    void theReportFillsTheTableAndCheckedRowsGoToTheList()
    {
        Desk desk;
        ShopChangesWindow* window = desk.open();
        QVERIFY(window);
        QVERIFY(window->isWindow());
        QCOMPARE(window->windowTitle(), u"店铺更新"_s);
        // The check runs off the UI thread: the window answers meanwhile.
        QVERIFY(!window->checkButton()->isEnabled());
        // The spy is attached after the check has begun. That works because the end is reported
        // later, while the waiting macro below runs the event loop; a signal sent inside open()
        // would be missed.
        QSignalSpy ended(window, &ShopChangesWindow::checkEnded);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
        QCOMPARE(ended.at(0).at(0).toBool(), true);
        QVERIFY(window->checkButton()->isEnabled());

        const auto& changes = desk.changes();
        // Price changes are records rather than plain ids, so the ids are pulled out for
        // comparison as sets.
        std::set<std::string> repriced;
        for (const auto& change : changes.priceChanged) {
            repriced.insert(change.itemId);
        }
        // Catches duplicate rows, which the sets below would hide: 3 new, 2 repriced and 1 gone
        // must give exactly 6 rows.
        QCOMPARE(window->table()->rowCount(),
                 static_cast<int>(changes.added.size() + changes.priceChanged.size() + changes.removed.size()));
        QVERIFY(idsOfKind(*window, u"新宝贝"_s, true) == idSet(changes.added));
        QVERIFY(idsOfKind(*window, u"价格变化"_s, true) == repriced);
        QVERIFY(idsOfKind(*window, u"已下架"_s, true) == idSet(changes.removed));
        QVERIFY(window->statusLabel()->text().contains(u"新宝贝：%1 个"_s.arg(changes.added.size())));
        // Kinds that need the details are not compared without them.
        QVERIFY(!window->kindFilter(ChangeKind::StockChanged)->isEnabled());

        // A filter per kind.
        window->kindFilter(ChangeKind::New)->setChecked(false);
        QVERIFY(idsOfKind(*window, u"新宝贝"_s, true).empty());
        QVERIFY(idsOfKind(*window, u"价格变化"_s, true) == repriced);

        // The shown rows checked by "全选", one of them unchecked from the
        // keyboard; the hidden new items stay out of the list.
        QTest::mouseClick(window->findChild<QPushButton*>(u"checkAll"_s), Qt::LeftButton);
        QTableWidget* table = window->table();
        // Stays -1 when no row matches. The row to uncheck must be a repriced one, because only
        // those are expected in the list; unchecking another kind would prove nothing.
        int firstRepriced = -1;
        for (int r = 0; r < table->rowCount() && firstRepriced < 0; ++r) {
            if (table->item(r, 1)->text() == u"价格变化"_s) {
                firstRepriced = r;
            }
        }
        QVERIFY(firstRepriced >= 0);
        table->setFocus();
        // Column 0 carries the check box, and the space key acts on the current cell.
        table->setCurrentCell(firstRepriced, 0);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(table->item(firstRepriced, 0)->checkState(), Qt::Unchecked);
        const std::string skipped = table->item(firstRepriced, 2)->text().toStdString();

        // Starting from an empty list means all rows found afterwards came from this one press.
        QCOMPARE(desk.session->list().rowCount(), 0);
        QTest::mouseClick(window->addButton(), Qt::LeftButton);
        std::set<std::string> listed;
        for (const ItemRow& row : desk.session->list().rows()) {
            listed.insert(row.itemId);
            QCOMPARE(row.address, desk.server.itemAddress(row.itemId));
        }
        // Rows of gone items are still shown when "全选" is pressed, yet they are not expected here:
        // only repriced items may reach the list.
        std::set<std::string> expected = repriced;
        expected.erase(skipped);
        QVERIFY(listed == expected);
        // The set would hide an item added twice; the count does not.
        QCOMPARE(desk.session->list().rowCount(), static_cast<int>(expected.size()));

        // The report saved as CSV and HTML.
        const fs::path csv = desk.demo.home / "report.csv";
        // The answer is queued before the click, since the click is what asks for a file name.
        desk.dialogs.fileAnswers.push_back(fromPath(csv));
        QTest::mouseClick(window->saveButton(), Qt::LeftButton);
        QVERIFY(fs::exists(csv));
        // One answer gives both files: the HTML report lands beside the CSV under the same base
        // name.
        QVERIFY(fs::exists(desk.demo.home / "report.html"));

        // Every control has a name for assistive technology.
        for (QWidget* child : window->findChildren<QWidget*>()) {
            if (qobject_cast<QPushButton*>(child) || qobject_cast<QCheckBox*>(child) ||
                qobject_cast<QLineEdit*>(child) || qobject_cast<QTableWidget*>(child)) {
                QVERIFY2(!child->accessibleName().isEmpty(), qPrintable(child->objectName()));
            }
        }
        window->close();
    }

    void failuresAreSaid()
    {
        // Nothing packaged in this home yet: every item of the shop is new,
        // none is gone.
        {
            Desk desk(Desk::Catalogued::Nothing);
            ShopChangesWindow* window = desk.open();
            QVERIFY(window);
            QSignalSpy ended(window, &ShopChangesWindow::checkEnded);
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
            QCOMPARE(ended.at(0).at(0).toBool(), true);
            // With nothing recorded, the whole current listing appears, one row per item.
            QCOMPARE(window->table()->rowCount(), static_cast<int>(desk.changes().listing.size()));
            window->close();
        }
        // A store this program cannot use: said, and nothing to add.
        {
            Desk desk(Desk::Catalogued::NewerStore);
            ShopChangesWindow* window = desk.open();
            QVERIFY(window);
            QSignalSpy ended(window, &ShopChangesWindow::checkEnded);
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
            QCOMPARE(ended.at(0).at(0).toBool(), false);
            QCOMPARE(window->table()->rowCount(), 0);
            // Guards back() below, which is undefined on an empty container.
            QVERIFY(!desk.dialogs.messages.empty());
            QVERIFY2(desk.dialogs.messages.back().text.contains(u"数据库不能使用"_s),
                     qPrintable(desk.dialogs.messages.back().text));
            QVERIFY(!window->addButton()->isEnabled());
        }
        // A shop that does not answer; an empty address asks for one.
        {
            Desk desk;
            ShopChangesWindow* window = desk.open();
            QVERIFY(window);
            QSignalSpy ended(window, &ShopChangesWindow::checkEnded);
            // The first check must finish before the address is changed, so that the second signal
            // belongs to the failing address alone.
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
            window->addressBox()->setText(u"http://127.0.0.1:1/"_s);
            QVERIFY(window->startCheck());
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 20000);
            QCOMPARE(ended.at(1).at(0).toBool(), false);
            QVERIFY(desk.dialogs.messages.back().text.contains(u"没有取到店铺的宝贝列表"_s));
            window->addressBox()->clear();
            // An empty address is refused at once through the return value, so there is no signal
            // to wait for.
            QVERIFY(!window->startCheck());
            QVERIFY(desk.dialogs.messages.back().text.contains(u"请输入店铺地址"_s));
        }
        // A window closed while its check runs ends it.
        {
            Desk desk;
            sandbox::Knobs knobs;
            // Slow answers keep the check running long enough for checking() to be true; they must
            // be set before open() starts it.
            knobs.latencyMs = 300;
            desk.server.setKnobs(knobs);
            ShopChangesWindow* window = desk.open();
            QVERIFY(window);
            QVERIFY(window->checking());
            // Deleting rather than closing runs the destructor with the check in progress. Nothing
            // is asserted afterwards: the scenario passes if this and the Desk's teardown return
            // without a crash or hang.
            delete window;
        }
    }
};

QTEST_MAIN(ShopChangesTest)
#include "shop_changes_test.moc"
