// The two description fields of an item's package row: the texts of the
// reply cleaned up, and, when asked, their pictures downloaded into a
// folder of the package with the texts pointing at the local copies.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrelo {

class WorkerContext;
class XmlDocument;
struct ItemRecord;

// The clean-up lists: entities, ASCII commas (to full-width ones) and line
// breaks; the PC list has more entries than the mobile one. Every double
// quote of the result stands as a CSV pair: the reply's raw quotes are
// doubled first, and "&quot;" becomes a pair.
std::string cleanPcDescription(std::string_view text);
std::string cleanMobileDescription(std::string_view text);

// One entry of the clean-up lists: every occurrence of `from` becomes `to`.
struct DescriptionReplacement {
    std::string_view from;
    std::string_view to;
};

// The lists themselves, in the order their entries apply; the mobile list
// is the first entries of the PC list. The clean-ups give what these
// entries give applied one after another, each to every occurrence, to
// the text with its double quotes doubled.
std::span<const DescriptionReplacement> pcCleanUpList();
std::span<const DescriptionReplacement> mobileCleanUpList();

// The folder of an item's description pictures: its title without "/",
// "\", ".", "%", spaces, ":", double quotes and control characters. A name
// whose UTF-8 form (its name on disk) is longer than 255 bytes is cut at a
// whole character and ends with "_" and the first 8 hex digits of the MD5
// of the full name, 255 bytes at most on disk.
std::string descriptionFolderName(std::string_view title);

// Fills record.description and record.wireless_desc from the reply loaded
// in `document`; with description pictures on, downloads them into
// pictureFolder/<folder>/ and rewrites their addresses ("file://" + the
// absolute path in the PC text, the path alone in the mobile text; a double
// quote of the path doubled, as all quotes of the texts are). Never fails;
// logs through the context, which a stop silences. Replacement pairs apply
// after the clean-up, their quotes doubled like the texts'. The pictures are
// found and their addresses rewritten in time proportional to the texts
// (package/picture_references.h).
void processDescription(const WorkerContext& context, const XmlDocument& document, ItemRecord& record);

// The same on texts already read from a reply.
void processDescriptionTexts(const WorkerContext& context, std::string_view desc, std::string_view wirelessDesc,
                             ItemRecord& record);

}  // namespace kestrelo
