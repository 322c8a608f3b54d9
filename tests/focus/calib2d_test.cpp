// Plane calibration: homography and rigid fits recover known transforms, the mappings
// of points, lines, lengths, angles and scale, the eight-dot sorter, and the refusals.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "focus/calib2d.h"
#include "matrix_helpers.h"
#include "vx_test.h"

namespace {

// Inputs are built from a chosen answer, then handed to the c2d functions to see whether that
// answer comes back. For the fits, a known matrix moves a set of points and the fit must return
// the matrix; for the mappings, the expected lengths, angles and factors are worked out by hand;
// for the sorter, dots are placed at listed angles and read back as angles. The small helpers
// build these inputs and share no mutable state, so the tests can run in any order.
class Calib2dTest : public vxtest::KernelTest {};

using mathtest::expectClose;
using mathtest::make;

// A 4 x 3 grid of points, one per row.
Matrix grid() {
    // Columns run over x = -7, 3, 13, 23 and rows over y = 3, 15, 27, so row 7 is the point (23,
    // 15). The spread in both directions keeps the points off a single line, which the homography
    // fit needs.
    Matrix p(12, 2);
    for (int i = 0; i < 12; ++i) {
        p[i][0] = 10.0 * (i % 4) - 7;
        p[i][1] = 12.0 * (i / 4) + 3;
    }
    return p;
}

// Takes the matrix first, the reverse of c2d_transform. The status check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
Matrix through(const Matrix& h, const Matrix& p) {
    Matrix out(p.Rows(), 2);
    EXPECT_EQ(c2d_transform(p, h, out), C2D_OK);
    return out;
}

const Matrix kIdentity = make({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});

TEST_F(Calib2dTest, TheHomographyFitRecoversAKnownTransform) {
    runTask(100, [] {
        struct Case { const char* name; Matrix h; };
        const Case kCases[] = {
            {"identity", kIdentity},
            {"affine", make({{1.2, 0.1, 5}, {-0.05, 0.9, -3}, {0, 0, 1}})},
            {"projective", make({{1.1, -0.2, 4}, {0.15, 0.95, 2}, {0.002, -0.001, 1}})},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            Matrix b = grid();
            Matrix a = through(c.h, b);   // H maps B onto A
            Matrix h(3, 3), hInverse(3, 3), residuals(2, 12);
            double maxError = -1, meanError = -1;
            long maxIndex = -1;
            ASSERT_EQ(c2d_cal(a, b, h, hInverse, maxError, meanError, maxIndex, &residuals), C2D_OK);
            expectClose(h, c.h, 1e-7);
            // Exact equality, unlike the tolerance above: a homography is only defined up to a
            // factor, and the fit fixes that factor by making the last element 1 in both matrices.
            EXPECT_EQ(h[2][2], 1.0);
            EXPECT_EQ(hInverse[2][2], 1.0);
            expectClose(through(hInverse, a), b, 1e-6);
            EXPECT_LT(maxError, 1e-6);
            EXPECT_LT(meanError, 1e-6);
            EXPECT_GE(maxIndex, 0);
            EXPECT_LT(maxIndex, 12);
            // Only the identity pins the index, to the first point. In the other cases rounding
            // decides which tiny residual is largest, so just the range is checked.
            if (c.name == std::string("identity")) {
                EXPECT_EQ(maxIndex, 0);
            }
        }
        // With noise the residuals are A minus the image of B, and the largest is found.
        Matrix b = grid();
        Matrix a = through(kIdentity, b);
        // Point 7 moves from x = 23 to 23.5. The fit absorbs part of that shift, so the residual
        // is compared with the image under the fitted matrix and not with 0.5.
        a[7][0] += 0.5;
        Matrix h(3, 3), hInverse(3, 3), residuals(2, 12);
        double maxError = 0, meanError = 0;
        long maxIndex = 0;
        ASSERT_EQ(c2d_cal(a, b, h, hInverse, maxError, meanError, maxIndex, &residuals), C2D_OK);
        EXPECT_EQ(maxIndex, 7);
        point<double> image = c2d_TransformPoint(h, {b[7][0], b[7][1]});
        // Residuals hold one point per column, x in row 0 and y in row 1, whereas the point
        // matrices hold one point per row.
        EXPECT_NEAR(residuals[0][7], a[7][0] - image.x, 1e-12);
        EXPECT_NEAR(maxError, std::hypot(residuals[0][7], residuals[1][7]), 1e-12);
    });
}

TEST_F(Calib2dTest, BadInputIsRefusedAndTheOutputsStay) {
    runTask(100, [] {
        // The 9s and 7s are markers: a refused call must leave them as they are.
        Matrix h = make({{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}), hInverse(3, 3), small(2, 2);
        double maxError = 7, meanError = 7;
        long maxIndex = 7;
        Matrix a = grid(), b(11, 2);
        EXPECT_EQ(c2d_cal(a, b, h, hInverse, maxError, meanError, maxIndex, nullptr), C2D_BAD_DIMENSIONS);
        EXPECT_EQ(c2d_cal(a, grid(), small, hInverse, maxError, meanError, maxIndex, nullptr), C2D_BAD_DIMENSIONS);
        // Each point pair gives two equations and a homography has eight unknowns, so three pairs
        // are too few.
        Matrix three(3, 2);
        EXPECT_EQ(c2d_cal(three, three, h, hInverse, maxError, meanError, maxIndex, nullptr), C2D_BAD_DIMENSIONS);
        EXPECT_EQ(h[0][0], 9);
        EXPECT_EQ(maxError, 7);
        EXPECT_EQ(maxIndex, 7);
        // Every point on one line: the linear start is singular.
        Matrix line(5, 2);
        for (int i = 0; i < 5; ++i) line[i][0] = line[i][1] = i;
        EXPECT_EQ(c2d_cal(line, line, h, hInverse, maxError, meanError, maxIndex, nullptr), C2D_SINGULAR_START);
        EXPECT_EQ(h[0][0], 9);
    });
}

TEST_F(Calib2dTest, TheRigidFitFindsRotationAndTranslation) {
    runTask(100, [] {
        Matrix a = make({{1, 0}, {0, 2}, {-3, 1}, {2, 2}});
        Matrix b(4, 2);
        for (int i = 0; i < 4; ++i) {   // rotated 90 degrees about the origin
            b[i][0] = -a[i][1];
            b[i][1] = a[i][0];
        }
        Matrix t(3, 3);
        // The result maps the first argument onto the second, the opposite direction to c2d_cal,
        // where H maps b onto a. Here (1, 0) goes to (0, 1).
        ASSERT_EQ(c2d_get_coord_trans(a, b, t), C2D_OK);
        expectClose(t, make({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}), 1e-12);
        // Rotated by 30 degrees and moved.
        const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
        for (int i = 0; i < 4; ++i) {
            b[i][0] = c * a[i][0] - s * a[i][1] + 4;
            b[i][1] = s * a[i][0] + c * a[i][1] - 1;
        }
        ASSERT_EQ(c2d_get_coord_trans(a, b, t), C2D_OK);
        expectClose(t, make({{c, -s, 4}, {s, c, -1}, {0, 0, 1}}), 1e-12);
        // One pair of points leaves the rotation undetermined.
        EXPECT_EQ(c2d_get_coord_trans(make({{1, 2}}), make({{3, 4}}), t), C2D_BAD_DIMENSIONS);
    });
}

TEST_F(Calib2dTest, LinesLengthsAnglesAndScaleThroughAHomography) {
    runTask(100, [] {
        Matrix out3(2, 3);
        ASSERT_EQ(c2d_trans_line(make({{0, 0, 5}, {3, 4, 10}}), kIdentity, out3), C2D_OK);
        expectClose(out3, make({{0, 0, 5}, {0.6, 0.8, 2}}), 1e-12);   // a zero length divides by 1

        const double c = std::cos(M_PI / 2), s = std::sin(M_PI / 2);
        Matrix scaleTurn = make({{2 * c, -2 * s, 3}, {2 * s, 2 * c, 1}, {0, 0, 1}});   // twice the size, a quarter turn
        Matrix lengths(2, 1), angles(2, 1), factors(2, 2);
        // Each row is length, direction in radians, then the point where it applies. Under a
        // uniform scale of 2 the point and direction do not matter: 5 becomes 10 and 2 becomes 4.
        ASSERT_EQ(c2d_trans_dist(make({{5, 0.3, 1, 1}, {2, -1, -4, 7}}), scaleTurn, lengths), C2D_OK);
        expectClose(lengths, make({{10}, {4}}), 1e-12);
        ASSERT_EQ(c2d_trans_angle(make({{0.3, 1, 1}, {-1, -4, 7}}), scaleTurn, angles), C2D_OK);
        expectClose(angles, make({{0.3 + M_PI / 2}, {-1 + M_PI / 2}}), 1e-12);
        ASSERT_EQ(c2d_trans_factors(make({{1, 1}, {-5, 2}}), scaleTurn, factors), C2D_OK);
        expectClose(factors, make({{2, 2}, {2, 2}}), 1e-12);
        // A projective map stretches more where W is small.
        Matrix projective = make({{1, 0, 0}, {0, 1, 0}, {0.1, 0, 1}});
        // At x = -5, W = 1 + 0.1 * -5 = 0.5. Since x' = x / W, its slope along x is 1 / W² = 4,
        // while y' = y / W stretches by 1 / W = 2. Both points have y = 0, so moving along x does
        // not shift y'.
        ASSERT_EQ(c2d_trans_factors(make({{-5, 0}, {5, 0}}), projective, factors), C2D_OK);
        EXPECT_NEAR(factors[0][0], 1 / (0.5 * 0.5), 1e-12);
        EXPECT_NEAR(factors[1][0], 1 / (1.5 * 1.5), 1e-12);
        EXPECT_NEAR(factors[0][1], 1 / 0.5, 1e-12);

        Matrix wrong(3, 1);
        EXPECT_EQ(c2d_trans_dist(make({{5, 0.3, 1, 1}, {2, -1, -4, 7}}), scaleTurn, wrong), C2D_BAD_DIMENSIONS);
    });
}

// Dots around a centre dot at `angles` (degrees from the second, largest dot), in the
// given order; the centre dot and the second come anywhere in the list.
Matrix dotsAt(const std::vector<int>& angles, int centreAt, int secondAt) {
    // The two extra rows are the centre and the second dot. Their positions must differ and lie
    // below n, or the loop would read past the end of the angles.
    int n = static_cast<int>(angles.size()) + 2;
    Matrix d(n, 3);
    int next = 0;
    for (int i = 0; i < n; ++i) {
        if (i == centreAt) {
            d[i][0] = 100, d[i][1] = 50, d[i][2] = 10;
        } else if (i == secondAt) {
            // The second dot sits at 0.4 radians, off the axes, so a sorter measuring from the x
            // axis would start in the wrong place. Its size, 11, also exceeds the centre's 10, so
            // the largest dot is not the centre.
            d[i][0] = 100 + 30 * std::cos(0.4), d[i][1] = 50 + 30 * std::sin(0.4), d[i][2] = 11;
        } else {
            // The counter advances only for ordinary dots, so the listed angles keep their order
            // wherever the other two are inserted.
            double a = 0.4 + angles[next++] * M_PI / 180;
            d[i][0] = 100 + 30 * std::cos(a), d[i][1] = 50 + 30 * std::sin(a), d[i][2] = 6;
        }
    }
    return d;
}

// The angle of an output row about the centre, from the second dot, in whole degrees.
int angleOf(const Matrix& out, int row) {
    double a = std::atan2(out[row][1] - 50, out[row][0] - 100) - 0.4;
    // Rounds, since truncating 44.9999 would give 44.
    int degrees = static_cast<int>(std::lround(a * 180 / M_PI));
    // The remainder keeps the sign in C++, so a dot at 300 arrives as -60 and needs the added 360
    // to become 300 again.
    return (degrees % 360 + 360) % 360;
}

TEST_F(Calib2dTest, TheDotSorterOrdersByAngleEitherWay) {
    runTask(100, [] {
        struct Case {
            const char* name;
            std::vector<int> angles;
            int centreAt, secondAt, reverse;
            std::vector<int> order;   // the angles of rows 2 onward
        };
        // Names count all the dots, so "eight" has six angles. Reversing affects rows 2 onward
        // only; the centre and second dot keep rows 0 and 1.
        const Case kCases[] = {
            {"eight", {200, 45, 300, 100, 150, 250}, 3, 6, 0, {45, 100, 150, 200, 250, 300}},
            {"eight reversed", {200, 45, 300, 100, 150, 250}, 0, 1, 1, {300, 250, 200, 150, 100, 45}},
            {"ten reversed", {20, 340, 60, 100, 140, 180, 220, 260}, 9, 4, 1, {340, 260, 220, 180, 140, 100, 60, 20}},
            {"five reversed", {90, 270, 180}, 2, 0, 1, {270, 180, 90}},
            {"three", {120}, 1, 2, 0, {120}},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            Matrix dots = dotsAt(c.angles, c.centreAt, c.secondAt);
            Matrix out(dots.Rows(), 3);
            ASSERT_EQ(c2d_sort_8_dots(dots, out, c.reverse), C2D_OK);
            EXPECT_EQ(out[0][2], 10);   // the centre dot
            EXPECT_EQ(out[1][2], 11);   // the second
            for (size_t k = 0; k < c.order.size(); ++k) EXPECT_EQ(angleOf(out, static_cast<int>(k + 2)), c.order[k]) << k;
        }
        // Every dot but the centre without a size: no second dot.
        Matrix dots = dotsAt({45, 90, 135, 180, 225, 270}, 0, 1);
        // Starts at 1 because the centre was placed in row 0 and keeps its size.
        for (int i = 1; i < 8; ++i) dots[i][2] = 0;
        Matrix out(8, 3);
        EXPECT_EQ(c2d_sort_8_dots(dots, out, 0), C2D_NO_SECOND_DOT);
        EXPECT_EQ(c2d_sort_8_dots(Matrix(1, 3), out, 0), C2D_BAD_DIMENSIONS);
        EXPECT_EQ(c2d_sort_8_dots(Matrix(8, 2), out, 0), C2D_BAD_DIMENSIONS);
        Matrix shortOut(7, 3);
        EXPECT_EQ(c2d_sort_8_dots(dotsAt({45, 90, 135, 180, 225, 270}, 0, 1), shortOut, 1), C2D_BAD_DIMENSIONS);
    });
}

TEST_F(Calib2dTest, CentringSortingAndTheDump) {
    runTask(100, [] {
        // One point per column here: the row means are (1 + 2 + 6) / 3 = 3 and (-3 + 0 + 3) / 3 =
        // 0.
        Matrix x = make({{1, 2, 6}, {-3, 0, 3}});
        Matrix centre(2, 1), centred(2, 3);
        ASSERT_EQ(c2d_center(x, centre, centred), C2D_OK);
        expectClose(centre, make({{3}, {0}}), 1e-12);
        expectClose(centred, make({{-2, -1, 3}, {-3, 0, 3}}), 1e-12);

        Matrix rows = make({{3, 0}, {-1, 1}, {2, 2}});
        // Sorting moves these row pointers and leaves the matrix itself untouched; the comparison
        // is on each row's first element, ascending.
        double* order[3] = {rows[0], rows[1], rows[2]};
        std::qsort(order, 3, sizeof order[0], c2d_compare);
        EXPECT_EQ(order[0][0], -1);
        EXPECT_EQ(order[1][0], 2);
        EXPECT_EQ(order[2][0], 3);

        testing::internal::CaptureStdout();
        c2d_matrix_dump(make({{1, -2.5}}));
        // Each number takes ten characters with five decimals, then a space, including after the
        // last one.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "   1.00000   -2.50000 \n");
    });
}

}  // namespace
