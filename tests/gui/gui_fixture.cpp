#include "gui_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/test_files.h"

namespace kestrelo::test {

TempHome::TempHome(const std::string& name)
    : path_(std::filesystem::temp_directory_path() / ("kestrelo_gui_" + name + "_" + std::to_string(::getpid())))
{
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "options");
}

TempHome::~TempHome()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempHome::writeCredentials(const std::string& text, unsigned mode) const
{
    const auto file = path_ / "options" / "credentials";
    writeFile(file, text);
    ::chmod(file.c_str(), mode);
}

void TempHome::writeSettings(const std::string& text) const { writeFile(path_ / "options" / "options.ini", text); }

}  // namespace kestrelo::test
