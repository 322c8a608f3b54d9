// The focus-curve matcher: the building block for fitting the lens curve of the focus
// model, d(x) = (C x^D + A B) / (B + x^D), to four measured (diopter, distance) points
// by Gauss-Newton. One step: the Jacobian J of the four points (rows) by the four
// parameters (columns), the residual vector r_i = d(x_i) - y_i, and the correction
// step = -(J^T J)^-1 J^T r; a caller adds `step` to the guesses and repeats. The curve
// in use at run time comes from the factory record; nothing in the reader runs a fit.
#pragma once

#include <cstdint>

#include "focus/matrix.h"

class CFocusCurve {
public:
    CFocusCurve();
    ~CFocusCurve();
    CFocusCurve(const CFocusCurve&) = delete;
    CFocusCurve& operator=(const CFocusCurve&) = delete;

    void SetInitialGuess(float a, float b, float c, float d);
    // Diopters y at distances x (millimetres, zero offset included).
    void InputDataSet(float y1, int32_t x1, float y2, int32_t x2, float y3, int32_t x3, float y4, int32_t x4);

    // The curve at the guesses, and its derivatives by A, B, C and D.
    float DoMMF(float x) const;
    float DoJ_A(float x) const;
    float DoJ_B(float x) const;
    float DoJ_C(float x) const;
    float DoJ_D(float x) const;
    // The sum of d(x_i) - y_i over the four points.
    float F_of_x() const;
    // A new 4 x 4 matrix, row i the derivatives at x_i (the caller deletes it).
    Matrix* Delta_Fx() const;
    // One Gauss-Newton step from the guesses: fills jacobian, jacobianT, normal
    // (J^T J), normalInverse, delta (the residual vector, 4 x 1), residual and step
    // (the correction to A..D, 4 x 1). 0; -1 when a matrix cannot be had ("failed new
    // matrix create"), -2 when the normal equations are singular (step stays null). The
    // guesses are not changed.
    int DoCurveMatch();

    float guessA, guessB, guessC, guessD;
    struct DataPoint {
        float diopter;
        int32_t distance;
    } point[4];
    float residual;
    Matrix* delta;          // residuals d(x_i) - y_i (4 x 1)
    Matrix* row;            // the correction as a row (1 x 4)
    Matrix* normal;
    Matrix* normalInverse;
    Matrix* jacobian;
    Matrix* jacobianT;
    Matrix* step;           // the correction to A, B, C, D (4 x 1)
    double minusPiOver4, minusThreePiOver4;

private:
    double power(float x) const;   // x^D at the guesses, in double precision
    void releaseMatrices();
};

extern CFocusCurve TheCurveMatcher;

// The same on TheCurveMatcher, for callers without objects; the values come as the
// 32-bit words of the floats (and the ints of the distances).
void LowlevSetInitialGuess(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
void LowlevDataSet(uint32_t y1, uint32_t x1, uint32_t y2, uint32_t x2, uint32_t y3, uint32_t x3, uint32_t y4,
                   uint32_t x4);
