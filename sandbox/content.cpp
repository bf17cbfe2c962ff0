/*
 * Generates the marketplace the sandbox serves: shops, items, credentials, HTML pages, reply XML
 * and pictures, worked out from a seed or a path so that a run can be repeated. Catalogue::build
 * fills the lists, and buildShopChanges can lay a second state of each shop beside them. The
 * search page and the item reply read the catalogue and choose between the two states by their
 * changed flag. An item's index in items doubles as its number, from which later functions
 * recompute values that build does not store. Item text stays GBK until itemReply converts a
 * finished reply to UTF-8.
 */
#include "sandbox/content.h"

#include <iconv.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace kestrelo::sandbox {
namespace {

// Scrambles 64 bits with the SplitMix64 step: a fixed addition, then shifts and multiplications
// that wrap modulo 2^64. Equal inputs give equal outputs, so touching a constant changes the
// generated titles, prices and keys.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Draws a value from a seed and up to two coordinates, such as an item's number and a purpose. The
// state is scrambled before each coordinate is XORed in, so swapping a and b leads to a different
// chain.
std::uint64_t mix(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0)
{
    return mix(mix(mix(seed) ^ a) ^ (b * 0x632BE59BD9B4E019ULL));
}

// XORs each byte in and then multiplies, in the manner of FNV-1a. The cast keeps bytes above 0x7F
// from being sign-extended, so the hash does not depend on whether char is signed.
std::uint64_t fnv(std::string_view text)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

// Texts are GBK: this file's narrow literals are compiled into GBK.
const char* const kAdjectives[] = {"新款", "韩版", "加厚", "纯棉", "春季", "简约", "时尚", "百搭", "复古", "宽松"};
// build picks from this list and the one above with % 10, so both need ten entries. The awkward
// titles also count on two characters in each adjective.
const char* const kNouns[] = {"连衣裙", "T恤", "牛仔裤", "外套", "衬衫", "卫衣", "毛衣", "短裙", "风衣", "马甲"};
// itemReply picks a colour with r % 5, so the length of this list and that divisor belong
// together.
const char* const kColours[] = {"深蓝色", "黑色", "白色", "酒红色", "灰色"};

// Formats whole cents as a price: 1990 gives 19.90 and 5 gives 0.05, because the remainder is
// padded to two digits.
std::string twoDecimals(std::uint64_t cents)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                  static_cast<unsigned long long>(cents % 100));
    return text;
}

std::string extensionOf(std::string_view kind)
{
    if (kind == "jpg" || kind == "png" || kind == "gif" || kind == "bmp") {
        return std::string(kind);
    }
    return "jpg";
}

// The description HTML of an item (GBK), as the shop wrote it. In CDATA the
// background pictures carry entity quotes in the source itself.
std::string descriptionHtml(const ItemInfo& item, const std::vector<std::string>& imgs,
                            const std::vector<std::string>& backgrounds, int httpsPictures)
{
    // Inside CDATA nothing is unescaped, so the entity is written out here. In the other form the
    // plain quote becomes the same entity when element escapes the HTML, so the raw reply shows
    // these attributes alike in both forms.
    const std::string q = item.cdataDesc ? "&quot;" : "\"";
    std::string html;
    html += "<p><span style=\"font-size:14px\">【商品名称】" + item.title + "</span></p>\r\n";
    html += "<p>面料：棉,聚酯纤维&nbsp;&ldquo;优质&rdquo;&hellip;&mdash;尺寸&plusmn;1cm&Phi;2&times;3 &deg;C</p>\r\n";
    for (std::size_t i = 0; i < imgs.size(); ++i) {
        // Even positions get an upper-case, self-closed tag, odd ones a lower-case tag left open
        // and followed by a bare line feed, so two pictures are enough to show both spellings.
        if (i % 2 == 0) {
            html += "<p><IMG align=\"absmiddle\" src=\"http://" + imgs[i] + "\" /></p>\r\n";
        } else {
            html += "<p><img style=\"max-width:750px\" src=\"http://" + imgs[i] + "\"></p>\n";
        }
    }
    for (const auto& background : backgrounds) {
        html += "<table width=\"750\"><tr><td background=" + q + "http://" + background + q +
                " height=\"400\">&nbsp;</td></tr></table>\r\n";
    }
    if (httpsPictures > 0) {
        html += "<p>";
        // The path cycles through i0 to i3 while the name keeps counting: picture 5 lies under i1
        // and ends in _w5.jpg.
        for (int i = 0; i < httpsPictures; ++i) {
            html += "<img src=\"https://img.example.com/imgextra/i" + std::to_string(i % 4) + "/" + item.id + "_w" +
                    std::to_string(i) + ".jpg\" width=\"750\">";
        }
        html += "</p>";
    }
    html += "<p>温馨提示：请以实物为准,谢谢！</p>";
    return html;
}

// The inner tags are plain text to the outer reply, since descriptionElement escapes them or wraps
// them in CDATA. A client reaches them only after unpacking the outer element.
std::string wirelessHtml(const ItemInfo& item, const std::vector<std::string>& pictures)
{
    std::string html = "<wapDesc><shortDesc>" + item.title + "</shortDesc>\n<txt>包邮,7天退换</txt>\r\n";
    for (const auto& picture : pictures) {
        html += "<img>http://" + picture + "</img>\n";
    }
    html += "</wapDesc>";
    return html;
}

std::string element(std::string_view name, std::string_view text)
{
    return "<" + std::string(name) + ">" + xmlEscape(text) + "</" + std::string(name) + ">";
}

std::string descriptionElement(std::string_view name, const std::string& html, bool cdata)
{
    // CDATA carries the HTML byte for byte, so the HTML must not contain the sequence ]]>, which
    // would end the section early. The other branch escapes the HTML, and a parser gets the same
    // text back from either.
    if (cdata) {
        return "<" + std::string(name) + "><![CDATA[" + html + "]]></" + std::string(name) + ">";
    }
    return element(name, html);
}

}  // namespace

std::string xmlEscape(std::string_view text)
{
    std::string out;
    // Working byte by byte is sound for GBK: the second byte of a character is 0x40 or higher,
    // while the four characters escaped here lie below that, so no character is cut in half.
    // Quotes are included because searchPage also puts titles into a double-quoted attribute.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// EVP_Digest sets length to 16 for MD5, and the loop writes two lower-case digits for each byte,
// high half first: 0xA7 becomes a7. The result has 32 characters.
std::string md5HexOf(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string gbkToUtf8Text(std::string_view gbk)
{
    // One descriptor stays open for the life of the process, so that the
    // system's GBK tables are not unloaded and loaded again under the
    // server's other threads with each reply.
    static const iconv_t keepTablesLoaded = iconv_open("UTF-8", "GBK");
    (void)keepTablesLoaded;
    // Each call converts with its own descriptor, because a descriptor holds conversion state and
    // must not be used by two threads at once.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // Without a converter the caller gets the GBK bytes back unchanged.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::string(gbk);
    }
    std::string out;
    std::string input(gbk);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[4096];
    // Each round empties the buffer into out. A full buffer ends the call with E2BIG, which is no
    // failure here: in and inLeft already stand behind the converted part, and the next round
    // carries on from there.
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t done = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Append before looking at the error, since characters converted ahead of a bad byte are
        // already in the buffer and would otherwise be lost.
        out.append(buffer, sizeof buffer - outLeft);
        // Any other error leaves in at the byte that could not be read. Stepping over one byte
        // guarantees progress, so the loop also ends on a character cut off at the end of the
        // text.
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out.push_back('?');  // a byte that starts no character
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

// shopHosts needs at least shopCount entries, since shop s takes entry s - 1. The order of work is
// part of the result: items are numbered as they are created, and the number decides an item's id,
// title, encoding and page form.
void Catalogue::build(const SandboxOptions& opts, const std::string& main, const std::vector<std::string>& shopHosts)
{
    options = opts;
    mainHost = main;
    shops.clear();
    items.clear();
    credentials.clear();
    itemIndex.clear();
    const std::uint64_t seed = opts.seed;
    // A page size of 0 or less counts as 1, which keeps the divisions below defined. searchPage
    // applies the same rule, so the counts agree.
    const int perPage = std::max(1, opts.itemsPerPage);

    // Item number g (from 0, over all shops) of shop s.
    auto makeItem = [&](int s, int g) {
        ItemInfo item;
        item.shop = s;
        // With seed 1 the first items get 101000000007 and 101000000014. The seed shifts the whole
        // run by a multiple of 1000000000, and seeds that differ by 89 share their ids.
        item.id = std::to_string(100000000000ULL + (seed % 89) * 1000000000ULL + static_cast<std::uint64_t>(g + 1) * 7);
        // One draw serves several choices, each after a different shift: none for the adjective, 8
        // for the noun, 16 for the whole part of the price and 32 for its cents.
        const std::uint64_t r = mix(seed, static_cast<std::uint64_t>(g), 1);
        item.title = std::string(kAdjectives[r % 10]) + kNouns[(r >> 8) % 10] + " " + std::to_string(2013 + g % 7) +
                     "-" + std::to_string(g + 1);
        // The endings bring a slash, colon, percent sign, ampersand and question mark into
        // ordinary titles. The periods 5, 7 and 11 share no factor, so endings also meet: item 18
        // gets the first two, as 18 % 5 is 3 and 18 % 7 is 4.
        if (g % 5 == 3) {
            item.title += " 2件/套: 50%";
        }
        if (g % 7 == 4) {
            item.title += " A&B";
        }
        if (g % 11 == 6) {
            item.title += " 特价?";
        }
        static const char* const kCents[] = {"00", "50", "90"};
        // Prices run from 10.00 to 299.90, always with two decimals.
        item.price = std::to_string(10 + (r >> 16) % 290) + "." + kCents[(r >> 32) % 3];
        item.marker = static_cast<IdMarker>(g % 4 + 1);
        // The encoding flips with each item and the description form with every second one, so
        // four items in a row cover all pairs. Items 0 to 3 give GBK escaped, UTF-8 escaped, GBK
        // in CDATA and UTF-8 in CDATA, unless the next block overrides them.
        item.utf8Reply = g % 2 == 1;
        item.cdataDesc = (g / 2) % 2 == 1;
        // The first four items all go to CDATA. Item 3 keeps its generated title, while the other
        // three have theirs replaced, endings included.
        if (opts.awkwardTitles && g < 4) {
            item.cdataDesc = true;
            if (g == 0 || g == 2) {
                // 200 characters: adjectives of two characters each.
                const int pairs = g == 0 ? 100 : 98;
                item.title.clear();
                for (int k = 0; k < pairs; ++k) {
                    item.title += kAdjectives[k % 10];
                }
                if (g == 2) {
                    item.title += "\"新款\"";  // 196 + 4 characters
                }
            } else if (g == 1) {
                item.title = "韩版\"连衣裙\" 2014-2";
            }
            // For these two titles itemReply writes the quotes raw instead of as entities.
            item.rawTitleQuotes = g == 1 || g == 2;
        }
        // These addresses include their scheme, unlike the description pictures below, to which
        // descriptionHtml and wirelessHtml add it.
        for (int k = 1; k <= opts.mainPictures; ++k) {
            item.mainPictures.push_back("http://" + main + "/img/jpg/" + item.id + "_m" + std::to_string(k) + ".jpg");
        }
        for (int k = 1; k <= opts.propPictures; ++k) {
            item.propPictures.push_back("http://" + main + "/img/jpg/" + item.id + "_p" + std::to_string(k) + ".jpg");
        }
        static const char* const kDescKinds[] = {"jpg", "png", "gif", "jpg", "bmp"};
        for (int k = 0; k < opts.descPictures; ++k) {
            const std::string kind = kDescKinds[k % 5];
            // Every other picture names the marketplace's own picture
            // space, for the "marketplace pictures only" mode.
            const std::string stem = (k % 2 == 0 ? "taobao_" : "") + item.id + "_d" + std::to_string(k);
            std::string address = main + "/img/" + kind + "/" + stem + "." + extensionOf(kind);
            // The ampersand is already an entity because the address ends up in an HTML attribute.
            // An escaped reply escapes it a second time, and parsing the reply brings the entity
            // back.
            if (k == 0) {
                address += "?w=750&amp;h=0";
            }
            item.descPictures.push_back(std::move(address));
        }
        // These two come after the regular pictures, and itemReply knows them by their paths, not
        // by their position.
        if (opts.failingDescPictures) {
            item.descPictures.push_back(main + "/img/missing/" + item.id + "_gone.jpg");
            item.descPictures.push_back(main + "/img/blank/" + item.id + "_pixel.gif");
        }
        return item;
    };

    for (int s = 1; s <= opts.shopCount; ++s) {
        ShopInfo shop;
        shop.number = s;
        shop.host = shopHosts[static_cast<std::size_t>(s - 1)];
        // Layouts cycle through the values 1 to 4 while the page marker alternates, so the two are
        // tied: shops 1 and 3 have the span, shops 2 and 4 the other form.
        shop.layout = static_cast<PageLayout>((s - 1) % 4 + 1);
        shop.pageInfoSpan = s % 2 == 1;
        const int categoryCount = std::max(1, opts.categoriesPerShop);
        for (int c = 0; c < categoryCount; ++c) {
            CategoryInfo category;
            // Shop 2 gets 2001, 2002 and so on. Ids stay distinct between shops up to 1000
            // categories each, and itemReply builds a shop's first id by the same formula.
            category.id = std::to_string(s * 1000 + c + 1);
            const std::string base = "http://" + shop.host;
            // The same category in four spellings: by scid, by catId, by path, and by path with
            // scid.
            category.scidAddress = base + "/search.htm?search=y&scid=" + category.id + "&viewType=grid";
            category.catIdAddress = base + "/search.htm?search=y&catId=" + category.id + "&viewType=grid";
            category.categoryAddress = base + "/category-" + category.id + ".htm?search=y";
            category.fullAddress =
                base + "/category-" + category.id + ".htm?search=y&scid=" + category.id + "&viewType=grid";
            shop.categories.push_back(std::move(category));
        }
        for (int j = 0; j < opts.itemsPerShop; ++j) {
            // The number passed is the index the item is about to take. itemPage, itemStock and
            // itemReply recover it by subtracting items.data(), so items must keep their creation
            // order.
            ItemInfo item = makeItem(s, static_cast<int>(items.size()));
            // Deals a shop's items out in turn: with 3 categories, its items 0, 3 and 6 share the
            // first. buildShopChanges repeats this rule and has to stay in step with it.
            const int categoryIndex = j % categoryCount;
            shop.categories[static_cast<std::size_t>(categoryIndex)].itemIds.push_back(item.id);
            shop.itemIds.push_back(item.id);
            // Index first, while size() is still the new item's position and item.id has not been
            // moved away.
            itemIndex.emplace(item.id, items.size());
            items.push_back(std::move(item));
        }
        // Rounds up: 45 items at 20 a page give (45 + 19) / 20 = 3 pages, and no items give 0.
        shop.pageCount = (static_cast<int>(shop.itemIds.size()) + perPage - 1) / perPage;
        for (auto& category : shop.categories) {
            category.pageCount = (static_cast<int>(category.itemIds.size()) + perPage - 1) / perPage;
        }
        shops.push_back(std::move(shop));
    }
    if (opts.shopChangesSeed) {
        // The items a change adds come after every shop's own, so that the
        // items before it stay as they are without changes.
        std::vector<int> addedPerShop;
        for (int s = 1; s <= opts.shopCount; ++s) {
            // A tenth of the shop's own items, rounded down, but at least one: 45 bring 4, and 5
            // bring 1.
            const int added = std::max(1, opts.itemsPerShop / 10);
            for (int k = 0; k < added; ++k) {
                ItemInfo item = makeItem(s, static_cast<int>(items.size()));
                // find knows the added items from here on, but the itemIds of their shop do not
                // list them. They show up in searches only through the changed listing.
                itemIndex.emplace(item.id, items.size());
                items.push_back(std::move(item));
            }
            addedPerShop.push_back(added);
        }
        buildShopChanges(addedPerShop);
    }

    static const char* const kRouteSuffix[] = {"99", "88"};
    for (int route = 0; route < 3; ++route) {
        for (int i = 0; i < opts.credentialsPerRoute; ++i) {
            SandboxCredential credential;
            credential.route = static_cast<ServiceRoute>(route);
            const std::uint64_t r = mix(seed, 1000 + static_cast<std::uint64_t>(route), static_cast<std::uint64_t>(i));
            // Route 1, credential 2 and a draw ending in 345 give 21000000 + 100000 + 2000 + 345 =
            // 21102345, and with the suffix 2110234588. The last two digits thus tell the first
            // two routes from each other and from the third.
            std::string key = std::to_string(21000000 + route * 100000 + i * 1000 + static_cast<int>(r % 1000));
            if (route < 2) {
                key += kRouteSuffix[route];
            } else {
                char tail[8];
                std::snprintf(tail, sizeof tail, "%02d", static_cast<int>((r >> 20) % 80));  // never 88 or 99
                key += tail;
            }
            credential.key = key;
            // The secret depends on the seed and the key alone, so the same seed yields the same
            // pairs in each run.
            credential.secret = md5HexOf(std::to_string(seed) + ":" + key);
            credentials.push_back(std::move(credential));
        }
    }
}

// Needs shopChangesSeed to be set, and both the shops and the added items to be in place. Items
// themselves stay as built: new prices, stocks and descriptions go into side collections keyed by
// id, which are consulted only when the changed state is asked for.
void Catalogue::buildShopChanges(const std::vector<int>& addedPerShop)
{
    const std::uint64_t seed = *options.shopChangesSeed;
    const int categoryCount = std::max(1, options.categoriesPerShop);
    // The first added item follows all the shops' own: with 3 shops of 45 items it is number 135.
    // The shops are then walked in the order in which build appended their additions.
    std::size_t nextAdded =
        static_cast<std::size_t>(options.shopCount) * static_cast<std::size_t>(options.itemsPerShop);
    for (const ShopInfo& shop : shops) {
        ShopChange change;
        ShopChangeSet& set = change.set;
        set.shop = shop.number;
        const auto s = static_cast<std::uint64_t>(shop.number);
        const int n = static_cast<int>(shop.itemIds.size());
        // Four groups of this size must fit into n. With 45 items each is 4 and 16 items change;
        // with 4 items each is 1 and all of them change; below 4 items nothing is removed or
        // altered, though items are still added.
        const int each = n >= 4 ? std::max(1, n / 10) : 0;

        // A seeded order of the shop's items; its first `each` are removed,
        // the next change price, then stock, then description.
        std::vector<int> order(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            order[static_cast<std::size_t>(i)] = i;
        }
        // A Fisher-Yates shuffle: position i swaps with a drawn position from 0 to i, so the order
        // stays a permutation and no item appears twice.
        for (int i = n - 1; i > 0; --i) {
            const auto j = static_cast<int>(mix(seed, s * 7919, static_cast<std::uint64_t>(i)) %
                                            static_cast<std::uint64_t>(i + 1));
            std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
        }
        // Group k is its own slice of the shuffled order, so an item gets at most one kind of
        // change. Sorting puts the chosen positions back into shop order.
        auto part = [&](int k) {
            std::vector<int> chosen(order.begin() + k * each, order.begin() + (k + 1) * each);
            std::sort(chosen.begin(), chosen.end());
            return chosen;
        };
        std::unordered_set<std::string> removed;
        for (const int i : part(0)) {
            set.removed.push_back(shop.itemIds[static_cast<std::size_t>(i)]);
            removed.insert(set.removed.back());
        }
        for (const int i : part(1)) {
            const ItemInfo& item = *find(shop.itemIds[static_cast<std::size_t>(i)]);
            const std::uint64_t r = mix(seed, s, 100 + static_cast<std::uint64_t>(i));
            // Adding 0.5 before the cut to an integer makes up for decimals that a double holds
            // slightly too low, so 19.90 becomes 1990.
            const auto cents = static_cast<std::uint64_t>(std::atof(item.price.c_str()) * 100.0 + 0.5);
            const std::uint64_t delta = (1 + r % 40) * 50;
            // The step is 0.50 to 20.00 and never zero, so the price does change. A cut is made
            // only if more than 1.00 remains: 10.50 with a step of 10.00 would leave 0.50, so it
            // rises to 20.50 instead.
            const std::uint64_t now = (r >> 8) % 2 == 0 && cents > delta + 100 ? cents - delta : cents + delta;
            set.priceChanged.push_back({item.id, item.price, twoDecimals(now)});
            changedPrices[item.id] = set.priceChanged.back().after;
        }
        for (const int i : part(2)) {
            const ItemInfo& item = *find(shop.itemIds[static_cast<std::size_t>(i)]);
            const std::uint64_t r = mix(seed, s, 200 + static_cast<std::uint64_t>(i));
            // The change starts from the stock that unchanged replies show. That is 100 to 149 and
            // the step is at most 30, so the result stays between 70 and 179.
            const std::string before = itemStock(*this, item);
            const long long old = std::atoll(before.c_str());
            const long long step = 1 + static_cast<long long>(r % 30);
            const std::string after = std::to_string((r >> 8) % 2 == 0 ? old - step : old + step);
            set.stockChanged.push_back({item.id, before, after});
            changedStocks[item.id] = after;
        }
        for (const int i : part(3)) {
            set.descriptionChanged.push_back(shop.itemIds[static_cast<std::size_t>(i)]);
            changedDescriptions.insert(set.descriptionChanged.back());
        }

        std::unordered_map<std::string, int> categoryOf;
        for (int i = 0; i < n; ++i) {
            const std::string& id = shop.itemIds[static_cast<std::size_t>(i)];
            // Uses the position in the full list, removed items included. Counting only the
            // remaining ones would move survivors into other categories.
            categoryOf[id] = i % categoryCount;
            if (removed.count(id) == 0) {
                set.listing.push_back(id);
            }
        }
        const int added = addedPerShop[static_cast<std::size_t>(shop.number - 1)];
        std::unordered_set<std::string> addedIds;
        for (int k = 0; k < added; ++k) {
            const std::string& id = items[nextAdded++].id;
            addedIds.insert(id);
            // Continues the round where the shop's own items stopped: with 45 items and 4
            // categories the first addition goes to index 45 % 4 = 1.
            categoryOf[id] = (n + k) % categoryCount;
            const std::uint64_t r = mix(seed, s, 300 + static_cast<std::uint64_t>(k));
            // The + 1 allows the place behind the last entry and keeps the divisor above zero when
            // the listing is empty.
            const std::size_t at = static_cast<std::size_t>(r % (set.listing.size() + 1));
            set.listing.insert(set.listing.begin() + static_cast<std::ptrdiff_t>(at), id);
        }
        // Later insertions can land before earlier ones, so the added ids are collected only now,
        // in the order in which the listing shows them.
        for (const std::string& id : set.listing) {
            if (addedIds.count(id) != 0) {
                set.added.push_back(id);
            }
        }
        change.categoryIds.resize(static_cast<std::size_t>(categoryCount));
        for (const std::string& id : set.listing) {
            change.categoryIds[static_cast<std::size_t>(categoryOf[id])].push_back(id);
        }
        // One entry for each shop, in shop order, also where little changed: searchPage looks it
        // up at shop.number - 1.
        changes.push_back(std::move(change));
    }
}

// Gives null for an unknown id. The pointer leads into items itself, which the callers need for
// working out the item's number.
const ItemInfo* Catalogue::find(std::string_view id) const
{
    const auto found = itemIndex.find(std::string(id));
    return found == itemIndex.end() ? nullptr : &items[found->second];
}

std::string searchPage(const Catalogue& catalogue, const ShopInfo& shop, const std::string& categoryId, int page,
                       bool changed)
{
    // A shop without a recorded change is shown in its original state, even if the changed one was
    // asked for.
    const Catalogue::ShopChange* change = changed && static_cast<std::size_t>(shop.number) <= catalogue.changes.size()
                                              ? &catalogue.changes[static_cast<std::size_t>(shop.number - 1)]
                                              : nullptr;
    const std::vector<std::string>* ids = change != nullptr ? &change->set.listing : &shop.itemIds;
    static const std::vector<std::string> kNone;
    if (!categoryId.empty()) {
        // An id that matches none of the shop's categories leaves this empty list, which gives a
        // page with a total of 0 and no items.
        ids = &kNone;
        for (std::size_t c = 0; c < shop.categories.size(); ++c) {
            if (shop.categories[c].id == categoryId) {
                ids = change != nullptr ? &change->categoryIds[c] : &shop.categories[c].itemIds;
            }
        }
    }
    auto priceOf = [&](const ItemInfo& item) -> const std::string& {
        if (change != nullptr) {
            if (const auto at = catalogue.changedPrices.find(item.id); at != catalogue.changedPrices.end()) {
                return at->second;
            }
        }
        return item.price;
    };
    const int perPage = std::max(1, catalogue.options.itemsPerPage);
    const int total = static_cast<int>(ids->size());
    const int pages = (total + perPage - 1) / perPage;
    page = std::max(page, 1);
    // Only the displayed number is held to the last page. With 45 items at 20 a page, page 5 reads
    // 3/3, yet first is 80 and no item is listed; an empty list reads 0/0.
    const std::string info = std::to_string(std::min(page, std::max(pages, 0))) + "/" + std::to_string(pages);

    std::string html = "<!DOCTYPE html>\r\n<html><head><meta charset=\"gbk\"><title>示例店铺" +
                       std::to_string(shop.number) + " - 首页</title></head>\r\n<body>\r\n";
    html += "<div class=\"shop-hd\"><a href=\"http://" + shop.host + "/\">示例店铺" + std::to_string(shop.number) +
            "</a></div>\r\n";
    html +=
        "<div class=\"search-result\">共搜索到<span> " + std::to_string(total) + " </span>个符合条件的商品。</div>\r\n";
    if (shop.pageInfoSpan) {
        html += "<div class=\"pagination-mini\"><span class=\"page-info\">" + info + "</span></div>\r\n";
    } else {
        html += "<div class=\"ui-page-s\"><b class=\"ui-page-s-len\">" + info + "</b></div>\r\n";
    }
    html +=
        "<div class=\"filter\">排序：<a href=\"#\">人气</a> <a href=\"#\">销量</a> <a href=\"#\">价格</a></div>\r\n";
    html += "<div class=\"shop-hesper-bd\">\r\n";
    const int first = (page - 1) * perPage;
    for (int i = first; i < total && i < first + perPage; ++i) {
        const ItemInfo* item = catalogue.find((*ids)[static_cast<std::size_t>(i)]);
        if (item == nullptr) {
            continue;
        }
        const std::string link = "http://" + catalogue.mainHost + "/item.htm?id=" + item->id;
        const std::string title = xmlEscape(item->title);
        switch (shop.layout) {
        // Here the item is linked twice, by its picture and by its title, and only the title link
        // carries the rn parameter. The number i counts through the whole listing, not just the
        // page.
        case PageLayout::Ordinary:
            html += "<div class=\"item\"><div class=\"pic\"><a href=\"" + link + "\"><img src=\"http://" +
                    catalogue.mainHost + "/img/jpg/" + item->id + "_m1.jpg\"/></a></div>\r\n";
            html += "<div class=\"desc\"><a target=\"_blank\" href=\"" + link + "&rn=" + std::to_string(i) +
                    "\" class=\"permalink\" style=\"\">\n" + title + "\n          </a></div>\r\n";
            html += "<div class=\"price\"><s>&yen;</s><strong>" + priceOf(*item) + "</strong>\n</div></div>\r\n";
            break;
        case PageLayout::Wangpu:
            html += "<dl class=\"item\"><dd class=\"detail\"><a class=\"item-name\" href=\"" + link +
                    "\" target=\"_blank\">" + title + "</a>\r\n";
            html += "<div class=\"cprice-area\"><span class=\"symbol\">&yen;</span><span class=\"c-price\">" +
                    priceOf(*item) + "</span></div></dd></dl>\r\n";
            break;
        // This layout holds the title in an attribute and not as link text, so it depends on the
        // quotes being escaped.
        case PageLayout::ShopStreet:
            html += "<li class=\"item\"><a title=\"" + title + "\"  href=\"" + link +
                    "\" target=\"_blank\"><img src=\"http://" + catalogue.mainHost + "/img/jpg/" + item->id +
                    "_m1.jpg\"/></a>\r\n";
            html += "<p class=\"price\"><strong>" + priceOf(*item) + " 元</strong></p></li>\r\n";
            break;
        case PageLayout::NewMall:
            // The link stands on a line of its own and goes on after the id, so a reader has to
            // end the id at the ampersand.
            html += "<dl class=\"item\"><dd class=\"detail\"><a class=\"item-name\" data-spm=\"d" + std::to_string(i) +
                    "\"\r\n   href=\"" + link + "&skuId=" + std::to_string(i + 1) + "&rn=" + std::to_string(i) +
                    "\" target=\"_blank\">" + title + "</a>\r\n";
            html +=
                "<div class=\"cprice-area\"><span class=\"c-price\">" + priceOf(*item) + "</span></div></dd></dl>\r\n";
            break;
        }
    }
    html += "</div>\r\n";
    html += "<div class=\"pagination\"><span>共" + std::to_string(pages) +
            "页</span> 到第 <input type=\"text\" value=\"" + std::to_string(page + 1) + "\"/> 页</div>\r\n";
    html += "</body></html>\r\n";
    return html;
}

std::string itemPage(const Catalogue& catalogue, std::string_view id)
{
    const ItemInfo* item = catalogue.find(id);
    if (item == nullptr) {
        return "<html><head><meta charset=\"gbk\"><title>宝贝不存在</title></head><body>此宝贝已下架或不存在。</body></html>";
    }
    // Valid because find returned a pointer into items; the distance from the start is the item's
    // number.
    const std::size_t g = static_cast<std::size_t>(item - catalogue.items.data());
    const std::string title = xmlEscape(item->title);
    std::string html = "<!DOCTYPE html>\r\n<html><head><meta charset=\"gbk\">";
    // The spelling changes after every fourth item, while the id markers repeat every four. Twelve
    // items in a row therefore pair each marker with each spelling: item 5 has upper case, item 9
    // the tag with a space.
    switch ((g / 4) % 3) {
    case 0: html += "<title>" + title + "</title>"; break;
    case 1: html += "<TITLE>" + title + "</TITLE>"; break;
    default: html += "<title >" + title + "</title>"; break;
    }
    html += "</head>\r\n<body>\r\n<script>\r\nvar g_config = {\r\n  shopId:'" + std::to_string(item->shop) + "',\r\n";
    // The marker decides where the page names its id: two kinds do so in this script, the other
    // two in the form below.
    switch (item->marker) {
    case IdMarker::DoubleQuoted: html += "  itemId:\"" + item->id + "\",\r\n"; break;
    case IdMarker::SingleQuoted: html += "  itemId:'" + item->id + "',\r\n"; break;
    default: break;
    }
    html += "  sellerNick:'sandbox'\r\n};\r\n</script>\r\n<form id=\"J_FrmBid\">\r\n";
    if (item->marker == IdMarker::HiddenInput) {
        html += "<input type=\"hidden\" name=\"item_id\" value=\"" + item->id + "\"/>\r\n";
    }
    if (item->marker == IdMarker::JItemId) {
        html += "<input type=\"hidden\" id=\"J_itemId\" value='" + item->id + "'/>\r\n";
    }
    html += "</form>\r\n<h3 class=\"tb-main-title\">" + title + "</h3>\r\n<em class=\"tb-rmb-num\">" + item->price +
            "</em>\r\n</body></html>\r\n";
    return html;
}

// The item must be the element inside catalogue.items and not a copy, because its number comes
// from its address. Nothing is stored: the same seed and number always give the same stock.
std::string itemStock(const Catalogue& catalogue, const ItemInfo& item)
{
    const std::size_t g = static_cast<std::size_t>(&item - catalogue.items.data());
    return std::to_string(100 + mix(catalogue.options.seed, g, 2) % 50);
}

std::string itemReply(const Catalogue& catalogue, const ItemInfo& item, bool changed)
{
    const std::size_t g = static_cast<std::size_t>(&item - catalogue.items.data());
    const std::uint64_t r = mix(catalogue.options.seed, g, 2);
    std::vector<std::string> imgs;
    std::vector<std::string> wireless;
    std::vector<std::string> backgrounds;
    for (std::size_t k = 0; k < item.descPictures.size(); ++k) {
        const std::string& address = item.descPictures[k];
        // Failing pictures stay among the img tags whatever their position. Behind five regular
        // ones, number 5 would otherwise become a table background.
        if (address.find("/img/missing/") != std::string::npos || address.find("/img/blank/") != std::string::npos) {
            imgs.push_back(address);
            continue;
        }
        // Regular pictures are dealt over the three places: of five, 0 and 3 become img tags, 1
        // and 4 go to the wireless description, and 2 becomes a background.
        switch (k % 3) {
        case 0: imgs.push_back(address); break;
        case 1: wireless.push_back(address); break;
        default: backgrounds.push_back(address); break;
        }
    }

    std::string x = "<?xml version=\"1.0\" encoding=\"";
    // Only the declaration is chosen here. The text is put together in GBK in both cases and
    // converted as a whole at the end, so parts added in between must be GBK too.
    x += item.utf8Reply ? "utf-8" : "gb2312";
    x += "\"?>\r\n<item_get_response><item>";
    x += element("approve_status", g % 5 == 2 ? "instock" : "onsale");
    x += element("cid", std::to_string(50010850 + g % 3));
    std::string description = descriptionHtml(item, imgs, backgrounds, catalogue.options.httpsDescPictures);
    if (changed && catalogue.changedDescriptions.count(item.id) != 0) {
        description += "<p>本店更新：新增尺码表,请按尺码表选购。</p>";
    }
    x += descriptionElement("desc", description, item.cdataDesc);
    x += element("ems_fee", "20.00") + element("express_fee", "10.00");
    x += element("features", "mall_ship_time:3");
    if (g % 3 == 0) {
        x += "<food_security>" + element("contact", "0571-88888888") + element("design_code", "GB/T 1234") +
             element("factory", "示例食品厂") + element("factory_site", "浙江杭州") + element("food_additive", "无") +
             element("mix", "面粉,白砂糖") + element("period", "180") + element("plan_storage", "阴凉干燥处") +
             element("prd_license_no", "QS3301") + element("product_date_end", "2013-05-01") +
             element("product_date_start", "2013-04-01") + element("stock_date_end", "2013-05-02") +
             element("stock_date_start", "2013-04-02") + element("supplier", "示例供应商") + "</food_security>";
    }
    x += element("freight_payer", g % 2 == 0 ? "seller" : "buyer");
    x += element("has_warranty", g % 2 == 0 ? "true" : "false");
    x += element("input_pids", "20000") + element("input_str", "自有品牌");
    x += "<item_imgs>";
    for (std::size_t k = 0; k < item.mainPictures.size(); ++k) {
        x += "<item_img>" + element("id", std::to_string(k + 1)) + element("position", std::to_string(k)) +
             element("url", item.mainPictures[k]) + "</item_img>";
    }
    x += "</item_imgs>";
    x += element("item_size", "bulk:0.003") + element("item_weight", "0.5");
    x += element("list_time", "2013-05-06 07:08:09");
    x += "<location>" + element("city", "杭州") + element("state", "浙江") + "</location>";
    x += element("modified", "2013-05-07 10:11:12");
    // Without the changed flag the lookup is skipped and the end iterator stands for no change, so
    // the stock of the original state is used. The price below follows the same pattern.
    const auto stock = changed ? catalogue.changedStocks.find(item.id) : catalogue.changedStocks.end();
    x += element("num", stock != catalogue.changedStocks.end() ? stock->second : itemStock(catalogue, item));
    x += element("num_iid", item.id);
    x += element("outer_id", "KX-" + std::to_string(g + 1));
    x += element("post_fee", "8.00");
    const auto price = changed ? catalogue.changedPrices.find(item.id) : catalogue.changedPrices.end();
    // The combinations keep their prices: only the item's own price changes.
    x += element("price", price != catalogue.changedPrices.end() ? price->second : item.price);
    x += "<prop_imgs>";
    for (std::size_t k = 0; k < item.propPictures.size(); ++k) {
        x += "<prop_img>" + element("id", std::to_string(k + 1)) +
             element("properties", "1627207:2832" + std::to_string(k % 10)) + element("url", item.propPictures[k]) +
             "</prop_img>";
    }
    x += "</prop_imgs>";
    x += element("property_alias", "1627207:28320:" + std::string(kColours[r % 5]));
    std::string props = "20000:3275069";
    const int skuCount = catalogue.options.skusPerItem;
    for (int k = 0; k < skuCount; ++k) {
        // The value repeats after ten combinations, in step with the properties of the entries
        // written below.
        props += ";1627207:2832" + std::to_string(k % 10);
    }
    x += element("props", props);
    // Names the shop's first category, such as ,2001, for shop 2, whichever category lists the
    // item.
    x += element("seller_cids", "," + std::to_string(item.shop * 1000 + 1) + ",");
    x += "<skus>";
    const double base = std::atof(item.price.c_str());
    for (int k = 0; k < skuCount; ++k) {
        // Each further combination costs 5.00 more: an item at 19.90 has combinations at 19.90,
        // 24.90 and 29.90.
        const auto cents = static_cast<std::uint64_t>(base * 100.0 + 0.5) + static_cast<std::uint64_t>(k) * 500;
        x += "<sku>" + element("outer_id", "KX-" + std::to_string(g + 1) + "-" + std::to_string(k + 1)) +
             element("price", twoDecimals(cents)) +
             element("properties", "1627207:2832" + std::to_string(k % 10) + ";20509:28315") +
             element("quantity", std::to_string(5 + (r >> (k % 16)) % 20)) +
             element("sku_id", std::to_string(3000000000ULL + g * 10 + static_cast<std::uint64_t>(k))) + "</sku>";
    }
    x += "</skus>";
    if (item.rawTitleQuotes) {
        std::string title = xmlEscape(item.title);
        // Turns only the quotes back, so ampersands and angle brackets stay escaped and the XML
        // remains readable. Raw quotes are allowed in element text. The 6 is the length of the
        // entity, and each pass removes one, so the loop ends.
        for (std::size_t at; (at = title.find("&quot;")) != std::string::npos;) {
            title.replace(at, 6, "\"");
        }
        x += "<title>" + title + "</title>";
    } else {
        x += element("title", item.title);
    }
    x += element("valid_thru", "7");
    x += descriptionElement("wireless_desc", wirelessHtml(item, wireless), item.cdataDesc);
    x += "</item></item_get_response>\r\n";
    return item.utf8Reply ? gbkToUtf8Text(x) : x;
}

// The declaration is fixed to UTF-8 and nothing is converted here, so the message has to arrive in
// UTF-8.
std::string errorReply(int code, std::string_view message)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<error_response><code>" + std::to_string(code) +
           "</code><msg>" + xmlEscape(message) + "</msg><sub_code>isv.sandbox-error</sub_code></error_response>\r\n";
}

// Builds a start that fits the kind and fills it up from the path, so one path and kind always
// give the same bytes. A new start needs its exact length beside it, as a literal with zero bytes
// would otherwise be cut at the first one.
std::string pictureData(std::string_view kind, std::string_view path, bool later)
{
    std::string head;
    if (kind == "jpg" || (kind == "flaky" && later)) {
        head = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    } else if (kind == "tga") {
        head = std::string("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00\x20\x00\x18\x00", 18);
    } else if (kind == "tga2") {
        head = std::string("\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00\x20\x00\x18\x00", 18);
    } else if (kind == "gif") {
        head = std::string("GIF89a\x20\x00\x20\x00\x80\x00\x00", 13);
    } else if (kind == "gif87") {
        head = std::string("GIF87a\x20\x00\x20\x00\x80\x00\x00", 13);
    } else if (kind == "png") {
        head = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x20\x00\x00\x00\x20\x08\x02\x00\x00\x00",
                           29);
    } else if (kind == "bmp") {
        head = std::string("BM\x36\x0C\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14);
    } else if (kind == "pcx") {
        head = std::string("\x0A\x05\x01\x08\x00\x00\x00\x00\x1F\x00\x1F\x00", 12);
    } else if (kind == "tiff-ii") {
        head = std::string("II\x2A\x00\x08\x00\x00\x00", 8);
    } else if (kind == "tiff-mm") {
        head = std::string("MM\x00\x2A\x00\x00\x00\x08", 8);
    } else if (kind == "ico") {
        head = std::string("\x00\x00\x01\x00\x01\x00\x20\x20\x00\x00\x01\x00", 12);
    } else if (kind == "cur") {
        head = std::string("\x00\x00\x02\x00\x01\x00\x20\x20\x00\x00\x10\x00", 12);
    } else if (kind == "iff") {
        head = std::string("FORM\x00\x00\x10\x00ILBMBMHD", 16);
    } else if (kind == "ani") {
        // The literal is split because a hex escape takes in as many hex digits as follow: joined
        // up, the letters A and C would become part of the last zero byte's escape.
        head = std::string(
            "RIFF\x00\x10\x00\x00"
            "ACONanih",
            16);
    } else if (kind == "webp") {
        head = std::string("RIFF\x00\x10\x00\x00WEBPVP8 ", 16);
    } else if (kind == "unknown") {
        head = std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x11\x22\x00", 11);
    } else if (kind == "html" || kind == "flaky") {
        // The flaky kind gets here while later is false; once it is true, the first branch has
        // already given it a picture.
        return "<html><head><title>picture moved</title></head><body>The picture has moved.</body></html>";
    } else {
        // A kind without a branch, such as missing or blank, gives an empty string.
        return {};
    }
    // Deterministic filler; a "404" after the first zero byte does not make
    // a picture unusable.
    std::uint64_t state = fnv(path);
    // The size lies between 1024 and 4095 bytes, well above the longest start, so there is always
    // filler.
    const std::size_t size = 1024 + state % 3072;
    std::string bytes = head;
    bytes += "404";
    while (bytes.size() < size) {
        state = mix(state);
        bytes.push_back(static_cast<char>(state & 0xFF));
    }
    return bytes;
}

}  // namespace kestrelo::sandbox
