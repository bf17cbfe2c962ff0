// Finding and rewriting the pictures of descriptions, on the shapes that
// made the pattern search slow: one line of 1 MB with 2,000 pictures whose
// sources are https, http, unquoted, or mobile-description pictures. The
// texts are as a generation run holds them after the clean-up (quotes as
// pairs, no line breaks). Every address found is rewritten to a local path,
// as if every picture had been downloaded; no network is involved.
//
// Target: at most 5 ms per MB for finding and rewriting (BM_Descriptions_*).
// BM_DescriptionsByPattern_* measure the forms they replaced (RegexEngine
// with the pattern, then one case-insensitive replaceAll per picture), once
// each, as a baseline.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "common/regex_engine.h"
#include "package/picture_references.h"
#include "support/gbk.h"

namespace {

using namespace kestrelo;
using kestrelo::test::RegexEngine;

enum class Shape { Https, Http, Unquoted, Mobile };

constexpr std::size_t kSize = 1024 * 1024;
constexpr int kPictures = 2000;

std::string picture(Shape shape, int n)
{
    const std::string path = "img0" + std::to_string(n % 4) + ".example.com/imgextra/i" + std::to_string(n) + "/TB2x_" +
                             std::to_string(n * 7919) + ".jpg";
    switch (shape) {
    case Shape::Https: return "<p><IMG align=\"\"absmiddle\"\" src=\"\"https://" + path + "\"\" width=\"\"750\"\"></p>";
    case Shape::Http: return "<p><IMG align=\"\"absmiddle\"\" src=\"\"http://" + path + "\"\" width=\"\"750\"\"></p>";
    case Shape::Unquoted: return "<p><IMG align=absmiddle src=http://" + path + " width=750></p>";
    case Shape::Mobile: break;
    }
    return "<img>http://" + path + "</img>";
}

// One line of kSize bytes: GBK text with a picture every kSize / kPictures
// bytes.
std::string description(Shape shape)
{
    const std::string words = "宝贝纯棉舒适透气新款包邮，尺码颜色优惠正品 100% cotton， size M/L/XL ";
    const std::size_t each = kSize / kPictures;
    std::string text;
    text.reserve(kSize + 256);
    for (int n = 0; n < kPictures; ++n) {
        std::string piece = "<span style=\"\"font-size:14px\"\">";
        const std::string pic = picture(shape, n);
        while (piece.size() + pic.size() + words.size() + 7 < each) {
            piece += words;
        }
        piece += "</span>" + pic;
        text += piece;
    }
    return text;
}

const std::string& textOf(Shape shape)
{
    static const std::string texts[] = {description(Shape::Https), description(Shape::Http),
                                        description(Shape::Unquoted), description(Shape::Mobile)};
    return texts[static_cast<int>(shape)];
}

// The local reference of the n-th picture (a run names the file after the
// download; that is no part of finding and rewriting).
std::string localReference(std::size_t n, bool mobile)
{
    return std::string(mobile ? "" : "file://") + "/home/user/pictures/2024新款纯棉T恤/" + std::to_string(n) + ".jpg";
}

// The passes a run makes over the texts: tags and backgrounds over the PC
// text, mobile tags over the mobile text; every address found is rewritten.
std::size_t findAndRewrite(const std::string& input, bool mobile)
{
    std::string text = input;
    const PictureReference kinds[] = {PictureReference::Tag, PictureReference::Background};
    const PictureReference mobileKinds[] = {PictureReference::MobileTag};
    std::size_t found = 0;
    for (const PictureReference kind :
         mobile ? std::span<const PictureReference>(mobileKinds) : std::span<const PictureReference>(kinds)) {
        std::vector<AddressRewrite> rewrites;
        for (const PictureMatch& m : findPictureReferences(text, kind)) {
            const std::string address = text.substr(m.addressBegin, m.addressEnd - m.addressBegin);
            rewrites.push_back({"http://" + address, localReference(rewrites.size(), mobile)});
        }
        found += rewrites.size();
        if (!rewrites.empty()) {
            text = rewriteAddresses(text, rewrites);
        }
    }
    benchmark::DoNotOptimize(text.data());
    return found;
}

std::size_t findAndRewriteByPattern(const std::string& input, bool mobile)
{
    std::string text = input;
    const PictureReference kinds[] = {PictureReference::Tag, PictureReference::Background};
    const PictureReference mobileKinds[] = {PictureReference::MobileTag};
    std::size_t found = 0;
    RegexEngine engine;
    for (const PictureReference kind :
         mobile ? std::span<const PictureReference>(mobileKinds) : std::span<const PictureReference>(kinds)) {
        engine.Create(picturePattern(kind));
        const int count = engine.Execute(text);
        std::vector<std::string> addresses;
        for (int i = 1; i <= count; ++i) {
            addresses.push_back(engine.SubMatch(i, 1));
        }
        found += addresses.size();
        for (std::size_t n = 0; n < addresses.size(); ++n) {
            text = replaceAll(text, "http://" + addresses[n], localReference(n, mobile), true);
        }
    }
    benchmark::DoNotOptimize(text.data());
    return found;
}

template <bool ByPattern>
void run(benchmark::State& state, Shape shape)
{
    const std::string& text = textOf(shape);
    const bool mobile = shape == Shape::Mobile;
    std::size_t found = 0;
    for (auto _ : state) {
        found = ByPattern ? findAndRewriteByPattern(text, mobile) : findAndRewrite(text, mobile);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["pictures"] = static_cast<double>(found);
    state.counters["MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_Descriptions_Https(benchmark::State& state) { run<false>(state, Shape::Https); }
void BM_Descriptions_Http(benchmark::State& state) { run<false>(state, Shape::Http); }
void BM_Descriptions_Unquoted(benchmark::State& state) { run<false>(state, Shape::Unquoted); }
void BM_Descriptions_Mobile(benchmark::State& state) { run<false>(state, Shape::Mobile); }
void BM_DescriptionsByPattern_Https(benchmark::State& state) { run<true>(state, Shape::Https); }
void BM_DescriptionsByPattern_Http(benchmark::State& state) { run<true>(state, Shape::Http); }
void BM_DescriptionsByPattern_Unquoted(benchmark::State& state) { run<true>(state, Shape::Unquoted); }
void BM_DescriptionsByPattern_Mobile(benchmark::State& state) { run<true>(state, Shape::Mobile); }

BENCHMARK(BM_Descriptions_Https)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Descriptions_Http)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Descriptions_Unquoted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Descriptions_Mobile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescriptionsByPattern_Https)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DescriptionsByPattern_Http)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DescriptionsByPattern_Unquoted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DescriptionsByPattern_Mobile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
