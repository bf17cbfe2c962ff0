// The one crossing between the core's GBK texts and Qt's UTF-16 strings.
#pragma once

#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelo::gui {

QString fromGbk(std::string_view gbk);
std::string toGbk(const QString& text);
// A file-system path (UTF-8 names) as shown to the user.
QString fromPath(const std::filesystem::path& path);
// A path the user typed or chose as the file system's bytes (never
// through GBK, which lacks many characters a name may hold).
std::string toPath(const QString& text);

}  // namespace kestrelo::gui
