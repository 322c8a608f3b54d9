// The maths library's dense matrix of doubles, used by the focus-curve fit and the
// two-dimensional calibration maths.
//
// Storage is one block: the row pointers, then the elements row after row from the
// first 8-byte boundary after them, so a row is one contiguous array (m[i][j] is row
// i, column j). A matrix owns its block, or lays itself into a buffer its caller
// supplies (MultiplyNoCopy and that constructor let iterative fits reuse storage). An
// owned block that cannot be allocated leaves a 0 x 0 matrix, which callers see by its
// dimensions. Arithmetic returns new matrices by value; the solvers and
// pseudo-inverses return a matrix from the heap (the caller deletes it) or null.
//
// Broken preconditions (mismatched dimensions) are reported through handleAssert with
// the module name "ipcore/matrix" and the operation carries on over the elements both
// operands have; nothing reads or writes outside either operand. A matrix belongs to
// the one task that computes with it.
#pragma once

#include <cstdint>

template <class T> struct point {
    T x;
    T y;
};

class Matrix {
public:
    // rows x cols, owned, every element 0.0.
    explicit Matrix(int rows, int cols);
    // rows x cols laid into the caller's buffer, which must hold the row pointers, the
    // gap to the next 8-byte boundary and the elements; not cleared, not freed.
    explicit Matrix(int rows, int cols, double** buffer);
    Matrix(const Matrix& that);
    ~Matrix();

    // Bytes a caller's buffer needs for rows x cols.
    static unsigned long BufferBytes(int rows, int cols);

    // Frees an owned block and allocates a new one for the current dimensions (elements
    // undefined).
    void Create();
    Matrix& operator=(const Matrix& that);
    bool operator==(const Matrix& that) const;
    Matrix operator+(const Matrix& that) const;
    Matrix operator-(const Matrix& that) const;
    Matrix operator*(const Matrix& that) const;
    // result = a x b; result must already be a's rows by b's columns (not checked).
    static void MultiplyNoCopy(Matrix& result, const Matrix& a, const Matrix& b);
    Matrix Transpose() const;
    void Clear();
    // 1 when square, at least 1 x 1 and every diagonal element is exactly 1.0 (the
    // other elements are not looked at).
    int IsIdentity() const;
    // The identity when square and not empty, else unchanged; returns the rows.
    int SetIdentity();
    // Both vectors of one length: the sum of their products (0.0 for length 0). A
    // one-row matrix is read along its row, any other down its first column.
    double DotProduct(const Matrix& that) const;
    // This 3 x 3 as a plane projective transform of p, in place (w not checked).
    void DotProduct(point<double>& p) const;
    // 3-vectors: a x b; one row when both have one row, else one column.
    Matrix CrossProduct(const Matrix& that) const;
    // "Matrix: dim1=%d x dim2=%d" and the top-left 3 x 3 block (what there is of it).
    void Display() const;

    // Gauss-Jordan inversion in place with full pivoting. 0 with the determinant in det;
    // -1 with det 0.0 when the matrix is singular (left partly reduced), not square, or
    // the working index arrays cannot be had (then unchanged).
    int Inverse(double& det);
    // Inverse of a 3 x 3 or 4 x 4 rigid transform [R t; 0 1]. A 3 x 3 whose first row
    // does not start with a unit 2-vector (length outside 0.999..1.001) is inverted in
    // general instead. With *status (when given) 0; -1 and a zero matrix when the
    // general inverse is singular or the matrix is not 3 x 3 or 4 x 4.
    Matrix InvertRigid(int* status = nullptr) const;
    // Least squares X with X A = B: (B A^T)(A A^T)^-1, A this matrix; null when singular.
    Matrix* SolveA(const Matrix& b) const;
    // Least squares X with A X = B: (A^T A)^-1 A^T B; null when singular.
    Matrix* SolveB(const Matrix& b) const;
    // Left pseudo-inverse (A^T A)^-1 A^T and right pseudo-inverse A^T (A A^T)^-1, with
    // the determinant of the inverted product; null when singular.
    Matrix* Pseudo1(double& det) const;
    Matrix* Pseudo2(double& det) const;

    int Rows() const { return _dim1; }
    int Cols() const { return _dim2; }
    double* operator[](int row) { return _data[row]; }
    const double* operator[](int row) const { return _data[row]; }

private:
    void layOut(void* block);
    void release();

    int _dim1;
    int _dim2;
    double** _data;
    uint8_t _owned;
};
