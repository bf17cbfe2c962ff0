// A minimal BIFF8 workbook writer: one sheet of text cells, in a compound
// file as the spreadsheet programs expect an .xls file to be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo {

class XlsWriter {
public:
    // The last row and column a BIFF8 sheet can hold (0-based).
    static constexpr int kMaxRow = 65535;
    static constexpr int kMaxColumn = 255;
    // Longest cell text in characters; longer texts are cut.
    static constexpr std::size_t kMaxTextLength = 32767;
    // Index of the cell format whose number format is "@" (text).
    static constexpr std::uint16_t kTextCellFormat = 16;

    // Sets a text cell (GBK); an empty text gives a blank cell with the same
    // format. Cells outside the sheet are ignored and make set() return false.
    bool set(int row, int column, std::string_view gbkText);

    // The "Workbook" stream: BIFF8 records of the globals and the sheet.
    std::string workbookStream(const std::string& sheetName = "Sheet1") const;
    // The whole .xls file: the workbook stream in a compound file.
    std::string fileBytes(const std::string& sheetName = "Sheet1") const;

    // A compound file (version 3, 512-byte sectors) holding one stream.
    static std::string compoundFile(const std::u16string& streamName, const std::string& stream);

private:
    struct Cell {
        int row;
        int column;
        std::u16string text;
    };
    std::vector<Cell> cells_;
};

}  // namespace kestrelo
