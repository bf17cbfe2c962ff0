// Property test of the row pipeline. Random item replies (every field drawn
// from GBK text with quotes, commas, line breaks, marker pieces, stray lead
// bytes, double-byte characters whose trail byte is "|" or "\", entities,
// picture tags and very long texts) go through record assembly, description
// handling (pictures come from memory) and row formatting in both layouts.
// Every row must read back in a strict CSV reader as exactly 46 or 48
// fields, each field as the unescaped text packageFields gives for its
// column (which column holds what is pinned by the byte-exact rows of
// package_file_test), and the title, the price and the two descriptions
// as the reply's texts after the clean-up (cleanTitle and the description
// lists, tested on their own).
//
// KESTRELO_ROW_CASES (default 20000) sets the number of cases, and
// KESTRELO_ROW_SEED (default 1) and KESTRELO_ROW_FIRST (default 0) the seed
// and the first case number; a failure names its seed and case. The default
// run also ends after KESTRELO_ROW_SECONDS (default 20), so that slow
// builds (sanitizers) take a bounded time; with KESTRELO_ROW_CASES given,
// only KESTRELO_ROW_SECONDS given bounds the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/scratch_folder.h"
#include "common/strict_csv.h"
#include "config/settings.h"
#include "package/description.h"
#include "package/generation_context.h"
#include "package/item_record.h"
#include "package/package_file.h"
#include "package/record_assembly.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/xml_document.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number reads as
// 0, not as the fallback.
std::uint64_t numberFromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The one source of chance in a case. What a case contains depends on the order of the draws, so a
// draw added or moved anywhere changes what the later ones give, and an old seed no longer repeats
// its case.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // n must be at least 1, since 0 - 1 wraps round to the largest size. The standard fixes the
    // numbers of the engine but not those of the distribution, so a seed repeats a case only with
    // the same standard library.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_); }
    // Both ends can be drawn: between(1, 8) is 1 + below(8), so 1 to 8.
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
    bool percent(int p) { return below(100) < static_cast<std::size_t>(p); }
    // Returns a reference into the list. With a list written in the call it is valid only to the
    // end of that statement, so callers have to copy the text at once.
    const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

private:
    std::mt19937_64 engine_;
};

// Pieces of item texts. ASCII letters come in one case only ("a", "Z"), so
// that no address can differ from another only in letter case.
// clang-format off
const std::vector<std::string> kAtoms = {
    "a", "Z", "0", "7", "59.00", " ", "　", ",", "\"", "\r", "\n", "\r\n", "\t", "|", "*", "|*|", "|*", "*|",
    "\\", "/", ".", "%", ":", "?", ";", "'", "-", "_", "]", "@", "\x1B", "\x01", "宝", "贝", "，", "“",
    "\x81\x7C",  // a character whose trail byte is "|"
    "\x81\x5C",  // ... "\"
    "\x81\x61",  // ... "a"
    "\x81",      // a stray lead byte, before whatever comes next (a quote among others)
    "\xFE", "&quot;", "&amp;", "&lt;", "&gt;", "&apos;", "amp;", "&amp;amp;", "&amp;nbsp;", "&amp;ldquo;",
    "&amp;rdquo;", "&amp;hellip;", "&amp;mdash;", "&amp;plusmn;", "&amp;Phi;", "&amp;times;", "&amp;deg;",
    "_.webp",
};
// clang-format on
// Raw markup, only inside CDATA (the reader takes "<" and ">" outside it
// for tag delimiters).
const std::vector<std::string> kMarkupAtoms = {"<", ">", "<p class=\"c\">", "</p>", "<br/>", "<span style=\"a:b\">"};
// The entry with "dead" is the one fetchPicture refuses. One address is the start of another
// (a.jpg and a.jpg2), and others hold a comma, a quote, an entity or a double-byte character,
// which the rewriting and the row must carry through.
const std::vector<std::string> kAddresses = {
    "img.taobao.com/a.jpg",    "img.taobao.com/a.jpg2", "other.example/b.png", "h/dead/c.jpg",
    "img.taobao.com/宝/d.jpg", "x,y.taobao.com/e.jpg",  "h/q\"q.jpg",          "img.taobao.com/f.jpg?w=1&amp;h=2",
};

std::string atoms(Random& rng, std::size_t count, bool cdata)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Raw markup is mixed in only inside CDATA, for about a tenth of the pieces; outside it
        // the extra draw is not made at all.
        text += cdata && rng.percent(10) ? rng.pick(kMarkupAtoms) : rng.pick(kAtoms);
    }
    return text;
}

std::size_t atomCount(Random& rng)
{
    // Of 100 draws, 10 give no piece, 75 give 1 to 8, 12 give 9 to 40 and 3 give 100 to 300. Most
    // cases stay small and quick while empty and very long texts still turn up.
    const std::size_t r = rng.below(100);
    if (r < 10) {
        return 0;
    }
    if (r < 85) {
        return rng.between(1, 8);
    }
    if (r < 97) {
        return rng.between(9, 40);
    }
    return rng.between(100, 300);
}

std::string pictureTag(Random& rng, bool cdata)
{
    // A quarter of the addresses are random pieces, so they can hold quotes, line breaks or stray
    // lead bytes. Raw markup is left out of them, as the tag may stand outside CDATA.
    const std::string address = rng.percent(75) ? rng.pick(kAddresses) : atoms(rng, rng.between(1, 3), false);
    const std::string url = "http://" + address;
    // Each form must hold a "#", where the address goes. Without one, find gives npos and replace
    // throws.
    static const std::vector<std::string> kRawForms = {
        "<IMG src=\"#\">",         "<img style=\"w\" src=\"#\" />", "<td background=\"#\">",
        "<IMG src=&quot;#&quot;>", "background=&quot;#&quot;",      "<img>#</img>",
    };
    static const std::vector<std::string> kEscapedForms = {
        "&lt;IMG src=&quot;#&quot;&gt;", "&lt;img src=\"#\"&gt;", "background=&quot;#&quot;", "background=\"#\"",
        "&lt;img&gt;#&lt;/img&gt;",
    };
    // A copy, because the lists are static and have to keep their "#" for the next call.
    std::string form = rng.pick(cdata ? kRawForms : kEscapedForms);
    return form.replace(form.find('#'), 1, url);
}

// An element's text: in CDATA raw markup is allowed, else markup stands as
// entities (the reader takes every "<" outside CDATA for a tag).
std::string fieldText(Random& rng, bool cdata = false, bool pictures = false)
{
    // Counts pieces, not bytes; a picture tag counts as one piece. With pictures allowed, about 15
    // in 100 pieces are tags.
    const std::size_t count = atomCount(rng);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += pictures && rng.percent(15) ? pictureTag(rng, cdata) : atoms(rng, 1, cdata);
    }
    return text;
}

std::string longTitle(Random& rng)
{
    std::string text;
    // Meant to press on the limit for folder names: of 200 pieces about 170 are Chinese characters
    // of three bytes each in UTF-8, some 510 bytes, twice the 255 that run allows.
    const std::size_t count = rng.between(80, 200);
    for (std::size_t i = 0; i < count; ++i) {
        text += rng.percent(85) ? (rng.percent(50) ? "宝" : "贝") : rng.pick(kAtoms);
    }
    return text;
}

std::string element(const std::string& name, std::string text, bool cdata = false)
{
    if (cdata) {
        // A "]]>" in the text would end the CDATA section early, and the pieces can form one from
        // two "]" and a ">". The space put in breaks it up without making a new one, so the loop
        // ends.
        for (std::size_t at; (at = text.find("]]>")) != std::string::npos;) {
            text.replace(at, 3, "]] >");
        }
        return "<" + name + "><![CDATA[" + text + "]]></" + name + ">";
    }
    return "<" + name + ">" + text + "</" + name + ">";
}

// The cdata flag concerns the two descriptions only; the other elements always hold plain text
// with entities.
struct Reply {
    std::string xml;
    bool utf8 = false;
    bool cdata = false;
};

Reply randomReply(Random& rng)
{
    Reply reply;
    reply.utf8 = rng.percent(20);
    reply.cdata = rng.percent(50);
    std::string x = "<?xml version=\"1.0\" encoding=\"";
    // Only the declaration differs here. The text is put together in GBK either way and converted
    // as a whole at the end, so that the bytes match the encoding declared.
    x += reply.utf8 ? "utf-8" : "gb2312";
    x += "\"?>\r\n<item_get_response><item>";
    // The text is an argument, so it has been drawn before the 8 in 100 chance of leaving the
    // element out is decided.
    auto maybe = [&](const std::string& name, const std::string& text) {
        if (rng.percent(92)) {
            x += element(name, text);
        }
    };
    maybe("title", rng.percent(12) ? longTitle(rng) : fieldText(rng));
    for (const char* name :
         {"cid", "seller_cids", "num", "features", "item_size", "item_weight", "valid_thru", "ems_fee", "express_fee",
          "post_fee", "list_time", "props", "modified", "input_pids", "input_str", "outer_id", "property_alias"}) {
        maybe(name, fieldText(rng));
    }
    maybe("price", rng.percent(60) ? std::to_string(rng.below(1000)) + ".50" : fieldText(rng));
    // The conditional copies the picked word into a string of its own, which maybe can use
    // although the list in the braces is a temporary.
    maybe("freight_payer", rng.percent(70) ? rng.pick({"seller", "buyer", ""}) : fieldText(rng));
    maybe("approve_status", rng.percent(70) ? rng.pick({"onsale", "instock", ""}) : fieldText(rng));
    maybe("has_warranty", rng.percent(70) ? rng.pick({"true", "false"}) : fieldText(rng));
    x += "<location>" + element("state", fieldText(rng)) + element("city", fieldText(rng)) + "</location>";
    if (rng.percent(30)) {
        x += "<food_security>";
        for (const char* name : {"contact", "design_code", "factory", "factory_site", "food_additive", "mix", "period",
                                 "plan_storage", "prd_license_no", "product_date_end", "product_date_start",
                                 "stock_date_end", "stock_date_start", "supplier"}) {
            maybe(name, fieldText(rng));
        }
        x += "</food_security>";
    }
    // 0 to 3 skus. With 0 the skus element is missing altogether, not empty.
    const std::size_t skus = rng.below(4);
    if (skus > 0) {
        x += "<skus>";
        for (std::size_t k = 0; k < skus; ++k) {
            x += "<sku>" + element("price", rng.percent(70) ? "33.3" : fieldText(rng)) +
                 element("quantity", fieldText(rng)) + element("outer_id", fieldText(rng)) +
                 element("properties", fieldText(rng)) + "</sku>";
        }
        x += "</skus>";
    }
    // Both descriptions are always written, and no other field draws picture tags.
    x += element("desc", fieldText(rng, reply.cdata, true), reply.cdata);
    x += element("wireless_desc", fieldText(rng, reply.cdata, true), reply.cdata);
    x += "</item></item_get_response>\r\n";
    reply.xml = reply.utf8 ? gbkToUtf8(x) : x;
    return reply;
}

// The settings of one case. All values are drawn in the constructor and then stay fixed, so record
// assembly, description handling and the checks see the same page.
class RandomPage : public LiveSettings {
public:
    explicit RandomPage(Random& rng)
    {
        fourX_ = rng.percent(50);
        priceAdjust_ = rng.percent(30);
        percent_ = rng.pick({"120", "", "abc", "50.5", "１２０"});
        decimals_ = rng.pick({"0", "2", "", "x"});
        uniformStock_ = rng.percent(20);
        stock_ = fieldText(rng);
        // In nine of ten cases the pairs stay empty, because the title and descriptions can be
        // compared with the reply only when nothing is replaced.
        if (rng.percent(10)) {
            for (ReplacementPair& pair : pairs_) {
                pair.source = atoms(rng, rng.between(0, 2), false);
                pair.target = fieldText(rng);
            }
        }
    }
    bool fourXChecked() const override { return fourX_; }
    bool priceAdjust() const override { return priceAdjust_; }
    std::string pricePercent() const override { return percent_; }
    std::string priceDecimals() const override { return decimals_; }
    bool uniformStock() const override { return uniformStock_; }
    std::string stockValue() const override { return stock_; }
    std::array<ReplacementPair, 3> replacements() const override { return pairs_; }
    // Tells whether a pair can change a text. A pair with an empty source replaces nothing, so its
    // target does not count, and such a case is still compared exactly.
    bool replaces() const
    {
        for (const ReplacementPair& pair : pairs_) {
            if (!pair.source.empty()) {
                return true;
            }
        }
        return false;
    }

private:
    bool fourX_ = false;
    bool priceAdjust_ = false;
    std::string percent_;
    std::string decimals_;
    bool uniformStock_ = false;
    std::string stock_;
    std::array<ReplacementPair, 3> pairs_;
};

// What a quoted field of the row reads back as: each "" pair is one double
// quote, and so is a quote standing alone.
std::string readBackOfPairs(std::string_view text)
{
    std::string out;
    // Pairs are taken from the left: three quotes in a row are a pair and a single one and give
    // two. Going byte by byte is enough for GBK, since a trail byte is never as low as a quote.
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
        }
    }
    return out;
}

std::string replaceEvery(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the text put in, so a replacement that holds the searched text
    // cannot keep the loop going. from must not be empty.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The read-back description with each local reference turned back into the
// address it replaced; references found inside the address of a later
// picture come back as that address is restored.
std::string withAddressesBack(std::string text, const std::vector<std::string>& adopted, const std::string& folder,
                              std::string_view prefix)
{
    // One round may bring back an address that itself holds the reference to another picture, so
    // rounds go on until one changes nothing. The bound of one round more than there are addresses
    // makes sure that the loop ends.
    for (std::size_t round = 0; round <= adopted.size(); ++round) {
        bool changed = false;
        for (const std::string& address : adopted) {
            // Must be built exactly as the description has it: prefix, folder and the same hash of
            // the address that fetchPicture uses for the file name. The text has been read back
            // before, so a quote in the folder is looked for as a single one.
            const std::string reference = std::string(prefix) + folder + md5Hex16(address) + ".jpg";
            if (text.find(reference) != std::string::npos) {
                // The address was cut from a text whose quotes were already doubled, while this
                // text has been read back, so its pairs are made single as well. The scheme is
                // added because the address is handed over without it.
                text = replaceEvery(text, reference, "http://" + readBackOfPairs(address));
                changed = true;
            }
        }
        if (!changed) {
            break;
        }
    }
    return text;
}

// What a column of the row reads back as: its text, with each quote pair
// of a description read as one quote.
std::string readBack(const PackageField& field)
{
    // A description carries its quotes doubled by the clean-up before the row is formatted, hence
    // the extra step. The other columns must come back exactly as their text.
    return field.kind == PackageColumn::Description ? readBackOfPairs(field.text()) : field.text();
}

std::string printable(std::string_view text)
{
    std::string out;
    // At most 400 bytes are shown, as the texts can be very long; "..." marks a cut.
    for (const char c : text.substr(0, 400)) {
        // char may be signed, and the bytes of double-byte characters would then be negative and
        // pass for control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return gbkToUtf8(out) + (text.size() > 400 ? "..." : "");
}

// Counts over all cases of a run, used at the end to show that the checks were reached. A case
// that breaks off early adds only to the counts it came to.
struct Coverage {
    std::uint64_t cases = 0;
    std::uint64_t parsed = 0;
    std::uint64_t rows = 0;
    std::uint64_t titlesChecked = 0;
    std::uint64_t longFolders = 0;
    std::uint64_t quotedTitles = 0;
    std::uint64_t rawQuoteDescriptions = 0;  // checked against the reply's text
    std::uint64_t descriptionsChecked = 0;
    std::uint64_t adoptedPictures = 0;
    std::uint64_t onDisk = 0;
};

// Takes cases one after another through the pipeline. The XmlDocument and the scratch folder are
// shared by all cases: each Load replaces the last reply, and a case on disk that holds empties
// the folder at its end.
class RowPipeline {
public:
    RowPipeline() { fs::create_directories(realFolder_); }

    // One case; the empty text when every check held, else what broke.
    std::string run(std::uint64_t seed, Coverage& coverage)
    {
        // Everything random in the case comes from this generator, so the seed alone repeats it.
        Random rng(seed);
        const Reply reply = randomReply(rng);
        // Adds 1 for a reply that was read. One that was not goes through the same steps, since it
        // must give a whole row too.
        coverage.parsed += document_.Load(reply.xml);
        const RandomPage page(rng);
        ItemRecord record;
        const std::string numId = rng.percent(80) ? std::to_string(rng.below(1000000000)) : fieldText(rng);
        buildItemRecord(document_, page, RecordContext{1, 1, 1, numId}, {}, record);

        // About 3 in 100 cases have a real folder for their pictures. The others use a path made
        // up to trouble the row, with a quote, a comma and "|*|" in it.
        const bool onDisk = rng.percent(3);
        WorkerContext context;
        context.workerNo = 1;
        context.itemNo = 1;
        context.total = 1;
        // The draws become enumerators by number, 0 to 2 here and 1 to 3 for the failure mode. An
        // enumerator added behind these is not drawn until the range grows.
        context.fixed.descPictureMode = static_cast<DescPictureMode>(rng.below(3));
        context.fixed.pictureFailureMode = static_cast<PictureFailureMode>(rng.below(3) + 1);
        context.live = &page;
        context.pictureFolder = onDisk ? utf8ToGbk(realFolder_.string()) : "/nonexistent-kestrelo/包\"a,b|*|c/pack";
        std::vector<std::string> fetched;
        std::vector<std::string> adopted;
        // Set when a refused picture is not to keep its address. That address cannot be put back
        // afterwards, so the descriptions of such a case are not compared.
        bool dropped = false;
        context.network.fetchPicture = [&](std::string_view address) {
            PictureFetchResult result;
            // The name comes from the address alone, so the checks below can work it out again
            // without keeping a list of names.
            result.fileName = md5Hex16(address) + ".jpg";
            fetched.emplace_back(address);
            if (address.find("dead") == std::string_view::npos) {
                result.bytes = "\xFF\xD8\xFF\xE0";
                result.usable = true;
                adopted.emplace_back(address);
            } else {
                dropped = dropped || context.fixed.pictureFailureMode != PictureFailureMode::Keep;
            }
            return result;
        };
        context.network.fetchBytes = [](const std::string&) { return PictureDownload{}; };
        processDescription(context, document_, record);
        // Drawn after processDescription, so the picture column holds random text whatever the
        // step before left there.
        record.picture = fieldText(rng);

        ++coverage.cases;
        const std::string folderName = descriptionFolderName(record.title);
        // Measured in UTF-8, the form the name has on disk, where common file systems allow 255
        // bytes. A Chinese character takes two bytes in GBK but three here.
        const std::size_t nameBytes = gbkToUtf8(folderName).size();
        if (nameBytes > 255) {
            return "picture folder name of " + std::to_string(nameBytes) + " bytes: " + printable(folderName);
        }
        for (const char c : folderName) {
            // A slash would split the name into two folders. The cast keeps the bytes of
            // double-byte characters, negative where char is signed, from counting as control
            // characters.
            if (c == '"' || c == '/' || static_cast<unsigned char>(c) < 0x20) {
                return "picture folder name " + printable(folderName) + " holds a forbidden byte";
            }
        }
        coverage.longFolders += nameBytes >= 240;
        coverage.adoptedPictures += adopted.size();

        // The texts the rows must give back.
        const std::string title = document_.TextAt("item_get_response/item/title");
        const std::string price = document_.TextAt("item_get_response/item/price");
        const std::string desc = document_.TextAt("item_get_response/item/desc");
        const std::string wireless = document_.TextAt("item_get_response/item/wireless_desc");
        const bool exact = !page.replaces();
        // The expected title goes through cleanTitle only, which is why a case with an active
        // replacement pair is left out.
        if (exact && record.title != cleanTitle(title)) {
            return "title " + printable(record.title) + " is not the reply's " + printable(title);
        }
        coverage.titlesChecked += exact;
        coverage.quotedTitles += exact && title.find('"') != std::string::npos;
        if (!page.priceAdjust() && record.price != price) {
            return "price " + printable(record.price) + " is not the reply's " + printable(price);
        }
        const std::string folder = context.pictureFolder + "/" + folderName + "/";
        if (exact && !dropped) {
            // Quotes are read back first and the references replaced second; withAddressesBack
            // relies on that order. Both sides of the comparison have their quote pairs made
            // single.
            const std::string pc = withAddressesBack(readBackOfPairs(record.description), adopted, folder, "file://");
            if (pc != readBackOfPairs(cleanPcDescription(desc))) {
                return "description " + printable(pc) + " is not the reply's " + printable(desc);
            }
            // The mobile description names the local file by its bare path, so the prefix is
            // empty.
            const std::string mobile = withAddressesBack(readBackOfPairs(record.wireless_desc), adopted, folder, "");
            if (mobile != readBackOfPairs(cleanMobileDescription(wireless))) {
                return "mobile description " + printable(mobile) + " is not the reply's " + printable(wireless);
            }
            ++coverage.descriptionsChecked;
            coverage.rawQuoteDescriptions += desc.find('"') != std::string::npos;
        }

        // Both layouts are made from the same record, so formatting the first must leave it fit
        // for the second.
        for (const PackageFormat layout : {PackageFormat::Layout4X, PackageFormat::Layout5X}) {
            const std::string host = "127.0.0.1:9";
            const std::string file = packageFileText(layout, formatPackageRow(record, layout, host));
            const test::CsvReadResult read = test::readCsvStrict(file);
            const char* name = layout == PackageFormat::Layout4X ? "4.X" : "5.X";
            if (!read.error.empty()) {
                // Shows up to 120 bytes before the error and as many after it; near the start of
                // the file the excerpt begins at 0, as the subtraction would wrap.
                const std::size_t from = read.errorAt > 120 ? read.errorAt - 120 : 0;
                return std::string(name) + " package does not read: " + read.error + " in ..." +
                       printable(std::string_view(file).substr(from, 240));
            }
            // The strict reader returns the header lines as records too: one in 4.X, three in 5.X.
            // With the item's row that makes 2 or 4, and the row is the last.
            const std::size_t headerLines = layout == PackageFormat::Layout4X ? 1 : 3;
            const std::size_t columns = layout == PackageFormat::Layout4X ? 46 : 48;
            if (read.records.size() != headerLines + 1) {
                return std::string(name) + " package reads as " + std::to_string(read.records.size()) + " records";
            }
            const test::CsvRecord& fields = read.records.back();
            if (fields.size() != columns) {
                return std::string(name) + " row reads as " + std::to_string(fields.size()) + " fields";
            }
            const PackageFields expected = packageFields(record, layout, host);
            // Checked before the loop, which uses the same index for both lists.
            if (expected.size() != columns) {
                return std::string(name) + " row has " + std::to_string(expected.size()) + " columns";
            }
            for (std::size_t i = 0; i < columns; ++i) {
                const std::string text = readBack(expected[i]);
                if (fields[i] != text) {
                    return std::string(name) + " field " + std::to_string(i + 1) + " reads " + printable(fields[i]) +
                           " instead of " + printable(text);
                }
            }
            ++coverage.rows;
        }

        if (onDisk) {
            ++coverage.onDisk;
            // Each picture handed out as usable must lie in the title's folder under its hashed
            // name. With the error code given, a path that cannot be looked up counts as missing
            // and does not throw.
            for (const std::string& address : adopted) {
                const fs::path file = fsPath(folder + md5Hex16(address) + ".jpg");
                std::error_code ec;
                if (!fs::is_regular_file(file, ec)) {
                    return "picture of " + printable(address) + " is not at " + file.string();
                }
            }
            std::error_code ec;
            // Cleared so that the next case on disk cannot pass on files left by this one.
            for (const auto& entry : fs::directory_iterator(realFolder_, ec)) {
                fs::remove_all(entry.path(), ec);
            }
        }
        return {};
    }

private:
    test::ScratchFolder root_{"rows"};
    // Declared after root_, because members are set up in the order of their declaration and this
    // one is built from it. The quote and the comma in the name must survive in the row as well.
    const fs::path realFolder_ = root_ / "pa\"ck,1";
    XmlDocument document_;
};

// Spreads neighbouring case numbers over the whole range of seeds. The arithmetic wraps at 64
// bits, and each step can be undone (the factors are odd), so under one seed two case numbers
// never share a result.
std::uint64_t caseSeed(std::uint64_t seed, std::uint64_t caseNo)
{
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + caseNo;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

TEST(RowProperty, EveryReplyGivesAWholeRowThatReadsBackAsItsTexts)
{
    const bool casesGiven = std::getenv("KESTRELO_ROW_CASES") != nullptr;
    const std::uint64_t cases = numberFromEnvironment("KESTRELO_ROW_CASES", 20000);
    const std::uint64_t seed = numberFromEnvironment("KESTRELO_ROW_SEED", 1);
    const std::uint64_t first = numberFromEnvironment("KESTRELO_ROW_FIRST", 0);
    // 0 means no time limit.
    const std::uint64_t seconds = numberFromEnvironment("KESTRELO_ROW_SECONDS", casesGiven ? 0 : 20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    RowPipeline pipeline;
    Coverage coverage;
    int failures = 0;
    // Five failures end the run, enough to see a pattern without flooding the output.
    for (std::uint64_t caseNo = first; caseNo < first + cases && failures < 5; ++caseNo) {
        // The clock is read only at case numbers divisible by 64, so a run may pass its deadline
        // by up to 63 cases.
        if (seconds > 0 && caseNo % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
            break;
        }
        const std::string problem = pipeline.run(caseSeed(seed, caseNo), coverage);
        if (!problem.empty()) {
            // The seed of a case depends on the run's seed and the case number, not on where the
            // run began. Setting these two variables as printed, with KESTRELO_ROW_CASES=1,
            // therefore repeats just this case.
            ADD_FAILURE() << "KESTRELO_ROW_SEED=" << seed << " KESTRELO_ROW_FIRST=" << caseNo << ": " << problem;
            ++failures;
        }
    }
    std::printf(
        "cases %llu (replies read %llu), rows %llu, titles checked %llu (with quotes %llu, folders near the limit "
        "%llu), "
        "descriptions checked %llu (with raw quotes %llu), pictures adopted %llu, cases on disk %llu\n",
        static_cast<unsigned long long>(coverage.cases), static_cast<unsigned long long>(coverage.parsed),
        static_cast<unsigned long long>(coverage.rows), static_cast<unsigned long long>(coverage.titlesChecked),
        static_cast<unsigned long long>(coverage.quotedTitles), static_cast<unsigned long long>(coverage.longFolders),
        static_cast<unsigned long long>(coverage.descriptionsChecked),
        static_cast<unsigned long long>(coverage.rawQuoteDescriptions),
        static_cast<unsigned long long>(coverage.adoptedPictures), static_cast<unsigned long long>(coverage.onDisk));
    const std::uint64_t run = coverage.cases;
    // With fewer cases the shares could miss their marks by chance, and after a failure they would
    // only add noise.
    if (failures == 0 && run >= 1000) {
        // The generator reaches what the checks are about.
        EXPECT_GT(coverage.parsed * 10, run * 9);
        // The factors state shares without division: times 20 means more than 5 in 100 cases, so
        // over 1000 of 20000. In the same way long folders need 2 in 100, raw quotes 10, cases on
        // disk 1, and pictures more than one for every two cases.
        EXPECT_GT(coverage.quotedTitles * 20, run);
        EXPECT_GT(coverage.longFolders * 50, run);
        EXPECT_GT(coverage.rawQuoteDescriptions * 10, run);
        EXPECT_GT(coverage.adoptedPictures * 2, run);
        EXPECT_GT(coverage.onDisk * 100, run);
    }
    // A run cut short by the clock must still have done 1000 cases, or all of them when fewer were
    // asked for; otherwise a very slow build would pass having checked next to nothing.
    EXPECT_GE(run, std::min<std::uint64_t>(cases, 1000));
}

}  // namespace
