// What a packaged item enters the catalogue with, read from its item-detail
// reply. The price and stock are the service's, before the run's price
// adjustment and uniform stock, so that they compare with what a shop lists
// later whatever the settings were; the title is the row's.
#pragma once

#include <string>

#include "package/item_record.h"
#include "store/catalogue.h"

namespace kestrelo {

class XmlDocument;

// The item id, title, price, stock and both hashes; the shop, package and
// time are left for the caller.
PackagedItem catalogueEntry(const XmlDocument& reply, const ItemRecord& record);

// contentHash of the sale-property combinations as the service gives them:
// the property names (property_alias) on the first line, then each
// combination's properties and price in the reply's order, one per line.
// The combinations' stock is left out: stock is compared on its own.
std::string saleCombinationsHash(const XmlDocument& reply);

// contentHash of the description as the service gives it: the computer
// description and the mobile one, joined by a zero byte.
std::string descriptionHash(const XmlDocument& reply);

}  // namespace kestrelo
