/*
 * Turns options.ini into the state of the configuration page and the options a run uses, and
 * writes that page back. Settings::load and Settings::save keep no state of their own: they go
 * through a ProfileFile, judge the number boxes with the same three validators and report through
 * notes or a message. GenerationSettings holds the page, the fixed options and the last valid
 * number texts behind one mutex, so the window can edit while a run reads. The number, replacement
 * and 4.X getters follow the edited page, while layout and the two picture modes change only on a
 * load or save.
 */
#include "config/settings.h"

#include "support/numbers.h"

#include <optional>
#include <system_error>

#include "support/gbk.h"
#include "support/profile_file.h"

namespace kestrelo {

namespace {

// The form a check box has in the file. Loading compares with kTrue exactly, so another text such
// as "1" reads as not ticked.
const char* const kTrue = "真";
const char* const kFalse = "假";

const char* truth(bool value) { return value ? kTrue : kFalse; }

// The ranges are spelled out so that the answer does not depend on the locale, and bytes above
// 0x7F, which are negative where char is signed, are refused. Colon and brackets let a port or a
// bracketed IPv6 address through.
bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
}

std::string shownValue(const std::string& value) { return value.size() > 80 ? value.substr(0, 80) + "…" : value; }

// The note for a [SERVICE] value that was not taken; long values are cut.
std::string ignoredNote(const char* key, const std::string& value, const char* takes)
{
    // The text in takes follows "不是" directly, so it brings its own leading space where it begins
    // with a digit.
    return "options.ini 中 [SERVICE] " + std::string(key) + "=" + shownValue(value) + " 不是" + takes +
           "，已忽略，使用默认值";
}

// Reads a [SERVICE] number: all digits within [min, max], else the note.
std::optional<long long> serviceNumber(const ProfileFile& profile, const char* key, long long min, long long max,
                                       const char* takes, std::vector<std::string>* notes)
{
    const std::string value = profile.value("SERVICE", key);
    const std::optional<long long> number = readWholeNumber(value, min, max);
    // A missing or empty key is the normal way to ask for the default and stays silent; only a
    // text that was there and was refused earns a note.
    if (!number && !value.empty() && notes) {
        notes->push_back(ignoredNote(key, value, takes));
    }
    return number;
}

// An empty box is harmless only while its check box is off, because the run then does not use the
// number. Load, save and takeValidNumbers all apply this rule together with the validators.
bool boxMayStayEmpty(std::string_view text, bool ticked) { return text.empty() && !ticked; }

// A number box of the page read from the file: a text it does not take is
// named and replaced by the box's laid-out value. An empty box is kept
// unless its check box is ticked.
bool takePageNumber(std::string& text, bool ticked, bool (*valid)(std::string_view), const char* key, const char* takes,
                    const char* fallback, std::vector<std::string>& notes)
{
    if (valid(text) || boxMayStayEmpty(text, ticked)) {
        return true;
    }
    // The note has to be built before the fallback is assigned, since it quotes the refused text.
    notes.push_back("options.ini 中 [PR_INFO] " + std::string(key) + "=" + shownValue(text) + " 不是" + takes +
                    "，已忽略，使用默认值 " + fallback);
    text = fallback;
    // False tells the caller that the text was replaced, so a report that the value was cut no
    // longer applies.
    return false;
}

const char* const kPercentTakes = "大于 0 的数字";
const char* const kDecimalsTakes = " 0 到 4 之间的整数";
const char* const kStockTakes = " 0 或正整数";

// Takes the value whole or not at all: the first character outside the host set leaves host at its
// default. "localhost:8080" is taken, while "localhost/x" is refused at the slash.
void readHost(const ProfileFile& profile, const char* key, std::string& host, std::vector<std::string>* notes)
{
    const std::string value = profile.value("SERVICE", key);
    if (value.empty()) {
        return;
    }
    for (const char c : value) {
        if (!isHostCharacter(c)) {
            if (notes) {
                notes->push_back(ignoredNote(key, value, "“主机”或“主机:端口”（不能有路径或查询）"));
            }
            return;
        }
    }
    host = value;
}

}  // namespace

// Zero has to be ruled out separately: "0" and "0.00" are readable decimals but would make every
// adjusted price nothing. "95.5" passes, and an empty text does not.
bool isPricePercent(std::string_view text)
{
    const std::optional<double> percent = readPlainDecimal(text, 6, 4);
    return percent && *percent > 0;
}

// An empty decimals box leaves the adjusted price unrounded, as it always
// has; a number must be 0 to 4.
bool isPriceDecimals(std::string_view text) { return text.empty() || readWholeNumber(text, 0, 4).has_value(); }

// Unlike the percentage, 0 is a valid stock. An empty text is refused here, so a blank box passes
// only through boxMayStayEmpty.
bool isStockValue(std::string_view text) { return readWholeNumber(text, 0, 999999999).has_value(); }

// The download box outranks the other one: with it off the mode is Off even if taobaoOnly is still
// ticked. Load and save both derive the mode here, so the two cannot drift apart.
DescPictureMode descPictureModeOf(const ConfigurationValues& page)
{
    if (!page.downloadDescPictures) {
        return DescPictureMode::Off;
    }
    return page.taobaoOnly ? DescPictureMode::TaobaoOnly : DescPictureMode::All;
}

// Starts from the defaults of ServiceConfig and overwrites a field only when its key holds an
// acceptable value, so one bad entry does not affect the others.
ServiceConfig readServiceConfig(const ProfileFile& profile, std::vector<std::string>* notes)
{
    ServiceConfig config;
    readHost(profile, "item_host", config.itemHost, notes);
    readHost(profile, "mall_item_host", config.mallItemHost, notes);
    readHost(profile, "first_proxy", config.firstProxy, notes);
    readHost(profile, "second_proxy", config.secondProxy, notes);
    readHost(profile, "gateway", config.gateway, notes);
    // "page_limit_mb" and "picture_limit_mb" set the body caps, in whole
    // megabytes from 1 to 4096; anything else keeps the default.
    if (const auto mb = serviceNumber(profile, "page_limit_mb", 1, 4096, " 1 到 4096 之间的兆字节数", notes)) {
        // The shift by 20 turns megabytes into bytes: 8 becomes 8388608. The cast comes first so
        // that the shift is done in the type of the limit.
        config.pageBodyLimit = static_cast<std::size_t>(*mb) << 20;
    }
    if (const auto mb = serviceNumber(profile, "picture_limit_mb", 1, 4096, " 1 到 4096 之间的兆字节数", notes)) {
        config.pictureBodyLimit = static_cast<std::size_t>(*mb) << 20;
    }
    // "request_timeout" may lower the bound of one request, never raise it;
    // the bound itself is taken and changes nothing.
    if (const auto seconds =
            serviceNumber(profile, "request_timeout", 1, config.requestTimeoutSeconds, " 1 到 89 之间的秒数", notes)) {
        config.requestTimeoutSeconds = static_cast<int>(*seconds);
    }
    // "max_requests_per_second" may be a fraction ("0.5": one request every
    // two seconds); 0 lifts the limit.
    const std::string rate = profile.value("SERVICE", "max_requests_per_second");
    // Four digits before the point are needed to write 1000 but also admit larger numbers, hence
    // the second test: "1000.5" can be read and is still refused. Zero passes on purpose.
    if (const auto perSecond = readPlainDecimal(rate, 4, 3); perSecond && *perSecond <= 1000) {
        config.maxRequestsPerSecond = *perSecond;
    } else if (!rate.empty() && notes) {
        notes->push_back(ignoredNote("max_requests_per_second", rate, " 0 到 1000 之间的数字"));
    }
    if (const auto blocks = serviceNumber(profile, "pause_after_blocks", 0, 1000, " 0 到 1000 之间的整数", notes)) {
        config.pauseAfterBlocks = static_cast<int>(*blocks);
    }
    return config;
}

std::filesystem::path Settings::filePath(const std::filesystem::path& home) { return home / "options" / "options.ini"; }

LoadedSettings Settings::load(const std::filesystem::path& file, const ConfigurationValues& page,
                              const FixedSettings& fixed)
{
    // The page and fixed options passed in are only a starting point. Nearly every field is
    // overwritten below; the failure choice and its mode are what can survive, when "fall" holds
    // an unknown value.
    LoadedSettings loaded;
    loaded.page = page;
    loaded.fixed = fixed;
    ProfileFile profile;
    loaded.fileRead = profile.load(file);
    std::error_code missing;
    // A missing file is normal on a first start and gets no note; only one that exists and could
    // not be loaded does. The error code keeps exists() from throwing.
    if (!loaded.fileRead && std::filesystem::exists(file, missing)) {
        loaded.notes.push_back("无法读取配置文件 " + utf8ToGbk(file.string()) + "，全部使用默认设置");
    }

    ConfigurationValues& p = loaded.page;
    FixedSettings& f = loaded.fixed;

    // With kTrue as the fallback, a file without this key counts as ticked. The picture cache
    // below is read the same way, while the other check boxes need the word in the file.
    p.downloadDescPictures = profile.value("DL_PIC", "download", kTrue) == kTrue;
    p.taobaoOnly = profile.value("DL_PIC", "taobao_only") == kTrue;
    // Has to follow the two assignments above, because the mode is computed from both boxes.
    f.descPictureMode = descPictureModeOf(p);
    p.priceAdjust = profile.value("PR_INFO", "p_type") == kTrue;
    p.uniformStock = profile.value("PR_INFO", "n_type") == kTrue;
    p.pictureCache = profile.value("STORE", "picture_cache", kTrue) == kTrue;
    p.taobaoOnlyEnabled = p.downloadDescPictures;

    // The file counts from 1 and the drop-down from 0, so "1" is entry 0. An empty value means
    // entry 2, retry then delete. Another text, such as "7", matches no branch and leaves both the
    // choice and the mode as they were passed in.
    const std::string fall = profile.value("DL_PIC", "fall");
    if (fall.empty() || fall == "3") {
        p.failureChoice = 2;
        f.pictureFailureMode = PictureFailureMode::RetryThenDelete;
    } else if (fall == "1") {
        p.failureChoice = 0;
        f.pictureFailureMode = PictureFailureMode::Keep;
    } else if (fall == "2") {
        p.failureChoice = 1;
        f.pictureFailureMode = PictureFailureMode::Delete;
    }

    // The page's texts, read through the settings buffer; a value that does
    // not fit is named so that the user hears of it.
    const auto text = [&](const char* section, const char* key) {
        std::string value = profile.value(section, key);
        // A value that fills the buffer may have been cut or may just fit. Only then is it read
        // again without a limit, and the key is listed if that text is longer.
        if (value.size() + 1 >= ProfileFile::kValueBufferSize &&
            profile.value(section, key, {}, std::string::npos).size() > value.size()) {
            loaded.cutKeys.push_back(std::string(section) + "/" + key);
        }
        return value;
    };
    p.pricePercent = text("PR_INFO", "price");
    p.priceDecimals = text("PR_INFO", "price_num");
    p.stockValue = text("PR_INFO", "num");

    // A number the page does not take is not handed to a run either.
    const auto dropCut = [&](const char* key) { std::erase(loaded.cutKeys, std::string("PR_INFO/") + key); };
    // The check boxes were read earlier because the outcome depends on them: an empty percentage
    // stays empty while price adjustment is off, but becomes "100" with a note when it is on.
    if (!takePageNumber(p.pricePercent, p.priceAdjust, isPricePercent, "price", kPercentTakes, kDefaultPricePercent,
                        loaded.notes)) {
        // The page now holds the default instead of the shortened text, so the key must not be
        // reported as cut as well.
        dropCut("price");
    }
    if (!takePageNumber(p.priceDecimals, p.priceAdjust, isPriceDecimals, "price_num", kDecimalsTakes,
                        kDefaultPriceDecimals, loaded.notes)) {
        dropCut("price_num");
    }
    if (!takePageNumber(p.stockValue, p.uniformStock, isStockValue, "num", kStockTakes, kDefaultStockValue,
                        loaded.notes)) {
        dropCut("num");
    }

    p.replacements[0].source = text("REPLACE", "1");
    p.replacements[1].source = text("REPLACE", "2");
    p.replacements[2].source = text("REPLACE", "3");
    // Row two's target lives under "to3" and row three's under "to2".
    p.replacements[0].target = text("REPLACE", "to1");
    p.replacements[1].target = text("REPLACE", "to3");
    p.replacements[2].target = text("REPLACE", "to2");

    // Only "4" selects the 4.X layout; a missing key or another text gives 5.X.
    p.fourXChecked = profile.value("SAVE", "type") == "4";
    f.layout = p.fourXChecked ? PackageFormat::Layout4X : PackageFormat::Layout5X;

    loaded.service = readServiceConfig(profile, &loaded.notes);
    return loaded;
}

SaveOutcome Settings::save(const ConfigurationValues& page, const std::filesystem::path& file,
                           const FixedSettings& fixed)
{
    SaveOutcome outcome;
    outcome.fixed = fixed;

    // A number box that would give a wrong package is not saved at all.
    struct NumberBox {
        // A reference into the caller's page, which outlives this table.
        const std::string& text;
        bool ticked;
        bool (*valid)(std::string_view);
        const char* key;
        const char* message;
    };
    const NumberBox boxes[] = {
        {page.pricePercent, page.priceAdjust, isPricePercent, "price",
         "价格调整的百分比必须是大于 0 的数字（例如 120 或 95.5），配置没有保存。"},
        {page.priceDecimals, page.priceAdjust, isPriceDecimals, "price_num",
         "保留小数位必须是 0 到 4 之间的整数（留空则不取整），配置没有保存。"},
        {page.stockValue, page.uniformStock, isStockValue, "num",
         "统一库存数量必须是 0 或正整数（不超过 999999999），配置没有保存。"},
    };
    for (const NumberBox& box : boxes) {
        // Saving refuses where loading substitutes: the first bad box ends the save before the
        // file is touched, and outcome.fixed still equals the options passed in.
        if (!box.valid(box.text) && !boxMayStayEmpty(box.text, box.ticked)) {
            outcome.invalidKey = box.key;
            outcome.title = "提示";
            outcome.message = box.message;
            return outcome;
        }
    }

    ProfileFile profile;
    std::error_code error;
    const bool exists = std::filesystem::exists(file, error);
    // A file that exists but cannot be read is not overwritten: its other
    // sections would be lost.
    const bool readable = !exists || profile.load(file);

    // The values are set on top of what was just loaded, which is how the file's other sections
    // and lines survive the rewrite.
    profile.setValue("DL_PIC", "download", truth(page.downloadDescPictures));
    profile.setValue("DL_PIC", "taobao_only", truth(page.taobaoOnly));
    // Set before the failure choice is checked, so the description picture mode follows the page
    // even when no choice was made. The failure mode and the layout then keep their old values.
    outcome.fixed.descPictureMode = descPictureModeOf(page);
    profile.setValue("PR_INFO", "p_type", truth(page.priceAdjust));
    profile.setValue("PR_INFO", "n_type", truth(page.uniformStock));
    // A file that never turned the cache off keeps its bytes.
    if (!page.pictureCache || profile.hasKey("STORE", "picture_cache")) {
        profile.setValue("STORE", "picture_cache", truth(page.pictureCache));
    }

    // Also guards the two table lookups below, which use the choice as an index; kNoChoice is -1.
    const bool complete = page.failureChoice >= 0 && page.failureChoice <= 2;
    if (complete) {
        static const char* const kFall[] = {"1", "2", "3"};
        static const PictureFailureMode kModes[] = {PictureFailureMode::Keep, PictureFailureMode::Delete,
                                                    PictureFailureMode::RetryThenDelete};
        // Inverse of the mapping in load: entry 0 is stored as "1" and means Keep, entry 2 as "3"
        // and means RetryThenDelete. Change both places together.
        profile.setValue("DL_PIC", "fall", kFall[page.failureChoice]);
        outcome.fixed.pictureFailureMode = kModes[page.failureChoice];

        profile.setValue("PR_INFO", "price", page.pricePercent);
        profile.setValue("PR_INFO", "price_num", page.priceDecimals);
        profile.setValue("PR_INFO", "num", page.stockValue);

        profile.setValue("REPLACE", "1", page.replacements[0].source);
        profile.setValue("REPLACE", "2", page.replacements[1].source);
        profile.setValue("REPLACE", "3", page.replacements[2].source);
        profile.setValue("REPLACE", "to1", page.replacements[0].target);
        // Crossed in the same way as in load, so each target returns to its own row. Straightening
        // only one side would swap the targets of rows two and three.
        profile.setValue("REPLACE", "to3", page.replacements[1].target);
        profile.setValue("REPLACE", "to2", page.replacements[2].target);

        profile.setValue("SAVE", "type", page.fourXChecked ? "4" : "5");
        outcome.fixed.layout = page.fourXChecked ? PackageFormat::Layout4X : PackageFormat::Layout5X;
    }

    if (readable && file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), error);
    }
    // A failure to create the folder is not examined separately; it shows up here when the file
    // cannot be saved. An unreadable existing file stops at the first operand and is left as it
    // is.
    outcome.written = readable && profile.save(file);

    // The request for a failure choice takes precedence over the result of the write, so
    // outcome.written has to be read to learn whether the check boxes reached the file.
    if (!complete) {
        outcome.title = "信息：";
        outcome.message = "请设置图片下载失败处理方式";
    } else if (outcome.written) {
        outcome.title = "提示";
        outcome.message = "已经保存！";
    } else {
        outcome.title = "提示";
        outcome.message = "配置文件无法写入，配置没有保存！";
    }
    return outcome;
}

GenerationSettings::GenerationSettings(const LoadedSettings& loaded) : page_(loaded.page), fixed_(loaded.fixed)
{
    // No lock is needed here, as no other thread can know the object during construction.
    takeValidNumbers();
}

// Judges each box by itself and leaves the earlier text in place when the new one is not
// acceptable. While the user types "12" and then "12x", the run stays on "12". An empty text under
// an unticked box is taken over as empty.
void GenerationSettings::takeValidNumbers()
{
    if (isPricePercent(page_.pricePercent) || boxMayStayEmpty(page_.pricePercent, page_.priceAdjust)) {
        percentInUse_ = page_.pricePercent;
    }
    if (isPriceDecimals(page_.priceDecimals) || boxMayStayEmpty(page_.priceDecimals, page_.priceAdjust)) {
        decimalsInUse_ = page_.priceDecimals;
    }
    if (isStockValue(page_.stockValue) || boxMayStayEmpty(page_.stockValue, page_.uniformStock)) {
        stockInUse_ = page_.stockValue;
    }
}

LoadedSettings GenerationSettings::load(const std::filesystem::path& file)
{
    // Held during the file read too, so readers wait and then see the page, fixed options and
    // number texts of one load together.
    std::lock_guard lock(mutex_);
    LoadedSettings loaded = Settings::load(file, page_, fixed_);
    page_ = loaded.page;
    fixed_ = loaded.fixed;
    takeValidNumbers();
    return loaded;
}

SaveOutcome GenerationSettings::save(const std::filesystem::path& file)
{
    // page() and fixed() lock for themselves, and std::mutex is not recursive, so both calls must
    // come before the lock below. Readers are not held up while the file is written from the copy.
    const ConfigurationValues snapshot = page();
    SaveOutcome outcome = Settings::save(snapshot, file, fixed());
    std::lock_guard lock(mutex_);
    fixed_ = outcome.fixed;
    return outcome;
}

ConfigurationValues GenerationSettings::page() const
{
    std::lock_guard lock(mutex_);
    return page_;
}

void GenerationSettings::setPage(const ConfigurationValues& page)
{
    std::lock_guard lock(mutex_);
    page_ = page;
    takeValidNumbers();
}

FixedSettings GenerationSettings::fixed() const
{
    std::lock_guard lock(mutex_);
    return fixed_;
}

// These three go through fixed(), which takes the lock, so they must not lock themselves.
PackageFormat GenerationSettings::layout() const { return fixed().layout; }
DescPictureMode GenerationSettings::descPictureMode() const { return fixed().descPictureMode; }
PictureFailureMode GenerationSettings::pictureFailureMode() const { return fixed().pictureFailureMode; }

// Reads the page, so it changes as soon as setPage is called, whereas layout() waits for the next
// load or save.
bool GenerationSettings::fourXChecked() const
{
    std::lock_guard lock(mutex_);
    return page_.fourXChecked;
}

// The texts in use are checked again because a box emptied while unticked leaves an empty
// percentage behind. If it is then ticked without a number, this returns false until a valid one
// arrives. Empty decimals are valid and do not switch the adjustment off.
bool GenerationSettings::priceAdjust() const
{
    std::lock_guard lock(mutex_);
    return page_.priceAdjust && isPricePercent(percentInUse_) && isPriceDecimals(decimalsInUse_);
}

// Returns a copy, since a reference would be read after the lock is released. The text can be
// empty while price adjustment is off.
std::string GenerationSettings::pricePercent() const
{
    std::lock_guard lock(mutex_);
    return percentInUse_;
}

std::string GenerationSettings::priceDecimals() const
{
    std::lock_guard lock(mutex_);
    return decimalsInUse_;
}

// As with priceAdjust(), a tick without a usable number counts as off.
bool GenerationSettings::uniformStock() const
{
    std::lock_guard lock(mutex_);
    return page_.uniformStock && isStockValue(stockInUse_);
}

std::string GenerationSettings::stockValue() const
{
    std::lock_guard lock(mutex_);
    return stockInUse_;
}

std::array<ReplacementPair, 3> GenerationSettings::replacements() const
{
    std::lock_guard lock(mutex_);
    return page_.replacements;
}

}  // namespace kestrelo
