// A small JSON reader and writer for the store's meta files. Parsing is strict
// so that damage is reported, not guessed at. Answers of outside services are
// read by the interpreter's json module instead, which is what they are
// written for.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillon {
namespace json {

struct Value;
using Object = std::vector<std::pair<std::string, Value>>;  // keeps key order
using Array = std::vector<Value>;

struct Value {
    // BigInt: an integer literal beyond 64 bits; `s` holds its text and `f`
    // the nearest double, infinite past the float range.
    enum Kind { Null, Bool, Int, BigInt, Float, String, List, Dict } kind = Null;
    bool b = false;
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    std::shared_ptr<Array> arr;
    std::shared_ptr<Object> obj;

    bool is_number() const { return kind == Int || kind == BigInt || kind == Float; }
    // Looks a key up in an object; nullptr when absent or not an object.
    const Value *find(const std::string &key) const;
};

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Value parse(const std::string &text);

// Writers in the layout Python's json module produces (", " and ": ").
std::string quote(const std::string &utf8);  // ASCII-only output

}  // namespace json
}  // namespace quillon
