/*
 * Dense matrices of doubles with arithmetic, inversion and least-squares solving, held in one
 * block that starts with a table of row pointers and continues with the elements. The block is
 * either taken from the heap or supplied by the caller, and an ownership flag decides whether it
 * is freed. A heap block that cannot be had turns the matrix into 0 x 0, so many loops take the
 * smaller of the operand and result sizes and then do nothing. The solvers build a square product
 * with the transpose, invert it in place and multiply it by the remaining factor; their results
 * are heap objects that the caller must delete, or null.
 */
#include "focus/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/debug_log.h"

namespace {

constexpr const char* kModule = "ipcore/matrix";

// Callers carry on if handleAssert returns, which is why the arithmetic below also clamps its loop
// bounds after a failed check.
void check(bool ok, int line, const char* expression) {
    if (!ok) handleAssert(kModule, line, expression);
}

size_t pointerBytes(int rows) {
    size_t bytes = sizeof(double*) * static_cast<size_t>(std::max(rows, 0));
    // Rounds up to a multiple of 8 so that the doubles behind the table are aligned: three 4-byte
    // pointers take 12 bytes and count as 16.
    return (bytes + 7) & ~size_t{7};
}

size_t elementBytes(int rows, int cols) {
    return sizeof(double) * static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(cols, 0));
}

// The vector's element i: along the row of a one-row matrix, else down column 0.
double vectorAt(const Matrix& v, int i) { return v.Rows() == 1 ? v[0][i] : v[i][0]; }
// How many elements vectorAt may read.
int readableLength(const Matrix& v) {
    if (v.Rows() == 1) return v.Cols();
    return v.Cols() >= 1 ? v.Rows() : 0;
}

}  // namespace

// The size a caller must provide for the constructor that takes a buffer. It holds no slack for
// alignment, so that buffer has to start on an 8-byte boundary.
unsigned long Matrix::BufferBytes(int rows, int cols) {
    return static_cast<unsigned long>(pointerBytes(rows) + elementBytes(rows, cols));
}

void Matrix::layOut(void* block) {
    _data = static_cast<double**>(block);
    // The first element goes to the next 8-byte boundary after the row pointers. Rows then follow
    // each other without gaps: in a 2 x 3 matrix row 1 starts at element 3.
    auto* first = reinterpret_cast<double*>(reinterpret_cast<uintptr_t>(static_cast<char*>(block) + sizeof(double*) * _dim1 + 7) &
                                            ~uintptr_t{7});
    for (int i = 0; i < _dim1; ++i) _data[i] = first + static_cast<size_t>(i) * _dim2;
}

void Matrix::release() {
    // The row table and the elements are one allocation, so a single free returns both. A caller's
    // buffer is only forgotten here.
    if (_owned && _data) std::free(_data);
    _data = nullptr;
    _owned = 0;
}

Matrix::Matrix(int rows, int cols) : _dim1(std::max(rows, 0)), _dim2(std::max(cols, 0)), _data(nullptr), _owned(0) {
    Create();
    Clear();
}

// Uses the caller's buffer without clearing the elements, so values already there show through;
// only the row pointers are written. The buffer must outlive the matrix. A null buffer gives a 0 x
// 0 matrix.
Matrix::Matrix(int rows, int cols, double** buffer)
    : _dim1(std::max(rows, 0)), _dim2(std::max(cols, 0)), _data(nullptr), _owned(0) {
    if (buffer) layOut(buffer);
    else _dim1 = _dim2 = 0;
}

Matrix::Matrix(const Matrix& that) : _dim1(that._dim1), _dim2(that._dim2), _data(nullptr), _owned(0) {
    Create();
    for (int i = 0; i < _dim1; ++i) std::memcpy(_data[i], that._data[i], sizeof(double) * _dim2);
}

Matrix::~Matrix() { release(); }

// Allocates for the current dimensions and leaves the elements uninitialised; each caller clears
// or fills them.
void Matrix::Create() {
    release();
    // The pointers, the elements and slack for the alignment gap.
    void* block = std::malloc(sizeof(double*) * static_cast<size_t>(_dim1) + elementBytes(_dim1, _dim2) + 16);
    if (!block) {
        _dim1 = _dim2 = 0;
        return;
    }
    _owned = 1;
    layOut(block);
}

Matrix& Matrix::operator=(const Matrix& that) {
    if (this == &that) return *this;
    // With equal dimensions the values are copied into the existing storage, even a caller's
    // buffer. With different ones the matrix moves to heap storage of its own.
    if (_dim1 != that._dim1 || _dim2 != that._dim2) {
        _dim1 = that._dim1;
        _dim2 = that._dim2;
        Create();
    }
    // If Create failed, this matrix is 0 x 0 by now and the minimum makes the copy a no-op.
    int rows = std::min(_dim1, that._dim1), cols = std::min(_dim2, that._dim2);
    for (int i = 0; i < rows; ++i) std::memcpy(_data[i], that._data[i], sizeof(double) * cols);
    return *this;
}

// Exact comparison without tolerance. A matrix holding a NaN equals itself through the address
// test, but not a copy of itself.
bool Matrix::operator==(const Matrix& that) const {
    if (this == &that) return true;
    if (_dim1 != that._dim1 || _dim2 != that._dim2) return false;
    for (int i = 0; i < _dim1; ++i)
        for (int j = 0; j < _dim2; ++j)
            if (_data[i][j] != that._data[i][j]) return false;
    return true;
}

Matrix Matrix::operator+(const Matrix& that) const {
    check(_dim1 == that._dim1, 124, "_dim1 == that._dim1");
    check(_dim2 == that._dim2, 125, "_dim2 == that._dim2");
    Matrix r(_dim1, _dim2);
    int rows = std::min({_dim1, that._dim1, r._dim1}), cols = std::min({_dim2, that._dim2, r._dim2});
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) r._data[i][j] = _data[i][j] + that._data[i][j];
    return r;
}

Matrix Matrix::operator-(const Matrix& that) const {
    check(_dim1 == that._dim1, 143, "_dim1 == that._dim1");
    check(_dim2 == that._dim2, 144, "_dim2 == that._dim2");
    Matrix r(_dim1, _dim2);
    int rows = std::min({_dim1, that._dim1, r._dim1}), cols = std::min({_dim2, that._dim2, r._dim2});
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) r._data[i][j] = _data[i][j] - that._data[i][j];
    return r;
}

Matrix Matrix::operator*(const Matrix& that) const {
    check(_dim2 == that._dim1, 162, "_dim2 == that._dim1");
    Matrix r(_dim1, that._dim2);
    int inner = std::min(_dim2, that._dim1);
    for (int i = 0; i < r._dim1; ++i)
        for (int j = 0; j < r._dim2; ++j) {
            double sum = 0.0;
            for (int k = 0; k < inner; ++k) sum += _data[i][k] * that._data[k][j];
            r._data[i][j] = sum;
        }
    return r;
}

// Writes into storage the caller already has and allocates nothing. There are no checks: result
// must have at least a's rows and b's columns, a's columns must match b's rows, and result must
// not be a or b, because elements are overwritten while the inputs are still being read.
void Matrix::MultiplyNoCopy(Matrix& result, const Matrix& a, const Matrix& b) {
    for (int i = 0; i < a._dim1; ++i)
        for (int j = 0; j < b._dim2; ++j) {
            double sum = 0.0;
            for (int k = 0; k < a._dim2; ++k) sum += a._data[i][k] * b._data[k][j];
            result._data[i][j] = sum;
        }
}

Matrix Matrix::Transpose() const {
    Matrix r(_dim2, _dim1);
    for (int i = 0; i < std::min(_dim1, r._dim2); ++i)
        for (int j = 0; j < std::min(_dim2, r._dim1); ++j) r._data[j][i] = _data[i][j];
    return r;
}

void Matrix::Clear() {
    for (int i = 0; i < _dim1; ++i) std::fill(_data[i], _data[i] + _dim2, 0.0);
}

int Matrix::IsIdentity() const {
    if (_dim1 != _dim2 || _dim1 < 1) return 0;
    for (int i = 0; i < _dim1; ++i)
        if (_data[i][i] != 1.0) return 0;
    return 1;
}

// A matrix that is not square stays as it is; the row count is returned either way.
int Matrix::SetIdentity() {
    if (_dim1 == _dim2 && _dim1 >= 1)
        for (int i = 0; i < _dim1; ++i)
            for (int j = 0; j < _dim2; ++j) _data[i][j] = i == j ? 1.0 : 0.0;
    return _dim1;
}

double Matrix::DotProduct(const Matrix& that) const {
    check(_dim1 == 1 || _dim2 == 1, 439, "_dim1 == 1 || _dim2 == 1");
    check(that._dim1 == 1 || that._dim2 == 1, 440, "that._dim1 == 1 || that._dim2 == 1");
    check(std::max(_dim1, _dim2) == std::max(that._dim1, that._dim2), 442,
          "max(_dim1, _dim2) == max(that._dim1, that._dim2)");
    // Row and column operands can be mixed, and the shorter length limits the sum if the checks
    // above did not stop the call.
    int n = std::min(readableLength(*this), readableLength(that));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += vectorAt(*this, i) * vectorAt(that, i);
    return sum;
}

// Applies the top-left 3 x 3 part as a projective transform to (x, y, 1) and divides by the third
// component. Smaller matrices leave the point unchanged.
void Matrix::DotProduct(point<double>& p) const {
    if (_dim1 < 3 || _dim2 < 3) return;
    double w = _data[2][0] * p.x + _data[2][1] * p.y + _data[2][2];
    double x = (_data[0][0] * p.x + _data[0][1] * p.y + _data[0][2]) / w;
    double y = (_data[1][0] * p.x + _data[1][1] * p.y + _data[1][2]) / w;
    // Written only now, since both results need the old x and y.
    p.x = x;
    p.y = y;
}

Matrix Matrix::CrossProduct(const Matrix& that) const {
    check(_dim1 == 1 || _dim2 == 1, 527, "_dim1 == 1 || _dim2 == 1");
    check(_dim1 == 3 || _dim2 == 3, 528, "_dim1 == 3 || _dim2 == 3");
    check(that._dim1 == 1 || that._dim2 == 1, 530, "that._dim1 == 1 || that._dim2 == 1");
    check(that._dim1 == 3 || that._dim2 == 3, 531, "that._dim1 == 3 || that._dim2 == 3");
    // Missing elements of a short operand count as 0.
    auto at = [](const Matrix& v, int i) {
        if (v._dim1 == 1) return i < v._dim2 ? v._data[0][i] : 0.0;
        return i < v._dim1 && v._dim2 > 0 ? v._data[i][0] : 0.0;
    };
    double a[3] = {at(*this, 0), at(*this, 1), at(*this, 2)};
    double b[3] = {at(that, 0), at(that, 1), at(that, 2)};
    double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    // The result is a row only when both operands are rows, otherwise a column. For example (1, 0,
    // 0) x (0, 1, 0) gives (0, 0, 1).
    bool row = _dim1 == 1 && that._dim1 == 1;
    Matrix r(row ? 1 : 3, row ? 3 : 1);
    for (int i = 0; i < 3 && i < std::max(r._dim1, r._dim2); ++i) (row ? r._data[0][i] : r._data[i][0]) = c[i];
    return r;
}

void Matrix::Display() const {
    char line[160];
    std::snprintf(line, sizeof line, "Matrix: dim1=%d x dim2=%d\n", _dim1, _dim2);
    std::printf("%s", line);
    static const char* const kSeparators[] = {"", ",   ", ",    "};
    // Prints the top-left 3 x 3 corner at most; kSeparators has one entry for each of those
    // columns.
    for (int i = 0; i < std::min(_dim1, 3); ++i) {
        int n = std::snprintf(line, sizeof line, "    [ ");
        for (int j = 0; j < std::min(_dim2, 3); ++j)
            n += std::snprintf(line + n, sizeof line - n, "%s%7.3f", kSeparators[j], _data[i][j]);
        std::snprintf(line + n, sizeof line - n, " ]\n");
        std::printf("%s", line);
    }
}

// Gauss-Jordan elimination in place, with the pivot searched in the whole remaining submatrix. For
// rows (0, 2) and (1, 0) the first pivot is 2, found in column 1; the exchange makes the next
// pivot -1, so det is -2 and the inverse has rows (0, 1) and (0.5, 0). On a singular matrix it
// returns -1 with det 0 and leaves the elements partly reduced, so callers that still need the
// original must pass a copy.
int Matrix::Inverse(double& det) {
    check(_dim1 == _dim2, 336, "_dim1 == _dim2");
    det = 0.0;
    if (_dim1 != _dim2) return -1;
    const int n = _dim1;
    int* rowChoice = static_cast<int*>(std::malloc(sizeof(int) * std::max(n, 1)));
    int* colChoice = static_cast<int*>(std::malloc(sizeof(int) * std::max(n, 1)));
    if (!rowChoice || !colChoice) {
        std::free(rowChoice);
        std::free(colChoice);
        return -1;
    }
    double** a = _data;
    double running = 1.0;
    for (int k = 0; k < n; ++k) {
        rowChoice[k] = colChoice[k] = k;
        double pivot = a[k][k];
        for (int j = k; j < n; ++j)
            for (int i = k; i < n; ++i)
                if (std::fabs(a[j][i]) > std::fabs(pivot)) {
                    pivot = a[j][i];
                    rowChoice[k] = j;
                    colChoice[k] = i;
                }
        if (pivot == 0.0) {
            std::free(rowChoice);
            std::free(colChoice);
            return -1;
        }
        // Interchanges with a sign change keep the product of the pivots the determinant.
        int r = rowChoice[k];
        if (r > k)
            for (int j = 0; j < n; ++j) {
                double t = a[k][j];
                a[k][j] = a[r][j];
                a[r][j] = -t;
            }
        int c = colChoice[k];
        if (c > k)
            for (int j = 0; j < n; ++j) {
                double t = a[j][k];
                a[j][k] = a[j][c];
                a[j][c] = -t;
            }
        // The order of these steps matters: the pivot column is scaled first, the other rows are
        // then updated with the still undivided pivot row, and only afterwards is that row divided
        // and the pivot replaced by its reciprocal.
        for (int i = 0; i < n; ++i)
            if (i != k) a[i][k] /= -pivot;
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            for (int j = 0; j < n; ++j)
                if (j != k) a[i][j] += a[i][k] * a[k][j];
        }
        for (int j = 0; j < n; ++j)
            if (j != k) a[k][j] /= pivot;
        running *= pivot;
        a[k][k] = 1.0 / pivot;
    }
    // Undoes the exchanges in reverse order. A row exchange in the matrix becomes a column
    // exchange in the inverse and the other way round, with the sign change carried along. The
    // last step had nothing left to exchange, so this starts at n - 2.
    for (int k = n - 2; k >= 0; --k) {
        int r = rowChoice[k];
        if (r > k)
            for (int j = 0; j < n; ++j) {
                double t = a[j][k];
                a[j][k] = -a[j][r];
                a[j][r] = t;
            }
        int c = colChoice[k];
        if (c > k)
            for (int j = 0; j < n; ++j) {
                double t = a[k][j];
                a[k][j] = -a[c][j];
                a[c][j] = t;
            }
    }
    std::free(rowChoice);
    std::free(colChoice);
    det = running;
    return 0;
}

Matrix Matrix::InvertRigid(int* status) const {
    check(_dim1 == _dim2, 664, "_dim1 == _dim2");
    check(_dim1 == 3 || _dim1 == 4, 665, "_dim1 == 3 || _dim1 == 4");
    Matrix r(_dim1, _dim2);
    // Failure is the default; returns before the end hand back the zero-filled r unless the
    // general inverse succeeds.
    if (status) *status = -1;
    if (_dim1 != _dim2 || (_dim1 != 3 && _dim1 != 4) || r._dim1 != _dim1) return r;
    const double* const* m = _data;
    if (_dim1 == 3) {
        // Only the length of the first row's two rotation elements is tested, to within 0.001 of
        // 1, to choose between the short form and the general inverse.
        double length = std::sqrt(m[0][0] * m[0][0] + m[0][1] * m[0][1]);
        if (length <= 0.999 || length >= 1.001) {
            // Not a rotation: the general inverse, or nothing when there is none.
            Matrix g(*this);
            double det = 0;
            if (g.Rows() != 3 || g.Inverse(det) != 0) return r;
            if (status) *status = 0;
            return g;
        }
        r._data[0][0] = m[0][0];
        r._data[0][1] = m[1][0];
        r._data[1][0] = m[0][1];
        r._data[1][1] = m[1][1];
        // The inverse of a rotation R with shift t is the transpose of R with shift -(transpose of
        // R) t. A quarter turn with rows (0, -1) and (1, 0) and shift (5, 2) gets the shift (-2,
        // 5).
        r._data[0][2] = -(m[0][0] * m[0][2] + m[1][0] * m[1][2]);
        r._data[1][2] = -(m[0][1] * m[0][2] + m[1][1] * m[1][2]);
        r._data[2][2] = 1.0;
    } else {
        // The 4 x 4 case relies on the caller for a pure rotation in the upper 3 x 3 part; the
        // bottom row is not read and comes out as 0, 0, 0, 1.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r._data[i][j] = m[j][i];
        for (int i = 0; i < 3; ++i) r._data[i][3] = -(m[0][i] * m[0][3] + m[1][i] * m[1][3] + m[2][i] * m[2][3]);
        r._data[3][3] = 1.0;
    }
    if (status) *status = 0;
    return r;
}

namespace {

// product^-1 x right or left x product^-1, on the heap; null when the product is singular
// or storage runs out.
Matrix* invertAndMultiply(Matrix& product, const Matrix& other, bool inverseFirst, double& det) {
    // The row test is needed because Inverse reports success for a 0 x 0 matrix, which is also
    // what a product becomes when its storage could not be had. In that case det is not written.
    // The product itself is overwritten by its inverse.
    if (product.Rows() == 0 || product.Inverse(det) != 0) return nullptr;
    int rows = inverseFirst ? product.Rows() : other.Rows();
    Matrix* r = new (std::nothrow) Matrix(inverseFirst ? product * other : other * product);
    if (r && r->Rows() != rows) {   // its storage could not be had
        delete r;
        r = nullptr;
    }
    return r;
}

}  // namespace

// Least-squares X for X A = B, where A is this matrix: B At (A At)^-1. B needs as many columns as
// A, and the rows of A must be linearly independent, otherwise the result is null.
Matrix* Matrix::SolveA(const Matrix& b) const {
    Matrix t = Transpose();
    Matrix product = *this * t;
    double det = 0;
    return invertAndMultiply(product, b * t, false, det);
}

// Least-squares X for A X = B: (At A)^-1 At B. B needs as many rows as A, and the columns of A
// must be independent. With A a column of three ones and B = (1, 2, 3), the product is 3 and At B
// is 6, giving X = 2, the mean.
Matrix* Matrix::SolveB(const Matrix& b) const {
    Matrix t = Transpose();
    Matrix product = t * *this;
    double det = 0;
    return invertAndMultiply(product, t * b, true, det);
}

// Left pseudo-inverse (At A)^-1 At, for independent columns. det is the determinant of At A, not
// of this matrix.
Matrix* Matrix::Pseudo1(double& det) const {
    Matrix t = Transpose();
    Matrix product = t * *this;
    return invertAndMultiply(product, t, true, det);
}

// Right pseudo-inverse At (A At)^-1, for independent rows; det belongs to A At.
Matrix* Matrix::Pseudo2(double& det) const {
    Matrix t = Transpose();
    Matrix product = *this * t;
    return invertAndMultiply(product, t, false, det);
}
