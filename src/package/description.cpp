#include "package/description.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "package/generation_context.h"
#include "package/item_record.h"
#include "package/picture_references.h"
#include "package/record_assembly.h"
#include "store/picture_cache.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/xml_document.h"

namespace kestrelo {

namespace {

// Applied in this order, every occurrence, exactly. The first nine entries
// and CR LF are shared; the mobile list stops there.
constexpr std::array<DescriptionReplacement, 16> kPcList{{
    {"&quot;", "\"\""},
    {",", "，"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&amp;nbsp;", " "},
    {"&amp;ldquo;", "“"},
    {"&amp;rdquo;", "”"},
    {"&amp;hellip;", "…"},
    {"&amp;mdash;", "—"},
    {"\r\n", ""},
    {"\n", ""},
    {"&amp;plusmn;", "±"},
    {"&amp;Phi;", "Φ"},
    {"&amp;times;", "×"},
    {"&amp;deg;", "°"},
    {"_.webp", ""},
}};
constexpr std::size_t kMobileListLength = 10;

// The longest name a folder may have on disk, in bytes of its UTF-8 form.
constexpr std::size_t kMaxNameBytes = 255;

// Path separators, points, "%", ":", spaces, double quotes and control
// characters have no place in a folder name (nor in the attribute that
// refers to it).
bool removedFromFolderName(unsigned char c)
{
    return c < 0x20 || std::string_view("/\\.%: \"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every double quote doubled, byte by byte. A quote byte is never part of
// a double-byte character, so this cannot split one.
std::string withDoubledQuotes(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        result.push_back(c);
        if (c == '"') {
            result.push_back('"');
        }
    }
    return result;
}

// Entries before kRemovalsBegin replace an occurrence as it stands; the two
// removals take line breaks out; the entries after them can only be
// completed once the line breaks inside them are gone.
constexpr std::size_t kRemovalsBegin = 9;
constexpr std::size_t kRemovalsEnd = 11;

bool isLeadByte(char c) { return isGbkLeadByte(static_cast<unsigned char>(c)); }

// The length of `key` at `pos` once the line breaks the removals take out
// ("\r\n", and with `lineFeeds` a lone "\n") are skipped between its
// characters; 0 when it does not stand there.
std::size_t joinedLength(std::string_view text, std::size_t pos, std::string_view key, bool lineFeeds)
{
    std::size_t i = pos;
    for (std::size_t k = 0; k < key.size(); ++k) {
        if (k > 0) {
            while (true) {
                if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
                    i += 2;
                } else if (lineFeeds && i < text.size() && text[i] == '\n') {
                    ++i;
                } else {
                    break;
                }
            }
        }
        if (i >= text.size() || text[i] != key[k]) {
            return 0;
        }
        ++i;
    }
    return i - pos;
}

// The description texts hold every double quote as a CSV pair: the raw
// quotes of the reply are doubled before the list turns each "&quot;" into
// a pair as well, so that a quoted field reads back as the text the
// service sent.
//
// The list is applied in one pass over the text with the result of its
// entries applied in order, each to every occurrence: every key consists of
// ASCII characters that start at a character boundary, no key overlaps
// another, and no replacement text holds a byte of a later key, so an
// occurrence can only be formed by the removal of line breaks inside it
// (the entries after the removals). Character boundaries are those of the
// text with its quotes doubled, which are those of the text itself: a
// doubled quote is one more character of its own.
std::string applyList(std::string_view text, std::size_t length)
{
    const bool lineFeeds = length > kRemovalsBegin + 1;
    std::array<bool, 256> special{};
    special[static_cast<unsigned char>('"')] = true;
    for (std::size_t e = 0; e < length; ++e) {
        special[static_cast<unsigned char>(kPcList[e].from[0])] = true;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Characters that no entry concerns, copied as a stretch.
        std::size_t j = i;
        while (j < size) {
            const char c = text[j];
            if (isLeadByte(c) && j + 1 < size) {
                if (text[j + 1] == '"') {
                    break;
                }
                j += 2;
            } else if (special[static_cast<unsigned char>(c)]) {
                break;
            } else {
                ++j;
            }
        }
        out.append(text.substr(i, j - i));
        if (j >= size) {
            break;
        }
        i = j;
        const char c = text[i];
        if (isLeadByte(c)) {  // a lead byte with a quote for its trail byte
            out.push_back(c);
            out.append("\"\"");
            i += 2;
            continue;
        }
        if (c == '"') {
            out.append("\"\"");
            ++i;
            continue;
        }
        std::size_t matched = 0;
        std::string_view replacement;
        for (std::size_t e = 0; e < length && matched == 0; ++e) {
            const std::string_view key = kPcList[e].from;
            if (key[0] != c) {
                continue;
            }
            if (e < kRemovalsEnd) {
                if (text.substr(i, key.size()) == key) {
                    matched = key.size();
                    replacement = kPcList[e].to;
                }
            } else {
                matched = joinedLength(text, i, key, lineFeeds);
                replacement = kPcList[e].to;
            }
        }
        if (matched == 0) {
            out.push_back(c);
            ++i;
            continue;
        }
        out.append(replacement);
        i += matched;
    }
    return out;
}

enum class Pass { A, B, C };

struct PassRule {
    PictureReference kind;
    std::string_view referencePrefix;  // put before the local path
    bool logsRetryFailure;
};

PassRule passRule(Pass pass)
{
    switch (pass) {
    case Pass::A: return {PictureReference::Tag, "file://", false};
    case Pass::B: return {PictureReference::MobileTag, "", false};
    case Pass::C: break;
    }
    return {PictureReference::Background, "file://", true};
}

std::string n(int value) { return std::to_string(value); }

class DescriptionPictures {
public:
    DescriptionPictures(const WorkerContext& context, const std::string& title) : context_(context), title_(title) {}

    // Runs one pass over `text`. False when the run was stopped. The
    // addresses of the pictures taken in or dropped are rewritten once, at
    // the end of the pass (also when it stops), in the order they were
    // decided.
    bool run(Pass pass, std::string& text)
    {
        std::vector<AddressRewrite> rewrites;
        const bool finished = decide(pass, text, rewrites);
        if (!rewrites.empty()) {
            text = rewriteAddresses(text, rewrites);
        }
        return finished;
    }

private:
    bool decide(Pass pass, const std::string& text, std::vector<AddressRewrite>& rewrites)
    {
        const PassRule rule = passRule(pass);
        const std::vector<PictureMatch> matches = findPictureReferences(text, rule.kind);
        const int count = static_cast<int>(matches.size());
        if (count == 0) {
            return true;
        }
        const std::string folder = context_.pictureFolder + "/" + descriptionFolderName(title_);
        std::string problem;
        if (!context_.makeFolder(folder, &problem)) {
            if (context_.stopped()) {
                return false;
            }
            context_.log(prefix("  第:") + " 个宝贝 描述图片目录创建失败 " + folder + " " + problem);
        }
        // The matches are those of the text as it was when the pass began.
        std::vector<std::string> addresses;
        addresses.reserve(matches.size());
        for (const PictureMatch& match : matches) {
            addresses.emplace_back(text, match.addressBegin, match.addressEnd - match.addressBegin);
        }
        const bool taobaoOnly = context_.fixed.descPictureMode == DescPictureMode::TaobaoOnly;
        for (int i = 1; i <= count; ++i) {
            if (!context_.proceed()) {
                return false;
            }
            const std::string& addr = addresses[i - 1];
            const std::string ofCount = n(i) + "/" + n(count);
            if (taobaoOnly && !containsText(addr, "taobao")) {
                if (!context_.log(prefix("  正在下载第:") + " 个宝贝 描述图片 " + ofCount +
                                  "  非淘宝空间图片 已跳过")) {
                    return false;
                }
                continue;
            }
            if (!context_.log(prefix("  正在下载第:") + " 个宝贝 描述图片 " + ofCount)) {
                return false;
            }
            const bool cached = adoptCached(rewrites, rule, folder, addr);
            if (context_.stopped()) {
                return false;
            }
            if (cached) {
                continue;
            }
            PictureFetchResult result;
            if (!fetchPolitely(addr, ofCount, result)) {
                return false;
            }
            if (result.usable) {
                adopt(rewrites, rule, folder, addr, result, ofCount);
                continue;
            }
            switch (context_.fixed.pictureFailureMode) {
            case PictureFailureMode::Keep: break;
            case PictureFailureMode::Delete:
                drop(rewrites, addr);
                context_.log(prefix("  第:") + " 个宝贝 描述图片 字节集为0 已经删除 " + ofCount);
                break;
            case PictureFailureMode::RetryThenDelete:
                if (!context_.log(prefix("  第:") + " 个宝贝 描述图片 字节集为0 正在重新下载 " + ofCount) ||
                    !context_.proceed()) {
                    return false;
                }
                if (!fetchPolitely(addr, ofCount, result)) {
                    return false;
                }
                if (result.usable) {
                    adopt(rewrites, rule, folder, addr, result, ofCount);
                } else {
                    drop(rewrites, addr);
                    if (rule.logsRetryFailure) {
                        context_.log(prefix("  第:") + " 个宝贝 描述图片 字节集为0 重新下载失败===已经删除图片 " +
                                     ofCount);
                    }
                }
                break;
            }
            if (context_.stopped()) {
                return false;
            }
        }
        return true;
    }

    // The picture, fetched again while its host pushes back (after the
    // host's back-off, up to the picture's bound of retries; then it stays
    // unusable); false when the run was stopped.
    bool fetchPolitely(const std::string& addr, const std::string& ofCount, PictureFetchResult& result)
    {
        ItemRetries retries(context_.retriesPerRequest);
        for (;;) {
            result = context_.network.fetchPicture(addr);
            if (context_.stopped()) {
                return false;
            }
            if (result.pushBack.empty()) {
                return true;
            }
            switch (context_.afterPushBack(result.pushBack, result.trouble, retries)) {
            case PushBackStep::Stop: return false;
            case PushBackStep::GiveUp:
                return context_.log(prefix("  第:") + " 个宝贝 描述图片 " + ofCount + " " + result.pushBack +
                                    "，已重试 " + n(retries.spent()) + " 次");
            case PushBackStep::Again: break;
            }
            if (!context_.log(prefix("  第:") + " 个宝贝 描述图片 " + ofCount + " " + result.pushBack + "，稍后重试")) {
                return false;
            }
        }
    }

    // " 线程：" + workerNo + lead + itemNo + "/" + total
    std::string prefix(std::string_view lead) const
    {
        return " 线程：" + n(context_.workerNo) + std::string(lead) + n(context_.itemNo) + "/" + n(context_.total);
    }

    void adopt(std::vector<AddressRewrite>& rewrites, const PassRule& rule, const std::string& folder,
               const std::string& addr, const PictureFetchResult& result, const std::string& ofCount)
    {
        const std::string localPath = folder + "/" + result.fileName;
        // The text holds its quotes as pairs; so does the reference.
        rewrites.push_back({"http://" + addr, std::string(rule.referencePrefix) + withDoubledQuotes(localPath)});
        std::string problem;
        if (context_.writeFile(localPath, result.bytes, &problem)) {
            context_.rememberPicture(fetchedAddress(addr), localPath, result.bytes);
        } else if (!context_.stopped()) {
            context_.log(prefix("  第:") + " 个宝贝 描述图片 " + ofCount + " 写入失败 " + localPath + " " + problem);
        }
    }

    // The address a matched one is fetched from.
    static std::string fetchedAddress(const std::string& addr) { return "http://" + replaceAll(addr, "amp;", ""); }

    // Takes the picture of `addr` from an earlier run's file when the cache
    // holds one that a download would keep (a picture of a type the
    // program names), under the name a download would give it. False: the
    // picture is to be fetched.
    bool adoptCached(std::vector<AddressRewrite>& rewrites, const PassRule& rule, const std::string& folder,
                     const std::string& addr)
    {
        const std::string address = fetchedAddress(addr);
        std::string bytes;
        const std::optional<CachedPicture> cached = context_.cachedPicture(address, bytes);
        if (!cached || !isUsablePicture(bytes) || !isKnownPictureType(bytes)) {
            return false;
        }
        const std::string localPath = folder + "/" + md5Hex16(addr) + "." + pictureExtension(bytes);
        if (!context_.placeCachedPicture(*cached, bytes, localPath)) {
            return false;
        }
        rewrites.push_back({"http://" + addr, std::string(rule.referencePrefix) + withDoubledQuotes(localPath)});
        context_.log("  已有图片，未重新下载：" + address);
        return true;
    }

    static void drop(std::vector<AddressRewrite>& rewrites, const std::string& addr)
    {
        rewrites.push_back({"http://" + addr, ""});
    }

    const WorkerContext& context_;
    const std::string& title_;
};

}  // namespace

std::string cleanPcDescription(std::string_view text) { return applyList(text, kPcList.size()); }

std::string cleanMobileDescription(std::string_view text) { return applyList(text, kMobileListLength); }

std::span<const DescriptionReplacement> pcCleanUpList() { return kPcList; }

std::span<const DescriptionReplacement> mobileCleanUpList()
{
    return std::span<const DescriptionReplacement>(kPcList).first(kMobileListLength);
}

std::string descriptionFolderName(std::string_view title)
{
    // A lead byte forms a character only with a valid trail byte, so that
    // no removed byte can hide behind a stray lead byte.
    std::string folder;
    folder.reserve(title.size());
    std::vector<std::size_t> boundaries;  // where each kept character ends
    for (std::size_t i = 0; i < title.size();) {
        const auto c = static_cast<unsigned char>(title[i]);
        std::size_t n = 1;
        if (isGbkLeadByte(c) && i + 1 < title.size()) {
            const auto trail = static_cast<unsigned char>(title[i + 1]);
            n = trail >= 0x40 && trail <= 0xFE && trail != 0x7F ? 2 : 1;
        }
        if (n == 2 || !removedFromFolderName(c)) {
            folder.append(title.substr(i, n));
            boundaries.push_back(folder.size());
        }
        i += n;
    }
    if (gbkToUtf8(folder).size() <= kMaxNameBytes) {
        return folder;
    }
    // Too long for the file system: the longest beginning, cut at a whole
    // character, whose name on disk leaves room for a suffix that keeps
    // two long titles with the same beginning apart.
    const std::string suffix = "_" + md5Hex(folder).substr(0, 8);
    const std::size_t budget = kMaxNameBytes - suffix.size();
    std::size_t kept = 0;  // characters kept
    std::size_t bytes = 0;
    std::size_t start = 0;
    while (kept < boundaries.size()) {
        const std::size_t end = boundaries[kept];
        const std::size_t more = gbkToUtf8(std::string_view(folder).substr(start, end - start)).size();
        if (bytes + more > budget) {
            break;
        }
        bytes += more;
        start = end;
        ++kept;
    }
    // Converted whole, the name could differ from the sum of its pieces
    // around invalid bytes (a stray lead byte pairs with the suffix's "_");
    // step back until it fits.
    auto shortened = [&](std::size_t characters) {
        return folder.substr(0, characters == 0 ? 0 : boundaries[characters - 1]) + suffix;
    };
    while (kept > 0 && gbkToUtf8(shortened(kept)).size() > kMaxNameBytes) {
        --kept;
    }
    return shortened(kept);
}

void processDescriptionTexts(const WorkerContext& context, std::string_view desc, std::string_view wirelessDesc,
                             ItemRecord& record)
{
    const std::string stage = "线程：" + n(context.workerNo) + "  ";
    const std::string of = " 第：" + n(context.itemNo) + "/" + n(context.total) + "  个宝贝   描述信息！";
    if (!context.log(stage + "开始获取" + of)) {
        return;
    }
    auto pairs = context.live ? context.live->replacements() : std::array<ReplacementPair, 3>{};
    // The texts hold their quotes as pairs: a pair's quotes stand so too.
    for (ReplacementPair& pair : pairs) {
        pair.source = withDoubledQuotes(pair.source);
        pair.target = withDoubledQuotes(pair.target);
    }
    record.description = applyReplacements(cleanPcDescription(desc), pairs);
    record.wireless_desc = applyReplacements(cleanMobileDescription(wirelessDesc), pairs);
    // A record without a title is no item: nothing was fetched to report.
    if (!record.title.empty() && !context.log(stage + "成功获取" + of)) {
        return;
    }
    if (context.fixed.descPictureMode == DescPictureMode::Off) {
        return;
    }
    DescriptionPictures pictures(context, record.title);
    if (!pictures.run(Pass::A, record.description)) {
        return;
    }
    if (!pictures.run(Pass::B, record.wireless_desc)) {
        return;
    }
    pictures.run(Pass::C, record.description);
}

void processDescription(const WorkerContext& context, const XmlDocument& document, ItemRecord& record)
{
    processDescriptionTexts(context, document.TextAt("item_get_response/item/desc"),
                            document.TextAt("item_get_response/item/wireless_desc"), record);
}

}  // namespace kestrelo
