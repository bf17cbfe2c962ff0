/*
 * Converts texts between GBK and QString by way of UTF-16, and paths without GBK.
 */
#include "gui/gbk_text.h"

#include <QFile>

#include "support/gbk.h"

namespace kestrelo::gui {

QString fromGbk(std::string_view gbk) { return QString::fromStdU16String(gbkToUtf16(gbk)); }

std::string toGbk(const QString& text) { return utf16ToGbk(text.toStdU16String()); }

QString fromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace kestrelo::gui

namespace kestrelo::gui {

// Unlike toGbk, this uses the encoding Qt applies to file names.
std::string toPath(const QString& text) { return QFile::encodeName(text).toStdString(); }

}  // namespace kestrelo::gui
