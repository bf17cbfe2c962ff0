// Record assembly: the basic fields of an item's package row, read from its
// item-detail reply, with the price, stock and text settings applied.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "package/item_record.h"

namespace kestrelo {

class XmlDocument;

// Receives one log line: the text that follows the time stamp, without the
// time stamp and without the line end (the log adds both).
using RecordLogSink = std::function<void(std::string line)>;

struct RecordContext {
    int workerNo = 0;    // the worker, 1 to 5
    int itemNo = 0;      // the item's number in the run, from 1
    int total = 0;       // items in the run
    std::string itemId;  // column 3 of the item list, as the worker read it
};

// Fills the basic fields of `record` (every field but description,
// wireless_desc and picture, which it leaves as they are) from the reply
// loaded in `document`, and logs the start and the success lines. The live
// settings are read at the moment each step runs. Never fails: an empty or
// error reply gives the values the rules give for empty texts (an empty
// title among them).
//
// Besides the fixed rules, two options of the page apply: the decimals box
// rounds every adjusted price (item and combinations) to that many decimals
// when it holds a whole number, and each replacement pair with a non-empty
// source replaces every occurrence of it in the cleaned title.
void buildItemRecord(const XmlDocument& document, const LiveSettings& settings, const RecordContext& context,
                     const RecordLogSink& log, ItemRecord& record);

// The title clean-up: "&amp;" -> " ", "amp;" removed, "&apos;" -> "'",
// each of * | < > ? -> " ", in this order, over the whole text.
std::string cleanTitle(std::string_view title);

// Applies the replacement pairs in order; a pair with an empty source does
// nothing. Also used on the descriptions after their clean-up.
std::string applyReplacements(std::string_view text, const std::array<ReplacementPair, 3>& pairs);

// A price after adjustment: price x percent / 100 written as a number,
// rounded first to `decimals` decimals (half away from zero) when
// `decimals` is a whole number (ASCII or full-width digits, spaces around
// allowed); otherwise unrounded.
std::string adjustPrice(std::string_view price, std::string_view percent, std::string_view decimals);

// Rounds to `decimals` places on the value's 13-significant-digit decimal
// form, so that 1.005 becomes 1.01 at two places.
double roundToDecimals(double value, int decimals);

}  // namespace kestrelo
