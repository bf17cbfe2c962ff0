// The package file: a CSV file in the seller tool's 4.X or 5.X import
// layout, GBK, every line ending with CR LF, no byte-order mark.
//
// Rows are built in quote-marker form: the three characters "|*|" stand
// for each double quote the file is to hold, and writePackageFile turns
// them into double quotes. Item texts cannot break a row:
//  - three marker characters inside an item text are kept as text (the row
//    carries them escaped with the byte 0x1B, which the writer removes);
//  - an unquoted column whose text holds a comma, a double quote, CR or LF
//    is quoted as CSV does;
//  - a double quote inside a quoted column is doubled, except in the two
//    descriptions, whose double quotes already stand as CSV pairs; a lone
//    quote there (one not followed by another) is doubled all the same.
// Rows of ordinary texts (no 0x1B byte, no "|" followed by "*", no lone
// lead byte, none of the above in unquoted columns) are exactly the
// concatenation of markers, constants and texts.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package/item_record.h"

namespace kestrelo {

// The layout's header block, each line ending with CR LF.
std::string packageHeader(PackageFormat layout);

// How a column's text goes into the row.
enum class PackageColumn {
    Plain,        // unquoted; quoted as CSV does when its text needs it
    Quoted,       // between markers; double quotes doubled
    Description,  // between markers; double quotes already stand as CSV pairs, lone ones are doubled
};

// One column of a row before any escaping: its text in up to five pieces
// (the 4.X alias and link columns are made of the record's texts and
// constants) and the way it is written. The pieces point into the record
// and the host given to packageFields, or at constants.
struct PackageField {
    PackageField() = default;
    PackageField(std::string_view text, PackageColumn kind_) : pieces{text}, count(1), kind(kind_) {}
    PackageField(std::initializer_list<std::string_view> texts, PackageColumn kind_) : kind(kind_)
    {
        for (const std::string_view text : texts) {
            pieces[count++] = text;
        }
    }
    std::size_t size() const;
    std::string text() const;  // the pieces joined

    std::array<std::string_view, 5> pieces{};
    std::size_t count = 0;
    PackageColumn kind = PackageColumn::Plain;
};

// The columns of one row in the layout's order: 46 for 4.X, 48 for 5.X.
class PackageFields {
public:
    std::size_t size() const { return count_; }
    const PackageField& operator[](std::size_t i) const { return columns_[i]; }
    const PackageField* begin() const { return columns_.data(); }
    const PackageField* end() const { return columns_.data() + count_; }

private:
    friend PackageFields packageFields(const ItemRecord&, PackageFormat, std::string_view);
    PackageFields(std::initializer_list<PackageField> fields)
    {
        for (const PackageField& field : fields) {
            columns_[count_++] = field;
        }
    }

    std::array<PackageField, 48> columns_{};
    std::size_t count_ = 0;
};

// The record's row as columns, before any escaping; formatPackageRow writes
// exactly these. `mallItemHost` is the host ("host" or "host:port") of the
// mall site's item page, used by the 4.X link column. The fields point into
// `record` and `mallItemHost`: keep both while the fields are used.
PackageFields packageFields(const ItemRecord& record, PackageFormat layout,
                            std::string_view mallItemHost = "detail.tmall.com");

// One row in quote-marker form, ending with CR LF: the columns of
// packageFields, escaped as described above.
std::string formatPackageRow(const ItemRecord& record, PackageFormat layout,
                             std::string_view mallItemHost = "detail.tmall.com");

// The file's bytes: the header block and the rows with their markers
// turned into double quotes and their escapes removed.
std::string packageFileText(PackageFormat layout, std::string_view rows);

// Writes header and rows to `packagePath` (the file system's bytes, used
// as they are), replacing any existing file atomically: the new content is
// written beside it and renamed over it, so a failed write leaves the old
// file as it was. Returns false when the file cannot be written (missing
// folder, no permission, the path names a folder).
bool writePackageFile(PackageFormat layout, std::string_view rows, std::string_view packagePath);

class ReplacementFile;

// A package written as its rows come: the header and each row (markers
// turned into quotes, escapes removed) go to a temporary file beside the
// package at once, so the rows are not held in memory; commit() puts the
// file in place as writePackageFile does. A package that gets no row never
// touches the disk. Should the temporary file fail (it cannot be made, a
// write fails), the rows gathered so far are held in memory instead and
// commit() writes them with writePackageFile's own steps, so the outcome
// and its reason are the same as if the whole file were written at the end.
//
// Rows given with their place in the list (addRowAt) go to the file in the
// order of their places, whatever order they come in: a row waits in memory
// until every place before it has its row or was passed over (passOver),
// and commit() writes the rows still waiting in their order, leaving out
// the places never reached. A writer takes its rows one way or the other.
// Not thread-safe: the caller serialises the calls.
class PackageWriter {
public:
    PackageWriter(PackageFormat layout, std::string packagePath);
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    // One row in quote-marker form, ending with CR LF.
    void addRow(std::string_view row);
    // The row of the list's place `position` (from 0), as addRow takes it.
    void addRowAt(int position, std::string_view row);
    // The place gives no row (its item failed): the rows after it need not
    // wait for it.
    void passOver(int position);
    bool empty() const { return rowCount_ == 0; }
    // Writes the package in place of any file at its path. False (errno
    // set) when it could not be written; the old file keeps its bytes.
    // Nothing remains to discard afterwards.
    bool commit();
    // Gives everything added up: no file, no temporary.
    void discard();

private:
    // One row in the file's form, after the header (written first).
    void writeRow(std::string_view fileForm);
    // Writes the waiting rows whose turn has come.
    void writeWaitingRows();
    void appendFileBytes(std::string_view bytes);

    PackageFormat layout_;
    std::string packagePath_;
    std::unique_ptr<ReplacementFile> file_;
    bool inMemory_ = false;
    std::string held_;       // the file's bytes while the temporary file cannot be used
    std::string converted_;  // one row in the file's form, reused
    int lostError_ = 0;      // rows were lost (they could not be read back): why
    long rowCount_ = 0;
    bool started_ = false;  // the header was written
    int nextPlace_ = 0;     // the place whose row goes to the file next
    // Rows of later places in the file's form, and places passed over
    // (no text), waiting for nextPlace_.
    std::map<int, std::optional<std::string>> waiting_;
};

}  // namespace kestrelo
