#include "common/regex_engine.h"

#include <boost/regex.hpp>
#include <vector>

#include "support/gbk.h"

namespace kestrelo::test {
namespace {

bool isAsciiPunct(wchar_t c)
{
    return (c >= L'!' && c <= L'/') || (c >= L':' && c <= L'@') || (c >= L'[' && c <= L'`') || (c >= L'{' && c <= L'~');
}

void appendHexEscape(std::wstring& out, wchar_t c)
{
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    out += L"\\x{";
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
    out += L'}';
}

// Rewrites a pattern into the engine's syntax with the readings this
// facility promises:
//   - backslash + ASCII punctuation becomes a hexadecimal escape of that
//     character, a literal in and out of character classes (the engine
//     would read "\<", "\>", "\`" and "\'" as assertions);
//   - "." outside character classes becomes "[^\n]": the engine's own "."
//     either matches every character or refuses all line separators, the
//     carriage return included;
//   - "\Q...\E" is copied as it stands.
std::wstring translatePattern(std::wstring_view p)
{
    std::wstring out;
    out.reserve(p.size() + 16);
    bool inClass = false;
    std::size_t classContent = 0;  // index where the class's members begin
    for (std::size_t i = 0; i < p.size(); ++i) {
        const wchar_t c = p[i];
        if (c == L'\\') {
            if (i + 1 >= p.size()) {
                out += c;  // a trailing backslash: the engine rejects it
                continue;
            }
            const wchar_t d = p[i + 1];
            if (d == L'Q' && !inClass) {
                const std::size_t end = p.find(L"\\E", i + 2);
                const std::size_t stop = end == std::wstring_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            if (isAsciiPunct(d)) {
                appendHexEscape(out, d);
            } else {
                out += c;
                out += d;
            }
            ++i;
            continue;
        }
        if (inClass) {
            if (c == L'[' && i + 1 < p.size() && (p[i + 1] == L':' || p[i + 1] == L'.' || p[i + 1] == L'=')) {
                // A class name, collating element or equivalence class:
                // copied up to its closing ":]", ".]" or "=]".
                const wchar_t closer[] = {p[i + 1], L']', L'\0'};
                const std::size_t end = p.find(closer, i + 2);
                if (end != std::wstring_view::npos) {
                    out.append(p.substr(i, end + 2 - i));
                    i = end + 1;
                    continue;
                }
            }
            out += c;
            if (c == L']' && i > classContent) {
                inClass = false;
            }
            continue;
        }
        if (c == L'[') {
            inClass = true;
            out += c;
            classContent = i + 1;
            if (classContent < p.size() && p[classContent] == L'^') {
                ++classContent;
            }
            // A "]" right at the start of the members is a member.
            continue;
        }
        if (c == L'.') {
            out += L"[^\\n]";
            continue;
        }
        out += c;
    }
    return out;
}

// widenGbk of the whole text, computed piece-wise: ASCII bytes outside
// double-byte runs are widened directly and only the runs that hold bytes
// of 0x80 and above go through widenGbk. A run starts at such a byte and ends
// before the next byte below 0x40; such a byte can never be the trail byte
// of a double-byte character, so no character spans a piece boundary and the
// pieces widen exactly as the whole text does. ASCII text (the bulk of a
// description) thus skips the conversion and its large buffers.
std::wstring widenText(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x40) {
            ++end;
        }
        out += widenGbk(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// The engine's wide-character traits with a shortcut for the case folding
// of ASCII characters, which are nearly all the characters of a
// description; everything else folds as the engine's own traits fold it.
class MatchTraits : public boost::cpp_regex_traits<wchar_t> {
    using Base = boost::cpp_regex_traits<wchar_t>;

public:
    wchar_t translate_nocase(wchar_t c) const
    {
        if (c < 0x80) {
            return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
        }
        return Base::translate_nocase(c);
    }
    wchar_t translate(wchar_t c) const { return c; }
    wchar_t translate(wchar_t c, bool icase) const { return icase ? translate_nocase(c) : c; }
    wchar_t tolower(wchar_t c) const { return translate_nocase(c); }
};

using Regex = boost::basic_regex<wchar_t, MatchTraits>;
using MatchResults = boost::match_results<std::wstring::const_iterator>;
using MatchIterator = boost::regex_iterator<std::wstring::const_iterator, wchar_t, MatchTraits>;

}  // namespace

struct RegexEngine::Compiled {
    std::string pattern;
    Regex regex;
    bool global = true;
};

struct RegexEngine::Matches {
    std::wstring subject;
    std::size_t groups = 0;              // capturing groups of the pattern
    std::vector<std::ptrdiff_t> bounds;  // per match, per group 0..groups: begin, end (-1: none)
    std::size_t count = 0;

    std::string text(std::size_t match, std::size_t group) const
    {
        const std::size_t at = (match * (groups + 1) + group) * 2;
        const std::ptrdiff_t begin = bounds[at];
        const std::ptrdiff_t end = bounds[at + 1];
        if (begin < 0 || end < begin) {
            return {};
        }
        return narrowWide(
            std::wstring_view(subject).substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    }
};

RegexEngine::RegexEngine() = default;
RegexEngine::~RegexEngine() = default;
RegexEngine::RegexEngine(const RegexEngine&) = default;
RegexEngine& RegexEngine::operator=(const RegexEngine&) = default;
RegexEngine::RegexEngine(RegexEngine&&) noexcept = default;
RegexEngine& RegexEngine::operator=(RegexEngine&&) noexcept = default;

bool RegexEngine::Create(std::string_view pattern, bool ignoreCase, bool multiline, bool global)
{
    matches_.reset();
    compiled_.reset();
    matchCount_ = 0;
    try {
        auto compiled = std::make_shared<Compiled>();
        compiled->pattern.assign(pattern);
        compiled->global = global;
        boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
        if (ignoreCase) {
            flags |= boost::regex_constants::icase;
        }
        if (!multiline) {
            flags |= boost::regex_constants::no_mod_m;
        }
        compiled->regex.assign(translatePattern(widenGbk(pattern)), flags);
        compiled_ = std::move(compiled);
        return true;
    } catch (...) {
        return false;
    }
}

std::string RegexEngine::Pattern() const { return compiled_ ? compiled_->pattern : std::string(); }

std::string RegexEngine::Replace(std::string_view subject, std::string_view replacement) const
{
    if (!compiled_) {
        return std::string(subject);
    }
    try {
        boost::regex_constants::match_flag_type flags = boost::regex_constants::format_default;
        if (!compiled_->global) {
            flags |= boost::regex_constants::format_first_only;
        }
        return narrowWide(boost::regex_replace(widenText(subject), compiled_->regex, widenGbk(replacement), flags));
    } catch (...) {
        return std::string(subject);
    }
}

int RegexEngine::Execute(std::string_view subject)
{
    matches_.reset();
    matchCount_ = 0;
    if (!compiled_) {
        return 0;
    }
    try {
        auto found = std::make_shared<Matches>();
        found->subject = widenText(subject);
        found->groups = compiled_->regex.mark_count();
        const std::wstring& text = found->subject;
        auto record = [&](const MatchResults& m) {
            for (std::size_t g = 0; g <= found->groups; ++g) {
                if (m[g].matched) {
                    found->bounds.push_back(m[g].first - text.begin());
                    found->bounds.push_back(m[g].second - text.begin());
                } else {
                    found->bounds.push_back(-1);
                    found->bounds.push_back(-1);
                }
            }
            ++found->count;
        };
        if (compiled_->global) {
            MatchIterator it(text.begin(), text.end(), compiled_->regex);
            for (const MatchIterator end; it != end; ++it) {
                record(*it);
            }
        } else {
            MatchResults m;
            if (boost::regex_search(text.begin(), text.end(), m, compiled_->regex)) {
                record(m);
            }
        }
        matchCount_ = static_cast<int>(found->count);
        matches_ = std::move(found);
    } catch (...) {
        matches_.reset();
        matchCount_ = 0;
    }
    return matchCount_;
}

int RegexEngine::MatchCount() const { return matchCount_; }

std::string RegexEngine::MatchValue(int i) const
{
    if (!matches_ || i < 1 || i > matchCount_) {
        return {};
    }
    return matches_->text(static_cast<std::size_t>(i - 1), 0);
}

std::string RegexEngine::SubMatch(int i, int j) const
{
    if (!matches_ || i < 1 || i > matchCount_ || j < 1 || static_cast<std::size_t>(j) > matches_->groups) {
        return {};
    }
    return matches_->text(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(j));
}

int RegexEngine::SubMatchCount() const
{
    return (matches_ && matchCount_ > 0) ? static_cast<int>(matches_->groups) : 0;
}

}  // namespace kestrelo::test
