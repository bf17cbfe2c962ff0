#include "package/item_pictures.h"

#include <atomic>
#include <ctime>

#include "package/generation_context.h"
#include "support/md5_hex.h"
#include "support/time_stamp.h"
#include "support/xml_document.h"

namespace kestrelo {

namespace {

std::atomic<long long> lastNameStamp{0};

// Local wall-clock milliseconds since 1970-01-01 08:00:00.
long long localStampMilliseconds()
{
    const long long now = currentMilliseconds();
    const std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return now + static_cast<long long>(local.tm_gmtoff) * 1000 - 8LL * 3600 * 1000;
}

// The current stamp, or one past the last one handed out when the clock
// has not moved on since.
long long uniqueStamp()
{
    const long long now = localStampMilliseconds();
    long long last = lastNameStamp.load(std::memory_order_relaxed);
    long long next = 0;
    do {
        next = now > last ? now : last + 1;
    } while (!lastNameStamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

std::string n(long long value) { return std::to_string(value); }

const std::string kItem = "item_get_response/item/";

}  // namespace

std::string pictureFileName(std::string_view title, std::string_view numId)
{
    std::string text = n(uniqueStamp());
    text.append(title);
    text.append(numId);
    return md5Hex(text);
}

std::string mainPictureEntry(std::string_view name, int position, PackageFormat layout)
{
    return std::string(name) + (layout == PackageFormat::Layout4X ? ":0:" : ":1:") + n(position) + ":|;";
}

std::string propPictureEntry(std::string_view name, std::string_view properties, bool fourXChecked)
{
    return std::string(name) + (fourXChecked ? ":1:0:" : ":2:0:") + std::string(properties) + "|;";
}

void downloadItemPictures(const WorkerContext& context, const XmlDocument& document, ItemRecord& record)
{
    const std::string ofItem = n(context.itemNo) + "/" + n(context.total);
    std::string picture;

    // Fetches one picture, again while its host pushes back (after the
    // host's back-off, up to the picture's bound of retries; then the
    // download fails with the reason); false when the run was stopped.
    auto fetchPolitely = [&](const std::string& address, PictureDownload& got) -> bool {
        ItemRetries retries(context.retriesPerRequest);
        for (;;) {
            got = context.network.fetchBytes(address);
            if (context.stopped()) {
                return false;
            }
            if (got.pushBack.empty()) {
                return true;
            }
            switch (context.afterPushBack(got.pushBack, got.trouble, retries)) {
            case PushBackStep::Stop: return false;
            case PushBackStep::GiveUp:
                got.failure = got.throttled ? retries.throttledFailure(got.status) : got.pushBack;
                return true;
            case PushBackStep::Again: break;
            }
            if (!context.log("  " + got.pushBack + "，稍后重试：" + address)) {
                return false;
            }
        }
    };

    // Downloads one picture into its file; false when the run was stopped.
    // An unusable picture is tried once more (one its host refused is not:
    // that was tried as often as the host allowed); when it is still
    // unusable, or its file cannot be written, no file is left, `kept` is
    // false and a line says why.
    auto download = [&](const std::string& name, const std::string& address, bool& kept) -> bool {
        kept = false;
        const std::string path = context.pictureFolder + "/" + name + ".tbi";
        if (context.placeCachedPicture(address, path)) {
            kept = true;
            return context.log("  已有图片，未重新下载：" + address);
        }
        PictureDownload got;
        if (!fetchPolitely(address, got)) {
            return false;
        }
        std::string why = pictureProblem(got);
        if (!why.empty() && got.pushBack.empty()) {
            if (!fetchPolitely(address, got)) {
                return false;
            }
            why = pictureProblem(got);
        }
        if (!why.empty()) {
            ++record.missingPictures;
            return context.log("  图片不可用，未保存：" + address + "（" + why + "）");
        }
        std::string problem;
        if (!context.writeFile(path, got.bytes, &problem)) {
            if (context.stopped()) {
                return false;
            }
            ++record.missingPictures;
            return context.log("  图片文件写入失败 " + path + " " + problem);
        }
        context.rememberPicture(address, path, got.bytes);
        kept = true;
        return true;
    };

    if (!context.log("  开始下载 第：" + ofItem + "  个宝贝   宝贝主图数据！")) {
        return;
    }
    const int mainCount = document.ChildCount(kItem + "item_imgs");
    // The main pictures kept are numbered in their order: the first one kept
    // is the item's main picture (position 0), whichever of them failed.
    int mainKept = 0;
    for (int k = 1; k <= mainCount; ++k) {
        if (!context.proceed() ||
            !context.log("  正在下载 第：" + n(k) + "/" + n(mainCount) + "  张 宝贝主图数据... ")) {
            return;
        }
        const std::string name = pictureFileName(record.title, record.num_id);
        const std::string address = document.TextAt(kItem + "item_imgs/@" + n(k) + "/url");
        bool kept = false;
        if (!download(name, address, kept)) {
            return;
        }
        if (kept) {
            picture += mainPictureEntry(name, mainKept++, context.fixed.layout);
        }
    }
    if (mainKept == 0 && !context.log("  第：" + ofItem + "  个宝贝没有主图，导入前请补上主图")) {
        return;
    }
    if (!context.log("  下载完毕 第：" + ofItem + "  个宝贝   宝贝主图数据！") ||
        !context.log("  开始下载 第：" + ofItem + "  个宝贝   销售属性图片数据！")) {
        return;
    }
    const int propCount = document.ChildCount(kItem + "prop_imgs");
    for (int k = 1; k <= propCount; ++k) {
        if (!context.proceed() ||
            !context.log("  正在下载 第：" + n(k) + "/" + n(propCount) + "  张 销售属性图片数据... ")) {
            return;
        }
        const std::string name = pictureFileName(record.title, record.num_id);
        const std::string properties = document.TextAt(kItem + "prop_imgs/@" + n(k) + "/properties");
        const bool fourX = context.live ? context.live->fourXChecked() : false;
        const std::string address = document.TextAt(kItem + "prop_imgs/@" + n(k) + "/url");
        bool kept = false;
        if (!download(name, address, kept)) {
            return;
        }
        if (kept) {
            picture += propPictureEntry(name, properties, fourX);
        }
    }
    if (!context.log("  下载完毕 第：" + ofItem + "  个宝贝   销售属性图片数据！")) {
        return;
    }
    record.picture = picture;
}

}  // namespace kestrelo
