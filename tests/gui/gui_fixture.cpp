/*
 * Creates the scratch home folder with its options folder and writes credentials and settings
 * below it; the credentials file gets its mode after its text is written.
 */
#include "gui_fixture.h"

#include <sys/stat.h>

#include "common/test_files.h"

namespace kestrelo::test {

TempHome::TempHome(const std::string& name) : folder_("gui-" + name)
{
    std::filesystem::create_directories(folder_ / "options");
}

void TempHome::writeCredentials(const std::string& text, unsigned mode) const
{
    const auto file = path() / "options" / "credentials";
    writeFile(file, text);
    ::chmod(file.c_str(), mode);
}

void TempHome::writeSettings(const std::string& text) const { writeFile(path() / "options" / "options.ini", text); }

}  // namespace kestrelo::test
