// How an ascending column's elements order against a search key, the way
// numpy's searchsorted orders them (NaN and NaT sort last).
#pragma once

#include <cstdint>

namespace bcolz {

struct DType;

struct SearchKey {
    enum class Kind { Integer, Real, Complex, Time };
    Kind kind = Kind::Real;
    // Integer: the exact value; `clamp` is -1 or +1 when it lies past every
    // value of any integer column.
    __int128 integer = 0;
    // Real and Complex, and Integer compared with a float column. `wide`: the
    // key is a long double, so the comparison is made in long double.
    long double re = 0, im = 0;
    bool wide = false;
    // Time: in the column's unit; `clamp` as above.
    int64_t time = 0;
    bool nat = false;
    int clamp = 0;
};

class KeyOrder {
public:
    // Raises Error(Type) when the column's type cannot be compared with the key.
    KeyOrder(const DType &dtype, const SearchKey &key, bool right);
    // Whether the element lies before the insertion point: below the key for
    // the left side, not above it for the right side.
    bool before(const char *elem) const;
    // The key and an element on one numeric scale, to guess where the key
    // lies between known elements; false when there is none (complex keys,
    // NaN, NaT, infinities, keys past every value).
    bool key_value(double &v) const;
    bool value(const char *elem, double &v) const;

private:
    enum class Mode { ExactInt, Double, LongDouble, ComplexD, ComplexLD, Time, Always, Never };
    enum class Elem { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F16, F32, F64, F128, C64, C128, C256, Time };
    Mode mode_ = Mode::Never;
    Elem elem_ = Elem::F64;
    bool right_ = false;
    __int128 ikey_ = 0;
    double dkey_ = 0, dkey_im_ = 0;
    long double lkey_ = 0, lkey_im_ = 0;
    int64_t tkey_ = 0;
    bool tnat_ = false;
};

}  // namespace bcolz
