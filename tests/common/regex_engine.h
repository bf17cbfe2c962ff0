// RegexEngine: all matches of one pattern in a GBK text, with the captured
// groups handed out by number (matches and groups count from 1).
//
// The regular-expression facility the description pictures were once found
// with. The program no longer uses it: it is the oracle that the one-pass
// scanner (package/picture_references.h) is tested against, and the
// baseline of the description benchmarks.
//
// Matching works on characters: the text is widened so that a double-byte
// character is one character to the pattern. The pattern syntax is Perl's
// (Boost.Regex) with these readings:
//   - a backslash before an ASCII punctuation character makes it a literal
//     ("\<img\>" matches "<img>", "\/" matches "/");
//   - "." matches any character except the line feed (a carriage return
//     included);
//   - with the case-insensitive flag letters match regardless of case; with
//     the multi-line flag "^" and "$" also match at line breaks; with the
//     global flag Execute finds all non-overlapping matches left to right,
//     otherwise only the first.
// A pattern the engine rejects, or a match that exceeds the engine's limits,
// yields no matches; nothing throws.
//
// Copying an engine copies its fields: the copy shares the compiled pattern
// and the match list of the last Execute (both immutable), and each engine
// replaces only its own on the next Create or Execute.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrelo::test {

class RegexEngine {
public:
    RegexEngine();
    ~RegexEngine();
    RegexEngine(const RegexEngine&);
    RegexEngine& operator=(const RegexEngine&);
    RegexEngine(RegexEngine&&) noexcept;
    RegexEngine& operator=(RegexEngine&&) noexcept;

    // Sets up the engine for the pattern; the previous pattern and matches
    // are released. False when the engine rejects the pattern: the engine
    // then has no pattern and Execute finds nothing.
    bool Create(std::string_view pattern, bool ignoreCase = true, bool multiline = true, bool global = true);

    // The pattern text; empty when there is no pattern.
    std::string Pattern() const;

    // The subject with the matches (all of them with the global flag, else
    // the first) replaced. The replacement text follows the engine's
    // default (Perl) format: "$&" the match, "$1" or "${1}" a group, "$`"
    // and "$'" the text before and after, "$$" a dollar sign, backslash
    // escapes. Without a pattern the subject is returned unchanged.
    std::string Replace(std::string_view subject, std::string_view replacement) const;

    // Finds the matches in the subject; they replace those of the previous
    // Execute. Returns their number.
    int Execute(std::string_view subject);

    int MatchCount() const;
    // The whole text of match i; empty when i is out of range.
    std::string MatchValue(int i) const;
    // Group j of match i; empty when out of range or when the group took
    // part in no match.
    std::string SubMatch(int i, int j) const;
    // The number of groups of the first match; 0 when there is none.
    int SubMatchCount() const;

private:
    struct Compiled;
    struct Matches;
    std::shared_ptr<const Compiled> compiled_;
    std::shared_ptr<const Matches> matches_;
    int matchCount_ = 0;
};

}  // namespace kestrelo::test
