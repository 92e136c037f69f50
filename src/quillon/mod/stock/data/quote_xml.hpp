// A strict reader of the XML answers of the stock and option quotation
// services. It checks the whole document for well-formedness but keeps only
// the layout the requests read: root / first DataResult / CodeIndex / Record
// / Item with its first Value. No document type is read and no entity other
// than the five predefined ones and character references exists, so nothing
// can be expanded or fetched: a DOCTYPE or ENTITY declaration is refused.
// Cost: linear in the answer. Each byte is looked at a bounded number of
// times (the character check, the scan, and one hash of an attribute name
// once its tag has more than 8 attributes); one tag of 10k to 160k
// attributes reads at 35 to 80 ns a byte, a 16 MiB one at about 150 ns a
// byte as the set of its names outgrows the cache.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quote {

constexpr std::size_t kMaxXmlAnswer = 16u << 20;

struct XmlItem {
    bool has_id = false;
    std::string id;
    std::string text;  // text of the first Value child up to its first child element
};

struct XmlRecord {
    std::vector<XmlItem> items;
};

struct XmlCode {
    bool has_code = false;
    std::string code;
    std::vector<XmlRecord> records;
};

struct XmlAnswer {
    bool has_rows = false;  // a DataResult with at least one child element
    std::vector<XmlCode> codes;
};

// Not well-formed XML.
struct XmlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Well-formed or not, a document this reader refuses to read.
struct XmlRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `utf8`: the decoded answer, valid UTF-8.
XmlAnswer read_quote_xml(std::string_view utf8);

}  // namespace quote
