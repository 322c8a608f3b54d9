// Matrices written out row by row, and element-wise comparisons, for the maths tests.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "focus/matrix.h"

namespace mathtest {

// Turns literal rows into a Matrix and compares matrices element by element; expectNear builds the
// wanted matrix with make and leaves the check to expectClose. The first row sets the column
// count, so the others must be as long; no rows give a 0 by 0 matrix.
inline Matrix make(const std::vector<std::vector<double>>& rows) {
    Matrix m(static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows[0].size()));
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j) m[static_cast<int>(i)][static_cast<int>(j)] = rows[i][j];
    return m;
}

inline void expectClose(const Matrix& got, const Matrix& want, double tolerance = 1e-12) {
    // A shape mismatch ends this helper before an index could leave the smaller matrix; the
    // calling test goes on.
    ASSERT_EQ(got.Rows(), want.Rows());
    ASSERT_EQ(got.Cols(), want.Cols());
    for (int i = 0; i < want.Rows(); ++i)
        for (int j = 0; j < want.Cols(); ++j) EXPECT_NEAR(got[i][j], want[i][j], tolerance) << i << "," << j;
}

inline void expectNear(const Matrix& got, const std::vector<std::vector<double>>& want, double tolerance = 1e-12) {
    expectClose(got, make(want), tolerance);
}

}  // namespace mathtest
