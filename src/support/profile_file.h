// A profile (INI) file: "[section]" lines followed by "key=value" lines,
// GBK text, read and written the way the classic profile functions do.
//
// Reading:
//  - Section and key names compare without regard to ASCII case, after
//    trimming spaces and tabs; with duplicates the first section and, in it,
//    the first key win. Keys before the first section and lines without "="
//    are kept in the file but never found.
//  - A value is the text after the first "=", trimmed of spaces and tabs;
//    one pair of enclosing double or single quotes is removed. A value ends
//    at its first zero byte. A missing file, section or key reads as the
//    default (empty unless given).
//  - Lines may end with LF or CR LF. A file that starts with a UTF-8
//    byte-order mark is taken as UTF-8 and converted to GBK; one that starts
//    with a UTF-16 little-endian mark is taken as UTF-16 and converted.
//    Any other bytes are used as they are.
// Writing:
//  - setValue replaces the first matching key line of the first matching
//    section, or adds the key at the end of that section, or adds the
//    section at the end of the file. Every other line is kept as it was.
//  - An empty value is written as "key=", never as a removal. A value that
//    would not read back as written (spaces or tabs at either end, or
//    enclosed in a pair of quotes) is written inside double quotes, so
//    that any single-line value survives a round trip. Line breaks cannot be
//    held by a value; each CR or LF in one is written as a space.
//  - save() writes GBK without a byte-order mark, every line ending with
//    CR LF, and replaces the file atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo {

class ProfileFile {
public:
    // The buffer the settings are read into: a longer value is cut to one
    // byte less (never in the middle of a double-byte character).
    static constexpr std::size_t kValueBufferSize = 10240;

    // Reads the file; a missing or unreadable file gives an empty profile.
    // Returns whether the file was read.
    bool load(const std::filesystem::path& path);
    // Takes the file's bytes (see the rules above).
    void parse(std::string_view bytes);

    std::string value(std::string_view section, std::string_view key, std::string_view defaultValue = {},
                      std::size_t bufferSize = kValueBufferSize) const;
    bool hasKey(std::string_view section, std::string_view key) const;

    void setValue(std::string_view section, std::string_view key, std::string_view value);

    // The whole file as it would be written.
    std::string text() const;
    // Replaces the file atomically; false when it cannot be written.
    bool save(const std::filesystem::path& path) const;

private:
    struct Line {
        std::string raw;       // the line without its line end
        bool section = false;  // a "[name]" line
        std::string name;      // section name or key, lower-cased, trimmed
    };
    std::vector<Line> lines_;

    static Line classify(std::string raw);
    // Index of the first line of the first matching section's header, or npos.
    std::size_t findSection(std::string_view lowerName) const;
    std::size_t findKey(std::size_t sectionHeader, std::string_view lowerKey) const;
};

}  // namespace kestrelo
