// The main and sale-property pictures of an item: downloaded into the
// package's picture folder as ".tbi" files, and the picture column that
// tells the seller tool which file is which picture.
#pragma once

#include <string>
#include <string_view>

#include "package/item_record.h"

namespace kestrelo {

class WorkerContext;
class XmlDocument;

// A picture file name: md5Hex of the local time in milliseconds since
// 1970-01-01 08:00:00, the title and the item id, joined; 32 lowercase hex
// digits. The millisecond count never repeats within the process (two
// names asked for in one millisecond take consecutive counts), so no
// picture overwrites another.
std::string pictureFileName(std::string_view title, std::string_view numId);

// The picture column entries.
std::string mainPictureEntry(std::string_view name, int position, PackageFormat layout);
std::string propPictureEntry(std::string_view name, std::string_view properties, bool fourXChecked);

// Downloads the item's main pictures, then its sale-property pictures, one
// after another, into pictureFolder/<name>.tbi, and sets record.picture.
// Never fails: a picture that is unusable after a second try (pictureProblem)
// or whose file cannot be written leaves no file and no entry, is logged
// with the reason and counted in record.missingPictures. The main-picture
// entries are numbered by the pictures kept (the first kept is position 0);
// an item left without a main picture is logged as such. A stop ends it at
// once.
void downloadItemPictures(const WorkerContext& context, const XmlDocument& document, ItemRecord& record);

}  // namespace kestrelo
