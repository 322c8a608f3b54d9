// The fixed-point number against double precision, within what each path promises:
// the format's resolution (2^-16) for the arithmetic, the roots and the C-library
// paths; a thousandth of a radian for the angle tables; the arc-tangent table's grid of
// 127 steps; and the exact values the rules fix.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "focus/fix_double.h"

namespace {

// Runs the fixed-point operators and functions beside their double counterparts and allows each
// path its own error. One raw unit is 1/65536, the tolerance most checks are built from. Operands
// are usually converted first and read back, so that the loss of conversion is not blamed on the
// operation. Edge results such as division by zero, roots of negatives and exact multiples are
// compared exactly, often on the raw value. The arc-tangent tests also switch a global method
// selector, which outlives the test that sets it.
constexpr double kResolution = 1.0 / 65536;

double d(const FixDouble& f) { return f.ToDouble(); }

TEST(FixDoubleTest, ArithmeticAgainstDouble) {
    struct Case { double a, b; };
    // The pairs lie on both sides of the 4096 limit: 4095.5 times 4095.5 must still hold to two
    // raw units, while 5000 times 5000 gets the relative tolerance.
    const Case kCases[] = {{1.5, 2.25}, {-3.75, 0.5}, {1000.125, -0.001}, {-4095.5, 4095.5},
                           {5000.0, 5000.0}, {123456.0, 0.0625}, {-0.3, -0.7}, {30000.0, 3.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        FixDouble a(c.a), b(c.b);
        double ea = d(a), eb = d(b);   // the operands as the format holds them
        EXPECT_NEAR(d(a + b), ea + eb, kResolution);
        EXPECT_NEAR(d(a - b), ea - eb, kResolution);
        // Products of two large operands keep 8 fewer bits of each.
        double productSlack = (std::fabs(ea) > 4096 && std::fabs(eb) > 4096) ? std::fabs(ea * eb) * 2e-5 : kResolution * 2;
        EXPECT_NEAR(d(a * b), ea * eb, productSlack);
        if (eb != 0) {
            // The error of a quotient grows with its size, so the allowance is one part in ten
            // thousand plus two raw units for results near zero.
            EXPECT_NEAR(d(a / b), ea / eb, std::fabs(ea / eb) * 1e-4 + kResolution * 2);
        }
    }
    // Exact by the rules.
    EXPECT_EQ(d(FixDouble(5000.0) * FixDouble(5000.0)), 25000000.0);
    // The product rounds down, not toward zero: -12345.6 is held as raw -809081241, and half of
    // that becomes -404540621. Conversion from double differs, as the -2.7 case below shows.
    EXPECT_EQ((FixDouble(-12345.6) * FixDouble(0.5)).Raw(), FixDouble(-12345.6).Raw() >> 1);
    EXPECT_EQ(FixDouble(2.5).Raw(), 163840);
    EXPECT_EQ(FixDouble(-2.7).Raw(), -176947);   // truncated toward zero
    EXPECT_EQ(FixDouble(7).Raw(), 7 * 65536);
    // Division by zero does not trap.
    EXPECT_EQ((FixDouble(1) / FixDouble(0)).Raw(), fd_const::kInfinity);
    EXPECT_EQ((FixDouble(-1) / FixDouble(0)).Raw(), -fd_const::kInfinity);
    EXPECT_EQ((FixDouble(0) / FixDouble(0)).Raw(), 0);
    // Raw 100 has only seven significant bits, so shifting the divisor down for this large
    // dividend leaves nothing, and the result is the same as for a division by zero.
    EXPECT_EQ((FixDouble(3e9) / FixDouble::FromRaw(100)).Raw(), fd_const::kInfinity);   // shifted divisor 0
}

TEST(FixDoubleTest, RootsRoundingAndPowers) {
    for (double x : {0.0, 0.25, 1.0, 2.0, 10.0, 12345.678, 1e9}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(d(sqrt(FixDouble(x))), std::sqrt(d(FixDouble(x))), kResolution);
        EXPECT_NEAR(d(math_func_sqrt(x)), std::sqrt(x), kResolution * 2);
    }
    EXPECT_EQ(d(sqrt(FixDouble(-4.0))), -1.0);
    EXPECT_EQ(d(math_func_sqrt(-1)), -1.0);
    // This variant takes and returns raw values: raw 9.0 gives raw 3.0.
    EXPECT_EQ(fix_double_math_func_sqrt(65536 * 9LL), 3 * 65536);
    EXPECT_NEAR(d(hypot(FixDouble(3), FixDouble(4))), 5.0, kResolution);

    struct Rounding { double x; int round, trunc; double floor, ceil; };
    const Rounding kRounding[] = {{2.5, 3, 2, 2, 3}, {-2.5, -3, -2, -3, -2}, {-2.7, -3, -2, -3, -2},
                                  {2.0, 2, 2, 2, 2}, {0.49, 0, 0, 0, 1}};
    for (const Rounding& c : kRounding) {
        SCOPED_TRACE(c.x);
        // Halves round away from zero, so -2.5 gives -3, while truncation gives -2 and floor gives
        // -3.
        EXPECT_EQ(iround(FixDouble(c.x)), c.round);
        EXPECT_EQ(itrunc(FixDouble(c.x)), c.trunc);
        EXPECT_EQ(d(floor(FixDouble(c.x))), c.floor);
        EXPECT_EQ(d(ceil(FixDouble(c.x))), c.ceil);
    }
    EXPECT_EQ(fd_signbit(FixDouble(-0.1)), 1);
    EXPECT_EQ(fd_signbit(FixDouble(0)), 0);

    struct Power { double x, y, result; };
    // A negative whole exponent works, but a fractional one is answered with -1, as 2^0.5 shows.
    // 0.5^1e6 is too small for the format and ends at 0.
    const Power kPowers[] = {{2, 3, 8}, {2, -1, 0.5}, {2, 0.5, -1}, {0, 2, 0}, {1.5, 0, 1},
                             {1, 7, 1}, {-2, 3, -8}, {1.5, 2, 2.25}, {0.5, 1e6, 0}};
    for (const Power& c : kPowers) {
        SCOPED_TRACE(std::to_string(c.x) + "^" + std::to_string(c.y));
        EXPECT_EQ(d(math_func_pow(c.x, c.y)), c.result);
    }
}

TEST(FixDoubleTest, AngleTablesAgainstTheCLibrary) {
    for (double a : {0.0, 0.1, 0.7854, 1.0, 2.5, 3.0, -0.5, -2.0, 4.0, 6.0}) {
        SCOPED_TRACE(a);
        // The table holds thousandths of a radian: a thousandth's error at most.
        EXPECT_NEAR(d(math_func_cos(a)), std::cos(a), 1.1e-3);
        EXPECT_NEAR(d(math_func_sin(a)), std::sin(a), 1.1e-3);
    }
    EXPECT_EQ(cos(FixDouble(0)).Raw(), 65536);
    // The angle sits half a thousandth above its table entry because conversion truncates: 1.570
    // would be held as raw 102891, slightly less than 1570 thousandths.
    EXPECT_EQ(cos(FixDouble(1.5705)).Raw(), 0);           // thousandths 1570: a quarter turn
    EXPECT_EQ(sin(FixDouble(-1.5705)).Raw(), -65536);
    EXPECT_EQ(cos(FixDouble(3.1415)).Raw(), -65536);
    // A full turn is 6283 thousandths, and 7000 - 6283 = 717.
    EXPECT_EQ(sin(FixDouble(7.0)).Raw(), sin(FixDouble(0.7175)).Raw());   // 7000 reduces to 717
    EXPECT_EQ(sin(FixDouble(-7.0)).Raw(), sin(FixDouble(-0.7175)).Raw());
    EXPECT_EQ(math_func_cos(100000).Raw(), cos(FixDouble(100000)).Raw());   // far out, still a table entry
}

TEST(FixDoubleTest, ArcTangentByEachMethod) {
    struct Case { double y, x; };
    const Case kCases[] = {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}, {0.5, 3}, {3, 0.5}, {-2, 0.1}, {100, -7}, {0, -1}, {1, 0}};
    struct Method { int32_t method; double tolerance; };
    const Method kMethods[] = {{0, 0.01}, {1, 2e-4}, {-1, kResolution}};
    for (const Method& m : kMethods) {
        g_Atan2CalcMethod = m.method;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(m.method) + ": " + std::to_string(c.y) + ", " + std::to_string(c.x));
            EXPECT_NEAR(d(atan2(FixDouble(c.y), FixDouble(c.x))), std::atan2(c.y, c.x), m.tolerance);
        }
    }
    g_Atan2CalcMethod = 0;
    EXPECT_EQ(atan2(FixDouble(1.0), FixDouble(1.0)).Raw(), 51471);   // the table's (127, 127)
    // math_func_atan2 uses its arguments as they stand, cut to whole numbers and clamped, whereas
    // atan2 above scales 1, 1 up to the end of the grid. Small arguments therefore lose their
    // angle here, as the next line shows.
    EXPECT_EQ(math_func_atan2(500, 500).Raw(), 51471);             // clamped to 127
    EXPECT_EQ(math_func_atan2(0.9, 0.9).Raw(), 0);                 // truncated to (0, 0)
    EXPECT_EQ(atan2(FixDouble(0), FixDouble(0)).Raw(), 0);
    g_Atan2CalcMethod = 1;
    // The format has no infinity of its own; the raw values ±kInfinity stand for it and follow the
    // C library's rules for atan2, such as pi/4 for two positive infinities.
    const FixDouble inf = FixDouble::FromRaw(fd_const::kInfinity), minusInf = FixDouble::FromRaw(-fd_const::kInfinity);
    EXPECT_EQ(fd_atan2(inf, inf).Raw(), fd_const::kPiOver4);
    EXPECT_EQ(fd_atan2(minusInf, minusInf).Raw(), -fd_const::k3PiOver4);
    EXPECT_EQ(fd_atan2(FixDouble(1), minusInf).Raw(), fd_const::kPi);
    EXPECT_EQ(fd_atan2(inf, FixDouble(5)).Raw(), fd_const::kPiOver2);
    EXPECT_EQ(fd_atan(inf).Raw(), fd_const::kPiOver2);
    for (double x : {0.1, 0.5, 0.66, 1.0, 2.0, 2.5, 40.0}) EXPECT_NEAR(d(fd_atan(FixDouble(x))), std::atan(x), 2e-4) << x;
    // The selector is global, so without this line the polynomial-free choice of a later test
    // would be whatever was set last here.
    g_Atan2CalcMethod = -1;
}

TEST(FixDoubleTest, RemaindersAndTheCLibraryPaths) {
    EXPECT_EQ(d(fmod(FixDouble(-7.5), FixDouble(2.0))), -1.5);
    EXPECT_EQ(d(fmod(FixDouble(7.5), 2u)), 1.5);
    EXPECT_EQ(d(fmod(FixDouble(7.5), FixDouble(0))), 0);
    // Unlike the C library's fmod, which gives 0 for 4 and 2, this remainder stops at |y|. The
    // sign follows x, and the sign of y does not matter.
    EXPECT_EQ(d(math_func_fmod(4.0, 2.0)), 2.0);    // an exact multiple ends on |y|
    EXPECT_EQ(d(math_func_fmod(-4.0, 2.0)), -2.0);
    EXPECT_EQ(d(math_func_fmod(7.5, -2.0)), 1.5);
    EXPECT_EQ(d(math_func_fmod(1.0, 3.0)), 1.0);
    EXPECT_EQ(d(math_func_fmod(5.0, 0.0)), 0.0);
    EXPECT_EQ(d(math_func_fmod(1e9, 0.5)), 0.5);    // a billion steps, taken at once
    // These inputs, and their quarters for exp, are exact in binary, so the differences come from
    // the functions and not from converting the argument.
    for (double x : {0.5, 1.0, 2.0, 10.0}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(d(log(FixDouble(x))), std::log(x), kResolution * 2);
        EXPECT_NEAR(d(exp(FixDouble(x / 4))), std::exp(x / 4), kResolution * 2);
        EXPECT_NEAR(d(tanh(FixDouble(x))), std::tanh(x), kResolution);
        EXPECT_NEAR(d(atan(FixDouble(x))), std::atan(x), kResolution);
        int e = 0, ce = 0;
        EXPECT_NEAR(d(frexp(FixDouble(x), &e)), std::frexp(x, &ce), kResolution);
        // The exponent must match exactly, since one step off would double or halve the value: 10
        // is 0.625 x 2^4.
        EXPECT_EQ(e, ce);
    }
    EXPECT_NEAR(d(asin(FixDouble(0.5))), std::asin(0.5), kResolution);
    EXPECT_EQ(d(math_func_fabs(-12)), 12.0);
}

}  // namespace
