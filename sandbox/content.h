// The sandbox's generated content: catalogue, pages, item-detail replies
// and picture bytes. Everything here is a pure function of the options.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sandbox/sandbox.h"

namespace kestrelo::sandbox {

struct Catalogue {
    SandboxOptions options;
    std::string mainHost;  // "127.0.0.1:<port>"
    std::vector<ShopInfo> shops;
    std::vector<ItemInfo> items;
    std::vector<SandboxCredential> credentials;
    std::unordered_map<std::string, std::size_t> itemIndex;  // id -> position in items

    // Shop changes (options.shopChangesSeed); all empty without them.
    struct ShopChange {
        ShopChangeSet set;
        std::vector<std::vector<std::string>> categoryIds;  // per category, after the change
    };
    std::vector<ShopChange> changes;  // by shop number - 1
    std::unordered_map<std::string, std::string> changedPrices;
    std::unordered_map<std::string, std::string> changedStocks;
    std::unordered_set<std::string> changedDescriptions;

    void build(const SandboxOptions& options, const std::string& mainHost, const std::vector<std::string>& shopHosts);
    const ItemInfo* find(std::string_view id) const;

private:
    void buildShopChanges(const std::vector<int>& addedPerShop);
};

// A shop's search page (the whole shop, or one category) for page p.
// categoryId empty: the whole shop; a category id the shop lacks gives an
// empty result. `changed`: the shop after its change.
std::string searchPage(const Catalogue& catalogue, const ShopInfo& shop, const std::string& categoryId, int page,
                       bool changed = false);

// An item page carrying the item's id marker and title; for an unknown id
// a page with neither.
std::string itemPage(const Catalogue& catalogue, std::string_view id);

// The item reply as an XML text in the item's declared encoding; `changed`:
// the item after its shop's change.
std::string itemReply(const Catalogue& catalogue, const ItemInfo& item, bool changed = false);
// The item's stock ("num") in its reply before its shop's change.
std::string itemStock(const Catalogue& catalogue, const ItemInfo& item);
// An error reply with a non-empty "msg".
std::string errorReply(int code, std::string_view message);

// Picture bytes by kind; "" for an unknown kind.
std::string pictureData(std::string_view kind, std::string_view path, bool later);

std::string gbkToUtf8Text(std::string_view gbk);
std::string md5HexOf(std::string_view bytes);
std::string xmlEscape(std::string_view text);

}  // namespace kestrelo::sandbox
