// Speed of the reply reader and of the picture pattern on descriptions.
//
// Targets: XmlDocument::Load >= 150 MB/s and at least 1.5 times pugixml's
// speed with parse_minimal on the same bytes (pugixml copies the buffer as
// Load does, and with parse_minimal decodes no entities and normalises no
// line ends, as Load does not either); a 1 MB reply with 10,000 CDATA
// sections loads in under 50 ms; Load plus the description clean-up of a
// 1 MB reply in under 2 ms (compared with pugixml's default parse); replies
// declared utf-8 load at 1 GB/s or more; the picture pattern runs on a
// 200 KB description in under 3 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/regex_engine.h"
#include "package/description.h"
#include "support/gbk.h"
#include "support/xml_document.h"

#ifdef KESTRELO_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

using kestrelo::XmlDocument;
using kestrelo::test::RegexEngine;

// A paragraph of description HTML with GBK text and, now and then, a
// picture element.
std::string descriptionHtml(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    const std::string words[] = {"宝贝", "纯棉", "舒适", "透气", "新款", "包邮", "尺码", "颜色", "优惠", "正品"};
    std::string html;
    int picture = 0;
    while (html.size() < size) {
        html += "<p style=\"margin:0;text-align:center\"><span style=\"font-size:14px\">";
        for (int w = 0; w < 40; ++w) {
            html += words[random() % 10];
            if (w % 7 == 6) html += " 100% cotton, size M/L/XL ";
        }
        html += "</span></p>\r\n";
        if (random() % 2 == 0) {
            html += "<p><IMG align=\"absmiddle\" src=\"http://img0" + std::to_string(random() % 4) +
                    ".example.com/imgextra/i" + std::to_string(picture++) + "/T1x.jpg\" width=\"750\"></p>\r\n";
        }
    }
    return html;
}

std::string escapeMarkup(const std::string& html)
{
    std::string out;
    out.reserve(html.size() * 5 / 4);
    for (char c : html) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// Escaped description markup of exactly `size` bytes.
std::string escapedDescription(std::size_t size, unsigned seed)
{
    std::string text = escapeMarkup(descriptionHtml(size, seed));
    text.resize(size);
    return text;
}

// An item reply of about `totalSize` bytes: about 30 fields, an
// entity-escaped description of `descSize` bytes, `pictures` pictures and
// `skus` sale-property combinations; the mobile description fills the rest.
std::string itemReply(std::size_t totalSize, std::size_t descSize, int pictures, int skus,
                      const char* encoding = "gb2312")
{
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\" ?>\r\n";
    x += "<item_get_response>\r\n<item>\r\n";
    const char* fields[][2] = {
        {"title", "2024新款纯棉T恤 男士短袖"},
        {"cid", "50000436"},
        {"seller_cids", ",1234,5678,"},
        {"price", "59.00"},
        {"num", "999"},
        {"features", "mall_tag:1"},
        {"item_size", "bulk:0.003"},
        {"item_weight", "0.3"},
        {"valid_thru", "7"},
        {"freight_payer", "seller"},
        {"ems_fee", "20.00"},
        {"express_fee", "10.00"},
        {"post_fee", "5.00"},
        {"list_time", "2024-05-01 10:00:00"},
        {"modified", "2024-05-02 11:00:00"},
        {"approve_status", "onsale"},
        {"has_warranty", "true"},
        {"input_pids", "20000"},
        {"input_str", "品牌"},
        {"outer_id", "TX-001"},
        {"property_alias", "1627207:28320:白色;1627207:28341:黑色"},
        {"props", "20000:3275069:1627207:28320;1627207:28341;20509:28314;20509:28315;20509:28316"},
        {"num_iid", "123456789012"},
        {"nick", "店铺名称"},
        {"type", "fixed"},
        {"stuff_status", "new"},
        {"is_virtual", "false"},
        {"auction_point", "0"},
    };
    for (const auto& f : fields) {
        x += std::string("<") + f[0] + ">" + f[1] + "</" + f[0] + ">\r\n";
    }
    x += "<location><state>浙江</state><city>杭州</city></location>\r\n";
    x += "<desc>" + escapedDescription(descSize, 7) + "</desc>\r\n";
    x += "<item_imgs>\r\n";
    for (int i = 0; i < pictures; ++i) {
        x += "<item_img><id>" + std::to_string(1000 + i) + "</id><position>" + std::to_string(i) +
             "</position><url>http://img01.example.com/bao/uploaded/i" + std::to_string(i) +
             "/T1abcdefghij_012345.jpg</url></item_img>\r\n";
    }
    x += "</item_imgs>\r\n<prop_imgs>\r\n";
    for (int i = 0; i < pictures / 2; ++i) {
        x += "<prop_img><id>" + std::to_string(2000 + i) + "</id><properties>1627207:" + std::to_string(28320 + i) +
             "</properties><url>http://img02.example.com/bao/uploaded/p" + std::to_string(i) +
             ".jpg</url></prop_img>\r\n";
    }
    x += "</prop_imgs>\r\n<skus>\r\n";
    for (int i = 0; i < skus; ++i) {
        x += "<sku><sku_id>" + std::to_string(30000 + i) + "</sku_id><price>59.00</price><quantity>" +
             std::to_string(10 + i) + "</quantity><outer_id>TX-001-" + std::to_string(i) +
             "</outer_id><properties>1627207:" + std::to_string(28320 + i % 6) +
             ";20509:" + std::to_string(28314 + i / 6) + "</properties></sku>\r\n";
    }
    x += "</skus>\r\n";
    const std::string end = "</wireless_desc>\r\n</item>\r\n</item_get_response>\r\n";
    x += "<wireless_desc>";
    if (x.size() + end.size() < totalSize) {
        x += escapedDescription(totalSize - x.size() - end.size(), 11);
    }
    x += end;
    return x;
}

std::string cdataReply(int sections, std::size_t target)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\r\n<item_get_response><item><desc_modules>\r\n";
    // Each section takes 31 bytes of markup around its content.
    const std::size_t each = (target - x.size() - 48) / static_cast<std::size_t>(sections);
    const std::string body = descriptionHtml(each, 3).substr(0, each > 31 ? each - 31 : 0);
    for (int i = 0; i < sections; ++i) {
        x += "<module><![CDATA[" + body + "]]></module>\r\n";
    }
    x += "</desc_modules></item></item_get_response>\r\n";
    return x;
}

const std::string& reply100k()
{
    static const std::string r = itemReply(100 * 1024, 60 * 1024, 20, 30);
    return r;
}

const std::string& reply1m()
{
    static const std::string r = itemReply(1024 * 1024, 600 * 1024, 200, 600);
    return r;
}

void loadBench(benchmark::State& state, const std::string& reply)
{
    XmlDocument doc;
    for (auto _ : state) {
        bool ok = doc.Load(reply);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    state.counters["bytes"] = static_cast<double>(reply.size());
    state.counters["nodes"] = doc.nodeCount();
}

void BM_XmlLoad_100K(benchmark::State& state) { loadBench(state, reply100k()); }
void BM_XmlLoad_1M(benchmark::State& state) { loadBench(state, reply1m()); }
void BM_XmlLoad_100K_Utf8(benchmark::State& state)
{
    static const std::string r = kestrelo::gbkToUtf8(itemReply(100 * 1024, 60 * 1024, 20, 30, "utf-8"));
    loadBench(state, r);
}
void BM_XmlLoad_1M_Utf8(benchmark::State& state)
{
    static const std::string r = kestrelo::gbkToUtf8(itemReply(1024 * 1024, 600 * 1024, 200, 600, "utf-8"));
    loadBench(state, r);
}
void BM_XmlLoad_1M_10000Cdata(benchmark::State& state)
{
    static const std::string r = cdataReply(10000, 1024 * 1024);
    loadBench(state, r);
}

#ifdef KESTRELO_HAVE_PUGIXML
void pugiBench(benchmark::State& state, const std::string& reply)
{
    pugi::xml_document doc;
    for (auto _ : state) {
        auto result = doc.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(result);
        if (!result) state.SkipWithError("pugixml failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
// parse_minimal: no entity decoding, no line-end normalisation, no
// attributes kept apart from elements; load_buffer parses a copy of the
// bytes, as Load keeps its own copy.
void pugiMinimalBench(benchmark::State& state, const std::string& reply)
{
    pugi::xml_document doc;
    for (auto _ : state) {
        auto result = doc.load_buffer(reply.data(), reply.size(), pugi::parse_minimal, pugi::encoding_utf8);
        benchmark::DoNotOptimize(result);
        if (!result) state.SkipWithError("pugixml failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
void BM_Pugixml_100K(benchmark::State& state) { pugiBench(state, reply100k()); }
void BM_Pugixml_1M(benchmark::State& state) { pugiBench(state, reply1m()); }
void BM_PugixmlMinimal_100K(benchmark::State& state) { pugiMinimalBench(state, reply100k()); }
void BM_PugixmlMinimal_1M(benchmark::State& state) { pugiMinimalBench(state, reply1m()); }
void BM_PugixmlMinimal_1M_Utf8(benchmark::State& state)
{
    static const std::string r = kestrelo::gbkToUtf8(itemReply(1024 * 1024, 600 * 1024, 200, 600, "utf-8"));
    pugiMinimalBench(state, r);
}
BENCHMARK(BM_Pugixml_100K);
BENCHMARK(BM_Pugixml_1M);
BENCHMARK(BM_PugixmlMinimal_100K);
BENCHMARK(BM_PugixmlMinimal_1M);
BENCHMARK(BM_PugixmlMinimal_1M_Utf8);
#endif

// Load and the clean-up of both description texts, as a generation run
// does with every reply (compare with BM_Pugixml_1M, the default parse).
void BM_XmlLoadAndCleanUp_1M(benchmark::State& state)
{
    XmlDocument doc;
    std::size_t cleaned = 0;
    for (auto _ : state) {
        if (!doc.Load(reply1m())) state.SkipWithError("load failed");
        const std::string desc = kestrelo::cleanPcDescription(doc.TextAt("item_get_response/item/desc"));
        const std::string mobile = kestrelo::cleanMobileDescription(doc.TextAt("item_get_response/item/wireless_desc"));
        cleaned = desc.size() + mobile.size();
        benchmark::DoNotOptimize(cleaned);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply1m().size()));
    state.counters["cleaned"] = static_cast<double>(cleaned);
}
BENCHMARK(BM_XmlLoadAndCleanUp_1M)->Unit(benchmark::kMillisecond);

// The same with the clean-up lists applied as ordered replacements, one
// copy of the text per entry (the form the one-pass clean-up replaced).
std::string cleanedEntryByEntry(std::string_view text, std::span<const kestrelo::DescriptionReplacement> list)
{
    std::string result;
    for (const char c : text) {
        result += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
    }
    for (const kestrelo::DescriptionReplacement& entry : list) {
        result = kestrelo::replaceAll(result, entry.from, entry.to);
    }
    return result;
}
void BM_XmlLoadAndOrderedCleanUp_1M(benchmark::State& state)
{
    XmlDocument doc;
    for (auto _ : state) {
        if (!doc.Load(reply1m())) state.SkipWithError("load failed");
        const std::string desc =
            cleanedEntryByEntry(doc.TextAt("item_get_response/item/desc"), kestrelo::pcCleanUpList());
        const std::string mobile =
            cleanedEntryByEntry(doc.TextAt("item_get_response/item/wireless_desc"), kestrelo::mobileCleanUpList());
        benchmark::DoNotOptimize(desc.size() + mobile.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply1m().size()));
}
BENCHMARK(BM_XmlLoadAndOrderedCleanUp_1M)->Unit(benchmark::kMillisecond);

void BM_XmlTextAt(benchmark::State& state)
{
    XmlDocument doc;
    doc.Load(reply100k());
    for (auto _ : state) {
        for (int i = 1; i <= 30; ++i) {
            benchmark::DoNotOptimize(doc.TextAt("item_get_response/item/skus/@" + std::to_string(i) + "/properties"));
        }
    }
}

void BM_RegexPictures_200K(benchmark::State& state)
{
    static const std::string description = descriptionHtml(200 * 1024, 5);
    RegexEngine engine;
    engine.Create("<IMG .*?\"http://(.*?)\".*?>");
    int matches = 0;
    for (auto _ : state) {
        matches = engine.Execute(description);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * description.size()));
    state.counters["matches"] = matches;
}

BENCHMARK(BM_XmlLoad_100K);
BENCHMARK(BM_XmlLoad_1M);
BENCHMARK(BM_XmlLoad_100K_Utf8);
BENCHMARK(BM_XmlLoad_1M_Utf8);
BENCHMARK(BM_XmlLoad_1M_10000Cdata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlTextAt);
BENCHMARK(BM_RegexPictures_200K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
