// The seven commands of the title area: caption, what the mode banner
// shows, which page opens and which address kind they choose.
#pragma once

#include <array>
#include <string>

#include "intake/intake_types.h"

namespace kestrelo {

enum class BannerPicture { Unchanged, Start, SingleItem, Category, Shop, Configuration, Help };

struct TitleBarCommand {
    int number = 0;       // 1 to 7, left to right
    std::string caption;  // GBK
    // The banner's picture and text; both stay as they are for Unchanged.
    BannerPicture picture = BannerPicture::Unchanged;
    std::string bannerText;  // GBK
    int page = -1;           // page to select, -1: unchanged
    bool setsAddressKind = false;
    AddressKind addressKind = AddressKind::None;
    bool opensExitConfirmation = false;
};

inline constexpr int kTitleBarCommandCount = 7;

// In their order, 1 to 7.
const std::array<TitleBarCommand, kTitleBarCommandCount>& titleBarCommands();

}  // namespace kestrelo
