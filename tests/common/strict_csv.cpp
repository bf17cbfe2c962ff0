/*
 * Turns CSV text into records in one forward pass with a single byte index, building a field, then
 * a record, then the list. The first deviation ends the pass: records finished before it stay in
 * the result, the unfinished one is dropped. Empty text gives no records and no error.
 */
#include "common/strict_csv.h"

namespace kestrelo::test {

CsvReadResult readCsvStrict(std::string_view text)
{
    CsvReadResult result;
    auto fail = [&](std::string what, std::size_t at) {
        result.error = what + " at byte " + std::to_string(at);
        result.errorAt = at;
        return result;
    };
    CsvRecord record;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string field;
        const bool quoted = text[i] == '"';
        if (quoted) {
            ++i;
            for (;;) {
                if (i >= text.size()) {
                    return fail("unterminated quoted field", i);
                }
                if (text[i] == '"') {
                    // The pair is looked for before the closing quote: `"a""b"` gives a"b.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field.push_back(text[i++]);
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
                if (text[i] == '"') {
                    return fail("double quote inside an unquoted field", i);
                }
                field.push_back(text[i++]);
            }
        }
        record.push_back(std::move(field));
        if (i < text.size() && text[i] == ',') {
            ++i;
            // A comma promises another field: `a,` at the end of the text fails, while `a,`
            // followed by CR LF gives two fields, the second empty.
            if (i == text.size()) {
                return fail("text ends after a separator", i);
            }
            continue;
        }
        if (text.substr(i, 2) == "\r\n") {
            result.records.push_back(std::move(record));
            // A moved-from vector has no guaranteed contents; clearing makes it a usable empty
            // record.
            record.clear();
            i += 2;
            continue;
        }
        if (i >= text.size()) {
            return fail("last record without CR LF", i);
        }
        return fail(quoted ? "text after a closing quote" : "bare CR or LF", i);
    }
    return result;
}

}  // namespace kestrelo::test
