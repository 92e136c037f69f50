/*
 * Turns a search key and a column's element type into one test on raw element bytes: does this
 * element lie before the insertion point? The constructor settles the types once, choosing how an
 * element is loaded and in which arithmetic it is compared, and throws for a pair that has no
 * common order. before() then loads an element and compares it in that mode, sorting NaN and NaT
 * last. key_value() and value() place the key and an element on one double scale, from which
 * CArray::searchsorted guesses positions while before() decides the order.
 */
#include "bcolz/search.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "bcolz/store.hpp"

namespace bcolz {

namespace {

// Copies the bytes out because an element inside a packed row may sit at an address not aligned
// for T, where a plain dereference would be undefined.
template <class T>
T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Widens an IEEE half exactly, since a double holds each half value. Example: 0x3c00 has exponent
// 15 and mantissa 0, so it becomes 1024 * 2^(15-25) = 1.0.
double half_to_double(uint16_t h) {
    int exp = (h >> 10) & 0x1f;
    int mant = h & 0x3ff;
    double v;
    // Exponent 0 has no implied leading bit: 0x0001 is 2^-24, and zero comes out of the same
    // formula.
    if (exp == 0) v = std::ldexp(double(mant), -24);
    else if (exp == 31) v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else v = std::ldexp(double(mant | 0x400), exp - 25);
    return (h & 0x8000) ? -v : v;
}

// numpy's sort order for reals: NaN after everything.
template <class F>
bool real_lt(F a, F b) {
    // The second part holds when just b is NaN. Two NaNs are not less than one another, so they
    // count as equal, which a sort order needs.
    return a < b || (b != b && a == a);
}

// numpy's sort order for complex numbers: by real part, then imaginary part,
// NaNs last in each.
template <class F>
bool complex_lt(F ar, F ai, F br, F bi) {
    // A NaN imaginary part outweighs a smaller real part: (1, NaN) is not before (2, 0), and the
    // next line puts (2, 0) before (1, NaN).
    if (ar < br) return ai == ai || bi != bi;
    if (ar > br) return bi != bi && ai == ai;
    // Real parts that are equal, or both NaN, leave the decision to the imaginary parts under the
    // rule of real_lt.
    if (ar == br || (ar != ar && br != br)) return ai < bi || (bi != bi && ai == ai);
    // Here exactly one real part is NaN, and that number goes last.
    return br != br;
}

// As a plain integer NaT would sort first, so time_lt tests for it before comparing.
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

bool time_lt(int64_t a, int64_t b) {
    // Testing a first makes NaT against NaT "not less", so equal keys stay equal.
    if (a == kNaT) return false;
    if (b == kNaT) return true;
    return a < b;
}

[[noreturn]] void not_comparable(const DType &dt, const char *key) {
    throw Error(ErrorKind::Type, std::string(key) + " key cannot be searched for in a column of " + dt.str);
}

}  // namespace

// Fixes elem_ (how to load) and mode_ (how to compare), and converts the key to the fields that
// mode reads. Modes Always and Never need no key value, so those paths return early.
KeyOrder::KeyOrder(const DType &dt, const SearchKey &key, bool right) : right_(right) {
    // load() takes bytes in the machine's own order, so swapped elements would compare as wrong
    // numbers.
    if (!dt.str.empty() && dt.str[0] == '>')
        throw Error(ErrorKind::Type, "searchsorted does not read big-endian columns (" + dt.str + ")");
    const char *key_name = key.kind == SearchKey::Kind::Integer   ? "an integer"
                           : key.kind == SearchKey::Kind::Real    ? "a float"
                           : key.kind == SearchKey::Kind::Complex ? "a complex"
                                                                  : "a datetime";
    size_t n = dt.itemsize;
    switch (dt.kind) {
        case 'b': elem_ = Elem::Bool; break;
        // An odd size falls through to the last choice here and is refused below: 'i' with 3 bytes
        // becomes I64 and then throws.
        case 'i': elem_ = n == 1 ? Elem::I8 : n == 2 ? Elem::I16 : n == 4 ? Elem::I32 : Elem::I64; break;
        case 'u': elem_ = n == 1 ? Elem::U8 : n == 2 ? Elem::U16 : n == 4 ? Elem::U32 : Elem::U64; break;
        case 'f': elem_ = n == 2 ? Elem::F16 : n == 4 ? Elem::F32 : n == 8 ? Elem::F64 : Elem::F128; break;
        case 'c': elem_ = n == 8 ? Elem::C64 : n == 16 ? Elem::C128 : Elem::C256; break;
        case 'M': case 'm': elem_ = Elem::Time; break;
        default:
            throw Error(ErrorKind::Type, "searchsorted works on numeric and datetime columns, not " + dt.str);
    }
    if ((dt.kind == 'i' || dt.kind == 'u') && n != 1 && n != 2 && n != 4 && n != 8) not_comparable(dt, key_name);
    if (dt.kind == 'f' && n != 2 && n != 4 && n != 8 && n != sizeof(long double)) not_comparable(dt, key_name);
    if (dt.kind == 'c' && n != 8 && n != 16 && n != 2 * sizeof(long double)) not_comparable(dt, key_name);

    bool is_time = elem_ == Elem::Time;
    bool is_complex = dt.kind == 'c';
    bool is_int = dt.kind == 'b' || dt.kind == 'i' || dt.kind == 'u';
    bool wide_col = elem_ == Elem::F128 || elem_ == Elem::C256;
    // Times compare with times alone: a number against a datetime column, or a time against a
    // numeric one, is refused.
    if (is_time != (key.kind == SearchKey::Kind::Time)) not_comparable(dt, key_name);
    if (is_time) {
        if (key.clamp) {
            mode_ = key.clamp > 0 ? Mode::Always : Mode::Never;
            return;
        }
        mode_ = Mode::Time;
        tkey_ = key.nat ? kNaT : key.time;
        return;
    }
    // Long double on either side makes the whole comparison long double, so the wider operand is
    // not rounded first.
    bool wide = wide_col || key.wide;
    if (is_complex || key.kind == SearchKey::Kind::Complex) {
        mode_ = wide ? Mode::ComplexLD : Mode::ComplexD;
    } else if (is_int && key.kind == SearchKey::Kind::Integer) {
        // The key lies past the range of integer columns, so its sign settles the answer without
        // loading an element.
        if (key.clamp) {
            mode_ = key.clamp > 0 ? Mode::Always : Mode::Never;
            return;
        }
        mode_ = Mode::ExactInt;
        // A 128-bit key and element hold both int64 and uint64 exactly, so -1 against a uint64
        // column does not wrap.
        ikey_ = key.integer;
        return;
    } else {
        // An integer against a float is compared in floating point. An int64 element
        // 9007199254740993 rounds to 9007199254740992 and then equals that float key.
        mode_ = wide ? Mode::LongDouble : Mode::Double;
    }
    lkey_ = key.re;
    // A real or integer key gets imaginary part 0 when it meets a complex column.
    lkey_im_ = key.kind == SearchKey::Kind::Complex ? key.im : 0;
    dkey_ = double(key.re);
    dkey_im_ = double(lkey_im_);
}

// The left side asks "element < key". The right side asks "not key < element", which also lets
// equal elements through; written this way, NaN keys and elements keep their place at the end.
bool KeyOrder::before(const char *p) const {
    auto as_int = [&]() -> __int128 {
        switch (elem_) {
            case Elem::Bool: return load<uint8_t>(p) != 0;
            case Elem::I8: return load<int8_t>(p);
            case Elem::I16: return load<int16_t>(p);
            case Elem::I32: return load<int32_t>(p);
            case Elem::I64: return load<int64_t>(p);
            case Elem::U8: return load<uint8_t>(p);
            case Elem::U16: return load<uint16_t>(p);
            case Elem::U32: return load<uint32_t>(p);
            case Elem::U64: return load<uint64_t>(p);
            default: return 0;
        }
    };
    // The element as a real number; integers convert as numpy converts them
    // to float64 (rounded to nearest).
    auto as_double = [&]() -> double {
        switch (elem_) {
            case Elem::I64: return double(load<int64_t>(p));
            case Elem::U64: return double(load<uint64_t>(p));
            case Elem::F16: return half_to_double(load<uint16_t>(p));
            case Elem::F32: case Elem::C64: return load<float>(p);
            case Elem::F64: case Elem::C128: return load<double>(p);
            case Elem::F128: case Elem::C256: return double(load<long double>(p));
            default: return double(as_int());
        }
    };
    // 64-bit integers go through as_double and so round to 53 bits even in this wider mode; the
    // narrower ones are exact either way.
    auto as_long_double = [&]() -> long double {
        switch (elem_) {
            case Elem::F128: case Elem::C256: return load<long double>(p);
            case Elem::I64: case Elem::U64: case Elem::F16: case Elem::F32: case Elem::F64:
            case Elem::C64: case Elem::C128:
                return as_double();
            default: return (long double)as_int();
        }
    };
    // The imaginary part follows the real one at half the item size. Real columns give 0, so they
    // compare with a complex key as x+0i.
    auto imag_double = [&]() -> double {
        switch (elem_) {
            case Elem::C64: return load<float>(p + 4);
            case Elem::C128: return load<double>(p + 8);
            case Elem::C256: return double(load<long double>(p + sizeof(long double)));
            default: return 0;
        }
    };
    auto imag_long_double = [&]() -> long double {
        if (elem_ == Elem::C256) return load<long double>(p + sizeof(long double));
        return imag_double();
    };
    switch (mode_) {
        case Mode::Always:
            // NaT sorts after even a key that lies past the largest time.
            return elem_ != Elem::Time || load<int64_t>(p) != kNaT;
        case Mode::Never:
            return false;
        case Mode::ExactInt: {
            __int128 v = as_int();
            // In 1, 2, 2, 3 with key 2 the left side counts one element before the point, and the
            // right side three.
            return right_ ? v <= ikey_ : v < ikey_;
        }
        case Mode::Double: {
            double v = as_double();
            return right_ ? !real_lt(dkey_, v) : real_lt(v, dkey_);
        }
        case Mode::LongDouble: {
            long double v = as_long_double();
            return right_ ? !real_lt(lkey_, v) : real_lt(v, lkey_);
        }
        case Mode::ComplexD: {
            double r = as_double(), i = imag_double();
            return right_ ? !complex_lt(dkey_, dkey_im_, r, i) : complex_lt(r, i, dkey_, dkey_im_);
        }
        case Mode::ComplexLD: {
            long double r = as_long_double(), i = imag_long_double();
            return right_ ? !complex_lt(lkey_, lkey_im_, r, i) : complex_lt(r, i, lkey_, lkey_im_);
        }
        case Mode::Time: {
            int64_t v = load<int64_t>(p);
            return right_ ? !time_lt(tkey_, v) : time_lt(v, tkey_);
        }
    }
    return false;
}

bool KeyOrder::key_value(double &v) const {
    switch (mode_) {
        case Mode::ExactInt: v = double(ikey_); break;
        case Mode::Double: v = dkey_; break;
        case Mode::LongDouble: v = double(lkey_); break;
        case Mode::Time:
            // Its stored integer would otherwise pass as a real, very early time and spoil the
            // guess.
            if (tkey_ == kNaT) return false;
            v = double(tkey_);
            break;
        default: return false;
    }
    return std::isfinite(v);
}

// Rounding 64-bit values to double is harmless here, as the result serves a guess. Complex
// elements have no single number and give false.
bool KeyOrder::value(const char *p, double &v) const {
    switch (elem_) {
        case Elem::Bool: v = load<uint8_t>(p) != 0; break;
        case Elem::I8: v = load<int8_t>(p); break;
        case Elem::I16: v = load<int16_t>(p); break;
        case Elem::I32: v = load<int32_t>(p); break;
        case Elem::I64: v = double(load<int64_t>(p)); break;
        case Elem::U8: v = load<uint8_t>(p); break;
        case Elem::U16: v = load<uint16_t>(p); break;
        case Elem::U32: v = load<uint32_t>(p); break;
        case Elem::U64: v = double(load<uint64_t>(p)); break;
        case Elem::F16: v = half_to_double(load<uint16_t>(p)); break;
        case Elem::F32: v = load<float>(p); break;
        case Elem::F64: v = load<double>(p); break;
        case Elem::F128: v = double(load<long double>(p)); break;
        case Elem::Time: {
            int64_t t = load<int64_t>(p);
            if (t == kNaT) return false;
            v = double(t);
            break;
        }
        default: return false;
    }
    return std::isfinite(v);
}

}  // namespace bcolz
