// Everything one running program holds, without any window: the home
// folder, the item list, the run log, the settings, the save path, the
// credential ring, link intake and the generation run. Both front ends
// open it step by step (credentials, then settings), build their runs and
// intake through it and shut it down once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/credential_ring.h"
#include "config/package_format.h"
#include "config/save_path.h"
#include "config/settings.h"
#include "intake/intake_types.h"
#include "intake/shop_crawler.h"
#include "list/item_list.h"
#include "list/list_files.h"
#include "log/run_log.h"
#include "package/generation_run.h"

namespace kestrelo {

class LinkIntake;
class Store;

class Session {
public:
    // The run log keeps the latest `keptLogLines` lines (0: none, for a
    // front end that writes each line out as it comes).
    explicit Session(std::filesystem::path home, std::size_t keptLogLines = kKeptLogLines);
    // Shuts down.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path credentialsFile() const;
    std::filesystem::path settingsFile() const;
    // The item list's file: home + "/list.txt".
    std::filesystem::path listFile() const { return home_ / "list.txt"; }

    // Reads options/credentials into the ring. On failure the ring stays
    // empty and the result says why (never a secret).
    CredentialRing::LoadResult loadCredentials();
    // Reads options/options.ini into the settings and the [SERVICE] hosts;
    // link intake is built on them at its next use (an intake built on
    // the hosts before is given up). `fetcher` replaces the marketplace's
    // pages (tests); empty means the real network. Nothing else reads the
    // file.
    LoadedSettings loadSettings(PageFetcher fetcher = {});
    // A package layout for the runs of this session over the loaded one,
    // the 4.X radio state following it (the command line's --layout).
    void useLayout(PackageFormat layout);
    // "保存配置".
    SaveOutcome saveSettings();
    // The save-path box's start value: home + "/csv" + seconds + ".csv",
    // a name that no file or folder has yet (a later second when it is
    // taken).
    void setDefaultSavePath();
    // After a package was written: when the save path is still the default
    // one, the next default name takes its place, so that the next run
    // does not replace this package. Returns whether the path changed.
    bool renewDefaultSavePath();

    ItemList& list() { return list_; }
    // The log keeps the latest kKeptLogLines lines, the most a view of it
    // shows; the whole log goes to a file (see RunLog).
    RunLog& log() { return log_; }
    static constexpr std::size_t kKeptLogLines = 10000;
    // From now on the whole log also goes to a file without a name in the
    // home folder (in the temporary folder when the home takes none), for
    // the window's "保存全部记录". False when neither takes one: the log then
    // has only the lines it keeps.
    bool keepWholeLog();
    GenerationSettings& settings() { return settings_; }
    PackagePath& packagePath() { return packagePath_; }
    const CredentialRing& ring() const { return ring_; }
    const ServiceConfig& service() const { return service_; }
    // Link intake on the [SERVICE] hosts loaded last (the defaults before
    // any load); built at the first call.
    LinkIntake& intake();
    GenerationRun& run();
    // Opens the home's store (HOME/kestrelo.sqlite) for the runs of this
    // session: they journal their finished rows so that an interrupted run
    // can be continued. A store that cannot be used changes nothing else:
    // the runs go on without it. Returns the lines to show (GBK): why there
    // is no store, a damaged one set aside, a check after an unclean close.
    std::vector<std::string> openStore();
    // The open store; null before openStore or when it failed.
    Store* store() { return store_.get(); }
    // "只采集新宝贝": the next crawls of a shop or a category skip the items
    // packaged before (the store's catalogue) and those already in the
    // list. Whatever this says, every crawl with a store remembers the shop
    // of the items it found, for the catalogue. `listedElsewhere`: ids of
    // a list kept outside the session (the command line's list file) that
    // count as listed too.
    void setOnlyNewItems(bool on, std::vector<std::string> listedElsewhere = {});
    bool onlyNewItems() const { return onlyNewItems_; }
    // The pacing of every host the session talks to, from the [SERVICE]
    // settings loaded last; made at the first call and shared by every run.
    HostPacing& hostPacing() const;
    // Where and how the next run generates: the package path, the settings
    // (the page read live while the run goes) and the [SERVICE] hosts.
    RunSetup runSetup() const;

    // Addresses a newcomer may paste (the demo fills them).
    const std::vector<std::string>& sampleAddresses() const { return samples_; }
    void setSampleAddresses(std::vector<std::string> addresses) { samples_ = std::move(addresses); }

    // "删除重复宝贝": removes the rows whose item id an earlier row has and
    // logs how many went. Returns that number.
    int deleteDuplicateItems();

    // What an import of a list file came to.
    struct ListImport {
        ListFiles::Message message;  // what the reading of the file said
        bool replaced = false;       // the list now holds the file's rows
    };
    using ImportObserver = std::function<void(const ListImport& result)>;
    // Hears of every import's end, on the import's thread (the setter waits
    // for a call under way). Empty: nobody.
    void setImportObserver(ImportObserver observer);
    // "导入列表": reads `file` on a thread of its own and replaces the list
    // with its rows in one step; a file without a single row, or a cancel
    // before the rows are taken, leaves the list as it was. False when an
    // import is already under way.
    bool importList(std::filesystem::path file);
    void cancelImport() { importCancelled_ = true; }
    bool importRunning() const;

    // Ends every request, crawl and run under way without writing anything
    // and waits for their threads. Safe to call more than once.
    void shutdown();

private:
    std::filesystem::path home_;
    ItemList list_;
    RunLog log_;
    GenerationSettings settings_;
    PackagePath packagePath_;
    std::string defaultSavePath_;  // the last default path given (GBK)
    CredentialRing ring_;
    ServiceConfig service_;
    PageFetcher pageFetcher_;              // empty: the real network
    std::optional<PackageFormat> layout_;  // useLayout()
    std::vector<std::string> samples_;
    mutable std::mutex pacingMutex_;
    mutable std::unique_ptr<HostPacing> pacing_;  // outlives the intake and the run
    std::unique_ptr<LinkIntake> intake_;
    std::unique_ptr<Store> store_;             // outlives the run, which uses it
    std::atomic<Store*> crawlStore_{nullptr};  // store_, for the crawler threads
    bool onlyNewItems_ = false;
    std::vector<std::string> listedElsewhere_;
    struct CrawlFilter;
    std::shared_ptr<CrawlFilter> crawlFilter_;
    // The crawls' hooks for the store and "only new items".
    CrawlItemHooks crawlHooks();
    std::unique_ptr<GenerationRun> run_;

    mutable std::mutex importMutex_;
    ImportObserver importObserver_;
    bool importRunning_ = false;
    std::atomic<bool> importCancelled_{false};
    std::thread importThread_;
};

}  // namespace kestrelo
