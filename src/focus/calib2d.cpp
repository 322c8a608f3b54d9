/*
 * Fits a homography or a rigid motion to matched points and carries points, lines, lengths, angles
 * and local scale through a 3 x 3 matrix. c2d_cal transposes its N x 2 sets and hands them to
 * c2d_gen_cal, which centres both, solves a linear start, refines it in c2d_bilin_loop and then
 * undoes the centring. The refinement rebuilds the images, the Jacobian and the residual from the
 * current matrix on each step, so these three have to follow one another in that order. The
 * mapping functions work on any 3 x 3 matrix given to them, whether fitted here or not. No state
 * is kept between calls; results travel through the caller's matrices and an int code.
 */
#include "focus/calib2d.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// A fixed number of steps: the loop has no convergence test, so a fit costs the same whether the
// start was good or poor.
constexpr int kSteps = 6;
constexpr double kDegreesPerRadian = 57.29577951;

bool sized(const Matrix& m, int rows, int cols) { return m.Rows() == rows && m.Cols() == cols; }

// A working matrix that got its storage.
bool have(const Matrix& m, int rows, int cols) { return rows * cols == 0 || sized(m, rows, cols); }

// The division by w makes the mapping projective; with a bottom row of 0, 0, 1 it is 1 and the
// mapping is affine.
point<double> through(const Matrix& h, double x, double y) {
    double w = h[2][0] * x + h[2][1] * y + h[2][2];
    return {(h[0][0] * x + h[0][1] * y + h[0][2]) / w, (h[1][0] * x + h[1][1] * y + h[1][2]) / w};
}

}  // namespace

// With no points the centre is set to 0 instead of dividing by n.
int c2d_center(const Matrix& x, Matrix& centre, Matrix& centred) {
    int d = x.Rows(), n = x.Cols();
    if (!sized(centre, d, 1) || !sized(centred, d, n)) return C2D_BAD_DIMENSIONS;
    for (int i = 0; i < d; ++i) {
        double sum = 0;
        for (int j = 0; j < n; ++j) sum += x[i][j];
        centre[i][0] = n > 0 ? sum / n : 0.0;
        for (int j = 0; j < n; ++j) centred[i][j] = x[i][j] - centre[i][0];
    }
    return C2D_OK;
}

// Each point gives two rows, the derivatives of its image x and y by the first eight elements of
// H. y holds the images before their division, and px, py, pz are already divided by w, so columns
// 6 and 7 need just one more division. For pw (2, 3, 1) and y (4, 6, 2), px is 1 and a[6] is -1 *
// 4 / 2 = -2.
void c2d_mfromwcowc(const Matrix& pw, const Matrix& y, Matrix& jac) {
    for (int j = 0; j < pw.Cols(); ++j) {
        double w = y[2][j];
        double px = pw[0][j] / w, py = pw[1][j] / w, pz = pw[2][j] / w;
        double* a = jac[2 * j];
        double* b = jac[2 * j + 1];
        a[0] = px, a[1] = py, a[2] = pz, a[3] = 0, a[4] = 0, a[5] = 0;
        a[6] = -px * y[0][j] / w, a[7] = -py * y[0][j] / w;
        b[0] = 0, b[1] = 0, b[2] = 0, b[3] = px, b[4] = py, b[5] = pz;
        b[6] = -px * y[1][j] / w, b[7] = -py * y[1][j] / w;
    }
}

// The row order, x then y for each point, has to match that of the Jacobian, or the solve would
// pair residuals with the wrong derivatives.
void c2d_rhsdifbilin(const Matrix& qw, const Matrix& y, Matrix& r) {
    for (int j = 0; j < qw.Cols(); ++j) {
        r[2 * j][0] = qw[0][j] - y[0][j] / y[2][j];
        r[2 * j + 1][0] = qw[1][j] - y[1][j] / y[2][j];
    }
}

// The eight corrections fill the matrix row by row: k = 5 lands in [1][2], k = 7 in [2][1]. The 0
// in the corner keeps h22 at its starting value, which fixes the free scale of the homography.
void c2d_getdmat(const Matrix& d, Matrix& dm) {
    for (int k = 0; k < 8; ++k) dm[k / 3][k % 3] = d[k][0];
    dm[2][2] = 0.0;
}

void c2d_getbttrbilin(Matrix& h, const Matrix& dm) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) h[i][j] += dm[i][j];
}

int c2d_bilin_loop(const Matrix& pw, const Matrix& qw, Matrix& h) {
    const int n = pw.Cols();
    if (pw.Rows() != 3 || !sized(qw, 3, n) || !sized(h, 3, 3)) return C2D_BAD_DIMENSIONS;
    // The steps run on a copy of h, so a singular step part way through leaves the caller's matrix
    // untouched.
    Matrix y(3, n), jac(2 * n, 8), r(2 * n, 1), dm(3, 3), work(h);
    if (!have(y, 3, n) || !have(jac, 2 * n, 8) || !have(r, 2 * n, 1) || !have(dm, 3, 3) || !have(work, 3, 3))
        return C2D_NO_MEMORY;
    for (int step = 0; step < kSteps; ++step) {
        Matrix::MultiplyNoCopy(y, work, pw);
        c2d_mfromwcowc(pw, y, jac);
        c2d_rhsdifbilin(qw, y, r);
        // The solver hands over a new matrix, owned here and freed after each step; null means
        // that the system could not be solved.
        std::unique_ptr<Matrix> d(jac.SolveB(r));
        if (!d) return C2D_SINGULAR_STEP;
        c2d_getdmat(*d, dm);
        c2d_getbttrbilin(work, dm);
    }
    h = work;
    return C2D_OK;
}

// The fit maps p - cp to q - cq, so the product first takes cp off and then adds cq: the order of
// the factors matters. An identity fit with centres (10, 20) and (13, 24) becomes a shift by (3,
// 4).
void c2d_rcntr_2d_2d(Matrix& h, const Matrix& cp, const Matrix& cq) {
    Matrix tq(3, 3), tp(3, 3);
    if (!have(tq, 3, 3) || !have(tp, 3, 3)) return;
    tq.SetIdentity();
    tp.SetIdentity();
    tq[0][2] = cq[0][0];
    tq[1][2] = cq[1][0];
    tp[0][2] = -cp[0][0];
    tp[1][2] = -cp[1][0];
    Matrix r = tq * h * tp;
    if (!have(r, 3, 3)) return;
    // Moving the origin changes the corner when the bottom row has perspective terms: with h20 =
    // 0.001, h21 = 0, h22 = 1 and a centre x of 100 it becomes 0.9. Dividing all elements by it
    // leaves the mapping unchanged.
    double s = r[2][2];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) h[i][j] = r[i][j] / s;
    h[2][2] = 1.0;
}

void c2d_g2dfom(const Matrix& p, const Matrix& q, const Matrix& h, Matrix& residuals) {
    for (int j = 0; j < p.Cols(); ++j) {
        point<double> image = through(h, p[0][j], p[1][j]);
        residuals[0][j] = q[0][j] - image.x;
        residuals[1][j] = q[1][j] - image.y;
    }
}

// Four points are the minimum because each gives two equations and the homography has eight
// unknowns.
int c2d_gen_cal(const Matrix& p, const Matrix& q, Matrix& h, Matrix& residuals) {
    const int n = p.Cols();
    if (p.Rows() != 2 || !sized(q, 2, n) || n < 4 || !sized(h, 3, 3) || !sized(residuals, 2, n))
        return C2D_BAD_DIMENSIONS;
    Matrix cp(2, 1), cq(2, 1), p0(2, n), q0(2, n), pw(3, n), qw(3, n), fit(3, 3);
    if (!have(cp, 2, 1) || !have(cq, 2, 1) || !have(p0, 2, n) || !have(q0, 2, n) || !have(pw, 3, n) ||
        !have(qw, 3, n) || !have(fit, 3, 3))
        return C2D_NO_MEMORY;
    c2d_center(p, cp, p0);
    c2d_center(q, cq, q0);
    // The start is the 2 x 2 linear map between the centred sets. Both have their mean at the
    // origin, so it needs no translation, and perspective is left to the refinement.
    std::unique_ptr<Matrix> s(p0.SolveA(q0));
    if (!s) return C2D_SINGULAR_START;
    fit[0][0] = (*s)[0][0], fit[0][1] = (*s)[0][1];
    fit[1][0] = (*s)[1][0], fit[1][1] = (*s)[1][1];
    fit[2][2] = 1.0;
    for (int j = 0; j < n; ++j) {
        pw[0][j] = p0[0][j], pw[1][j] = p0[1][j], pw[2][j] = 1.0;
        qw[0][j] = q0[0][j], qw[1][j] = q0[1][j], qw[2][j] = 1.0;
    }
    int rc = c2d_bilin_loop(pw, qw, fit);
    if (rc != C2D_OK) return rc;
    c2d_rcntr_2d_2d(fit, cp, cq);
    // The residuals are taken after the centring is undone, from the original points, so they are
    // in the units of q.
    c2d_g2dfom(p, q, fit, residuals);
    h = fit;
    return C2D_OK;
}

int c2d_cal(const Matrix& a, const Matrix& b, Matrix& h, Matrix& hInverse, double& maxError, double& meanError,
            long& maxIndex, Matrix* residuals) {
    const int n = a.Rows();
    if (b.Rows() != n || a.Cols() != 2 || b.Cols() != 2 || !sized(h, 3, 3) || !sized(hInverse, 3, 3) ||
        (residuals && !sized(*residuals, 2, n)))
        return C2D_BAD_DIMENSIONS;
    Matrix res(2, n);
    if (!have(res, 2, n)) return C2D_NO_MEMORY;
    // B goes in first because H maps B onto A. Fewer than four points are refused in this call, so
    // the mean below never divides by zero.
    int rc = c2d_gen_cal(b.Transpose(), a.Transpose(), h, res);
    if (rc != C2D_OK) return rc;
    if (residuals) *residuals = res;
    // Inverse works in place, hence the copy: h must keep the forward matrix.
    Matrix inverse(h);
    double det = 0;
    if (inverse.Rows() != 3 || inverse.Inverse(det) != 0) return C2D_NO_INVERSE;
    if (inverse[2][2] != 0) {
        double s = inverse[2][2];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) inverse[i][j] /= s;
        inverse[2][2] = 1.0;
    }
    hInverse = inverse;
    double largest = 0, sum = 0;
    long at = 0;
    for (int j = 0; j < n; ++j) {
        double e = std::sqrt(res[0][j] * res[0][j] + res[1][j] * res[1][j]);
        // The strict comparison keeps the first of equal errors, and index 0 when all are zero. A
        // residual of (3, 4) counts as 5.
        if (e > largest) {
            largest = e;
            at = j;
        }
        sum += e;
    }
    maxError = largest;
    maxIndex = at;
    meanError = sum / n;
    return C2D_OK;
}

int c2d_get_coord_trans(const Matrix& a, const Matrix& b, Matrix& t) {
    const int n = a.Rows();
    if (a.Cols() != 2 || b.Cols() != 2 || n < 2 || b.Rows() != n || !sized(t, 3, 3)) return C2D_BAD_DIMENSIONS;
    double ax = 0, ay = 0, bx = 0, by = 0;
    for (int j = 0; j < n; ++j) ax += a[j][0], ay += a[j][1], bx += b[j][0], by += b[j][1];
    ax /= n, ay /= n, bx /= n, by /= n;
    double c = 0, s = 0;
    for (int j = 0; j < n; ++j) {
        double px = a[j][0] - ax, py = a[j][1] - ay, qx = b[j][0] - bx, qy = b[j][1] - by;
        // c and s add up the dot and cross products of the centred pairs, which are proportional
        // to the cosine and sine of the best rotation. One pair (1, 0) to (0, 1) gives c = 0, s =
        // 1, a quarter turn. Dividing by r drops any difference in scale between the sets.
        c += px * qx + py * qy;
        s += px * qy - qx * py;
    }
    double r = std::sqrt(s * s + c * c);
    c /= r;
    s /= r;
    // The last column is the mean of B minus the rotated mean of A, so the centroid of A lands on
    // that of B.
    t[0][0] = c, t[0][1] = -s, t[0][2] = bx - c * ax + s * ay;
    t[1][0] = s, t[1][1] = c, t[1][2] = by - s * ax - c * ay;
    t[2][0] = 0, t[2][1] = 0, t[2][2] = 1;
    return C2D_OK;
}

int c2d_transform(const Matrix& p, const Matrix& h, Matrix& out) {
    if (p.Cols() != 2 || !sized(h, 3, 3) || !sized(out, p.Rows(), 2)) return C2D_BAD_DIMENSIONS;
    for (int j = 0; j < p.Rows(); ++j) {
        point<double> image = through(h, p[j][0], p[j][1]);
        out[j][0] = image.x;
        out[j][1] = image.y;
    }
    return C2D_OK;
}

// There is no error code here: a matrix of the wrong size gives the point back unchanged.
point<double> c2d_TransformPoint(const Matrix& h, point<double> p) {
    if (!sized(h, 3, 3)) return p;
    return through(h, p.x, p.y);
}

// Each line is a row vector multiplied from the left, so to follow points mapped by H, m has to be
// the inverse of H. With an identity m, (3, 4, 10) becomes (0.6, 0.8, 2), whose last element is
// the signed distance term of the line.
int c2d_trans_line(const Matrix& l, const Matrix& m, Matrix& out) {
    if (l.Cols() != 3 || !sized(m, 3, 3) || !sized(out, l.Rows(), 3)) return C2D_BAD_DIMENSIONS;
    for (int i = 0; i < l.Rows(); ++i) {
        double v[3];
        for (int j = 0; j < 3; ++j) v[j] = l[i][0] * m[0][j] + l[i][1] * m[1][j] + l[i][2] * m[2][j];
        double length = std::sqrt(v[0] * v[0] + v[1] * v[1]);
        if (length == 0) length = 1.0;
        for (int j = 0; j < 3; ++j) out[i][j] = v[j] / length;
    }
    return C2D_OK;
}

namespace {

// Maps a segment for each row of d through h: `ends` gives the segment's two end points
// (x0, y0, x1, y1) of a row, `measure` turns the two images into the row's result.
template <class Ends, class Measure>
int transformSegments(const Matrix& d, int cols, const Matrix& h, Matrix& out, Ends ends, Measure measure) {
    const int n = d.Rows();
    if (d.Cols() != cols || !sized(h, 3, 3) || !sized(out, n, 1)) return C2D_BAD_DIMENSIONS;
    Matrix points(2 * n, 2), images(2 * n, 2);
    if (!have(points, 2 * n, 2) || !have(images, 2 * n, 2)) return C2D_NO_MEMORY;
    // Segment i owns rows 2i and 2i + 1, and `measure` later gets the second image minus the
    // first; the order in which `ends` writes them therefore sets the direction of an angle.
    for (int i = 0; i < n; ++i) ends(d[i], points[2 * i], points[2 * i + 1]);
    int rc = c2d_transform(points, h, images);
    if (rc != C2D_OK) return rc;
    for (int i = 0; i < n; ++i)
        out[i][0] = measure(images[2 * i + 1][0] - images[2 * i][0], images[2 * i + 1][1] - images[2 * i][1]);
    return rc;
}

}  // namespace

int c2d_trans_dist(const Matrix& d, const Matrix& h, Matrix& out) {
    return transformSegments(
        d, 4, h, out,
        [](const double* row, double* a, double* b) {
            double half = 0.5 * row[0], ca = std::cos(row[1]), sa = std::sin(row[1]);
            a[0] = row[2] - half * ca, a[1] = row[3] - half * sa;
            b[0] = row[2] + half * ca, b[1] = row[3] + half * sa;
        },
        [](double dx, double dy) { return std::hypot(dx, dy); });
}

// A homography keeps lines straight, so the unit length of the segment does not affect the angle
// as long as W keeps its sign between the two ends. The result lies within -pi to pi.
int c2d_trans_angle(const Matrix& d, const Matrix& h, Matrix& out) {
    return transformSegments(
        d, 3, h, out,
        [](const double* row, double* a, double* b) {
            a[0] = row[1], a[1] = row[2];
            b[0] = row[1] + std::cos(row[0]), b[1] = row[2] + std::sin(row[0]);
        },
        [](double dx, double dy) { return std::atan2(dy, dx); });
}

int c2d_trans_factors(const Matrix& p, const Matrix& h, Matrix& out) {
    if (p.Cols() != 2 || !sized(h, 3, 3) || !sized(out, p.Rows(), 2)) return C2D_BAD_DIMENSIONS;
    for (int j = 0; j < p.Rows(); ++j) {
        double x = p[j][0], y = p[j][1];
        double X = h[0][0] * x + h[0][1] * y + h[0][2];
        double Y = h[1][0] * x + h[1][1] * y + h[1][2];
        double W = h[2][0] * x + h[2][1] * y + h[2][2];
        double w2 = W * W;
        for (int c = 0; c < 2; ++c) {
            // The quotient rule on X / W and Y / W, with column c of h as the derivatives by x (0)
            // or y (1). A plain scaling by 2 along x and 3 along y gives the factors 2 and 3.
            double dx = (h[0][c] * W - X * h[2][c]) / w2, dy = (h[1][c] * W - Y * h[2][c]) / w2;
            out[j][c] = std::sqrt(dx * dx + dy * dy);
        }
    }
    return C2D_OK;
}

int c2d_sort_8_dots(const Matrix& dots, Matrix& out, int reverse) {
    const int n = dots.Rows();
    if (n < 2 || dots.Cols() < 3 || !sized(out, n, 3)) return C2D_BAD_DIMENSIONS;
    out.Clear();
    Matrix pairs(n, 2);
    if (!have(pairs, n, 2)) return C2D_NO_MEMORY;

    double cx = 0, cy = 0, biggest = dots[0][2];
    for (int i = 0; i < n; ++i) {
        cx += dots[i][0];
        cy += dots[i][1];
        if (i > 0 && (dots[i][2] > biggest || biggest == 0)) biggest = dots[i][2];
    }
    cx /= n;
    cy /= n;
    int centre = 0;
    double nearest = std::hypot(dots[0][0] - cx, dots[0][1] - cy);
    for (int i = 1; i < n; ++i) {
        double d = std::hypot(dots[i][0] - cx, dots[i][1] - cy);
        // The size test stops a small dot near the centroid from taking over as centre: with a
        // largest size of 100, a dot of 85 can replace the current choice, one of 75 cannot.
        if (d < nearest && std::fabs(dots[i][2] - biggest) < 0.2 * biggest) {
            centre = i;
            nearest = d;
        }
    }
    // Of equally large dots the first is taken. Dots of size 0 do not qualify, and -1 remains when
    // none does.
    int second = -1;
    for (int i = 0; i < n; ++i)
        if (i != centre && dots[i][2] > 0 && (second < 0 || dots[i][2] > dots[second][2])) second = i;
    if (second < 0) return C2D_NO_SECOND_DOT;

    const double xc = dots[centre][0], yc = dots[centre][1];
    double reference = std::atan2(dots[second][1] - yc, dots[second][0] - xc) * kDegreesPerRadian;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (i == centre || i == second) continue;
        double a = std::atan2(dots[i][1] - yc, dots[i][0] - xc) * kDegreesPerRadian - reference;
        // The difference of two atan2 angles can be negative; the added turn brings it into 0 to
        // 360 so that the sort runs once round the centre. With the reference at 170 and a dot at
        // -170, -340 becomes 20.
        if (a < 0) a += 360;
        pairs[count][0] = a;
        pairs[count][1] = i;
        ++count;
    }
    if (count >= 2) {
        Matrix swap(2, 2);
        if (!have(swap, 2, 2)) return C2D_NO_MEMORY;
        // Bubble sort by angle, carrying the dot index along in column 1. Equal angles are not
        // swapped, which keeps their input order and lets the loop end.
        for (bool swapped = true; swapped;) {
            swapped = false;
            for (int k = 0; k + 1 < count; ++k) {
                if (pairs[k + 1][0] < pairs[k][0]) {
                    swap[0][0] = pairs[k][0], swap[0][1] = pairs[k][1];
                    pairs[k][0] = pairs[k + 1][0], pairs[k][1] = pairs[k + 1][1];
                    pairs[k + 1][0] = swap[0][0], pairs[k + 1][1] = swap[0][1];
                    swapped = true;
                }
            }
        }
    }
    // Copies x, y and size; further columns of `dots` are dropped. Centre and second dot differ,
    // so count is n - 2 and the rows of out are filled exactly.
    auto put = [&](int row, int dot) {
        for (int c = 0; c < 3; ++c) out[row][c] = dots[dot][c];
    };
    put(0, centre);
    put(1, second);
    // Reversed, rows 2 .. n-1 take the sorted dots from the last to the first, whatever
    // the number of dots (eight fill rows 7 down to 2).
    for (int k = 0; k < count; ++k) put(reverse ? n - 1 - k : 2 + k, static_cast<int>(pairs[k][1]));
    return C2D_OK;
}

// The sign comes from comparisons, since a difference such as 0.4 cut to int would make unequal
// values look equal.
int c2d_compare(const void* a, const void* b) {
    const double* ra = *static_cast<const double* const*>(a);
    const double* rb = *static_cast<const double* const*>(b);
    if (ra[0] < rb[0]) return -1;
    if (ra[0] > rb[0]) return 1;
    return 0;
}

void c2d_matrix_dump(const Matrix& m) {
    for (int i = 0; i < m.Rows(); ++i) {
        for (int j = 0; j < m.Cols(); ++j) std::printf("%10.5f ", m[i][j]);
        std::printf("\n");
    }
}
