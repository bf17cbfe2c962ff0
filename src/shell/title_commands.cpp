/*
 * Holds the fixed table that ties each title command to its caption, banner, page and address
 * kind, built on the first call and shared by reference afterwards.
 */
#include "shell/title_commands.h"

namespace kestrelo {

const std::array<TitleBarCommand, kTitleBarCommandCount>& titleBarCommands()
{
    // Entries stand in number order, so command n is at index n - 1. The values are positional and
    // must follow the field order of TitleBarCommand. The three collecting commands open the same
    // page and differ in the address kind they set.
    static const std::array<TitleBarCommand, kTitleBarCommandCount> commands = {{
        {kStartCommand, "开始页面", BannerPicture::Start, "", kStartPage, false, AddressKind::None, false},
        {kSingleItemCommand, "单个采集", BannerPicture::SingleItem,
         "【单个模式】 就是指定采集一个点宝贝 输入该宝贝地址即可进行采集 可以添加多个", kCollectionPage, true,
         AddressKind::SingleItem, false},
        {kCategoryCommand, "列表采集", BannerPicture::Category,
         "【列表模式】 就是仅仅采集某个店铺的一个分类 输入分类的网页地址即可进行采集", kCollectionPage, true,
         AddressKind::Category, false},
        {kShopCommand, "店铺采集", BannerPicture::Shop,
         "【店铺模式】 就是采集整个店铺的所有宝贝 只需输入店铺的首页地址即可进行采集", kCollectionPage, true,
         AddressKind::Shop, false},
        {kConfigurationCommand, "下载配置", BannerPicture::Configuration, "可以对采集的一些信息进行设置",
         kConfigurationPage, false, AddressKind::None, false},
        {kHelpCommand, "使用帮助", BannerPicture::Help, "", kHelpPage, false, AddressKind::None, false},
        {kExitCommand, "退出系统", BannerPicture::Unchanged, "", kPageUnchanged, false, AddressKind::None, true},
    }};
    return commands;
}

}  // namespace kestrelo
