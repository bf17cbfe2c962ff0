// The settings file (options/options.ini under the home folder), the state
// of the configuration page, and the GenerationSettings a run reads.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/package_format.h"
#include "net/service_config.h"

namespace kestrelo {

class ProfileFile;

enum class DescPictureMode { Off, All, TaobaoOnly };
enum class PictureFailureMode { Keep = 1, Delete = 2, RetryThenDelete = 3 };

struct ReplacementPair {
    std::string source;
    std::string target;
    bool operator==(const ReplacementPair&) const = default;
};

// The state of the configuration page, which the window binds to. The
// default values are the page as laid out, before the settings are loaded.
struct ConfigurationValues {
    static constexpr int kNoChoice = -1;

    bool downloadDescPictures = false;            // check box "下载描述图片"
    bool taobaoOnly = false;                      // check box "只下载淘宝空间图片"
    bool taobaoOnlyEnabled = true;                // decided when the settings are loaded
    int failureChoice = kNoChoice;                // failure drop-down entry 0..2, or kNoChoice
    bool priceAdjust = false;                     // "价格调整"
    std::string pricePercent = "100";             // percentage box
    std::string priceDecimals = "0";              // decimals box "保留小数位"
    bool uniformStock = false;                    // "库存统一为"
    std::string stockValue = "100";               // stock box
    std::array<ReplacementPair, 3> replacements;  // rows "替换一：" to "替换三："
    bool fourXChecked = false;                    // radio "生成淘宝助理4.X数据" (else 5.X)
    // Pictures fetched by an earlier run are taken from their files
    // ([STORE] picture_cache; written only once it was turned off).
    bool pictureCache = true;

    bool operator==(const ConfigurationValues&) const = default;
};

// The options that reach a run only through a load or a save.
struct FixedSettings {
    PackageFormat layout = PackageFormat::Layout5X;
    DescPictureMode descPictureMode = DescPictureMode::Off;
    // Before any load names a mode (a "fall" value outside 1..3 names none),
    // pictures that fail are kept.
    PictureFailureMode pictureFailureMode = PictureFailureMode::Keep;

    bool operator==(const FixedSettings&) const = default;
};

DescPictureMode descPictureModeOf(const ConfigurationValues& page);

// The options the run reads from the page at the moment it uses them.
// Implementations must allow calls from any thread.
class LiveSettings {
public:
    virtual ~LiveSettings() = default;
    virtual bool fourXChecked() const = 0;
    virtual bool priceAdjust() const = 0;
    virtual std::string pricePercent() const = 0;
    virtual std::string priceDecimals() const = 0;
    virtual bool uniformStock() const = 0;
    virtual std::string stockValue() const = 0;
    virtual std::array<ReplacementPair, 3> replacements() const = 0;
};

struct LoadedSettings {
    ConfigurationValues page;
    FixedSettings fixed;
    ServiceConfig service;
    bool fileRead = false;  // false when there was no readable file
    // "SECTION/key" of every value longer than the settings buffer holds:
    // the page got it cut, and a save writes it cut.
    std::vector<std::string> cutKeys;
    // Settings that were not taken, each said once by the front end (GBK):
    // a file that exists but cannot be read, a [SERVICE] value that is not
    // what its key takes (the default applies), naming the file or key.
    std::vector<std::string> notes;
};

// The page's number boxes. The percentage is a plain decimal number above 0
// (at most 6 digits before and 4 after the point), the decimals a whole
// number from 0 to 4, the stock a whole number from 0 to 999999999; digits
// only, no sign, space, exponent or unit. A box may stay empty while its
// check box ("价格调整" for the first two, "库存统一为" for the stock) is
// not ticked; the decimals box may always stay empty (no rounding).
bool isPricePercent(std::string_view text);
bool isPriceDecimals(std::string_view text);
bool isStockValue(std::string_view text);
// The values the boxes are laid out with, used for a value that is not taken.
inline constexpr const char* kDefaultPricePercent = "100";
inline constexpr const char* kDefaultPriceDecimals = "0";
inline constexpr const char* kDefaultStockValue = "100";

struct SaveOutcome {
    bool written = false;  // whether the file now holds what was saved
    // The key ("price", "price_num" or "num") of a number box whose text
    // cannot be saved; nothing was written then. Empty otherwise.
    std::string invalidKey;
    FixedSettings fixed;  // the fixed options after the save
    std::string title;    // the message box to show (GBK)
    std::string message;
};

class Settings {
public:
    // The settings file under a home folder: home/options/options.ini.
    static std::filesystem::path filePath(const std::filesystem::path& home);

    // Reads the file into the page as laid out (`page`) and the fixed
    // options (`fixed`). Never fails: a missing or damaged file reads as
    // empty values and the defaults apply.
    static LoadedSettings load(const std::filesystem::path& file, const ConfigurationValues& page = {},
                               const FixedSettings& fixed = {});

    // Writes the page to the file (keeping every other line and section),
    // creating the "options" folder when it is missing. A number box whose
    // text is not what it takes (see isPricePercent) writes nothing and the
    // message names the box. When no failure
    // handling is chosen, only the check boxes are written and the message
    // asks for one. A file that cannot be written is reported as such.
    static SaveOutcome save(const ConfigurationValues& page, const std::filesystem::path& file,
                            const FixedSettings& fixed);
};

// The [SERVICE] section: item_host, mall_item_host, first_proxy,
// second_proxy, gateway, request_timeout, page_limit_mb, picture_limit_mb,
// max_requests_per_second, pause_after_blocks.
// A missing or empty key, a host value that is not a host name or address
// with an optional ":port", or a number that is not all digits within its
// range keeps the default; when `notes` is given, each value that was not
// empty but not taken adds one note naming its key.
ServiceConfig readServiceConfig(const ProfileFile& profile, std::vector<std::string>* notes = nullptr);

// What a run reads: the fixed options as the last load or save left them and
// the page's state as it is now. Safe to use from any thread; the window
// updates the page as the user edits it. A number box being edited into a
// text it does not take leaves the run on the box's last valid value; while
// a ticked box has no valid value at all, its check box counts as not
// ticked for the run.
class GenerationSettings : public LiveSettings {
public:
    GenerationSettings() = default;
    explicit GenerationSettings(const LoadedSettings& loaded);

    // Loads the file into the page and the fixed options.
    LoadedSettings load(const std::filesystem::path& file);
    // Saves the current page and takes the fixed options from it.
    SaveOutcome save(const std::filesystem::path& file);

    ConfigurationValues page() const;
    void setPage(const ConfigurationValues& page);

    FixedSettings fixed() const;
    PackageFormat layout() const;
    DescPictureMode descPictureMode() const;
    PictureFailureMode pictureFailureMode() const;

    bool fourXChecked() const override;
    bool priceAdjust() const override;
    std::string pricePercent() const override;
    std::string priceDecimals() const override;
    bool uniformStock() const override;
    std::string stockValue() const override;
    std::array<ReplacementPair, 3> replacements() const override;

private:
    void takeValidNumbers();  // mutex_ held

    mutable std::mutex mutex_;
    ConfigurationValues page_;
    FixedSettings fixed_;
    // The number boxes' last valid texts (or empty), as the run uses them.
    std::string percentInUse_ = kDefaultPricePercent;
    std::string decimalsInUse_ = kDefaultPriceDecimals;
    std::string stockInUse_ = kDefaultStockValue;
};

}  // namespace kestrelo
