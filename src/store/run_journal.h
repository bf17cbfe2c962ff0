// The journal of generation runs, so that an interrupted run (killed, a
// power loss, stopped without writing, a crash) can be resumed: a run is
// known by its list file and package path, and each row is recorded when it
// is finished, in one transaction with its picture files and its list line.
// A resume reads the finished rows from here, never from a half-written
// package.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/database.h"

namespace kestrelo {

class Store;

struct FinishedRow {
    int position = 0;  // the row's place among the run's rows, from 0
    std::string itemId;
    std::string listLine;                   // the list file's line of the row (GBK, no line end)
    std::string rowText;                    // the package row as the run made it (GBK), byte for byte
    std::vector<std::string> pictureFiles;  // the files the row refers to (file system bytes), in order
    // What the row enters the catalogue with when the package is written:
    // its title, price, stock and hashes (the item id is the row's; shop,
    // package and time are given then). Rows journalled by an older
    // program have these empty.
    PackagedItem entry;

    // Whether every picture file is still there (a row whose pictures went
    // is made again rather than taken over).
    bool picturesStillThere() const;

    bool operator==(const FinishedRow&) const = default;
};

struct UnfinishedRun {
    long long id = 0;
    int total = 0;                  // rows the run had when it started
    long long started = 0;          // seconds since the epoch
    std::vector<FinishedRow> rows;  // finished so far, by position

    int finishedCount() const { return static_cast<int>(rows.size()); }
    // The finished rows whose pictures are all still there.
    int continuableCount() const;
};

class RunJournal {
public:
    explicit RunJournal(Store& store) : store_(store) {}

    // Paths name a run as the caller's files do: they are made absolute and
    // their symbolic links resolved, so two spellings of one file are one
    // run.
    StoreResult<std::optional<UnfinishedRun>> findUnfinished(const std::string& listPath,
                                                             const std::string& packagePath);
    // A new run (its id). An unfinished run of the same list and package is
    // discarded with it.
    StoreResult<long long> start(const std::string& listPath, const std::string& packagePath, int total);
    // One finished row, in one transaction. A position already recorded, or
    // a run that is finished or discarded, is refused.
    StoreStatus recordRow(long long run, const FinishedRow& row);
    // Forgets the run and its rows (a fresh start; a run stopped without
    // writing).
    StoreStatus discard(long long run);
    // The package is written: the run is marked finished, its rows are
    // dropped and the packaged items enter the catalogue, in one
    // transaction.
    StoreStatus finish(long long run, const std::vector<PackagedItem>& packaged);

private:
    Store& store_;
};

}  // namespace kestrelo
