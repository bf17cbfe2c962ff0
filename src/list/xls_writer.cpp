#include "list/xls_writer.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "support/gbk.h"

namespace kestrelo {
namespace {

// Little-endian writers.
void put8(std::string& out, unsigned value) { out.push_back(static_cast<char>(value & 0xFF)); }
void put16(std::string& out, unsigned value)
{
    put8(out, value);
    put8(out, value >> 8);
}
void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
void set32(std::string& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void record(std::string& out, unsigned type, const std::string& data)
{
    put16(out, type);
    put16(out, static_cast<unsigned>(data.size()));
    out += data;
}

// BIFF8 record types.
enum : unsigned {
    kBof = 0x0809,
    kEof = 0x000A,
    kCodePage = 0x0042,
    kWindow1 = 0x003D,
    kDateMode = 0x0022,
    kFont = 0x0031,
    kXf = 0x00E0,
    kStyle = 0x0293,
    kBoundSheet = 0x0085,
    kSst = 0x00FC,
    kContinue = 0x003C,
    kExtSst = 0x00FF,
    kDimensions = 0x0200,
    kWindow2 = 0x023E,
    kLabelSst = 0x00FD,
    kBlank = 0x0201,
};

constexpr std::size_t kMaxRecordData = 8224;
constexpr unsigned kBuiltInTextFormat = 49;  // "@"

std::string bof(unsigned substream)
{
    std::string d;
    put16(d, 0x0600);      // BIFF8
    put16(d, substream);   // 0x0005 workbook globals, 0x0010 worksheet
    put16(d, 0x0DBB);      // build
    put16(d, 0x07CC);      // year
    put32(d, 0);           // file history
    put32(d, 0x00000006);  // lowest version that can read all records
    return d;
}

std::string font()
{
    std::string d;
    put16(d, 200);     // height in twips: 10 points
    put16(d, 0);       // no italic, no strike-out
    put16(d, 0x7FFF);  // automatic colour
    put16(d, 400);     // normal weight
    put16(d, 0);       // no super/subscript
    put8(d, 0);        // no underline
    put8(d, 0);        // family
    put8(d, 0);        // character set
    put8(d, 0);        // reserved
    const std::string name = "Arial";
    put8(d, static_cast<unsigned>(name.size()));
    put8(d, 0);  // 8-bit characters
    d += name;
    return d;
}

// One XF record. `style` XFs have parent 0xFFF; cell XFs name their parent
// style and which attribute groups are their own.
std::string xf(unsigned format, bool style, unsigned ownAttributes)
{
    std::string d;
    put16(d, 0);                        // font 0
    put16(d, format);                   // number format index
    put16(d, style ? 0xFFF5 : 0x0001);  // locked; style flag and parent
    put8(d, 0x20);                      // bottom aligned, general horizontal alignment
    put8(d, 0);                         // no rotation
    put8(d, 0);                         // no indent, no shrink
    put8(d, ownAttributes << 2);
    put32(d, 0);       // no borders
    put32(d, 0);       // no border colours, no fill pattern
    put16(d, 0x20C0);  // pattern colours: automatic
    return d;
}

// The texts of the shared string table, in first-use order.
class StringTable {
public:
    std::uint32_t index(const std::u16string& text)
    {
        auto [it, added] = indexOf_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
        if (added) {
            texts_.push_back(&it->first);
        }
        ++uses_;
        return it->second;
    }

    // Appends SST (+ CONTINUE) and EXTSST to `out`; `out` is the stream so
    // far, so positions in it are stream positions.
    void write(std::string& out) const
    {
        const std::size_t unique = texts_.size();
        const std::size_t perBucket = std::max<std::size_t>(8, unique / 128 + 1);
        std::string extsst;
        put16(extsst, static_cast<unsigned>(perBucket));

        std::string data;
        put32(data, uses_);
        put32(data, static_cast<std::uint32_t>(unique));
        unsigned type = kSst;
        std::size_t recordStart = out.size();  // where the current record's header goes
        auto flush = [&] {
            record(out, type, data);
            data.clear();
            type = kContinue;
            recordStart = out.size();
        };
        for (std::size_t i = 0; i < unique; ++i) {
            const std::u16string& text = *texts_[i];
            // The 3-byte header and the first character stay together.
            if (data.size() + 3 + (text.empty() ? 0 : 2) > kMaxRecordData) {
                flush();
            }
            if (i % perBucket == 0) {
                put32(extsst, static_cast<std::uint32_t>(recordStart + 4 + data.size()));
                put16(extsst, static_cast<unsigned>(4 + data.size()));
                put16(extsst, 0);
            }
            put16(data, static_cast<unsigned>(text.size()));
            put8(data, 0x01);  // 16-bit characters
            std::size_t at = 0;
            while (at < text.size()) {
                std::size_t room = (kMaxRecordData - data.size()) / 2;
                if (room == 0) {
                    flush();
                    put8(data, 0x01);  // a continued text repeats its option byte
                    room = (kMaxRecordData - data.size()) / 2;
                }
                const std::size_t take = std::min(room, text.size() - at);
                for (std::size_t k = 0; k < take; ++k) {
                    put16(data, text[at + k]);
                }
                at += take;
            }
        }
        flush();
        record(out, kExtSst, extsst);
    }

private:
    std::unordered_map<std::u16string, std::uint32_t> indexOf_;
    std::vector<const std::u16string*> texts_;
    std::uint32_t uses_ = 0;
};

}  // namespace

bool XlsWriter::set(int row, int column, std::string_view gbkText)
{
    if (row < 0 || row > kMaxRow || column < 0 || column > kMaxColumn) {
        return false;
    }
    std::u16string text = gbkToUtf16(gbkText);
    if (text.size() > kMaxTextLength) {
        std::size_t cut = kMaxTextLength;
        // Never leave half of a surrogate pair behind.
        if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) {
            --cut;
        }
        text.resize(cut);
    }
    cells_.push_back({row, column, std::move(text)});
    return true;
}

std::string XlsWriter::workbookStream(const std::string& sheetName) const
{
    // The last value set for a cell wins; cells go out row by row.
    std::map<std::pair<int, int>, const std::u16string*> cells;
    for (const Cell& cell : cells_) {
        cells[{cell.row, cell.column}] = &cell.text;
    }
    // An empty text becomes a blank cell that still carries the format.
    constexpr std::uint32_t kNoText = 0xFFFFFFFF;
    StringTable strings;
    std::vector<std::pair<std::pair<int, int>, std::uint32_t>> labels;
    labels.reserve(cells.size());
    for (const auto& [at, text] : cells) {
        labels.push_back({at, text->empty() ? kNoText : strings.index(*text)});
    }

    std::string out;
    // Workbook globals.
    record(out, kBof, bof(0x0005));
    {
        std::string d;
        put16(d, 1200);  // texts are UTF-16
        record(out, kCodePage, d);
    }
    {
        std::string d;
        put16(d, 0);  // window position
        put16(d, 0);
        put16(d, 0x4000);  // window size
        put16(d, 0x2000);
        put16(d, 0x0038);  // scroll bars and sheet tabs shown
        put16(d, 0);       // active sheet
        put16(d, 0);       // first visible tab
        put16(d, 1);       // selected sheets
        put16(d, 0x0258);  // tab bar width ratio
        record(out, kWindow1, d);
    }
    {
        std::string d;
        put16(d, 0);  // dates count from 1900
        record(out, kDateMode, d);
    }
    for (int i = 0; i < 5; ++i) {  // font index 4 does not exist, so five records give fonts 0-3 and 5
        record(out, kFont, font());
    }
    record(out, kXf, xf(0, true, 0));
    for (int i = 1; i < 15; ++i) {
        record(out, kXf, xf(0, true, 0x3D));  // only the number format group is used
    }
    record(out, kXf, xf(0, false, 0));                      // 15: default cell format
    record(out, kXf, xf(kBuiltInTextFormat, false, 0x01));  // 16: text format "@"
    static_assert(kTextCellFormat == 16);
    {
        std::string d;
        put16(d, 0x8000);  // built-in style, XF 0
        put8(d, 0);        // "Normal"
        put8(d, 0xFF);
        record(out, kStyle, d);
    }
    std::size_t sheetOffsetAt = 0;
    {
        const std::u16string name = gbkToUtf16(sheetName).substr(0, 31);
        std::string d;
        put32(d, 0);  // stream position of the sheet's BOF, set below
        put8(d, 0);   // visible
        put8(d, 0);   // worksheet
        put8(d, static_cast<unsigned>(name.size()));
        put8(d, 0x01);
        for (char16_t c : name) {
            put16(d, c);
        }
        sheetOffsetAt = out.size() + 4;
        record(out, kBoundSheet, d);
    }
    strings.write(out);
    record(out, kEof, {});

    // The sheet.
    set32(out, sheetOffsetAt, static_cast<std::uint32_t>(out.size()));
    record(out, kBof, bof(0x0010));
    {
        std::uint32_t firstRow = 0, lastRow = 0;
        unsigned firstColumn = 0, lastColumn = 0;
        if (!labels.empty()) {
            firstRow = static_cast<std::uint32_t>(labels.front().first.first);
            lastRow = static_cast<std::uint32_t>(labels.back().first.first) + 1;
            firstColumn = kMaxColumn;
            for (const auto& label : labels) {
                firstColumn = std::min(firstColumn, static_cast<unsigned>(label.first.second));
                lastColumn = std::max(lastColumn, static_cast<unsigned>(label.first.second) + 1);
            }
        }
        std::string d;
        put32(d, firstRow);
        put32(d, lastRow);  // one past the last
        put16(d, firstColumn);
        put16(d, lastColumn);
        put16(d, 0);
        record(out, kDimensions, d);
    }
    {
        std::string d;
        put16(d, 0x06B6);  // grid, headers, zeros, outline, selected, shown
        put16(d, 0);       // top row
        put16(d, 0);       // left column
        put16(d, 0x40);    // automatic grid colour
        put16(d, 0);
        put16(d, 0);  // zoom
        put16(d, 0);
        put32(d, 0);
        record(out, kWindow2, d);
    }
    for (const auto& [at, index] : labels) {
        std::string d;
        put16(d, static_cast<unsigned>(at.first));
        put16(d, static_cast<unsigned>(at.second));
        put16(d, kTextCellFormat);
        if (index == kNoText) {
            record(out, kBlank, d);
        } else {
            put32(d, index);
            record(out, kLabelSst, d);
        }
    }
    record(out, kEof, {});
    return out;
}

std::string XlsWriter::fileBytes(const std::string& sheetName) const
{
    return compoundFile(u"Workbook", workbookStream(sheetName));
}

std::string XlsWriter::compoundFile(const std::u16string& streamName, const std::string& stream)
{
    constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD, kDifatSector = 0xFFFFFFFC,
                            kNoStream = 0xFFFFFFFF;
    constexpr std::size_t kSector = 512, kMiniSector = 64, kMiniCutoff = 4096, kPerSector = kSector / 4;
    auto sectorsFor = [](std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; };

    const bool mini = stream.size() < kMiniCutoff;
    const std::size_t streamSectors = mini ? 0 : sectorsFor(stream.size(), kSector);
    const std::size_t miniSectors = mini ? sectorsFor(stream.size(), kMiniSector) : 0;
    const std::size_t containerSectors = sectorsFor(miniSectors * kMiniSector, kSector);
    const std::size_t miniFatSectors = sectorsFor(miniSectors, kPerSector);
    const std::size_t directorySectors = 1;
    const std::size_t dataSectors = streamSectors + containerSectors + miniFatSectors + directorySectors;
    std::size_t fatSectors = 0, difatSectors = 0;
    for (;;) {
        const std::size_t fat = sectorsFor(dataSectors + fatSectors + difatSectors, kPerSector);
        const std::size_t difat = fat > 109 ? sectorsFor(fat - 109, kPerSector - 1) : 0;
        if (fat == fatSectors && difat == difatSectors) {
            break;
        }
        fatSectors = fat;
        difatSectors = difat;
    }
    const std::uint32_t streamStart = 0;
    const auto containerStart = static_cast<std::uint32_t>(streamSectors);
    const auto miniFatStart = static_cast<std::uint32_t>(containerStart + containerSectors);
    const auto directoryStart = static_cast<std::uint32_t>(miniFatStart + miniFatSectors);
    const auto fatStart = static_cast<std::uint32_t>(directoryStart + directorySectors);
    const auto difatStart = static_cast<std::uint32_t>(fatStart + fatSectors);
    const std::size_t totalSectors = dataSectors + fatSectors + difatSectors;

    std::vector<std::uint32_t> fat(fatSectors * kPerSector, kFree);
    auto chain = [&fat](std::uint32_t start, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            fat[start + i] = i + 1 < count ? static_cast<std::uint32_t>(start + i + 1) : kEnd;
        }
    };
    chain(streamStart, streamSectors);
    chain(containerStart, containerSectors);
    chain(miniFatStart, miniFatSectors);
    chain(directoryStart, directorySectors);
    for (std::size_t i = 0; i < fatSectors; ++i) {
        fat[fatStart + i] = kFatSector;
    }
    for (std::size_t i = 0; i < difatSectors; ++i) {
        fat[difatStart + i] = kDifatSector;
    }

    std::string out;
    out.reserve((totalSectors + 1) * kSector);
    // Header.
    out += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    out.append(16, '\0');  // class id
    put16(out, 0x003E);    // minor version
    put16(out, 0x0003);    // major version 3: 512-byte sectors
    put16(out, 0xFFFE);    // little-endian
    put16(out, 9);         // sector size 2^9
    put16(out, 6);         // mini sector size 2^6
    out.append(6, '\0');
    put32(out, 0);  // directory sectors (always 0 in version 3)
    put32(out, static_cast<std::uint32_t>(fatSectors));
    put32(out, directoryStart);
    put32(out, 0);  // transactions
    put32(out, kMiniCutoff);
    put32(out, miniFatSectors ? miniFatStart : kEnd);
    put32(out, static_cast<std::uint32_t>(miniFatSectors));
    put32(out, difatSectors ? difatStart : kEnd);
    put32(out, static_cast<std::uint32_t>(difatSectors));
    for (std::size_t i = 0; i < 109; ++i) {
        put32(out, i < fatSectors ? static_cast<std::uint32_t>(fatStart + i) : kFree);
    }

    auto padSector = [&out] { out.append((kSector - out.size() % kSector) % kSector, '\0'); };
    // The stream in sectors of its own, or in mini sectors of the container.
    out += stream;
    padSector();
    // Mini FAT.
    if (mini) {
        std::string miniFat;
        for (std::size_t i = 0; i < miniFatSectors * kPerSector; ++i) {
            put32(miniFat, i < miniSectors ? (i + 1 < miniSectors ? static_cast<std::uint32_t>(i + 1) : kEnd) : kFree);
        }
        out += miniFat;
    }
    // Directory: the root, the stream, two unused entries.
    auto entry = [&out](const std::u16string& name, unsigned type, std::uint32_t child, std::uint32_t start,
                        std::uint32_t size) {
        std::string e;
        const std::u16string shortName = name.substr(0, 31);
        for (char16_t c : shortName) {
            put16(e, c);
        }
        e.append(64 - e.size(), '\0');
        put16(e, type == 0 ? 0 : static_cast<unsigned>((shortName.size() + 1) * 2));
        put8(e, type);
        put8(e, type == 0 ? 0 : 1);  // black
        put32(e, kNoStream);         // left sibling
        put32(e, kNoStream);         // right sibling
        put32(e, child);
        e.append(16 + 4 + 8 + 8, '\0');  // class id, state, times
        put32(e, start);
        put32(e, size);
        put32(e, 0);
        out += e;
    };
    entry(u"Root Entry", 5, 1, mini ? containerStart : kEnd, static_cast<std::uint32_t>(miniSectors * kMiniSector));
    entry(streamName, 2, kNoStream, mini ? 0 : streamStart, static_cast<std::uint32_t>(stream.size()));
    entry(u"", 0, kNoStream, 0, 0);
    entry(u"", 0, kNoStream, 0, 0);
    // FAT.
    for (std::uint32_t value : fat) {
        put32(out, value);
    }
    // DIFAT: the FAT sectors the header has no room for.
    for (std::size_t d = 0; d < difatSectors; ++d) {
        for (std::size_t i = 0; i < kPerSector - 1; ++i) {
            const std::size_t n = 109 + d * (kPerSector - 1) + i;
            put32(out, n < fatSectors ? static_cast<std::uint32_t>(fatStart + n) : kFree);
        }
        put32(out, d + 1 < difatSectors ? static_cast<std::uint32_t>(difatStart + d + 1) : kEnd);
    }
    return out;
}

}  // namespace kestrelo
