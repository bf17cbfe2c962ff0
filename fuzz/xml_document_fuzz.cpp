// libFuzzer target: loads the input as a reply, checks the document's
// invariants, and runs path lookups, some fixed and some built from the
// input's tail (its last lines), so that paths and documents vary together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/xml_document.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Whether the input may declare an encoding that converts it ("encoding" in
// any case anywhere), which moves offsets.
bool mayConvert(std::string_view input)
{
    static constexpr std::string_view kWord = "encoding";
    for (std::size_t i = 0; i + kWord.size() <= input.size(); ++i) {
        std::size_t k = 0;
        while (k < kWord.size() && (input[i + k] | 0x20) == kWord[k]) {
            ++k;
        }
        if (k == kWord.size()) {
            return true;
        }
    }
    return false;
}

void lookUp(const kestrelo::XmlDocument& doc, std::string_view path)
{
    const std::string text = doc.TextAt(path);
    const int children = doc.ChildCount(path);
    const std::uint32_t index = doc.find(path);
    if (index == 0) {
        check(text.empty() && children == 0, "a path that names nothing gives empty results");
        return;
    }
    const kestrelo::XmlNode node = doc.node(index);
    check(node.index == index, "node view index");
    check(text == node.text, "TextAt is the node's text");
    check(static_cast<std::size_t>(children) == node.children.size(), "ChildCount is the node's child count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One document for the whole run, as a worker keeps one for all replies.
    static kestrelo::XmlDocument doc;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const kestrelo::XmlLoadResult loaded = doc.Load(input);
    const std::uint32_t count = doc.nodeCount();
    if (loaded) {
        check(loaded.status == kestrelo::XmlLoadStatus::Ok && loaded.offset == 0, "a load that worked stops nowhere");
    } else {
        check(count == 0 && doc.rootIndex() == 0 && doc.cdataCount() == 0, "a failed load leaves the document empty");
        if (loaded.status != kestrelo::XmlLoadStatus::OutOfMemory) {
            // A UTF-8 reply counts in its GBK conversion, which is never longer.
            check(loaded.offset < input.size(), "a failed load stops inside the reply");
            if (!mayConvert(input)) {
                check(loaded.offset == 0 || input[loaded.offset] == '<', "a failed load stops at a tag's \"<\"");
            }
        }
    }
    check(doc.rootIndex() == count, "the root is the last node completed");
    for (std::uint32_t i = 1; i <= count; ++i) {
        const kestrelo::XmlNode node = doc.node(i);
        check(node.index == i, "node index");
        check(node.parent == 0 || node.parent > i, "a parent is completed after its children");
        for (std::uint32_t child : node.children) {
            check(child >= 1 && child < i, "a child is completed before its parent");
            check(doc.node(child).parent == i, "a child points back at its parent");
        }
    }
    check(doc.node(count + 1).index == 0, "no node past the last");

    static const char* const kFixed[] = {
        "@1/msg",
        "item_get_response/item/title",
        "item_get_response/item/item_imgs/@1/url",
        "item_get_response/item/skus/@2/properties",
        "@#0",
        "@#1/@1",
        "@1/@1/@1",
        "",
        "/",
        "@",
        "@#",
        "a//b",
        "@99999999999999999999",
    };
    for (const char* path : kFixed) {
        lookUp(doc, path);
    }

    // The tail's last lines (up to 256 bytes) as paths.
    const std::string_view tail = input.substr(input.size() > 256 ? input.size() - 256 : 0);
    std::size_t begin = 0;
    for (int paths = 0; paths < 8 && begin <= tail.size(); ++paths) {
        const std::size_t end = tail.find('\n', begin);
        lookUp(doc, tail.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }
    return 0;
}
