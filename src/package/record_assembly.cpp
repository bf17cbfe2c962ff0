/*
 * Turns one item-detail reply into the text fields of a package row. buildItemRecord reads each
 * field through readItem, which puts kItemPath before the path asked for, and passes the fields
 * that need it through a small rule: title clean-up and replacements, codes for freight payer and
 * approval status, price adjustment. The item's price and the price of each combination share
 * adjustPrice, which leans on decimalsOf and roundToDecimals. Nothing is kept between calls, and
 * the live settings are asked again at each use.
 */
#include "package/record_assembly.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/gbk.h"
#include "support/numbers.h"
#include "support/text_cut.h"
#include "support/xml_document.h"

namespace kestrelo {

namespace {

const std::string kItemPath = "item_get_response/item/";

std::string readItem(const XmlDocument& document, std::string_view path)
{
    return document.TextAt(kItemPath + std::string(path));
}

// The whole number a decimals box holds, or -1 when it holds none.
int decimalsOf(std::string_view text)
{
    const std::string trimmed = trimSpaces(text);
    if (trimmed.empty()) {
        return -1;
    }
    int value = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        const std::size_t n = gbkCharLength(trimmed, i);
        int digit = -1;
        // A full-width digit is two bytes, 0xA3 and then 0xB0 to 0xB9, so the trail less 0xB0 is
        // the digit: 0xA3 0xB2 counts as 2. A sign, a point or a space between digits leaves digit
        // at -1, and the box then counts as holding no whole number.
        if (n == 1 && trimmed[i] >= '0' && trimmed[i] <= '9') {
            digit = trimmed[i] - '0';
        } else if (n == 2 && static_cast<unsigned char>(trimmed[i]) == 0xA3) {
            const auto trail = static_cast<unsigned char>(trimmed[i + 1]);
            if (trail >= 0xB0 && trail <= 0xB9) {
                digit = trail - 0xB0;
            }
        }
        if (digit < 0) {
            return -1;
        }
        // The cap keeps a long run of digits from overflowing the int. At 1000 places
        // roundToDecimals has no digit left to cut, so a larger number would change nothing.
        value = std::min(value * 10 + digit, 1000);
        i += n;
    }
    return value;
}

std::string logLine(const RecordContext& context, const char* what)
{
    return "线程：" + std::to_string(context.workerNo) + "  " + what + " 第：" + std::to_string(context.itemNo) + "/" +
           std::to_string(context.total) + " 个宝贝   基本信息！";
}

// Writes name:value; for each entry of kFields in that fixed order, so a field with an empty value
// still leaves its name, as in "contact:;".
std::string foodSafetyText(const XmlDocument& document)
{
    static const char* const kFields[] = {
        "contact",          "design_code",        "factory",
        "factory_site",     "food_additive",      "mix",
        "period",           "plan_storage",       "prd_license_no",
        "product_date_end", "product_date_start", "stock_date_end",
        "stock_date_start", "supplier",
    };
    std::string text;
    for (const char* field : kFields) {
        text += field;
        text += ':';
        text += readItem(document, std::string("food_security/") + field);
        text += ';';
    }
    // Runs over the joined text, so a comma inside a value is changed too and the result holds no
    // ASCII comma.
    return replaceAll(text, ",", "，");
}

// The two codes change places with fourXChecked: seller is 1 and buyer 2 without it, seller 2 and
// buyer 1 with it. An empty payer gives 0, and any other word passes through as it is.
std::string freightPayerCode(std::string_view payer, bool fourXChecked)
{
    if (payer == "seller") {
        return fourXChecked ? "2" : "1";
    }
    if (payer == "buyer") {
        return fourXChecked ? "1" : "2";
    }
    if (payer.empty()) {
        return "0";
    }
    return std::string(payer);
}

std::string withPropsEnd(std::string props)
{
    const std::size_t last = findLastText(props, ";");
    if (last != 0) {
        props += ';';
    }
    return props;
}

// Only the empty status and "onsale" are mapped; every other status goes into the row as the reply
// gave it.
std::string approvalCode(std::string status)
{
    if (status.empty()) {
        return "100";
    }
    if (status == "onsale") {
        return "200";
    }
    return status;
}

}  // namespace

// Rounds on decimal digits instead of scaling the binary value: 1.005 is stored slightly below
// itself, so scaling by 100 and rounding would give 1.00. Zero, infinities, NaN and a negative
// `decimals` return the value unchanged.
double roundToDecimals(double value, int decimals)
{
    if (!std::isfinite(value) || value == 0.0 || decimals < 0) {
        return value;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.12e", std::fabs(value));
    const double sign = value < 0 ? -1.0 : 1.0;
    std::string digits;
    digits.push_back(buffer[0]);
    const char* p = buffer + 2;  // after "d."
    while (*p >= '0' && *p <= '9') {
        digits.push_back(*p++);
    }
    const int exponent = (*p == 'e') ? std::atoi(p + 1) : 0;
    // The count of leading digits that survive. 1.005 at two places has exponent 0, so keep is 3:
    // "100" stays, the next digit 5 rounds it up to "101", and 101e-2 reads back as 1.01.
    const long keep = static_cast<long>(exponent) + 1 + decimals;
    if (keep >= static_cast<long>(digits.size())) {
        return sign * std::strtod(buffer, nullptr);
    }
    // The first digit lies at least two places beyond the last one kept, so it cannot round up:
    // 0.001 at one place has keep -1. With keep 0 the first digit still decides, and 0.05 at one
    // place becomes 0.1.
    if (keep < 0) {
        return 0.0;
    }
    std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
    if (digits[static_cast<std::size_t>(keep)] >= '5') {
        std::size_t i = kept.size();
        // Carries through trailing nines. 9.99 at one place keeps "99", which turns into "00" and
        // then, with the 1 put in front, "100", read back as 10.
        while (i > 0 && kept[i - 1] == '9') {
            kept[--i] = '0';
        }
        if (i == 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[i - 1];
        }
    }
    if (kept.empty()) {
        kept = "0";
    }
    const std::string text = kept + "e-" + std::to_string(decimals);
    return sign * std::strtod(text.c_str(), nullptr);
}

// 200 at 95 percent gives 190. A decimals text of "0" is a whole number and rounds to whole units;
// an empty one makes decimalsOf return -1 and skips the rounding.
std::string adjustPrice(std::string_view price, std::string_view percent, std::string_view decimals)
{
    double value = leadingNumberAnyWidth(price) * leadingNumberAnyWidth(percent) / 100;
    const int places = decimalsOf(decimals);
    if (places >= 0) {
        value = roundToDecimals(value, places);
    }
    return writeNumber(value);
}

std::string cleanTitle(std::string_view title)
{
    // Has to come before the removal of "amp;", which would otherwise leave the bare "&" of each
    // "&amp;" in the title.
    std::string text = replaceAll(title, "&amp;", " ");
    text = replaceAll(text, "amp;", "");
    text = replaceAll(text, "&apos;", "'");
    for (const char* mark : {"*", "|", "<", ">", "?"}) {
        text = replaceAll(text, mark, " ");
    }
    return text;
}

// Each pair works on the result of the one before, so a to b followed by b to c turns a into c.
std::string applyReplacements(std::string_view text, const std::array<ReplacementPair, 3>& pairs)
{
    std::string result(text);
    for (const ReplacementPair& pair : pairs) {
        if (!pair.source.empty()) {
            result = replaceAll(result, pair.source, pair.target);
        }
    }
    return result;
}

void buildItemRecord(const XmlDocument& document, const LiveSettings& settings, const RecordContext& context,
                     const RecordLogSink& log, ItemRecord& record)
{
    if (log) {
        log(logLine(context, "开始获取"));
    }
    record.num_id = context.itemId;
    record.title = applyReplacements(cleanTitle(readItem(document, "title")), settings.replacements());

    record.cid = readItem(document, "cid");
    record.seller_cids = readItem(document, "seller_cids");
    record.location_state = readItem(document, "location/state");
    record.location_city = readItem(document, "location/city");
    record.price = readItem(document, "price");
    record.num = readItem(document, "num");
    record.features = readItem(document, "features");
    record.item_size = readItem(document, "item_size");
    record.item_weight = readItem(document, "item_weight");

    record.foodparame = foodSafetyText(document);
    record.valid_thru = readItem(document, "valid_thru");
    record.freight_payer = freightPayerCode(readItem(document, "freight_payer"), settings.fourXChecked());

    record.ems_fee = readItem(document, "ems_fee");
    record.express_fee = readItem(document, "express_fee");
    record.post_fee = readItem(document, "post_fee");
    record.list_time = readItem(document, "list_time");

    record.cateProps = withPropsEnd(readItem(document, "props"));
    record.modified = readItem(document, "modified");
    record.approve_status = approvalCode(readItem(document, "approve_status"));
    // Any text but exactly "true", the empty one included, gives 0.
    record.has_warranty = readItem(document, "has_warranty") == "true" ? "1" : "0";

    if (settings.priceAdjust()) {
        record.price = adjustPrice(record.price, settings.pricePercent(), settings.priceDecimals());
    }

    const int combinations = document.ChildCount(kItemPath + "skus");
    std::string skus;
    // Counts down and puts each combination in front of those already joined, so the finished text
    // has them in the reply's order, each as price:quantity:outer_id:properties and a semicolon.
    for (int k = combinations; k >= 1; --k) {
        const std::string base = "skus/@" + std::to_string(k) + "/";
        std::string price = readItem(document, base + "price");
        if (settings.priceAdjust()) {
            price = adjustPrice(price, settings.pricePercent(), settings.priceDecimals());
        }
        std::string quantity = readItem(document, base + "quantity");
        if (settings.uniformStock()) {
            quantity = settings.stockValue();
        }
        const std::string outerId = readItem(document, base + "outer_id");
        const std::string properties = readItem(document, base + "properties");
        skus = trimSpaces(price + ":" + quantity + ":" + outerId + ":" + properties + ";" + skus);
    }
    // Added whatever the loop produced: no combination gives ";" alone, and one or more end in
    // ";;".
    record.skuProps = skus + ";";

    record.inputPids = readItem(document, "input_pids");
    record.inputValues = readItem(document, "input_str");
    record.outer_id = readItem(document, "outer_id");
    record.propAlias = readItem(document, "property_alias") + ";";

    // Only an item with a title was fetched; the caller says why another
    // was not.
    if (log && !record.title.empty()) {
        log(logLine(context, "获取成功"));
    }
}

}  // namespace kestrelo
