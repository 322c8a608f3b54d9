// The matrix class against reference solutions worked out once with exact fractions
// (the inverses and determinants below) and small systems solved by hand.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "focus/matrix.h"
#include "matrix_helpers.h"
#include "vx_test.h"

namespace {

// Checks the matrix class on small inputs whose results are known in advance. The tests build
// their operands with make, work on them inside a task started by runTask, and compare mostly
// through expectNear. Inverse overwrites its own matrix, while InvertRigid and the arithmetic
// operators give a new one and the solvers hand over a pointer that the tests own. Failure shows
// in different ways: a return of -1, a status of -1 with a zero matrix, or a null pointer.
class MatrixTest : public vxtest::KernelTest {};

using mathtest::expectNear;
using mathtest::make;

TEST_F(MatrixTest, InversesAndDeterminantsMatchTheExactSolutions) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> m, inverse;
        double det;
    };
    // The swap matrix has 0 as its first pivot, so an elimination without an exchange of rows or
    // columns would divide by zero, and its determinant of -1 shows that one exchange turns the
    // sign. The case after it has its largest element off the diagonal: 1 * 2 - 10 * 3 = -28.
    const Case kCases[] = {
        {"1x1", {{4}}, {{0.25}}, 4},
        {"swap", {{0, 1}, {1, 0}}, {{0, 1}, {1, 0}}, -1},
        {"largest off the diagonal", {{1, 10}, {3, 2}},
         {{-0.071428571428571425, 0.35714285714285715}, {0.10714285714285714, -0.035714285714285712}}, -28},
        {"3x3", {{4, 7, 2}, {3, 6, 1}, {2, 5, 3}},
         {{1.4444444444444444, -1.2222222222222223, -0.55555555555555558},
          {-0.77777777777777779, 0.88888888888888884, 0.22222222222222221},
          {0.33333333333333331, -0.66666666666666663, 0.33333333333333331}},
         9},
        {"4x4", {{2, -1, 0, 3}, {1, 4, -2, 0}, {0, 3, 5, -1}, {-2, 0, 1, 6}},
         {{0.32388663967611336, 0.044534412955465584, 0.048582995951417005, -0.15384615384615385},
          {-0.054655870445344132, 0.18623481781376519, 0.066801619433198386, 0.038461538461538464},
          {0.052631578947368418, -0.10526315789473684, 0.15789473684210525, 0},
          {0.099190283400809723, 0.032388663967611336, -0.010121457489878543, 0.11538461538461539}},
         494},
    };
    runTask(100, [&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            Matrix m = make(c.m);
            double det = 0;
            // The inverse replaces the elements of m and the determinant comes back through the
            // argument, so both are checked after the one call.
            ASSERT_EQ(m.Inverse(det), 0);
            EXPECT_NEAR(det, c.det, 1e-9);
            expectNear(m, c.inverse);
        }
        // Singular and not square: -1 with determinant 0.
        for (const auto& rows : std::vector<std::vector<std::vector<double>>>{{{0}}, {{1, 2}, {2, 4}}, {{1, 2, 3}}}) {
            Matrix m = make(rows);
            // Starting at 5 shows that a failing Inverse writes the 0 itself.
            double det = 5;
            EXPECT_EQ(m.Inverse(det), -1);
            EXPECT_EQ(det, 0.0);
        }
    });
}

TEST_F(MatrixTest, ArithmeticShapesAndComparisons) {
    runTask(100, [] {
        Matrix a = make({{1, 2, 3}, {4, 5, 6}});
        Matrix b = make({{7, 8}, {9, 10}, {11, 12}});
        expectNear(a * b, {{58, 64}, {139, 154}});
        expectNear(a + a, {{2, 4, 6}, {8, 10, 12}});
        expectNear(a - a, {{0, 0, 0}, {0, 0, 0}});
        expectNear(a.Transpose(), {{1, 4}, {2, 5}, {3, 6}});
        EXPECT_TRUE(a == a);
        EXPECT_FALSE(a == a.Transpose());
        Matrix c(a);
        // If the copy shared its storage with a, this write would change both and they would still
        // compare equal.
        c[1][2] = 0;
        EXPECT_FALSE(c == a);
        // Assignment takes the other's shape.
        c = b;
        EXPECT_TRUE(c == b);
        // Mismatched operands: only the elements both have, nothing outside either.
        expectNear(a + make({{1}}), {{2, 0, 0}, {0, 0, 0}});
        // The left matrix has three columns and the right one two rows, so the third column drops
        // out: the first row is 1 * (1, 2, 3) + 2 * (4, 5, 6) = (9, 12, 15).
        expectNear(a * a, {{9, 12, 15}, {24, 33, 42}});

        // A caller's buffer, filled without allocating.
        std::vector<double> storage(Matrix::BufferBytes(2, 2) / sizeof(double) + 1);
        // The division above rounds down, and the one extra double makes up for it. The vector is
        // declared before the matrix that uses its memory and so outlives it.
        Matrix into(2, 2, reinterpret_cast<double**>(storage.data()));
        Matrix::MultiplyNoCopy(into, a, b);
        expectNear(into, {{58, 64}, {139, 154}});

        EXPECT_EQ(make({{1, 5}, {0, 1}}).IsIdentity(), 1);   // off-diagonal elements are not looked at
        EXPECT_EQ(make({{1, 0}}).IsIdentity(), 0);
        EXPECT_EQ(Matrix(0, 0).IsIdentity(), 0);
        Matrix s = make({{3, 4}, {5, 6}});
        EXPECT_EQ(s.SetIdentity(), 2);
        expectNear(s, {{1, 0}, {0, 1}});
        Matrix notSquare = make({{3, 4, 5}});
        // A return other than 0 does not mean that the matrix was changed: this one gives 1 and
        // keeps its elements.
        EXPECT_EQ(notSquare.SetIdentity(), 1);
        expectNear(notSquare, {{3, 4, 5}});
    });
}

TEST_F(MatrixTest, VectorProductsAndTheProjectiveMap) {
    runTask(100, [] {
        Matrix row = make({{1, 2, 3}});
        Matrix col = make({{4}, {5}, {6}});
        EXPECT_EQ(row.DotProduct(col), 32);
        EXPECT_EQ(col.DotProduct(row), 32);
        EXPECT_EQ(Matrix(1, 0).DotProduct(Matrix(1, 0)), 0);
        Matrix cross = row.CrossProduct(make({{4, 5, 6}}));
        expectNear(cross, {{-3, 6, -3}});
        // The result takes the shape of the argument: a row above, a column here.
        expectNear(row.CrossProduct(col), {{-3}, {6}, {-3}});

        // Scale 2, shift (1, -1), and a projective row that halves at x = 1.
        Matrix h = make({{2, 0, 1}, {0, 2, -1}, {1, 0, 1}});
        point<double> p{1, 3};
        // The point is overwritten with the result. For (1, 3) the rows give 2 * 1 + 1 = 3, 2 * 3
        // - 1 = 5 and the divisor 1 + 1 = 2, hence (1.5, 2.5).
        h.DotProduct(p);
        EXPECT_DOUBLE_EQ(p.x, 1.5);
        EXPECT_DOUBLE_EQ(p.y, 2.5);

        testing::internal::CaptureStdout();
        make({{1, 2}, {3, 4}}).Display();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Matrix: dim1=2 x dim2=2\n    [   1.000,     2.000 ]\n    [   3.000,     4.000 ]\n");
    });
}

TEST_F(MatrixTest, RigidInversesAndTheirFallback) {
    runTask(100, [] {
        const double c = std::cos(0.5), s = std::sin(0.5);
        Matrix m = make({{c, -s, 7}, {s, c, -2}, {0, 0, 1}});
        int status = 5;
        Matrix inverse = m.InvertRigid(&status);
        EXPECT_EQ(status, 0);
        expectNear(inverse * m, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});

        // A first row of length 0.9995 counts as a rotation (the rigid formula, which
        // does not divide); 0.999 does not (the general inverse).
        expectNear(make({{0.9995, 0, 5}, {0, 1, 3}, {0, 0, 1}}).InvertRigid(), {{0.9995, 0, -4.9975}, {0, 1, -3}, {0, 0, 1}});
        // The two paths differ far more than the tolerance: the rigid formula would give 0.999 and
        // -4.995 where the general inverse gives about 1.001 and -5.005.
        expectNear(make({{0.999, 0, 5}, {0, 1, 3}, {0, 0, 1}}).InvertRigid(),
                   {{1 / 0.999, 0, -5 / 0.999}, {0, 1, -3}, {0, 0, 1}});

        Matrix r4 = make({{c, -s, 0, 1}, {s, c, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}});
        expectNear(r4.InvertRigid() * r4, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});

        // No inverse at all: reported, and a zero matrix instead of a half-reduced one.
        Matrix flat = make({{2, 0, 0}, {0, 0, 0}, {0, 0, 1}});
        expectNear(flat.InvertRigid(&status), {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        EXPECT_EQ(status, -1);
        make({{1, 0}, {0, 1}}).InvertRigid(&status);
        EXPECT_EQ(status, -1);
    });
}

TEST_F(MatrixTest, LeastSquaresSolversAndPseudoInverses) {
    runTask(100, [] {
        // The line through (0, 1), (1, 3), (2, 5), (3, 7.5): 0.9 + 2.15 x by the normal
        // equations [[4, 6], [6, 14]] x = [16.5, 35.5].
        Matrix a = make({{1, 0}, {1, 1}, {1, 2}, {1, 3}});
        Matrix y = make({{1}, {3}, {5}, {7.5}});
        std::unique_ptr<Matrix> x(a.SolveB(y));
        ASSERT_TRUE(x);
        expectNear(*x, {{0.9}, {2.15}});
        // The same as X A = B with the points as columns.
        std::unique_ptr<Matrix> xa(a.Transpose().SolveA(y.Transpose()));
        ASSERT_TRUE(xa);
        expectNear(*xa, {{0.9, 2.15}});

        double det = 0;
        std::unique_ptr<Matrix> left(a.Pseudo1(det));
        ASSERT_TRUE(left);
        // This is the determinant of the normal matrix, 4 * 14 - 6 * 6 = 20, as a itself is not
        // square.
        EXPECT_NEAR(det, 20, 1e-9);
        // For a tall matrix only the product from the left is the identity; the wide transpose
        // below needs its inverse on the right.
        expectNear(*left * a, {{1, 0}, {0, 1}});
        std::unique_ptr<Matrix> right(a.Transpose().Pseudo2(det));
        ASSERT_TRUE(right);
        expectNear(a.Transpose() * *right, {{1, 0}, {0, 1}});

        // Dependent columns: no solution.
        Matrix dependent = make({{1, 2}, {2, 4}, {3, 6}});
        // The normal matrix is [[14, 28], [28, 56]] with determinant 14 * 56 - 28 * 28 = 0, so the
        // result is null even though (1, 0) would fit this right side.
        EXPECT_EQ(dependent.SolveB(make({{1}, {2}, {3}})), nullptr);
        EXPECT_EQ(dependent.Pseudo1(det), nullptr);
        EXPECT_EQ(det, 0.0);
    });
}

}  // namespace
