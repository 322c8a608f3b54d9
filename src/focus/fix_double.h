// FixDouble: the maths library's fixed-point number, a signed 64-bit raw value r that
// stands for r / 65536 (16 fraction bits), with its maths functions and the wrappers
// that take an int or a double.
//
// Arithmetic. Addition and subtraction wrap modulo 2^64. A product whose operands are
// both outside +-4096.0 is formed from the operands shifted right by 8 each, so large
// values lose their low bits instead of overflowing. A quotient of a dividend outside
// +-2^31 likewise divides the shifted values. Division by zero does not trap: it gives
// plus or minus infinity (the largest raw value, or its negation) by the dividend's
// sign, 0 for 0 / 0.
//
// Trigonometry runs from the tables (cosine and sine by thousandths of a radian over
// +-2 pi, arc tangent over integer points in -127..127), from a fixed-point series, or
// from the C library, chosen for the arc tangent by g_Atan2CalcMethod. The functions
// are reentrant; the tables are built on first use and read-only after that.
#pragma once

#include <cstdint>

class FixDouble {
public:
    constexpr FixDouble() : raw_(0) {}
    constexpr FixDouble(int n) : raw_(static_cast<int64_t>(n) * 65536) {}
    FixDouble(double d);   // truncated toward zero; NaN is 0, beyond the range an infinity
    static constexpr FixDouble FromRaw(int64_t raw) {
        FixDouble f;
        f.raw_ = raw;
        return f;
    }

    constexpr int64_t Raw() const { return raw_; }
    double ToDouble() const { return static_cast<double>(raw_) * (1.0 / 65536.0); }

    FixDouble& operator+=(const FixDouble& b);
    FixDouble& operator-=(const FixDouble& b);
    FixDouble& operator*=(const FixDouble& b);
    FixDouble& operator/=(const FixDouble& b);
    FixDouble operator-() const;

    friend FixDouble operator+(FixDouble a, const FixDouble& b) { return a += b; }
    friend FixDouble operator-(FixDouble a, const FixDouble& b) { return a -= b; }
    friend FixDouble operator*(FixDouble a, const FixDouble& b) { return a *= b; }
    friend FixDouble operator/(FixDouble a, const FixDouble& b) { return a /= b; }
    friend bool operator==(const FixDouble& a, const FixDouble& b) { return a.raw_ == b.raw_; }
    friend bool operator!=(const FixDouble& a, const FixDouble& b) { return a.raw_ != b.raw_; }
    friend bool operator<(const FixDouble& a, const FixDouble& b) { return a.raw_ < b.raw_; }
    friend bool operator>(const FixDouble& a, const FixDouble& b) { return a.raw_ > b.raw_; }
    friend bool operator<=(const FixDouble& a, const FixDouble& b) { return a.raw_ <= b.raw_; }
    friend bool operator>=(const FixDouble& a, const FixDouble& b) { return a.raw_ >= b.raw_; }

private:
    int64_t raw_;
};

// Constants, as raw values.
namespace fd_const {
constexpr int64_t kOne = 65536;
constexpr int64_t kPi = 205887, kPiOver2 = 102943, kPiOver4 = 51471, k3PiOver4 = 154415;
constexpr int64_t kInfinity = INT64_MAX;           // minus infinity is -kInfinity
constexpr int64_t kTan3PiOver8 = 158217;           // 2.41421
constexpr int64_t kSeriesSplit = 43253;            // 0.66
}  // namespace fd_const

// The read-only tables, built on their first use: 12,567 cosines and sines of
// a = (i - 6283) / 1000 radians (the quarter turns exact), and 255 x 255 arc tangents
// atan2(y, x) at i = (y + 127) x 255 + (x + 127). Raw values truncated toward zero.
struct math_static_table {
    static constexpr int kAngles = 12567;
    static constexpr int kAtanSide = 255;
    static const int64_t* cosrad();
    static const int64_t* sinrad();
    static const int64_t* atan2();
};

// 0 the table, 1 the fixed-point series, any other value (-1 at start) the C library.
extern int32_t g_Atan2CalcMethod;

// Square roots: -1.0 for a negative argument, else floor(sqrt(r x 2^16)) as raw.
FixDouble sqrt(const FixDouble& x);
int64_t fix_double_math_func_sqrt(long long raw);   // raw read as unsigned, no sign test
FixDouble math_func_sqrt(int x);
FixDouble math_func_sqrt(double x);

int fd_signbit(const FixDouble& x);   // 1 when negative
int iround(const FixDouble& x);       // nearest, halves away from zero
int itrunc(const FixDouble& x);       // toward zero

// From the tables, by thousandths of a radian truncated toward zero and reduced into
// +-6283.
FixDouble cos(const FixDouble& x);
FixDouble sin(const FixDouble& x);
FixDouble math_func_cos(int x);
FixDouble math_func_cos(double x);
FixDouble math_func_sin(int x);
FixDouble math_func_sin(double x);
FixDouble math_func_fabs(int x);

// Whole powers only: y = 0 gives 1.0, a fractional y gives -1.0, a negative y the
// reciprocal. The repeated product stops early once it no longer changes, and after
// 1,048,576 factors at most.
FixDouble pow(const FixDouble& x, const FixDouble& y);
FixDouble math_func_pow(double x, double y);
// floor clears the fraction (toward minus infinity); ceil adds 1.0 to that when there
// was a fraction.
FixDouble ceil(const FixDouble& x);
FixDouble floor(const FixDouble& x);
FixDouble math_func_ceil(double x);
FixDouble math_func_floor(double x);
FixDouble hypot(const FixDouble& a, const FixDouble& b);
FixDouble math_func_hypot(double a, double b);
// Through the C library in double precision, truncated back.
FixDouble log(const FixDouble& x);
FixDouble exp(const FixDouble& x);
FixDouble tanh(const FixDouble& x);
FixDouble atan(const FixDouble& x);
FixDouble asin(const FixDouble& x);
FixDouble frexp(const FixDouble& x, int* exponent);
// x - q |y| with q = x / |y| truncated to a 32-bit integer; 0 for a zero divisor.
FixDouble fmod(const FixDouble& x, unsigned int n);
FixDouble fmod(const FixDouble& x, const FixDouble& y);
// x moved toward zero by whole |y| into [-|y|, |y|] (an exact multiple ends on +-|y|);
// 0 for a zero y.
FixDouble math_func_fmod(double x, double y);

FixDouble atan2(const FixDouble& y, const FixDouble& x);
FixDouble math_func_atan2(int y, int x);
FixDouble math_func_atan2(double y, double x);
// The fixed-point series (raw radians).
FixDouble fd_atan2(const FixDouble& y, const FixDouble& x);
FixDouble fd_atan(const FixDouble& x);
// c0, then n times ans = ans x x + next; fd_p1evl has the leading 1 implied.
FixDouble fd_polevl(const FixDouble& x, const FixDouble* coef, int n);
FixDouble fd_p1evl(const FixDouble& x, const FixDouble* coef, int n);
