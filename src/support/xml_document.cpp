#include "support/xml_document.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "support/gbk.h"

// This file holds no non-ASCII literals: it is also compiled on its own
// (fuzzing) without the GBK execution character set.

namespace kestrelo {
namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
constexpr int kMarkerDraws = 100;
constexpr int kMarkerLetters = 5;
constexpr std::uint32_t kMarkerSpace = 26u * 26u * 26u * 26u * 26u;

inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isBlankText(std::string_view s)
{
    for (char c : s) {
        if (!isBlank(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

inline bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline unsigned char lowerAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Long stretches are scanned 32 bytes at a time where the processor has
// AVX2, byte by byte elsewhere; both give the same answers.

const char* findEitherBytewise(const char* p, const char* end, char a, char b)
{
    for (; p < end; ++p) {
        if (*p == a || *p == b) {
            return p;
        }
    }
    return end;
}

#if defined(__x86_64__)
// Bytes of the 32 at q that are a or b: all ones where they are.
__attribute__((target("avx2"))) inline __m256i eitherHits(const char* q, __m256i a, __m256i b)
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, a), _mm256_cmpeq_epi8(bytes, b));
}

__attribute__((target("avx2"))) const char* findEitherAvx2(const char* p, const char* end, char a, char b)
{
    const __m256i va = _mm256_set1_epi8(a);
    const __m256i vb = _mm256_set1_epi8(b);
    // 64 bytes per step while nothing is found, then the 32 that hold it.
    while (end - p >= 64) {
        const __m256i any = _mm256_or_si256(eitherHits(p, va, vb), eitherHits(p + 32, va, vb));
        if (!_mm256_testz_si256(any, any)) {
            break;
        }
        p += 64;
    }
    while (end - p >= 32) {
        const auto hits = static_cast<unsigned>(_mm256_movemask_epi8(eitherHits(p, va, vb)));
        if (hits != 0) {
            return p + __builtin_ctz(hits);
        }
        p += 32;
    }
    return findEitherBytewise(p, end, a, b);
}

#endif

// The first byte at or after `p` (before `end`) that is `a` or `b`; `end`
// when there is none.
const char* findEither(const char* p, const char* end, char a, char b)
{
#if defined(__x86_64__)
    static const auto scan = __builtin_cpu_supports("avx2") ? findEitherAvx2 : findEitherBytewise;
    return scan(p, end, a, b);
#else
    return findEitherBytewise(p, end, a, b);
#endif
}

// The first "<" at or after `p` (before `end`; `end` when there is none),
// and in `lastGt` the last ">" before it (null when there is none): one
// walk instead of a forward search and a backward one.
const char* findLtAfterGts(const char* p, const char* end, const char*& lastGt)
{
    lastGt = nullptr;
#if defined(__x86_64__)
    while (end - p >= 16) {
        // Past the bytes that are neither, in findEither's wide steps.
        const char* q = findEither(p, end, '<', '>');
        if (end - q < 16) {
            p = q;
            break;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const auto lts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
        auto gts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
        if (lts != 0) {
            const int first = __builtin_ctz(lts);
            gts &= (1u << first) - 1;
            if (gts != 0) {
                lastGt = q + (31 - __builtin_clz(gts));
            }
            return q + first;
        }
        lastGt = q + (31 - __builtin_clz(gts));
        p = q + 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '<') {
            return p;
        }
        if (*p == '>') {
            lastGt = p;
        }
    }
    return end;
}

// Byte-wise search for a lower-case ASCII needle, ignoring the case of
// letters in the haystack.
std::size_t findNoCase(std::string_view hay, std::string_view lowerNeedle)
{
    if (lowerNeedle.empty() || hay.size() < lowerNeedle.size()) {
        return npos;
    }
    const std::size_t last = hay.size() - lowerNeedle.size();
    const auto first = static_cast<unsigned char>(lowerNeedle[0]);
    for (std::size_t i = 0; i <= last; ++i) {
        if (lowerAscii(static_cast<unsigned char>(hay[i])) != first) {
            continue;
        }
        std::size_t k = 1;
        while (k < lowerNeedle.size() &&
               lowerAscii(static_cast<unsigned char>(hay[i + k])) == static_cast<unsigned char>(lowerNeedle[k])) {
            ++k;
        }
        if (k == lowerNeedle.size()) {
            return i;
        }
    }
    return npos;
}

// The encoding the reply declares: the bytes after the first "encoding"
// (any case) up to the next "?>", without "=" and double quotes, trimmed of
// blanks, lower-cased. Empty when there is no such declaration.
std::string declaredEncoding(std::string_view input)
{
    const std::size_t at = findNoCase(input, "encoding");
    if (at == npos) {
        return {};
    }
    const std::size_t from = at + 8;
    const std::size_t end = input.find("?>", from);
    if (end == npos) {
        return {};
    }
    std::string value;
    for (std::size_t i = from; i < end; ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c != '=' && c != '"') {
            value.push_back(static_cast<char>(lowerAscii(c)));
        }
    }
    std::size_t b = 0;
    std::size_t e = value.size();
    while (b < e && isBlank(static_cast<unsigned char>(value[b]))) ++b;
    while (e > b && isBlank(static_cast<unsigned char>(value[e - 1]))) --e;
    return value.substr(b, e - b);
}

std::uint32_t markerCode(const char* letters)
{
    std::uint32_t code = 0;
    for (int i = 0; i < kMarkerLetters; ++i) {
        code = code * 26 + static_cast<std::uint32_t>(letters[i] - 'A');
    }
    return code;
}

// One walk over the input that finds whether `marker` occurs in it and
// where the first CDATA section opens (npos when none does). It stops only
// at "@" and "!", which replies seldom hold, rather than at every "<".
bool markerOccurs(std::string_view input, std::string_view marker, std::size_t& cdataOpen)
{
    cdataOpen = npos;
    bool found = false;
    const char* const begin = input.data();
    const char* const end = begin + input.size();
    const char* p = begin;
    while ((p = findEither(p, end, '@', '!')) != end) {
        if (*p == '@') {
            found = found || std::string_view(p, static_cast<std::size_t>(end - p)).starts_with(marker);
        } else if (cdataOpen == npos && p > begin &&
                   std::string_view(p - 1, static_cast<std::size_t>(end - p + 1)).starts_with(kCdataOpen)) {
            cdataOpen = static_cast<std::size_t>(p - 1 - begin);
        }
        if (found && cdataOpen != npos) {
            break;
        }
        ++p;
    }
    return found;
}

// A marker ("@" and five random capitals) that occurs nowhere in the input,
// or empty text when 100 draws find none, and where the first CDATA section
// opens. The first draw is checked in the walk that looks for the section;
// should it occur, every marker-like sequence of the input is recorded once
// so that the remaining draws cost nothing.
std::string chooseMarker(std::string_view input, const XmlDocument::RandomSource& random, std::size_t& cdataOpen)
{
    std::string marker(1 + kMarkerLetters, '@');
    const auto draw = [&] {
        for (int i = 1; i <= kMarkerLetters; ++i) {
            marker[i] = static_cast<char>('A' + random() % 26);
        }
    };
    draw();
    if (!markerOccurs(input, marker, cdataOpen)) {
        return marker;
    }
    std::vector<std::uint64_t> present(kMarkerSpace / 64 + 1, 0);
    const char* p = input.data();
    const char* end = input.data() + input.size();
    while (end - p > kMarkerLetters) {
        const void* hit = std::memchr(p, '@', static_cast<std::size_t>(end - p - kMarkerLetters));
        if (hit == nullptr) {
            break;
        }
        const char* at = static_cast<const char*>(hit);
        bool capitals = true;
        for (int i = 1; i <= kMarkerLetters && capitals; ++i) {
            capitals = isCapital(at[i]);
        }
        if (capitals) {
            const std::uint32_t code = markerCode(at + 1);
            present[code / 64] |= std::uint64_t{1} << (code % 64);
        }
        p = at + 1;
    }
    for (int left = kMarkerDraws - 1; left > 0; --left) {
        draw();
        const std::uint32_t code = markerCode(marker.data() + 1);
        if ((present[code / 64] & (std::uint64_t{1} << (code % 64))) == 0) {
            return marker;
        }
    }
    return {};
}

// Removes blanks next to "=" as the tag reader defines it: each of the
// sequences " =", "\t=", "\r=", "\n=", "= ", "=\t", "=\r", "=\n", in this
// order, is replaced by "=" until it no longer occurs. Repeated replacement
// of "X=" deletes every run of X that stands right before a "=" (and of "=X"
// every run right after one), which is what each pass below does.
std::string squeezeEquals(std::string_view tag)
{
    static constexpr char kBlanks[] = {' ', '\t', '\r', '\n'};
    std::string text(tag);
    std::string out;
    for (int after = 0; after < 2; ++after) {
        for (char blank : kBlanks) {
            out.clear();
            if (after == 0) {
                // Drop each run of `blank` followed by "=".
                std::size_t i = 0;
                while (i < text.size()) {
                    if (text[i] != blank) {
                        out.push_back(text[i++]);
                        continue;
                    }
                    std::size_t j = i;
                    while (j < text.size() && text[j] == blank) ++j;
                    if (j >= text.size() || text[j] != '=') {
                        out.append(text, i, j - i);
                    }
                    i = j;
                }
            } else {
                // Drop each run of `blank` preceded by "=".
                for (std::size_t i = 0; i < text.size(); ++i) {
                    if (text[i] == blank && !out.empty() && out.back() == '=') {
                        continue;
                    }
                    out.push_back(text[i]);
                }
            }
            text.swap(out);
        }
    }
    return text;
}

bool needsSqueeze(std::string_view tag)
{
    for (std::size_t i = tag.find('='); i != npos; i = tag.find('=', i + 1)) {
        if ((i > 0 && isBlank(static_cast<unsigned char>(tag[i - 1]))) ||
            (i + 1 < tag.size() && isBlank(static_cast<unsigned char>(tag[i + 1])))) {
            return true;
        }
    }
    return false;
}

// A decimal number of ASCII digits only (leading zeros allowed), saturated
// far above any node count. False when the text is empty or holds another byte.
bool parseIndex(std::string_view digits, std::uint64_t& value)
{
    if (digits.empty()) {
        return false;
    }
    value = 0;
    for (char c : digits) {
        if (!isDigit(c)) {
            return false;
        }
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), std::uint64_t{1} << 40);
    }
    return true;
}

}  // namespace

struct XmlDocument::State {
    struct NodeRecord {
        std::string_view name;
        std::string_view text;
        std::uint32_t attributeBegin = 0;
        std::uint32_t attributeCount = 0;
        std::uint32_t childBegin = 0;
        std::uint32_t childCount = 0;
        std::uint32_t parent = 0;
    };
    struct OpenElement {
        std::string_view name;
        std::string_view text;
        std::uint32_t attributeBegin = 0;
        std::uint32_t attributeCount = 0;
        std::size_t pendingBegin = 0;  // its children so far: pending[pendingBegin..]
    };

    // Content of the current load. Texts of nodes point into `work` (the
    // reply after the encoding step and the CDATA capture), `cdataBytes`, or
    // `arena` (tags rewritten by the tag reader).
    std::string work;
    std::string cdataBytes;
    std::vector<std::pair<std::size_t, std::size_t>> cdataRefs;  // offset, length in cdataBytes
    std::vector<std::size_t> placeholders;                       // offsets in work, ascending
    std::deque<std::string> arena;
    std::string marker;
    std::vector<NodeRecord> nodes;  // node i at nodes[i - 1]
    std::vector<XmlAttribute> attributes;
    std::vector<std::uint32_t> children;
    std::uint32_t root = 0;

    // Scratch of the parse, kept to reuse its capacity.
    std::vector<OpenElement> stack;
    std::vector<std::uint32_t> pending;

    void clear()
    {
        work.clear();
        cdataBytes.clear();
        cdataRefs.clear();
        placeholders.clear();
        captured.clear();
        arena.clear();
        marker.clear();
        nodes.clear();
        attributes.clear();
        children.clear();
        root = 0;
        stack.clear();
        pending.clear();
    }

    // Where each placeholder of the capture ends in `work` and where its
    // section began and ended in the input, to give offsets in the input.
    struct CapturedSpan {
        std::size_t workEnd = 0;
        std::size_t inputBegin = 0;
        std::size_t inputEnd = 0;
    };
    std::vector<CapturedSpan> captured;

    bool capture(std::string_view input, const RandomSource& random);
    // The failure of the parse with its offset in `work`; Ok when it parsed.
    XmlLoadResult parse();
    std::size_t inputOffset(std::size_t workOffset) const;
    bool readTag(std::string_view piece, std::size_t g, bool emptyElement, OpenElement& out);
    std::string_view restore(std::size_t textBegin, std::size_t textEnd, std::size_t& cursor) const;
    std::uint32_t complete(const OpenElement& element);
    std::uint32_t find(std::string_view path) const;
};

// Takes the CDATA sections out of the input into the store, leaving the
// placeholder marker "," N "." in place of each. One pass, input bytes copied
// once. A section without "]]>" runs to the end of the input.
bool XmlDocument::State::capture(std::string_view input, const RandomSource& random)
{
    std::size_t open = npos;
    marker = chooseMarker(input, random, open);
    if (open == npos) {
        // Nothing to capture: the marker is kept only when one was found.
        work.assign(input);
        return true;
    }
    if (marker.empty()) {
        // Every marker drawn occurs in the input: the sections cannot be
        // told from the text around them.
        return false;
    }
    work.reserve(input.size());
    std::size_t pos = 0;
    while (open != npos) {
        work.append(input, pos, open - pos);
        const std::size_t close = input.find(kCdataClose, open + kCdataOpen.size());
        const std::size_t contentEnd = close == npos ? input.size() : close;
        const std::size_t contentBegin = open + kCdataOpen.size();
        cdataRefs.emplace_back(cdataBytes.size(), contentEnd - contentBegin);
        cdataBytes.append(input, contentBegin, contentEnd - contentBegin);
        placeholders.push_back(work.size());
        work += marker;
        work += ',';
        work += std::to_string(cdataRefs.size());
        work += '.';
        if (close == npos) {
            pos = input.size();
            captured.push_back(CapturedSpan{work.size(), open, pos});
            break;
        }
        pos = close + kCdataClose.size();
        captured.push_back(CapturedSpan{work.size(), open, pos});
        open = input.find(kCdataOpen, pos);
    }
    work.append(input, pos, npos);
    return true;
}

// The CDATA restoration of the text work[textBegin, textEnd): when the text
// holds a placeholder, the text becomes the content it stands for. The
// marker occurs nowhere in the input, and a placeholder can neither contain
// "<" or ">" nor join the bytes around it into another marker, so the
// marker occurs in a text exactly where a placeholder of the capture lies.
// Texts are visited in ascending order; `cursor` walks the placeholders.
std::string_view XmlDocument::State::restore(std::size_t textBegin, std::size_t textEnd, std::size_t& cursor) const
{
    while (cursor < placeholders.size() && placeholders[cursor] < textBegin) {
        ++cursor;
    }
    if (cursor < placeholders.size() && placeholders[cursor] < textEnd) {
        const auto& ref = cdataRefs[cursor];
        return std::string_view(cdataBytes).substr(ref.first, ref.second);
    }
    return std::string_view(work).substr(textBegin, textEnd - textBegin);
}

bool XmlDocument::State::readTag(std::string_view piece, std::size_t g, bool emptyElement, OpenElement& out)
{
    std::string_view tag = piece.substr(0, g);
    if (needsSqueeze(tag)) {
        tag = arena.emplace_back(squeezeEquals(tag));
    }
    if (emptyElement) {
        tag.remove_suffix(1);  // the final "/" (blanks removal never touches it)
    }
    out.attributeBegin = static_cast<std::uint32_t>(attributes.size());
    out.attributeCount = 0;
    bool inQuotes = false;
    bool first = true;
    std::size_t partBegin = 0;
    for (std::size_t i = 0; i <= tag.size(); ++i) {
        if (i < tag.size()) {
            if (tag[i] == '"') {
                inQuotes = !inQuotes;
                continue;
            }
            if (tag[i] != ' ' || inQuotes) {
                continue;
            }
        }
        const std::string_view part = tag.substr(partBegin, i - partBegin);
        partBegin = i + 1;
        if (first) {
            out.name = part;
            first = false;
            continue;
        }
        if (isBlankText(part) || part == "/") {
            continue;
        }
        const std::size_t eq = part.find('=');
        if (eq == npos) {
            return false;
        }
        std::string_view value = part.substr(eq + 1);
        const std::size_t quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), '"'));
        if (quotes == 2 && value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        } else if (quotes > 0) {
            std::string unquoted;
            unquoted.reserve(value.size());
            for (char c : value) {
                if (c != '"') unquoted.push_back(c);
            }
            value = arena.emplace_back(std::move(unquoted));
        }
        attributes.push_back(XmlAttribute{part.substr(0, eq), value});
        ++out.attributeCount;
    }
    return true;
}

// Stores a completed element under the next number and makes it a child of
// the element below it on the stack.
std::uint32_t XmlDocument::State::complete(const OpenElement& element)
{
    const auto index = static_cast<std::uint32_t>(nodes.size() + 1);
    NodeRecord record;
    record.name = element.name;
    record.text = isBlankText(element.text) ? std::string_view() : element.text;
    record.attributeBegin = element.attributeBegin;
    record.attributeCount = element.attributeCount;
    record.childBegin = static_cast<std::uint32_t>(children.size());
    record.childCount = static_cast<std::uint32_t>(pending.size() - element.pendingBegin);
    for (std::size_t i = element.pendingBegin; i < pending.size(); ++i) {
        children.push_back(pending[i]);
        nodes[pending[i] - 1].parent = index;
    }
    pending.resize(element.pendingBegin);
    nodes.push_back(record);
    pending.push_back(index);
    return index;
}

std::size_t XmlDocument::State::inputOffset(std::size_t workOffset) const
{
    const auto after = std::upper_bound(placeholders.begin(), placeholders.end(), workOffset);
    if (after == placeholders.begin()) {
        return workOffset;
    }
    const CapturedSpan& span = captured[static_cast<std::size_t>(after - placeholders.begin()) - 1];
    return workOffset < span.workEnd ? span.inputBegin : span.inputEnd + (workOffset - span.workEnd);
}

XmlLoadResult XmlDocument::State::parse()
{
    const auto failed = [](XmlLoadStatus status, std::size_t at) { return XmlLoadResult{status, at}; };
    stack.clear();
    pending.clear();
    stack.push_back(OpenElement{});  // the placeholder at the bottom, never stored
    const std::string_view all(work);
    std::size_t cursor = 0;
    std::size_t start = 0;
    while (true) {
        const char* gt = nullptr;
        const std::size_t lt =
            static_cast<std::size_t>(findLtAfterGts(all.data() + start, all.data() + all.size(), gt) - all.data());
        const std::string_view piece = all.substr(start, lt - start);
        if (!isBlankText(piece) && piece[0] != '?' && piece[0] != '!') {
            // The tag's "<" (the text before the first tag has none).
            const std::size_t tagAt = start == 0 ? 0 : start - 1;
            if (gt == nullptr) {
                return failed(XmlLoadStatus::TagNotClosed, tagAt);
            }
            const auto g = static_cast<std::size_t>(gt - piece.data());
            const bool emptyElement = g > 0 && piece[g - 1] == '/';
            if (piece[0] == '/') {
                if (emptyElement || stack.size() < 2) {
                    return failed(XmlLoadStatus::EndTagMismatch, tagAt);
                }
                // The name is the piece without blanks, "/" and ">".
                const std::string_view expected = stack.back().name;
                std::size_t k = 0;
                for (char c : piece) {
                    if (isBlank(static_cast<unsigned char>(c)) || c == '/' || c == '>') {
                        continue;
                    }
                    if (k >= expected.size() || expected[k] != c) {
                        return failed(XmlLoadStatus::EndTagMismatch, tagAt);
                    }
                    ++k;
                }
                if (k != expected.size()) {
                    return failed(XmlLoadStatus::EndTagMismatch, tagAt);
                }
                complete(stack.back());
                stack.pop_back();
            } else if (emptyElement) {
                OpenElement element;
                if (!readTag(piece, g, true, element)) {
                    return failed(XmlLoadStatus::AttributeNoValue, tagAt);
                }
                element.pendingBegin = pending.size();
                complete(element);
            } else {
                OpenElement element;
                if (!readTag(piece, g, false, element)) {
                    return failed(XmlLoadStatus::AttributeNoValue, tagAt);
                }
                element.text = restore(start + g + 1, lt, cursor);
                element.pendingBegin = pending.size();
                stack.push_back(element);
            }
        }
        if (lt >= all.size()) {
            break;
        }
        start = lt + 1;
    }
    root = static_cast<std::uint32_t>(nodes.size());
    return {};
}

std::uint32_t XmlDocument::State::find(std::string_view path) const
{
    if (path.empty() || root == 0) {
        return 0;
    }
    std::uint32_t current = 0;
    bool first = true;
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = path.find('/', begin);
        const std::string_view segment = path.substr(begin, slash == npos ? npos : slash - begin);
        std::uint32_t next = 0;
        std::uint64_t number = 0;
        if (segment.empty()) {
            next = 0;
        } else if (segment[0] == '@') {
            if (segment.size() > 1 && segment[1] == '#') {
                if (parseIndex(segment.substr(2), number)) {
                    next = number == 0 ? root : (number <= nodes.size() ? static_cast<std::uint32_t>(number) : 0);
                }
            } else if (parseIndex(segment.substr(1), number)) {
                if (first) {
                    next = number == 1 ? root : 0;
                } else {
                    const NodeRecord& node = nodes[current - 1];
                    if (number >= 1 && number <= node.childCount) {
                        next = children[node.childBegin + number - 1];
                    }
                }
            }
        } else if (first) {
            next = nodes[root - 1].name == segment ? root : 0;
        } else {
            const NodeRecord& node = nodes[current - 1];
            for (std::uint32_t i = 0; i < node.childCount; ++i) {
                const std::uint32_t child = children[node.childBegin + i];
                if (nodes[child - 1].name == segment) {
                    next = child;
                    break;
                }
            }
        }
        if (next == 0) {
            return 0;
        }
        current = next;
        first = false;
        if (slash == npos) {
            return current;
        }
        begin = slash + 1;
    }
}

namespace {

XmlDocument::RandomSource defaultRandomSource(const void* owner)
{
    std::uint32_t seed = 0;
    try {
        std::random_device device;
        seed = device();
    } catch (...) {
        seed = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(owner));
    }
    return [engine = std::minstd_rand(seed)]() mutable { return static_cast<std::uint32_t>(engine()); };
}

}  // namespace

XmlDocument::XmlDocument() : random_(defaultRandomSource(this)), state_(std::make_unique<State>()) {}

XmlDocument::XmlDocument(RandomSource random) : random_(std::move(random)), state_(std::make_unique<State>()) {}

XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;

void XmlDocument::clear()
{
    // A moved-from document is usable again.
    if (!state_) {
        state_ = std::make_unique<State>();
    }
    if (!random_) {
        random_ = defaultRandomSource(this);
    }
    state_->clear();
}

XmlLoadResult XmlDocument::Load(std::string_view reply)
{
    clear();
    State& s = *state_;
    try {
        std::string converted;
        std::string_view input = reply;
        if (declaredEncoding(reply) == "utf-8") {
            const std::size_t nul = reply.find('\0');
            // One table-driven conversion; ASCII markup passes eight bytes
            // at a time.
            converted = utf8ToGbk(reply.substr(0, nul));
            input = converted;
        }
        if (!s.capture(input, random_)) {
            s.clear();
            return {XmlLoadStatus::CdataMarkerClash, input.find(kCdataOpen)};
        }
        XmlLoadResult result = s.parse();
        if (!result) {
            result.offset = s.inputOffset(result.offset);
            s.clear();
            return result;
        }
        s.stack.clear();
        s.pending.clear();
        return result;
    } catch (const std::exception&) {
        // Out of memory on a huge reply: fail like any reply that does not load.
        s.clear();
        return {XmlLoadStatus::OutOfMemory, 0};
    }
}

std::uint32_t XmlDocument::find(std::string_view path) const { return state_ ? state_->find(path) : 0; }

std::string XmlDocument::TextAt(std::string_view path) const
{
    const std::uint32_t index = find(path);
    return index == 0 ? std::string() : std::string(state_->nodes[index - 1].text);
}

int XmlDocument::ChildCount(std::string_view path) const
{
    const std::uint32_t index = find(path);
    return index == 0 ? 0 : static_cast<int>(state_->nodes[index - 1].childCount);
}

std::uint32_t XmlDocument::nodeCount() const { return state_ ? static_cast<std::uint32_t>(state_->nodes.size()) : 0; }

std::uint32_t XmlDocument::rootIndex() const { return state_ ? state_->root : 0; }

XmlNode XmlDocument::node(std::uint32_t index) const
{
    XmlNode view;
    if (!state_ || index == 0 || index > state_->nodes.size()) {
        return view;
    }
    const State::NodeRecord& r = state_->nodes[index - 1];
    view.name = r.name;
    view.text = r.text;
    view.attributes = std::span<const XmlAttribute>(state_->attributes).subspan(r.attributeBegin, r.attributeCount);
    view.children = std::span<const std::uint32_t>(state_->children).subspan(r.childBegin, r.childCount);
    view.parent = r.parent;
    view.index = index;
    return view;
}

std::size_t XmlDocument::cdataCount() const { return state_ ? state_->cdataRefs.size() : 0; }

std::string_view XmlDocument::cdata(std::size_t number) const
{
    if (!state_ || number == 0 || number > state_->cdataRefs.size()) {
        return {};
    }
    const auto& ref = state_->cdataRefs[number - 1];
    return std::string_view(state_->cdataBytes).substr(ref.first, ref.second);
}

std::string_view XmlDocument::marker() const { return state_ ? std::string_view(state_->marker) : std::string_view(); }

}  // namespace kestrelo
