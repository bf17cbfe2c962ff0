// The seven commands of the title area: caption, what the mode banner
// shows, which page opens and which address kind they choose.
#pragma once

#include <array>
#include <string>

#include "intake/intake_types.h"

namespace kestrelo {

// The window's pages, by their index in the order of its tabs.
inline constexpr int kStartPage = 0;
inline constexpr int kCollectionPage = 1;
inline constexpr int kConfigurationPage = 2;
inline constexpr int kHelpPage = 3;
inline constexpr int kPageUnchanged = -1;

// The title commands by their number, 1 to 7, left to right.
inline constexpr int kStartCommand = 1;
inline constexpr int kSingleItemCommand = 2;
inline constexpr int kCategoryCommand = 3;
inline constexpr int kShopCommand = 4;
inline constexpr int kConfigurationCommand = 5;
inline constexpr int kHelpCommand = 6;
inline constexpr int kExitCommand = 7;

enum class BannerPicture { Unchanged, Start, SingleItem, Category, Shop, Configuration, Help };

struct TitleBarCommand {
    int number = 0;       // 1 to 7, left to right
    std::string caption;  // GBK
    // The banner's picture and text; both stay as they are for Unchanged.
    BannerPicture picture = BannerPicture::Unchanged;
    std::string bannerText;     // GBK
    int page = kPageUnchanged;  // page to select
    bool setsAddressKind = false;
    AddressKind addressKind = AddressKind::None;
    bool opensExitConfirmation = false;
};

inline constexpr int kTitleBarCommandCount = 7;

// In their order, 1 to 7.
const std::array<TitleBarCommand, kTitleBarCommandCount>& titleBarCommands();

}  // namespace kestrelo
