// Levenberg-Marquardt least-squares solver of the peak fitter.
//
// Parameter vectors, parameter lists and matrices are indexed from 1 as in
// the model layouts: a parameter vector has kMaxPar + 1 entries (entry 0 is
// unused), a matrix is kMaxPar x kMaxPar stored column by column.  Data
// windows (x, y, sig) are plain arrays of N points, point i at index i - 1.
#pragma once

#include <string>

namespace plosk::fit {

inline constexpr int kMaxPar = 80;     // parameter vector, matrix dimension
inline constexpr int kMaxPoints = 65536;

// An 80 x 80 matrix, column by column, indexed from 1.
struct Mat {
  double v[kMaxPar * kMaxPar] = {};
  double& operator()(int i, int j) { return v[(i - 1) + (j - 1) * kMaxPar]; }
  double operator()(int i, int j) const { return v[(i - 1) + (j - 1) * kMaxPar]; }
};

// Vectors indexed 1 .. kMaxPar.
using ParVector = double[kMaxPar + 1];
using ParList = int[kMaxPar + 1];

// A model: its value at abscissa x and its derivatives by all ma parameters
// (dyda[1..ma]); npk peaks, nbk background coefficients.  The curves and the
// two counts are passed through and read by no model.
using ModelFunction = void (*)(double x, const double* a, double* y, double* dyda, int ma, int npk, int nbk,
                               const double* pcurve, const double* bcurve, int n1, int n2);

// State of one fit kept from one step to the next.
struct StepState {
  double ochisq = 0;
  ParVector atry = {};
  ParVector beta = {};
  ParVector da = {};
};

// How a fit ended.  Unless ierr is set, the covariance matrix is that of
// the parameters returned, converged or not.
struct SearchOutcome {
  int ierr = 0;             // 0; 1 bad parameter list or singular pivot; 2 singular system
  int steps = 0;            // steps made after the initialisation
  bool converged = false;   // the fit ended at its minimum (the gradient test held)
};

// Curvature matrix, gradient and chi-square (per point) of the parameters.
void mrqcof(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig, int ndata,
            const double* a, int ma, const int* lista, int mfit, Mat& alpha, double* beta, int nalp, double& chisq,
            ModelFunction funcs, int npk, int nbk);

// One damped step (alamda < 0: initialise; alamda == 0: covariance step).
void mrqmin(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig, int ndata,
            double* a, int ma, int* lista, int mfit, Mat& covar, Mat& alpha, int nalp, double& chisq,
            ModelFunction funcs, int npk, int nbk, double& alamda, int& ierr, StepState& state);

// A whole fit, with its progress lines appended to `report`.
SearchOutcome search(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig,
                     int ndata, double* a, int ma, int* lista, int mfit, Mat& covar, Mat& alpha, int nalp,
                     double& chisq, ModelFunction funcs, int npk, int nbk, double& alamda, std::string& report);

// Gauss-Jordan elimination with full pivoting: a (order n, leading dimension
// np) is replaced by its inverse, the m right-hand sides in b (leading
// dimension np) by the solutions.  Returns the error indicator (1: singular).
int gaussj(double* a, int n, int np, double* b, int m, int mp);
inline int gaussj(Mat& a, int n, double* b) { return gaussj(a.v, n, kMaxPar, b, 1, 1); }

// Spreads the covariances of the mfit varied parameters over the ma x ma
// matrix; rows and columns of held parameters become 0.
void covsrt(Mat& covar, int ncvm, int ma, const int* lista, int mfit);

}  // namespace plosk::fit
