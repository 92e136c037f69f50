/*
 * Parses an XML answer in one forward pass and keeps only the parts that its layout knows: codes,
 * their records, the items and each item's value text. Reader::read() checks the characters,
 * passes the prologue, walks the root element and then accepts only blanks, comments and
 * processing instructions. The walk keeps a stack of open elements, and the role of a new element
 * follows from its parent's role and its own name. Elements outside the layout are still checked
 * for well-formedness, but their content is dropped. The first error ends the parse with an
 * exception, so no partial answer is returned.
 */
#include "quillon/mod/stock/data/quote_xml.hpp"

#include "common/utf8.hpp"

#include <cstdint>
#include <unordered_set>
#include <utility>

namespace quote {

namespace {

// What an open element is to the answer layout.
enum class Role : unsigned char { Ignored, Root, Data, Code, Record, Item, Value };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up all count as name characters, so a multi-byte UTF-8 character in a name is
// taken whole without being decoded.
bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool name_char(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Good for one read(), which moves the answer out at the end. Element and attribute names are
// views into the input, so the input must stay alive while reading.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    XmlAnswer read() {
        check_chars();
        if (starts("\xEF\xBB\xBF")) p_ += 3;
        // The character after "<?xml" is tested so that a target such as "<?xml-stylesheet" goes
        // to misc() as an ordinary instruction. A "?" is let through so that "<?xml?>" is reported
        // as lacking a version.
        if (starts("<?xml") && p_ + 5 < s_.size() && (is_space(s_[p_ + 5]) || s_[p_ + 5] == '?'))
            declaration();
        misc(false);
        if (p_ >= s_.size()) fail("no element found");
        element_tree();
        misc(true);
        // misc(true) stops at the first thing it cannot skip, so input left over here is a second
        // element or stray text.
        if (p_ < s_.size()) fail("junk after document element");
        return std::move(answer_);
    }

private:
    struct Open {
        std::string_view name;
        Role role;
    };

    std::string_view s_;
    size_t p_ = 0;
    XmlAnswer answer_;
    // Open elements from the root to the innermost. Keeping them here instead of recursing means
    // deep nesting takes heap memory and not call stack.
    std::vector<Open> stack_;
    bool seen_data_ = false;
    bool value_text_open_ = false;  // the Value's text goes on until its first child
    // Attributes of the latest start tag only; start_tag() clears the list, so open() must read it
    // before the next tag is parsed.
    std::vector<std::pair<std::string_view, std::string>> attrs_;
    std::unordered_set<std::string_view> names_;  // attrs_' names once there are many

    [[noreturn]] void fail(const std::string &what) const { fail_at(what, p_); }

    [[noreturn]] void fail_at(const std::string &what, size_t at) const {
        size_t line = 1, column = 0;
        for (size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw XmlError("malformed XML answer: " + what + " (line " + std::to_string(line) +
                       ", column " + std::to_string(column) + ")");
    }

    [[noreturn]] void refuse(const char *what) const {
        throw XmlRefused(std::string("XML answer refused: it holds ") + what +
                         "; document type and entity declarations are not accepted");
    }

    // compare() cuts the count at the end of the input, so a truncated literal simply does not
    // match. It throws when p_ lies beyond the size, while p_ equal to the size is fine.
    bool starts(const char *lit) const { return s_.compare(p_, std::char_traits<char>::length(lit), lit) == 0; }

    // Characters XML forbids anywhere (control characters, U+FFFE, U+FFFF).
    void check_chars() const {
        const auto *b = reinterpret_cast<const unsigned char *>(s_.data());
        for (size_t k = 0, n = s_.size(); k < n; ++k) {
            const unsigned char c = b[k];
            // Uses fail_at() with k, because p_ is still 0 during this scan and would point to the
            // wrong place.
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) fail_at("not a valid XML character", k);
            if (c == 0xEF && k + 2 < n && b[k + 1] == 0xBF && (b[k + 2] == 0xBE || b[k + 2] == 0xBF))
                fail_at("not a valid XML character", k);
        }
    }

    void skip_space() {
        while (p_ < s_.size() && is_space(s_[p_])) ++p_;
    }

    std::string_view name() {
        const size_t start = p_;
        if (p_ >= s_.size() || !name_start(static_cast<unsigned char>(s_[p_]))) fail("not a valid name");
        while (p_ < s_.size() && name_char(static_cast<unsigned char>(s_[p_]))) ++p_;
        return s_.substr(start, p_ - start);
    }

    // Up to and past `end`; returns what lies before it.
    std::string_view until(const char *end, const char *what) {
        const size_t at = s_.find(end, p_);
        // p_ has not moved yet, so the error points just after the opening mark and not at the end
        // of the input.
        if (at == std::string_view::npos) fail(std::string("unclosed ") + what);
        std::string_view body = s_.substr(p_, at - p_);
        p_ = at + std::char_traits<char>::length(end);
        return body;
    }

    void declaration() {
        p_ += 5;
        std::string_view body = until("?>", "XML declaration");
        size_t k = 0;
        while (k < body.size() && is_space(body[k])) ++k;
        // Only the leading "version" is checked; its value and anything after it are not examined.
        if (body.compare(k, 7, "version") != 0) fail("XML declaration without a version");
    }

    void comment() {
        // Skips all of "<!--" first, so that its own dashes cannot serve as the end: "<!-->" is an
        // unclosed comment.
        p_ += 4;
        std::string_view body = until("--", "comment");
        (void)body;
        // until() stopped at the first "--", which XML allows only as part of "-->", so "<!-- a --
        // b -->" fails here.
        if (p_ >= s_.size() || s_[p_] != '>') fail("\"--\" inside a comment");
        ++p_;
    }

    void instruction() {
        p_ += 2;
        std::string_view target = name();
        // Setting bit 0x20 lower-cases ASCII letters, so "XML" and "Xml" are caught as well; the
        // target is reserved in any case.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l')
            fail("XML declaration not at the start of the document");
        if (p_ < s_.size() && !is_space(s_[p_]) && !starts("?>")) fail("bad processing instruction");
        until("?>", "processing instruction");
    }

    // Markup that starts with "<!" other than comments and character data.
    void declaration_markup() {
        // These two raise XmlRefused and not XmlError, so a caller can tell a refused document
        // from a malformed one. As no declarations get through, reference() needs to know only the
        // five predefined entities.
        if (starts("<!DOCTYPE")) refuse("a DOCTYPE declaration");
        if (starts("<!ENTITY")) refuse("an ENTITY declaration");
        fail("unexpected markup declaration");
    }

    // Comments, processing instructions and blanks before or after the root.
    void misc(bool after_root) {
        while (true) {
            skip_space();
            if (p_ >= s_.size()) return;
            if (starts("<!--")) {
                comment();
            } else if (starts("<?")) {
                instruction();
            } else if (starts("<!")) {
                declaration_markup();
            } else if (s_[p_] == '<' && !after_root) {
                return;
            } else {
                // After the root, leaving without an error lets read() report whatever is left as
                // junk.
                if (after_root) return;
                fail("text before the document element");
            }
        }
    }

    // "&...;" at p_, appended to `out` (when given).
    void reference(std::string *out) {
        const size_t start = p_;
        const size_t semi = s_.find(';', p_);
        // The distance limit keeps a lone "&" from pairing with a semicolon much further on.
        if (semi == std::string_view::npos || semi - p_ > 32) fail("unterminated reference");
        std::string_view ref = s_.substr(p_ + 1, semi - p_ - 1);
        // p_ moves past the reference before it is checked, which is why the errors below use
        // `start`.
        p_ = semi + 1;
        if (!ref.empty() && ref[0] == '#') {
            uint32_t cp = 0;
            const bool hex = ref.size() > 1 && ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) fail_at("bad character reference", start);
            for (char c : digits) {
                uint32_t d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else fail_at("bad character reference", start);
                // "&#x41;" gives 4, then 4 * 16 + 1 = 65, the letter A. The limit is tested after
                // each digit, so cp stays small enough for the next multiplication to fit in 32
                // bits however many digits follow.
                cp = cp * (hex ? 16 : 10) + d;
                if (cp > 0x10FFFF) fail_at("reference to an invalid character", start);
            }
            if (!xml_char(cp)) fail_at("reference to an invalid character", start);
            // The character goes straight to the output, past the line-end and blank handling of
            // literal text: "&#13;" stays a carriage return, and "&#10;" in an attribute stays a
            // newline.
            if (out) quillon::put_utf8(*out, cp);
            return;
        }
        char c;
        if (ref == "lt") c = '<';
        else if (ref == "gt") c = '>';
        else if (ref == "amp") c = '&';
        else if (ref == "apos") c = '\'';
        else if (ref == "quot") c = '"';
        else fail_at("undefined entity &" + std::string(ref) + ";", start);
        if (out) *out += c;
    }

    // Text of the capturing Value with XML's line-end normalisation.
    void keep_text(std::string_view chunk) {
        std::string &out = current_text();
        for (size_t k = 0; k < chunk.size(); ++k) {
            if (chunk[k] == '\r') {
                out += '\n';
                // Skips the "\n" of a "\r\n" pair, so "a\r\nb\rc" is kept as "a\nb\nc". A pair
                // cannot be split between two chunks, since content_text() ends a chunk only at
                // "<", "&" or the end of input.
                if (k + 1 < chunk.size() && chunk[k + 1] == '\n') ++k;
            } else {
                out += chunk[k];
            }
        }
    }

    // Once a child has closed, the Value is on top of the stack again, but the flag stays false,
    // so text after the child is not kept. Needs a non-empty stack.
    bool capturing_text() const { return value_text_open_ && stack_.back().role == Role::Value; }

    void attribute_value(char quote, std::string &out) {
        while (true) {
            if (p_ >= s_.size()) fail("unclosed attribute value");
            const char c = s_[p_];
            if (c == quote) {
                ++p_;
                return;
            }
            if (c == '<') fail("\"<\" in an attribute value");
            if (c == '&') {
                reference(&out);
                continue;
            }
            // Literal tabs and line ends each become one space, and "\r\n" counts as a single line
            // end.
            if (c == '\r') {
                out += ' ';
                if (p_ + 1 < s_.size() && s_[p_ + 1] == '\n') ++p_;
            } else {
                out += (c == '\t' || c == '\n') ? ' ' : c;
            }
            ++p_;
        }
    }

    // "<name attrs>" or "<name attrs/>" at p_; false for an empty element.
    bool start_tag(std::string_view &tag) {
        ++p_;
        tag = name();
        attrs_.clear();
        while (true) {
            // Remembered to see whether any blank was skipped. A tag may end without one, but a
            // further attribute may not begin, so a="1"b="2" is refused.
            const size_t before = p_;
            skip_space();
            if (p_ >= s_.size()) fail("unclosed start tag");
            if (s_[p_] == '>') {
                ++p_;
                return true;
            }
            if (s_[p_] == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '>') {
                p_ += 2;
                return false;
            }
            if (p_ == before) fail("attributes must be separated by blanks");
            const size_t at = p_;
            std::string_view attr = name();
            // Must come before the attribute is added to attrs_, since seen_before() would
            // otherwise find the name itself and misjudge the count.
            if (seen_before(attr)) fail_at("duplicate attribute", at);
            skip_space();
            if (p_ >= s_.size() || s_[p_] != '=') fail("expected \"=\" after an attribute name");
            ++p_;
            skip_space();
            if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) fail("attribute value not quoted");
            const char quote = s_[p_++];
            attrs_.emplace_back(attr, std::string());
            attribute_value(quote, attrs_.back().second);
        }
    }

    // A few attributes are compared one by one; past that a set of this tag's
    // names keeps the check at one hash per attribute.
    bool seen_before(std::string_view attr) {
        constexpr size_t kScan = 8;
        if (attrs_.size() < kScan) {
            for (const auto &a : attrs_)
                if (a.first == attr) return true;
            return false;
        }
        // Reached once per tag, at the ninth attribute, because attrs_ grows by one between calls.
        // The set is replaced here, which drops names left by an earlier tag, and filled with the
        // first eight; from then on the insert below keeps it complete.
        if (attrs_.size() == kScan) {
            names_ = std::unordered_set<std::string_view>();
            names_.reserve(2 * kScan);
            for (const auto &a : attrs_) names_.insert(a.first);
        }
        return !names_.insert(attr).second;
    }

    // Null means the attribute is absent, while an empty one gives a pointer to an empty string;
    // open() relies on this for has_code and has_id. The pointer holds until attrs_ changes.
    const std::string *attr(std::string_view name) const {
        for (const auto &a : attrs_)
            if (a.first == name) return &a.second;
        return nullptr;
    }

    // The role of a new element, given its parent's; keeps what it opens.
    Role open(std::string_view tag) {
        // The root is accepted under any name; only the elements below it are matched by name.
        if (stack_.empty()) return Role::Root;
        switch (stack_.back().role) {
            case Role::Root:
                // A second DataResult under the root is ignored along with everything inside it.
                if (tag == "DataResult" && !seen_data_) {
                    seen_data_ = true;
                    return Role::Data;
                }
                return Role::Ignored;
            case Role::Data:
                // Set by any child element of DataResult, even one that is then ignored.
                answer_.has_rows = true;
                if (tag != "CodeIndex") return Role::Ignored;
                answer_.codes.emplace_back();
                if (const std::string *code = attr("Code")) {
                    answer_.codes.back().has_code = true;
                    answer_.codes.back().code = *code;
                }
                return Role::Code;
            case Role::Code:
                if (tag != "Record") return Role::Ignored;
                answer_.codes.back().records.emplace_back();
                return Role::Record;
            case Role::Record: {
                if (tag != "Item") return Role::Ignored;
                auto &items = answer_.codes.back().records.back().items;
                items.emplace_back();
                if (const std::string *id = attr("Id")) {
                    items.back().has_id = true;
                    items.back().id = *id;
                }
                // One flag is enough for all items, because an Item inside an Item gets the role
                // Ignored and cannot reset it.
                value_seen_ = false;
                return Role::Item;
            }
            case Role::Item:
                // Only the first Value of an item counts, even if it is empty.
                if (tag != "Value" || value_seen_) return Role::Ignored;
                value_seen_ = true;
                value_text_open_ = true;
                return Role::Value;
            case Role::Value:
                value_text_open_ = false;
                return Role::Ignored;
            case Role::Ignored:
                // Ignored passes down to all descendants, so a Record or Item nested in an unknown
                // element adds nothing to the answer.
                return Role::Ignored;
        }
        return Role::Ignored;
    }

    bool value_seen_ = false;

    // Starts at the "<" where misc(false) stopped, with an empty stack. The body runs before the
    // stack is tested, so the first pass can push the root; the loop ends when the root closes.
    void element_tree() {
        do {
            if (p_ >= s_.size()) fail("unclosed element <" + std::string(stack_.back().name) + ">");
            const char c = s_[p_];
            if (c != '<') {
                if (stack_.empty()) fail("text after the document element");
                content_text();
                continue;
            }
            const char next = p_ + 1 < s_.size() ? s_[p_ + 1] : '\0';
            if (next == '/') {
                if (stack_.empty()) fail("end tag without a start tag");
                p_ += 2;
                const size_t at = p_;
                std::string_view tag = name();
                skip_space();
                if (p_ >= s_.size() || s_[p_] != '>') fail("bad end tag");
                ++p_;
                // Names must match exactly, including case, and the error points at the name in
                // the end tag.
                if (tag != stack_.back().name) fail_at("mismatched tag", at);
                close();
            } else if (next == '!' && starts("<!--")) {
                comment();
            } else if (next == '!' && starts("<![CDATA[")) {
                if (stack_.empty()) fail("character data outside the document element");
                p_ += 9;
                std::string_view body = until("]]>", "CDATA section");
                // CDATA joins the surrounding text, and a comment or instruction does not end it,
                // so "a<!--x-->b" in a Value is kept as "ab".
                if (capturing_text()) keep_text(body);
            } else if (next == '?') {
                instruction();
            } else if (next == '!') {
                declaration_markup();
            } else {
                std::string_view tag;
                const bool has_content = start_tag(tag);
                // The role must be settled before the push, because open() takes the top of the
                // stack as the parent.
                const Role role = open(tag);
                stack_.push_back({tag, role});
                // An empty element goes through open() and close() like any other, so <Value/>
                // counts as the item's value, with empty text.
                if (!has_content) close();
            }
        } while (!stack_.empty());
    }

    void close() {
        if (stack_.back().role == Role::Value) value_text_open_ = false;
        stack_.pop_back();
    }

    // Valid only while a Value is being captured, when the last code, record and item all exist
    // and are the ones being read.
    std::string &current_text() { return answer_.codes.back().records.back().items.back().text; }

    // Character data up to the next markup.
    void content_text() {
        // Asked once for the whole run, since no element can open or close before the next "<".
        const bool keep = capturing_text();
        size_t start = p_;
        while (p_ < s_.size() && s_[p_] != '<') {
            if (s_[p_] == '&') {
                if (keep) keep_text(s_.substr(start, p_ - start));
                // A null target still has the reference checked, so a bad one in an ignored
                // element fails the whole answer.
                reference(keep ? &current_text() : nullptr);
                // The next plain chunk begins after the reference; the text before it has already
                // been stored.
                start = p_;
                continue;
            }
            if (s_[p_] == ']' && starts("]]>")) fail("\"]]>\" in character data");
            ++p_;
        }
        if (keep) keep_text(s_.substr(start, p_ - start));
    }
};

}  // namespace

XmlAnswer read_quote_xml(std::string_view utf8) { return Reader(utf8).read(); }

}  // namespace quote
