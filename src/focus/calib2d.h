// Plane-to-plane calibration maths: fits of a projective transform (a 3 x 3 homography)
// and of a rigid transform between two sets of matched 2-D points, the mapping of
// points, lines, lengths, angles and local scale through a homography, and the order of
// the dots of an eight-dot calibration pattern.
//
// Point sets at the interface are N x 2 matrices, one point (x, y) per row; the fit
// itself works on 2 x N sets (one point per column). A homography H maps (x, y) to
// (X / W, Y / W) with (X, Y, W) = H (x, y, 1); fitted ones have h22 = 1.0 exactly.
// The caller makes every output matrix with its size; an output of the wrong size is
// refused (-201001) before anything is written. A failed call leaves the outputs as
// they were, except those of steps that had already finished. Nothing checks that a W
// or a normalising length is non-zero, except c2d_trans_line and the h22 of the
// inverse in c2d_cal: a zero gives the infinities or NaNs of the division.
#pragma once

#include "focus/matrix.h"

constexpr int C2D_OK = 0;
constexpr int C2D_NO_INVERSE = -1;             // c2d_cal: the fitted H has no inverse
constexpr int C2D_BAD_DIMENSIONS = -201001;    // wrong sizes or too few points
constexpr int C2D_NO_MEMORY = -201002;         // a working matrix could not be had
constexpr int C2D_SINGULAR_START = -201006;    // the linear start of the fit is singular
constexpr int C2D_SINGULAR_STEP = -201007;     // a Gauss-Newton step is singular
constexpr int C2D_NO_SECOND_DOT = -201009;     // c2d_sort_8_dots: no dot with a size

// Fits H (3 x 3) mapping the points of B onto those of A (both N x 2, N at least 4, no
// three on a line), and its inverse Hinv (normalised to h22 = 1 when that element is
// not 0). With the inverse: the largest and the mean distance between A and the images
// of B, the index of the first largest, and the residuals A - H(B) (2 x N, optional).
// C2D_OK, C2D_NO_INVERSE (H and the residuals stored, the errors not), or a fit code.
int c2d_cal(const Matrix& a, const Matrix& b, Matrix& h, Matrix& hInverse, double& maxError, double& meanError,
            long& maxIndex, Matrix* residuals);
// Fits H (3 x 3) mapping P onto Q (both 2 x N, N at least 4): a linear least-squares
// start on the centred sets, six Gauss-Newton steps, the centring undone; the residuals
// Q - H(P) (2 x N).
int c2d_gen_cal(const Matrix& p, const Matrix& q, Matrix& h, Matrix& residuals);
// The least-squares rotation and translation T (3 x 3) mapping A onto B (N x 2 each, N
// at least 2).
int c2d_get_coord_trans(const Matrix& a, const Matrix& b, Matrix& t);

// Every point of P (N x 2) through H into out (N x 2).
int c2d_transform(const Matrix& p, const Matrix& h, Matrix& out);
point<double> c2d_TransformPoint(const Matrix& h, point<double> p);
// Lines a x + b y + c = 0 (rows of L, N x 3) times M (3 x 3), each divided by the length
// of its first two elements (1.0 when that is 0), into out (N x 3).
int c2d_trans_line(const Matrix& l, const Matrix& m, Matrix& out);
// Lengths: rows (length, angle in radians, centre x, centre y) of D (N x 4); out (N x 1)
// the length between the images of the two end points.
int c2d_trans_dist(const Matrix& d, const Matrix& h, Matrix& out);
// Angles: rows (angle in radians, x, y) of D (N x 3); out (N x 1) the angle of the image
// of the unit segment from (x, y) in that direction.
int c2d_trans_angle(const Matrix& d, const Matrix& h, Matrix& out);
// The local scale of H at each point of P (N x 2): out (N x 2) the lengths of the image
// point's derivatives along x and along y.
int c2d_trans_factors(const Matrix& p, const Matrix& h, Matrix& out);
// Orders the dots (rows x, y, size of `dots`, N x at least 3, N at least 2) into out
// (N x 3): the centre dot (nearest the centroid among those within 20% of the largest
// size), the largest other dot, then the rest by their angle about the centre from the
// largest one, ascending, or descending with `reverse`.
int c2d_sort_8_dots(const Matrix& dots, Matrix& out, int reverse);
// The mean of each coordinate of X (d x N) into centre (d x 1), X minus it into
// centred (d x N).
int c2d_center(const Matrix& x, Matrix& centre, Matrix& centred);
// For the C library sort: two row pointers (double**) by their first element.
int c2d_compare(const void* a, const void* b);
// Each element "%10.5f ", a line end after each row.
void c2d_matrix_dump(const Matrix& m);

// The steps of the fit (caller-made matrices of the sizes given).
// Six Gauss-Newton steps on H from homogeneous sets Pw, Qw (3 x N). 0, -201002 or -201007.
int c2d_bilin_loop(const Matrix& pw, const Matrix& qw, Matrix& h);
// The Jacobian J (2N x 8) at the images Y = H Pw (3 x N).
void c2d_mfromwcowc(const Matrix& pw, const Matrix& y, Matrix& j);
// The residual r (2N x 1) of Qw against the images Y.
void c2d_rhsdifbilin(const Matrix& qw, const Matrix& y, Matrix& r);
// The correction d (8 x 1) as a 3 x 3 matrix with 0 in its corner.
void c2d_getdmat(const Matrix& d, Matrix& dm);
// H += the correction matrix.
void c2d_getbttrbilin(Matrix& h, const Matrix& dm);
// H = Tq H Tp for the centres cP, cQ (2 x 1), then normalised to h22 = 1.
void c2d_rcntr_2d_2d(Matrix& h, const Matrix& cp, const Matrix& cq);
// residuals (2 x N) = Q - H(P), P and Q 2 x N.
void c2d_g2dfom(const Matrix& p, const Matrix& q, const Matrix& h, Matrix& residuals);
