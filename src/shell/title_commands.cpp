#include "shell/title_commands.h"

namespace kestrelo {

const std::array<TitleBarCommand, kTitleBarCommandCount>& titleBarCommands()
{
    static const std::array<TitleBarCommand, kTitleBarCommandCount> commands = {{
        {1, "开始页面", BannerPicture::Start, "", 0, false, AddressKind::None, false},
        {2, "单个采集", BannerPicture::SingleItem,
         "【单个模式】 就是指定采集一个点宝贝 输入该宝贝地址即可进行采集 可以添加多个", 1, true,
         AddressKind::SingleItem, false},
        {3, "列表采集", BannerPicture::Category,
         "【列表模式】 就是仅仅采集某个店铺的一个分类 输入分类的网页地址即可进行采集", 1, true,
         AddressKind::Category, false},
        {4, "店铺采集", BannerPicture::Shop,
         "【店铺模式】 就是采集整个店铺的所有宝贝 只需输入店铺的首页地址即可进行采集", 1, true,
         AddressKind::Shop, false},
        {5, "下载配置", BannerPicture::Configuration, "可以对采集的一些信息进行设置", 2, false, AddressKind::None,
         false},
        {6, "使用帮助", BannerPicture::Help, "", 3, false, AddressKind::None, false},
        {7, "退出系统", BannerPicture::Unchanged, "", -1, false, AddressKind::None, true},
    }};
    return commands;
}

}  // namespace kestrelo
