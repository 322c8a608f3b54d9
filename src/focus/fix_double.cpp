/*
 * Computes arithmetic, roots, trigonometry and powers on signed 64-bit integers that carry 16
 * fraction bits. Operators work on the raw integers through the wrapping helpers, so overflow
 * stays defined, and the functions below are built from those operators. Sine, cosine and one
 * arc-tangent method read tables filled from the C library on first use; logarithm, exponential
 * and similar functions go out to double and return through the FixDouble(double) constructor,
 * which absorbs NaN and out-of-range results. The math_func_ wrappers mostly convert their
 * arguments and forward. The only mutable shared state is g_Atan2CalcMethod, which the atan2
 * overloads read on each call.
 */
#include "focus/fix_double.h"

#include <cmath>
#include <cstdlib>
#include <vector>

// Applies to every caller at once, since it is a plain global read without a lock. fd_atan2,
// fd_atan and atan do not consult it.
int32_t g_Atan2CalcMethod = -1;

namespace {

using namespace fd_const;

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, where it
// wraps, and converted back. wrapSub and wrapMul do the same.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

constexpr int64_t kSmall = int64_t{1} << 28;   // |value| up to 4096.0
// Below 2^47 raw a dividend can be multiplied by 65536 and still stay under 2^63.
constexpr int64_t kDivSplit = int64_t{1} << 47;

// A quotient that does not trap: a zero divisor gives an infinity by the dividend's
// sign, and the one quotient that overflows (INT64_MIN / -1) wraps.
int64_t safeDivide(int64_t n, int64_t d) {
    if (d == 0) return n > 0 ? kInfinity : (n < 0 ? -kInfinity : 0);
    if (n == INT64_MIN && d == -1) return INT64_MIN;
    return n / d;
}

FixDouble raw(int64_t r) { return FixDouble::FromRaw(r); }

// |r|, the one value without a magnitude (INT64_MIN) taken as the largest.
int64_t absRaw(int64_t r) { return r == INT64_MIN ? INT64_MAX : (r < 0 ? -r : r); }

// Thousandths of a radian reduced into -6283..6283 and looked up.
FixDouble angleTable(const FixDouble& x, const int64_t* table) {
    // Multiplying by 1000 can pass 64 bits, hence the 128-bit intermediate; after the division by
    // 65536 the result fits int64_t again.
    __int128 scaled = static_cast<__int128>(x.Raw()) * 1000;
    int64_t g = static_cast<int64_t>(scaled / 65536);
    // Subtracting 1 before the remainder and adding it after maps large angles onto 1..6283 rather
    // than 0..6282: 6284 becomes 1 and 12566 becomes 6283. The negative branch mirrors this, so
    // the index below stays within 0..12566.
    if (g > 6283) g = (g - 1) % 6283 + 1;
    else if (g < -6283) g = -((-g - 1) % 6283 + 1);
    return raw(table[g + 6283]);
}

int clamp127(int v) { return v < -127 ? -127 : (v > 127 ? 127 : v); }

FixDouble atanTable(int y, int x) {
    // Rows go by y and columns by x, 255 to a row, which must match the fill loop in
    // math_static_table::atan2(). Clamping keeps the index within 0..65024.
    return raw(math_static_table::atan2()[(clamp127(y) + 127) * 255 + (clamp127(x) + 127)]);
}

FixDouble viaDouble(double v) { return FixDouble(v); }

// The arc-tangent series coefficients, x + x z P(z) / Q(z) with z = x^2, good to the
// format's resolution for 0 <= x <= 0.66.
const FixDouble* seriesP() {
    static const FixDouble p[5] = {FixDouble(-8.750608600031904122785e-1), FixDouble(-1.615753718733365076637e1),
                                   FixDouble(-7.500855792314704667340e1), FixDouble(-1.228866684490136173410e2),
                                   FixDouble(-6.485021904942025371773e1)};
    return p;
}
const FixDouble* seriesQ() {
    // Five entries for a fifth-degree polynomial: the leading coefficient 1 is left out because
    // fd_p1evl supplies it.
    static const FixDouble q[5] = {FixDouble(2.485846490142306297962e1), FixDouble(1.650270098316988542046e2),
                                   FixDouble(4.328810604912902668951e2), FixDouble(4.853903996359136964868e2),
                                   FixDouble(1.945506571482613964425e2)};
    return q;
}

}  // namespace

// ---- the number ---------------------------------------------------------------------------

FixDouble::FixDouble(double d) : raw_(0) {
    // The range tests must come before the cast, because converting a NaN or an out-of-range
    // double to an integer is undefined. NaN is tested first since it fails both comparisons and
    // would reach the cast.
    double scaled = d * 65536.0;
    if (std::isnan(scaled)) raw_ = 0;
    else if (scaled >= 9223372036854775807.0) raw_ = INT64_MAX;
    else if (scaled <= -9223372036854775807.0) raw_ = -INT64_MAX;
    else raw_ = static_cast<int64_t>(scaled);
}

FixDouble& FixDouble::operator+=(const FixDouble& b) {
    raw_ = wrapAdd(raw_, b.raw_);
    return *this;
}

FixDouble& FixDouble::operator-=(const FixDouble& b) {
    raw_ = wrapSub(raw_, b.raw_);
    return *this;
}

FixDouble& FixDouble::operator*=(const FixDouble& b) {
    bool small = (raw_ >= -kSmall && raw_ <= kSmall) || (b.raw_ >= -kSmall && b.raw_ <= kSmall);
    // With a small operand the full product is formed first and then shifted: 1.5 x 2.5 is 98304 x
    // 163840 >> 16 = 245760, or 3.75. Otherwise the two shifts by 8 already remove the extra 16
    // bits: 5000.0 squared is 1280000 x 1280000, exactly 25000000.0 raw. Right shifts round toward
    // minus infinity, so a tiny negative product becomes raw -1, not 0.
    raw_ = small ? wrapMul(raw_, b.raw_) >> 16 : wrapMul(raw_ >> 8, b.raw_ >> 8);
    return *this;
}

FixDouble& FixDouble::operator/=(const FixDouble& b) {
    // The dividend gains 16 bits first so that the quotient keeps its fraction: 1.0 / 2.0 is 65536
    // x 65536 / 131072 = 32768, or 0.5.
    if (raw_ > -kDivSplit && raw_ < kDivSplit) raw_ = safeDivide(raw_ * 65536, b.raw_);
    else raw_ = safeDivide(wrapMul(raw_ >> 8, 65536), b.raw_ >> 8);
    return *this;
}

// Negating in unsigned arithmetic keeps INT64_MIN defined; it comes back unchanged.
FixDouble FixDouble::operator-() const { return raw(static_cast<int64_t>(0 - static_cast<uint64_t>(raw_))); }

// ---- tables -------------------------------------------------------------------------------

namespace {

std::vector<int64_t> angleValues(bool sine) {
    std::vector<int64_t> t(math_static_table::kAngles);
    for (int i = 0; i < math_static_table::kAngles; ++i) {
        double a = (i - 6283) / 1000.0;
        t[i] = static_cast<int64_t>((sine ? std::sin(a) : std::cos(a)) * 65536.0);
    }
    // The quarter turns are held exactly: thousandths 1570, 3141, 4712, 6283 either side.
    const int quarters[4] = {1570, 3141, 4712, 6283};
    const int64_t cosines[4] = {0, -65536, 0, 65536};
    const int64_t sines[4] = {65536, 0, -65536, 0};
    for (int q = 0; q < 4; ++q) {
        // Truncated samples would miss the exact values here: at 1570 the cosine would come out as
        // raw 52 and the sine as 65535. Cosine is even and sine odd, so only the sine changes sign
        // on the negative side.
        t[6283 + quarters[q]] = sine ? sines[q] : cosines[q];
        t[6283 - quarters[q]] = sine ? -sines[q] : cosines[q];
    }
    return t;
}

}  // namespace

const int64_t* math_static_table::cosrad() {
    // A function-local static is initialized once even with concurrent first callers. The vector
    // is never resized afterwards, so the returned pointer stays valid.
    static const std::vector<int64_t> t = angleValues(false);
    return t.data();
}

const int64_t* math_static_table::sinrad() {
    static const std::vector<int64_t> t = angleValues(true);
    return t.data();
}

const int64_t* math_static_table::atan2() {
    static const std::vector<int64_t> t = [] {
        std::vector<int64_t> v(kAtanSide * kAtanSide);
        for (int y = -127; y <= 127; ++y)
            for (int x = -127; x <= 127; ++x)
                v[(y + 127) * 255 + (x + 127)] = static_cast<int64_t>(std::atan2(double(y), double(x)) * 65536.0);
        return v;
    }();
    return t.data();
}

// ---- roots, rounding ----------------------------------------------------------------------

int64_t fix_double_math_func_sqrt(long long r) {
    // The root of the 80-bit value r x 2^16, two bits at a time from the top.
    unsigned __int128 value = static_cast<unsigned __int128>(static_cast<uint64_t>(r)) << 16;
    unsigned __int128 remainder = 0, root = 0;
    // Each pass brings down the next two bits and settles one root bit. The trial 4 x root + 1 is
    // what setting that bit adds to the square. For 2.0 the value is 2^33 and the root 92681,
    // about 1.4142 in raw form.
    for (int step = 39; step >= 0; --step) {
        remainder = (remainder << 2) | ((value >> (2 * step)) & 3);
        unsigned __int128 trial = (root << 2) | 1;
        root <<= 1;
        if (remainder >= trial) {
            remainder -= trial;
            root |= 1;
        }
    }
    return static_cast<int64_t>(root);
}

FixDouble sqrt(const FixDouble& x) {
    if (x.Raw() < 0) return raw(-kOne);
    return raw(fix_double_math_func_sqrt(x.Raw()));
}

FixDouble math_func_sqrt(int x) { return x < 0 ? raw(-kOne) : sqrt(FixDouble(x)); }
// The sign is tested on the double before conversion: a negative number too small for the format
// would truncate to 0 and lose its sign.
FixDouble math_func_sqrt(double x) { return x < 0 ? raw(-kOne) : sqrt(FixDouble(x)); }

int fd_signbit(const FixDouble& x) { return x.Raw() < 0 ? 1 : 0; }

int iround(const FixDouble& x) {
    int64_t r = x.Raw();
    // Negative values are rounded by magnitude, because a right shift alone goes toward minus
    // infinity: -2.5 becomes 2.5, then 3, then -3.
    if (r >= 0) return static_cast<int>((r + 32768) >> 16);
    return -static_cast<int>((static_cast<int64_t>(0 - static_cast<uint64_t>(r)) + 32768) >> 16);
}

int itrunc(const FixDouble& x) {
    int64_t r = x.Raw();
    return r >= 0 ? static_cast<int>(r >> 16) : -static_cast<int>(static_cast<int64_t>(0 - static_cast<uint64_t>(r)) >> 16);
}

// ---- trigonometry -------------------------------------------------------------------------

FixDouble cos(const FixDouble& x) { return angleTable(x, math_static_table::cosrad()); }
FixDouble sin(const FixDouble& x) { return angleTable(x, math_static_table::sinrad()); }
FixDouble math_func_cos(int x) { return cos(FixDouble(x)); }
FixDouble math_func_cos(double x) { return cos(FixDouble(x)); }
FixDouble math_func_sin(int x) { return sin(FixDouble(x)); }
FixDouble math_func_sin(double x) { return sin(FixDouble(x)); }
// Widening before taking the magnitude lets INT32_MIN give 2147483648.0, which an int could not
// hold.
FixDouble math_func_fabs(int x) { return raw(std::llabs(static_cast<long long>(x)) * kOne); }

FixDouble fd_polevl(const FixDouble& x, const FixDouble* coef, int n) {
    // Coefficients run from the highest power down, and n is the degree, so coef must hold n + 1
    // entries. fd_p1evl reads only n.
    FixDouble ans = coef[0];
    for (int i = 1; i <= n; ++i) ans = ans * x + coef[i];
    return ans;
}

FixDouble fd_p1evl(const FixDouble& x, const FixDouble* coef, int n) {
    FixDouble ans = x + coef[0];
    for (int i = 1; i < n; ++i) ans = ans * x + coef[i];
    return ans;
}

FixDouble fd_atan(const FixDouble& in) {
    int64_t r = in.Raw();
    if (r == 0) return raw(0);
    if (r == kInfinity) return raw(kPiOver2);
    if (r == -kInfinity) return raw(-kPiOver2);
    bool negative = r < 0;
    FixDouble x = negative ? -in : in;
    FixDouble offset(0);
    // Larger arguments are folded into the range where the series holds, using atan(x) = pi/2 +
    // atan(-1/x) or pi/4 + atan((x - 1)/(x + 1)). For x = 1.0 the second form leaves 0, and the
    // result is exactly kPiOver4.
    if (x.Raw() > kTan3PiOver8) {
        offset = raw(kPiOver2);
        x = FixDouble(-1) / x;
    } else if (x.Raw() > kSeriesSplit) {
        offset = raw(kPiOver4);
        x = (x - FixDouble(1)) / (x + FixDouble(1));
    }
    FixDouble z = x * x;
    z = z * fd_polevl(z, seriesP(), 4) / fd_p1evl(z, seriesQ(), 5);
    FixDouble result = offset + x + x * z;
    return negative ? -result : result;
}

FixDouble fd_atan2(const FixDouble& y, const FixDouble& x) {
    int64_t yr = y.Raw(), xr = x.Raw();
    if (yr == 0) return raw(xr < 0 ? kPi : 0);
    if (xr == 0) return raw(yr > 0 ? kPiOver2 : -kPiOver2);
    // Infinities are settled before the division below, since the quotient of two infinite raw
    // values is an ordinary number that says nothing about the angle.
    if (xr == kInfinity) {
        if (yr == kInfinity) return raw(kPiOver4);
        if (yr == -kInfinity) return raw(-kPiOver4);
        return raw(0);
    }
    if (xr == -kInfinity) {
        if (yr == kInfinity) return raw(k3PiOver4);
        if (yr == -kInfinity) return raw(-k3PiOver4);
        return raw(yr > 0 ? kPi : -kPi);
    }
    if (yr == kInfinity) return raw(kPiOver2);
    if (yr == -kInfinity) return raw(-kPiOver2);
    // The quotient y / x cannot tell opposite quadrants apart, so the left half-plane is shifted
    // by pi with the sign of y: for (1, -1) the series gives -pi/4 and the sum is 3 pi/4.
    int64_t base = xr > 0 ? 0 : (yr > 0 ? kPi : -kPi);
    return raw(base) + fd_atan(y / x);
}

FixDouble atan2(const FixDouble& y, const FixDouble& x) {
    switch (g_Atan2CalcMethod) {
    case 0: {
        int64_t ay = absRaw(y.Raw()), ax = absRaw(x.Raw());
        FixDouble m = raw(ay > ax ? ay : ax);
        if (m.Raw() == 0) return raw(0);
        // One factor scales both coordinates, so their ratio picks the entry. For y = 300 and x =
        // 100, s is raw 27743 and the entry is (126, 42); truncation of s keeps the larger one
        // just under 127.
        FixDouble s = FixDouble(127) / m;
        return atanTable(itrunc(y * s), itrunc(x * s));
    }
    case 1: return fd_atan2(y, x);
    default: return viaDouble(std::atan2(y.ToDouble(), x.ToDouble()));
    }
}

FixDouble math_func_atan2(int y, int x) {
    switch (g_Atan2CalcMethod) {
    // The integers serve directly as table coordinates without scaling, so the angle follows their
    // ratio only while both lie in -127..127.
    case 0: return atanTable(y, x);
    case 1: return fd_atan2(FixDouble(y), FixDouble(x));
    default: return viaDouble(std::atan2(double(y), double(x)));
    }
}

FixDouble math_func_atan2(double y, double x) {
    switch (g_Atan2CalcMethod) {
    case 0: {
        // Truncated to whole numbers, saturating where an int cannot hold them.
        auto toInt = [](double v) { return std::isnan(v) ? 0 : (v >= 2147483647.0 ? 2147483647 : (v <= -2147483648.0 ? INT32_MIN : static_cast<int>(v))); };
        return atanTable(toInt(y), toInt(x));
    }
    case 1: return fd_atan2(FixDouble(y), FixDouble(x));
    default: return viaDouble(std::atan2(y, x));
    }
}

// ---- powers and the rest ------------------------------------------------------------------

FixDouble pow(const FixDouble& x, const FixDouble& y) {
    const FixDouble one(1);
    // The order of these tests decides the overlaps: 0 to the power 0 is 1.0, and a base of 1.0,
    // or 0 with a positive power, is answered before a fractional power is refused.
    if (y.Raw() == 0) return one;
    if (y.Raw() == kOne) return x;
    if (x.Raw() == kOne) return one;
    if (x.Raw() == 0 && y.Raw() > 0) return raw(0);
    if (y.Raw() & 0xFFFF) return raw(-kOne);
    // Whole |y| factors, left to right. Once a product stops changing the rest cannot
    // change it either; a huge exponent is cut off rather than left to run for ever.
    uint64_t factors = static_cast<uint64_t>(y.Raw() < 0 ? -(y.Raw() >> 16) : (y.Raw() >> 16));
    constexpr uint64_t kMaxFactors = 1u << 20;
    FixDouble result = x;
    for (uint64_t i = 1; i < factors && i < kMaxFactors; ++i) {
        FixDouble next = result * x;
        // Every step multiplies by the same x, so one repeat means all later products repeat. A
        // base of -1.0 alternates and never meets this test; kMaxFactors ends that loop.
        if (next == result) break;
        result = next;
    }
    return y.Raw() < 0 ? one / result : result;
}

FixDouble math_func_pow(double x, double y) { return pow(FixDouble(x), FixDouble(y)); }

// Clearing the low bits of a two's complement value lowers it: -1.5 becomes -2.0.
FixDouble floor(const FixDouble& x) { return raw(x.Raw() & ~int64_t{0xFFFF}); }
FixDouble ceil(const FixDouble& x) {
    FixDouble f = floor(x);
    return (x.Raw() & 0xFFFF) ? f + FixDouble(1) : f;
}
FixDouble math_func_ceil(double x) { return ceil(FixDouble(x)); }
FixDouble math_func_floor(double x) { return floor(FixDouble(x)); }

// The sum of squares has to fit the format, so it must stay below 2^47.
FixDouble hypot(const FixDouble& a, const FixDouble& b) { return sqrt(a * a + b * b); }
FixDouble math_func_hypot(double a, double b) { return hypot(FixDouble(a), FixDouble(b)); }

// Results the format cannot hold are settled by the constructor: the logarithm of 0 becomes minus
// infinity, that of a negative number 0.
FixDouble log(const FixDouble& x) { return viaDouble(std::log(x.ToDouble())); }
FixDouble exp(const FixDouble& x) { return viaDouble(std::exp(x.ToDouble())); }
FixDouble tanh(const FixDouble& x) { return viaDouble(std::tanh(x.ToDouble())); }
FixDouble atan(const FixDouble& x) { return viaDouble(std::atan(x.ToDouble())); }
FixDouble asin(const FixDouble& x) { return viaDouble(std::asin(x.ToDouble())); }
FixDouble frexp(const FixDouble& x, int* exponent) {
    int e = 0;
    FixDouble m = viaDouble(std::frexp(x.ToDouble(), &e));
    if (exponent) *exponent = e;
    return m;
}

FixDouble fmod(const FixDouble& x, const FixDouble& y) {
    int64_t d = absRaw(y.Raw());
    if (d == 0) return raw(0);
    // The quotient truncates toward zero, so the remainder takes the sign of x: -7.5 by 2.0 gives
    // q = -3 and -1.5.
    auto q = static_cast<int32_t>(itrunc(x / raw(d)));
    return raw(wrapSub(x.Raw(), wrapMul(q, d)));
}

// Built from raw because the int constructor could not represent an n above 2147483647.
FixDouble fmod(const FixDouble& x, unsigned int n) { return fmod(x, raw(static_cast<int64_t>(n) * kOne)); }

FixDouble math_func_fmod(double xd, double yd) {
    FixDouble x(xd), y(yd);
    int64_t d = absRaw(y.Raw()), r = x.Raw();
    if (d == 0) return raw(0);
    // The repeated steps of |y| toward zero, taken at once: the fewest that bring x
    // into [-|y|, |y|].
    int64_t magnitude = absRaw(r);
    if (magnitude > d) {
        // Rounds (magnitude - d) / d up. For 7.5 and 2.0 that is 3 steps, leaving 1.5; for 6.0 and
        // 2.0 it is 2, leaving 2.0 where fmod gives 0.
        int64_t steps = (magnitude - d + d - 1) / d;
        magnitude -= steps * d;
        r = r < 0 ? -magnitude : magnitude;
    }
    return raw(r);
}
