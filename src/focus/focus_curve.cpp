/*
 * Evaluates a four-parameter curve and its partial derivatives at the current guesses, and derives
 * one Gauss-Newton correction from four stored points. The guesses and points start at zero, so
 * SetInitialGuess and InputDataSet have to come before DoCurveMatch. The matrices of a step belong
 * to the object and live until the next step or its destruction, while the matrix from Delta_Fx
 * belongs to whoever calls it.
 */
#include "focus/focus_curve.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

CFocusCurve TheCurveMatcher;

namespace {

// Copies the bit pattern, where a cast would convert the number: 0x3F800000 becomes 1.0 and not
// 1065353216.0.
float wordToFloat(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

// A new matrix that got its storage, else null.
Matrix* newMatrix(int rows, int cols) {
    Matrix* m = new (std::nothrow) Matrix(rows, cols);
    // The nothrow new reports only a failure to get the object itself, so a size other than the
    // one asked for counts as failed too.
    if (m && (m->Rows() != rows || m->Cols() != cols)) {
        delete m;
        m = nullptr;
    }
    return m;
}

Matrix* newCopy(const Matrix& from) {
    Matrix* m = new (std::nothrow) Matrix(from);
    if (m && (m->Rows() != from.Rows() || m->Cols() != from.Cols())) {
        delete m;
        m = nullptr;
    }
    return m;
}

}  // namespace

CFocusCurve::CFocusCurve()
    : guessA(0), guessB(0), guessC(0), guessD(0), point{}, residual(0), delta(nullptr), row(nullptr),
      normal(nullptr), normalInverse(nullptr), jacobian(nullptr), jacobianT(nullptr), step(nullptr),
      minusPiOver4(-M_PI / 4), minusThreePiOver4(-3 * M_PI / 4) {}

CFocusCurve::~CFocusCurve() { releaseMatrices(); }

void CFocusCurve::releaseMatrices() {
    // Walks the addresses of the pointers so that each can be nulled; a second release then
    // deletes null and does nothing.
    for (Matrix** m : {&delta, &row, &normal, &normalInverse, &jacobian, &jacobianT, &step}) {
        delete *m;
        *m = nullptr;
    }
}

void CFocusCurve::SetInitialGuess(float a, float b, float c, float d) {
    guessA = a;
    guessB = b;
    guessC = c;
    guessD = d;
}

void CFocusCurve::InputDataSet(float y1, int32_t x1, float y2, int32_t x2, float y3, int32_t x3, float y4,
                               int32_t x4) {
    point[0] = {y1, x1};
    point[1] = {y2, x2};
    point[2] = {y3, x3};
    point[3] = {y4, x4};
}

double CFocusCurve::power(float x) const { return std::pow(static_cast<double>(x), static_cast<double>(guessD)); }

float CFocusCurve::DoMMF(float x) const {
    // When x^D equals guessB the result lies midway between guessA and guessC: with A 10, B 2, C 0
    // and x^D 2 it is 20 / 4 = 5.
    double p = power(x);
    return static_cast<float>((guessC * p + static_cast<double>(guessA) * guessB) / (guessB + p));
}

float CFocusCurve::DoJ_A(float x) const { return static_cast<float>(guessB / (power(x) + guessB)); }

float CFocusCurve::DoJ_B(float x) const {
    double p = power(x), q = p + guessB;
    return static_cast<float>(-(static_cast<double>(guessC) - guessA) * p / (q * q));
}

float CFocusCurve::DoJ_C(float x) const {
    double p = power(x);
    return static_cast<float>(p / (p + guessB));
}

float CFocusCurve::DoJ_D(float x) const {
    double p = power(x), q = p + guessB;
    // The logarithm needs x above zero, so the data points must have positive distances.
    return static_cast<float>((static_cast<double>(guessC) - guessA) * guessB * p * std::log(static_cast<double>(x)) /
                              (q * q));
}

float CFocusCurve::F_of_x() const {
    float sum = 0;
    // Signed differences cancel: +0.5 and -0.5 sum to 0, so a small sum does not prove a close
    // fit.
    for (const DataPoint& p : point) sum += DoMMF(static_cast<float>(p.distance)) - p.diopter;
    return sum;
}

Matrix* CFocusCurve::Delta_Fx() const {
    Matrix* j = newMatrix(4, 4);
    if (!j) return nullptr;
    for (int i = 0; i < 4; ++i) {
        float x = static_cast<float>(point[i].distance);
        (*j)[i][0] = DoJ_A(x);
        (*j)[i][1] = DoJ_B(x);
        (*j)[i][2] = DoJ_C(x);
        (*j)[i][3] = DoJ_D(x);
    }
    return j;
}

int CFocusCurve::DoCurveMatch() {
    releaseMatrices();
    delta = newMatrix(4, 1);
    if (!delta) {
        std::printf("failed new matrix create\r\n");
        return -1;
    }
    row = newMatrix(1, 4);
    if (!row) {
        std::printf("failed new Transpose matrix create\r\n");
        return -1;
    }
    jacobian = Delta_Fx();
    // Each matrix is built from the one before it, and the chain stops at the first null, so no
    // null pointer is dereferenced. The normal matrix is copied first because Inverse works in
    // place.
    if (!jacobian || !(jacobianT = newCopy(jacobian->Transpose())) || !(normal = newCopy(*jacobianT * *jacobian)) ||
        !(normalInverse = newCopy(*normal))) {
        std::printf("failed new matrix create\r\n");
        return -1;
    }
    for (int i = 0; i < 4; ++i)
        (*delta)[i][0] = DoMMF(static_cast<float>(point[i].distance)) - point[i].diopter;
    residual = F_of_x();
    double det = 0;
    if (normalInverse->Inverse(det) != 0) return -2;
    // The least-squares correction: -(J^T J)^-1 J^T r.
    Matrix correction = *normalInverse * (*jacobianT * *delta);
    if (!(step = newMatrix(4, 1))) {
        std::printf("failed new matrix create\r\n");
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        (*step)[i][0] = -correction[i][0];
        (*row)[0][i] = -correction[i][0];
    }
    return 0;
}

void LowlevSetInitialGuess(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    TheCurveMatcher.SetInitialGuess(wordToFloat(a), wordToFloat(b), wordToFloat(c), wordToFloat(d));
}

void LowlevDataSet(uint32_t y1, uint32_t x1, uint32_t y2, uint32_t x2, uint32_t y3, uint32_t x3, uint32_t y4,
                   uint32_t x4) {
    // Only the diopter words hold float bits; the distance words are plain integers and are cast.
    TheCurveMatcher.InputDataSet(wordToFloat(y1), static_cast<int32_t>(x1), wordToFloat(y2), static_cast<int32_t>(x2),
                                 wordToFloat(y3), static_cast<int32_t>(x3), wordToFloat(y4), static_cast<int32_t>(x4));
}
