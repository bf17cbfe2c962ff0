/*
 * Reads price, stock and two content hashes out of a parsed item reply and joins them with the
 * row's id and title into one entry. Both hash functions build a single text first, so any change
 * to its separators or order changes the stored hashes.
 */
#include "package/catalogue_entry.h"

#include "support/xml_document.h"

namespace kestrelo {

namespace {

const std::string kItemPath = "item_get_response/item/";

std::string readItem(const XmlDocument& reply, const std::string& path) { return reply.TextAt(kItemPath + path); }

}  // namespace

std::string saleCombinationsHash(const XmlDocument& reply)
{
    std::string text = readItem(reply, "property_alias") + "\n";
    const int combinations = reply.ChildCount(kItemPath + "skus");
    // The path index counts from 1: two combinations are read at skus/@1/ and skus/@2/.
    for (int k = 1; k <= combinations; ++k) {
        const std::string base = "skus/@" + std::to_string(k) + "/";
        text += readItem(reply, base + "properties") + ":" + readItem(reply, base + "price") + "\n";
    }
    return contentHash(text);
}

std::string descriptionHash(const XmlDocument& reply)
{
    std::string text = readItem(reply, "desc");
    // Keeps the boundary visible: "ab" with "c" hashes differently from "a" with "bc".
    text += '\0';
    text += readItem(reply, "wireless_desc");
    return contentHash(text);
}

PackagedItem catalogueEntry(const XmlDocument& reply, const ItemRecord& record)
{
    PackagedItem entry;
    entry.itemId = record.num_id;
    entry.title = record.title;
    entry.price = readItem(reply, "price");
    entry.stock = readItem(reply, "num");
    entry.skuHash = saleCombinationsHash(reply);
    entry.descriptionHash = descriptionHash(reply);
    return entry;
}

}  // namespace kestrelo
