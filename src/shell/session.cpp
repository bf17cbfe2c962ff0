/*
 * Ties the parts of one running program together and owns their lifetimes. Settings loaded here
 * supply the service configuration for link intake, host pacing and each RunSetup; intake and
 * pacing are built at first use. An opened store is handed to the generation run and, through an
 * atomic pointer, to the crawl hooks, which filter and remember items on crawler threads. List
 * imports run on a thread of their own under importMutex_. shutdown ends the import, the intake
 * and the run, and the destructor calls it.
 */
#include "shell/session.h"

#include <unordered_set>

#include "intake/link_intake.h"
#include "store/catalogue.h"
#include "store/store.h"
#include "support/gbk.h"

namespace kestrelo {

// The run is given the list, the log and the ring, so those members have to be declared before
// run_ to exist by then.
Session::Session(std::filesystem::path home, std::size_t keptLogLines)
    : home_(std::move(home)), log_(keptLogLines), run_(std::make_unique<GenerationRun>(list_, log_, ring_))
{
}

Session::~Session() { shutdown(); }

std::filesystem::path Session::credentialsFile() const { return home_ / "options" / "credentials"; }

std::filesystem::path Session::settingsFile() const { return Settings::filePath(home_); }

CredentialRing::LoadResult Session::loadCredentials() { return ring_.load(credentialsFile()); }

LoadedSettings Session::loadSettings(PageFetcher fetcher)
{
    LoadedSettings loaded = settings_.load(settingsFile());
    service_ = loaded.service;
    pageFetcher_ = std::move(fetcher);
    // An intake built earlier holds the previous hosts and fetcher. It is cancelled and dropped
    // here, and the next intake() call builds one from the new values.
    if (intake_) {
        intake_->cancel();
    }
    intake_.reset();
    return loaded;
}

// layout_ overrides the loaded layout in runSetup. The page's fourXChecked is changed along with
// it so that the two agree, since the freight payer code of each row depends on that flag.
void Session::useLayout(PackageFormat layout)
{
    layout_ = layout;
    ConfigurationValues page = settings_.page();
    page.fourXChecked = layout == PackageFormat::Layout4X;
    settings_.setPage(page);
}

SaveOutcome Session::saveSettings() { return settings_.save(settingsFile()); }

namespace {

// The default path, moved on by a second at a time while a file or folder
// of its name (the package or its picture folder) is already there.
std::string freshDefaultSavePath(const std::string& home)
{
    const std::string path = PackagePath::defaultSavePath(home);
    // Splits the path around its seconds: in "/home/u/csv100.csv" the digits start at 11 and three
    // of them remain once ".csv" is taken off. Searching from the right keeps a folder called csv
    // further up from being matched.
    const std::size_t digits = path.rfind("/csv") + 4;
    const std::string prefix = path.substr(0, digits);
    long long seconds = std::stoll(path.substr(digits, path.size() - 4 - digits));
    for (int tries = 0; tries < 100000; ++tries, ++seconds) {
        const std::string name = prefix + std::to_string(seconds);
        std::error_code ec;
        // Both names must be free, since the package and its picture folder share the stem. If
        // csv100.csv or csv100 exists, csv101 is tried next. A check that fails with an error
        // counts as free.
        if (!std::filesystem::exists(std::filesystem::path(name + ".csv"), ec) &&
            !std::filesystem::exists(std::filesystem::path(name), ec)) {
            return name + ".csv";
        }
    }
    return path;
}

}  // namespace

void Session::setDefaultSavePath()
{
    defaultSavePath_ = freshDefaultSavePath(home_.string());
    packagePath_.setPath(defaultSavePath_);
}

bool Session::renewDefaultSavePath()
{
    // A path the user chose, or a session that never set a default, is left alone.
    if (defaultSavePath_.empty() || packagePath_.packagePath() != defaultSavePath_) {
        return false;
    }
    setDefaultSavePath();
    return true;
}

bool Session::keepWholeLog()
{
    if (log_.writeThroughToUnnamedFile(home_)) {
        return true;
    }
    std::error_code ec;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    return !ec && log_.writeThroughToUnnamedFile(temporary);
}

LinkIntake& Session::intake()
{
    if (!intake_) {
        intake_ = std::make_unique<LinkIntake>(
            list_, log_, service_,
            pageFetcher_ ? pageFetcher_
                         : defaultPageFetcher(service_.pageBodyLimit, service_.requestTimeoutSeconds, &hostPacing()));
        // Installs the hooks at building time, so a choice made through setOnlyNewItems before the
        // first intake() call still takes effect.
        intake_->crawler().setItemHooks(crawlHooks());
    }
    return *intake_;
}

// The state of the crawl under way, shared by its threads.
struct Session::CrawlFilter {
    // Guards both members below against the crawler threads that share them.
    std::mutex mutex;
    // The ids not to add again: the list's at the crawl's start and the
    // ones the crawl added since.
    std::unordered_set<std::string> listed;
    // Limits store failures to one log line per crawl; the begin hook clears it.
    bool storeFailureLogged = false;
};

void Session::setOnlyNewItems(bool on, std::vector<std::string> listedElsewhere)
{
    onlyNewItems_ = on;
    listedElsewhere_ = std::move(listedElsewhere);
    if (intake_) {
        intake_->crawler().setItemHooks(crawlHooks());
    }
}

CrawlItemHooks Session::crawlHooks()
{
    if (!crawlFilter_) {
        crawlFilter_ = std::make_shared<CrawlFilter>();
    }
    CrawlItemHooks hooks;
    const bool onlyNew = onlyNewItems_;
    // Starts each crawl from a fresh set, read from the list at that moment, so rows removed since
    // the last crawl can be collected again. Without onlyNew the set stays empty.
    hooks.begin = [this, filter = crawlFilter_, onlyNew, elsewhere = listedElsewhere_](const std::string&) {
        std::lock_guard lock(filter->mutex);
        filter->storeFailureLogged = false;
        filter->listed.clear();
        if (onlyNew) {
            filter->listed.insert(elsewhere.begin(), elsewhere.end());
            for (const ItemRow& row : list_.rows()) {
                filter->listed.insert(row.itemId);
            }
        }
    };
    hooks.found = [this, filter = crawlFilter_](const std::string& host, const std::vector<std::string>& ids) {
        // Null until openStore succeeds; the items found are then simply not remembered.
        Store* store = crawlStore_.load();
        if (!store) {
            return;
        }
        const StoreStatus remembered = Catalogue(*store).rememberCollected(shopKey(host), ids);
        std::lock_guard lock(filter->mutex);
        if (!remembered && !filter->storeFailureLogged) {
            filter->storeFailureLogged = true;
            log_.append("  数据库写入失败，宝贝来自哪个店铺没有记下：" + remembered.message);
        }
    };
    // Without a keep hook no item is filtered.
    if (onlyNew) {
        hooks.keep = [this, filter = crawlFilter_](const std::string& id) {
            // Held from the lookup to the insert, so two threads that find the same id cannot both
            // keep it.
            std::lock_guard lock(filter->mutex);
            if (filter->listed.count(id) > 0) {
                return false;
            }
            if (Store* store = crawlStore_.load()) {
                const auto before = Catalogue(*store).packagedBefore({id});
                if (before && before.value.count(id) > 0) {
                    return false;
                }
                // A failed lookup does not reject the item: it is logged once and the id is kept
                // as new.
                if (!before && !filter->storeFailureLogged) {
                    filter->storeFailureLogged = true;
                    log_.append("  数据库读取失败，不能判断宝贝是否打包过：" + before.message());
                }
            }
            filter->listed.insert(id);
            return true;
        };
    }
    return hooks;
}

GenerationRun& Session::run() { return *run_; }

// Does nothing once a store is open; after a failure, a further call tries again.
std::vector<std::string> Session::openStore()
{
    if (store_) {
        return {};
    }
    StoreOpening opening = Store::open(home_);
    std::vector<std::string> lines = std::move(opening.notes);
    store_ = std::move(opening.store);
    if (store_) {
        run_->setStore(store_.get());
        crawlStore_ = store_.get();
    } else {
        lines.push_back("数据库不能使用，本次不记录：" + opening.status.message);
    }
    return lines;
}

HostPacing& Session::hostPacing() const
{
    // Keeps two threads from each making a HostPacing. The policy comes from service_ at the first
    // call and stays, so settings must be loaded before it to count.
    std::lock_guard lock(pacingMutex_);
    if (!pacing_) {
        pacing_ = std::make_unique<HostPacing>(pacingPolicy(service_));
    }
    return *pacing_;
}

RunSetup Session::runSetup() const
{
    RunSetup setup;
    setup.packagePath = packagePath_.packagePath();
    setup.pictureFolder = packagePath_.pictureFolder();
    setup.fixed = settings_.fixed();
    if (layout_) {
        setup.fixed.layout = *layout_;
    }
    // Points at the session's own settings, which is how page changes reach a run under way; the
    // session has to outlive the run.
    setup.live = &settings_;
    setup.service = service_;
    setup.pictureCache = settings_.page().pictureCache;
    setup.pacing = &hostPacing();
    return setup;
}

int Session::deleteDuplicateItems()
{
    const int removed = list_.deleteDuplicates();
    log_.append("删除重复宝贝：" + std::to_string(removed) + " 个，列表还有 " + std::to_string(list_.rowCount()) +
                " 个宝贝");
    return removed;
}

void Session::setImportObserver(ImportObserver observer)
{
    std::lock_guard lock(importMutex_);
    importObserver_ = std::move(observer);
}

bool Session::importList(std::filesystem::path file)
{
    std::lock_guard lock(importMutex_);
    if (importRunning_) {
        return false;
    }
    // Assigning to a std::thread that is still joinable would end the program. With importRunning_
    // false and the lock held here, the old thread has already released importMutex_, so the join
    // cannot deadlock.
    if (importThread_.joinable()) {
        importThread_.join();  // the last import's thread, done
    }
    importRunning_ = true;
    importCancelled_ = false;
    // Reading, splitting and converting a large file happens here; the list
    // takes the rows in one step, so a cancel leaves it as it was.
    importThread_ = std::thread([this, file = std::move(file)] {
        std::vector<ItemRow> rows;
        ListImport result;
        result.message = ListFiles::readImportFile(file, rows);
        // The last point where a cancel counts; one that comes after this check no longer stops
        // the rows from replacing the list.
        result.replaced = result.message.ok && !importCancelled_;
        if (result.replaced) {
            list_.replaceAll(std::move(rows));
        }
        // Still held while the observer runs, so the observer must not call importList,
        // importRunning or setImportObserver, which take the same mutex.
        std::lock_guard done(importMutex_);
        importRunning_ = false;
        if (importObserver_) {
            importObserver_(result);
        }
    });
    return true;
}

bool Session::importRunning() const
{
    std::lock_guard lock(importMutex_);
    return importRunning_;
}

void Session::shutdown()
{
    cancelImport();
    {
        std::unique_lock lock(importMutex_);
        // Takes the thread out under the lock and joins it after unlocking, because the import
        // needs importMutex_ to finish. A second shutdown finds nothing joinable here.
        std::thread import = std::move(importThread_);
        lock.unlock();
        if (import.joinable()) {
            import.join();
        }
    }
    if (intake_) {
        intake_->cancel();
    }
    if (run_->state() != RunState::Idle) {
        run_->stop(StopChoice::No);
    }
    run_->wait();
}

}  // namespace kestrelo
