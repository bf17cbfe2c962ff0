// XmlDocument: one reply of the item-detail service in memory, queried by path.
//
// A reader with rules of its own, not a validating XML parser: a reply that
// declares "utf-8" is converted to GBK first, character and entity references
// are not decoded, CDATA content is kept verbatim, and everything works on
// bytes (the markup bytes it looks for never occur as GBK trail bytes).
//
// Paths are segments joined by "/": an element name, "@N" for the N-th child
// (1-based; as the first segment "@1" is the document element), "@#N" for
// the node numbered N ("@#0" is the document element). Nodes are numbered
// 1, 2, 3, ... in the order in which they are completed, so the document
// element has the largest number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelo {

// What became of a load, in the manner of a parse result: converts to true
// when the reply was read (an empty or blank reply included), and when not,
// says what stopped it and where.
enum class XmlLoadStatus {
    Ok,
    TagNotClosed,      // a "<" without a ">" before the next "<" or the end, or text before the first tag
    EndTagMismatch,    // an end tag that closes no open element, or names another one
    AttributeNoValue,  // a start tag holding an attribute without "="
    CdataMarkerClash,  // no placeholder marker for the CDATA sections was found absent from the reply
    OutOfMemory,
};

struct XmlLoadResult {
    XmlLoadStatus status = XmlLoadStatus::Ok;
    // The byte offset where reading stopped, in the reply as read (a reply
    // declaring "utf-8" after its conversion to GBK); 0 when it loaded.
    std::size_t offset = 0;

    operator bool() const { return status == XmlLoadStatus::Ok; }  // NOLINT: tested as a truth value on purpose
};

struct XmlAttribute {
    std::string_view name;
    std::string_view value;
};

// A view of one stored element. Its texts and lists point into the document
// and stay valid until the next Load (or the document's destruction).
struct XmlNode {
    std::string_view name;
    std::string_view text;
    std::span<const XmlAttribute> attributes;
    std::span<const std::uint32_t> children;  // node indices, document order
    std::uint32_t parent = 0;                 // 0 for a top-level element
    std::uint32_t index = 0;
};

class XmlDocument {
public:
    // Draws one random number per marker letter; only its value modulo 26
    // is used. The default source is seeded from std::random_device.
    using RandomSource = std::function<std::uint32_t()>;

    XmlDocument();
    explicit XmlDocument(RandomSource random);
    ~XmlDocument();
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Replaces the content with the reply. A result that is false when the
    // reply does not parse; the document is then empty. Never throws on any
    // input. The reply must not be a view into this document's own content.
    XmlLoadResult Load(std::string_view reply);

    // The text of the element the path names; empty when it names none.
    std::string TextAt(std::string_view path) const;
    // The number of child elements of the element the path names; 0 when it
    // names none.
    int ChildCount(std::string_view path) const;

    // Inspection of the loaded content.
    std::uint32_t nodeCount() const;
    std::uint32_t rootIndex() const;
    // The node with the given 1-based index; an empty view (index 0) when
    // there is none.
    XmlNode node(std::uint32_t index) const;
    // The node the path names; index 0 when none.
    std::uint32_t find(std::string_view path) const;
    // The CDATA contents captured by the last load, numbered from 1, and the
    // placeholder marker it chose ("@" and five capitals; empty when none).
    std::size_t cdataCount() const;
    std::string_view cdata(std::size_t number) const;
    std::string_view marker() const;

private:
    struct State;
    void clear();

    RandomSource random_;
    std::unique_ptr<State> state_;
};

}  // namespace kestrelo
