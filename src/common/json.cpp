/*
 * Turns JSON text into a tree of Value nodes by recursive descent, and writes strings back as
 * ASCII-only JSON literals. A single cursor, p_, moves through the text as value() picks a branch
 * from the next character and calls itself for nested elements. Bad input ends the parse with a
 * ParseError that carries the cursor's offset, so callers get a whole tree or an exception.
 * Quoting is independent of the parser and keeps no state.
 */
#include "common/json.hpp"

#include "common/utf8.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillon {
namespace json {

// Linear scan in document order. The parser keeps repeated keys as separate entries, so the first
// one wins here. The pointer refers into the shared object and is valid only while that vector
// lives and is not resized.
const Value *Value::find(const std::string &key) const {
    if (kind != Dict || !obj) return nullptr;
    for (const auto &kv : *obj)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

namespace {

class Parser {
public:
    explicit Parser(const std::string &t) : t_(t) {}

    Value document() {
        Value v = value(0);
        skip_ws();
        if (p_ != t_.size()) fail("trailing characters");
        return v;
    }

private:
    // A reference, not a copy: the text must outlive the parser, as it does in parse(), where the
    // parser is a temporary.
    const std::string &t_;
    size_t p_ = 0;

    [[noreturn]] void fail(const char *why) const {
        throw ParseError(std::string(why) + " at offset " + std::to_string(p_));
    }
    void skip_ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
    }
    // Skips whitespace even when the character does not match, but consumes only a match, so
    // callers can test for a closing bracket and then go on to parse an element.
    bool eat(char c) {
        skip_ws();
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail((std::string("expected '") + c + "'").c_str());
    }
    bool word(const char *w) {
        size_t n = std::char_traits<char>::length(w);
        // compare() clamps the length to what is left, so a word cut off by the end of the text
        // simply does not match.
        if (t_.compare(p_, n, w) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    Value value(int depth) {
        // Bounds the recursion and so the stack use. The top value has depth 0, so 65 nested lists
        // pass and a 66th value inside them fails.
        if (depth > 64) fail("nesting too deep");
        skip_ws();
        if (p_ >= t_.size()) fail("unexpected end");
        Value v;
        char c = t_[p_];
        if (c == '{') {
            ++p_;
            v.kind = Value::Dict;
            v.obj = std::make_shared<Object>();
            if (eat('}')) return v;
            do {
                skip_ws();
                // Also rejects a trailing comma: after {"a":1, the loop needs another key and
                // finds the brace.
                if (p_ >= t_.size() || t_[p_] != '"') fail("expected a key");
                std::string k = string();
                expect(':');
                // The nested value is parsed in full before the pair is appended, so a failure
                // inside it never leaves a half-filled entry.
                v.obj->emplace_back(std::move(k), value(depth + 1));
            } while (eat(','));
            expect('}');
        } else if (c == '[') {
            ++p_;
            v.kind = Value::List;
            v.arr = std::make_shared<Array>();
            if (eat(']')) return v;
            do v.arr->push_back(value(depth + 1));
            while (eat(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Value::String;
            v.s = string();
        } else if (word("true")) {
            v.kind = Value::Bool;
            v.b = true;
        } else if (word("false")) {
            v.kind = Value::Bool;
        } else if (word("null")) {
        } else if (word("NaN")) {
            v.kind = Value::Float;
            v.f = std::nan("");
        } else if (word("Infinity")) {
            v.kind = Value::Float;
            v.f = INFINITY;
        } else if (word("-Infinity")) {
            v.kind = Value::Float;
            v.f = -INFINITY;
        } else {
            // Must come after the word tests, since -Infinity shares its leading minus with
            // numbers. Any unknown character ends up here too and fails as "bad value".
            number(v);
        }
        return v;
    }

    void number(Value &v) {
        size_t start = p_;
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        bool is_float = false;
        size_t digits = 0;
        while (p_ < t_.size()) {
            char c = t_[p_];
            if (c >= '0' && c <= '9') {
                ++digits;
            } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && is_float)) {
                is_float = true;
            } else {
                break;
            }
            ++p_;
        }
        if (digits == 0) fail("bad value");
        std::string text = t_.substr(start, p_ - start);
        char *end = nullptr;
        errno = 0;
        if (!is_float) {
            long long x = std::strtoll(text.c_str(), &end, 10);
            // Out-of-range integers set ERANGE and fall through: 9223372036854775808 becomes a
            // BigInt with its digits in s and the nearest double in f.
            if (errno == 0 && *end == '\0') {
                v.kind = Value::Int;
                v.i = x;
                return;
            }
        }
        errno = 0;
        double d = std::strtod(text.c_str(), &end);
        if (*end != '\0') fail("bad number");
        v.kind = is_float ? Value::Float : Value::BigInt;
        v.f = d;
        if (!is_float) v.s = std::move(text);
    }

    uint32_t hex4() {
        if (p_ + 4 > t_.size()) fail("bad escape");
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[p_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= c - '0';
            else if (c >= 'a' && c <= 'f') cp |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') cp |= c - 'A' + 10;
            else fail("bad escape");
        }
        return cp;
    }

    // Expects the cursor on the opening quote and leaves it just past the closing one. Bytes other
    // than escapes are copied unchanged.
    std::string string() {
        ++p_;  // opening quote
        std::string out;
        while (true) {
            if (p_ >= t_.size()) fail("unterminated string");
            char c = t_[p_++];
            if (c == '"') break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= t_.size()) fail("bad escape");
            char e = t_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && p_ + 6 <= t_.size() && t_[p_] == '\\' &&
                        t_[p_ + 1] == 'u') {
                        size_t save = p_;
                        p_ += 2;
                        uint32_t lo = hex4();
                        if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else p_ = save;
                    }
                    quillon::put_utf8(out, cp);
                    break;
                }
                default: fail("bad escape");
            }
        }
        return out;
    }
};

}  // namespace

Value parse(const std::string &text) { return Parser(text).document(); }

std::string quote(const std::string &s) {
    std::string out = "\"";
    char buf[16];
    for (size_t k = 0; k < s.size(); ++k) {
        // Unsigned, because with a signed char bytes from 0x80 up would be negative and match the
        // control character test.
        unsigned char c = s[k];
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\b') out += "\\b";
        else if (c == '\f') out += "\\f";
        else if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += char(c);
        } else {
            // Decode one UTF-8 sequence and escape it as Python's ensure_ascii does.
            uint32_t cp = 0;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
            for (int j = 0; j < extra && k + 1 < s.size(); ++j) cp = (cp << 6) | (s[++k] & 0x3F);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                // The reverse of the pairing in string(): 0x1F600 less 0x10000 is 0xF600, which
                // splits into d83d and de00. Both escapes take 12 characters plus the terminator,
                // within buf.
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            }
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace json
}  // namespace quillon
