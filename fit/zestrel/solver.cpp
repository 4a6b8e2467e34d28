#include "solver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "format.h"

namespace plosk::fit {

namespace {

// The constants of the method are single-precision values.
constexpr double kLambdaStart = static_cast<double>(0.001f);
constexpr double kLambdaDown = static_cast<double>(0.1f);
constexpr double kLambdaUp = 10.0;
constexpr double kStopRatio = static_cast<double>(0.001f);
// The gradient test: the decrease of the chi-square sum that one more full
// step may still make, in units of the chi-square per point (about 1 for a
// fit whose errors describe its residuals; a poorer fit, whose parameters
// are known less well, is measured in its own scale).  Below kFlat a fit is
// at its minimum and stops; after the last step it is still called
// converged below kFlatAtLimit, a shift of the parameters of less than a
// quarter of their errors.
constexpr double kFlat = 1e-3;
constexpr double kFlatAtLimit = 0.05;
constexpr double kTinyPivot = static_cast<double>(1e-20f);
constexpr int kMaxSteps = 100;
constexpr int kMaxOrder = 100;

void progress(std::string& report, int step, double chisq, double alamda) {
  report += " IT =" + fmt_i(step, 5) + "  CHISQ =" + fmt_f(chisq, 12, 4) + "  L =" + fmt_e(alamda, 10, 2) + "\n";
}

}  // namespace

void mrqcof(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig, int ndata,
            const double* a, int ma, const int* lista, int mfit, Mat& alpha, double* beta, int /*nalp*/, double& chisq,
            ModelFunction funcs, int npk, int nbk) {
  for (int j = 1; j <= mfit; ++j) {
    for (int k = 1; k <= j; ++k) alpha(j, k) = 0;
    beta[j] = 0;
  }
  chisq = 0;
  ParVector dyda = {};
  // Most derivatives of a peak model are exactly 0 away from the peak.  The
  // sums only gather the non-zero ones; the zero terms would add exactly 0,
  // so the result is the same as the full V x V accumulation (which runs
  // whenever a value is not finite, where 0 times it would not be 0).
  int idx[kMaxPar + 1];
  double wt[kMaxPar + 1], dv[kMaxPar + 1];
  for (int i = 0; i < ndata; ++i) {
    double ymod = 0;
    funcs(x[i], a, &ymod, dyda, ma, npk, nbk, pcurve, bcurve, ndata, ndata);
    const double sig2i = 1.0 / (sig[i] * sig[i]);
    const double dy = y[i] - ymod;
    bool finite = std::isfinite(sig2i) && std::isfinite(dy);
    int nz = 0;
    for (int j = 1; j <= mfit; ++j) {
      const double d = dyda[lista[j]];
      if (d == 0.0) continue;
      idx[nz] = j;
      dv[nz] = d;
      wt[nz] = d * sig2i;
      finite = finite && std::isfinite(wt[nz]) && std::isfinite(d);
      ++nz;
    }
    if (finite) {
      for (int p = 0; p < nz; ++p) {
        const int j = idx[p];
        const double w = wt[p];
        for (int q = 0; q <= p; ++q) alpha(j, idx[q]) += w * dv[q];
        beta[j] += dy * w;
      }
    } else {
      for (int j = 1; j <= mfit; ++j) {
        const double w = dyda[lista[j]] * sig2i;
        for (int k = 1; k <= j; ++k) alpha(j, k) += w * dyda[lista[k]];
        beta[j] += dy * w;
      }
    }
    chisq += dy * dy * sig2i;
  }
  chisq /= static_cast<double>(static_cast<float>(ndata));
  for (int j = 2; j <= mfit; ++j)
    for (int k = 1; k < j; ++k) alpha(k, j) = alpha(j, k);
}

void mrqmin(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig, int ndata,
            double* a, int ma, int* lista, int mfit, Mat& covar, Mat& alpha, int nalp, double& chisq,
            ModelFunction funcs, int npk, int nbk, double& alamda, int& ierr, StepState& st) {
  ierr = 0;
  if (alamda < 0) {
    if (ma < 1 || ma > kMaxPar || mfit < 0 || mfit > ma) {
      ierr = 1;
      return;
    }
    int kk = mfit + 1;
    for (int j = 1; j <= ma; ++j) {
      int ihit = 0;
      for (int k = 1; k <= mfit; ++k)
        if (lista[k] == j) ++ihit;
      if (ihit > 1) {
        ierr = 1;
        return;
      }
      if (ihit == 0) {
        if (kk > ma) {  // the first mfit entries name parameters outside 1 .. ma
          ierr = 1;
          return;
        }
        lista[kk++] = j;
      }
    }
    if (kk != ma + 1) {
      ierr = 1;
      return;
    }
    alamda = kLambdaStart;
    mrqcof(x, y, pcurve, bcurve, sig, ndata, a, ma, lista, mfit, alpha, st.beta, nalp, chisq, funcs, npk, nbk);
    st.ochisq = chisq;
    for (int j = 1; j <= kMaxPar; ++j) st.atry[j] = a[j];
  }
  for (int j = 1; j <= mfit; ++j) {
    for (int k = 1; k <= mfit; ++k) covar(j, k) = alpha(j, k);
    covar(j, j) = alpha(j, j) * (1.0 + alamda);
    st.da[j] = st.beta[j];
  }
  if (gaussj(covar, mfit, st.da + 1) != 0) {
    ierr = 2;
    return;
  }
  if (alamda == 0) {
    covsrt(covar, nalp, ma, lista, mfit);
    return;
  }
  for (int j = 1; j <= mfit; ++j) st.atry[lista[j]] = a[lista[j]] + st.da[j];
  mrqcof(x, y, pcurve, bcurve, sig, ndata, st.atry, ma, lista, mfit, covar, st.da, nalp, chisq, funcs, npk, nbk);
  if (chisq < st.ochisq) {
    alamda *= kLambdaDown;
    st.ochisq = chisq;
    for (int j = 1; j <= mfit; ++j) {
      for (int k = 1; k <= mfit; ++k) alpha(j, k) = covar(j, k);
      st.beta[j] = st.da[j];
      a[lista[j]] = st.atry[lista[j]];
    }
  } else {
    alamda *= kLambdaUp;
    chisq = st.ochisq;
  }
}

// The stopping rule.  A fit stops when the last accepted step (at any
// damping) lowered chi-square by less than the relative tolerance and the
// gradient test holds, or when a step is refused and the test holds: it is
// then at its minimum.  A small decrease alone says nothing: after refused
// steps the damping makes steps short, and along a curved valley even full
// steps creep, whatever the distance to the minimum.  Where the test fails
// the fit goes on, to the step limit if need be; a fit that reaches the
// limit is converged if the test holds there with the wider margin.  The
// covariance matrix is always that of the parameters returned (unless its
// system is singular, when the fit has not converged).
SearchOutcome search(const double* x, const double* y, const double* pcurve, const double* bcurve, const double* sig,
                     int ndata, double* a, int ma, int* lista, int mfit, Mat& covar, Mat& alpha, int nalp,
                     double& chisq, ModelFunction funcs, int npk, int nbk, double& alamda, std::string& report) {
  SearchOutcome out;
  StepState st;
  alamda = -1;
  mrqmin(x, y, pcurve, bcurve, sig, ndata, a, ma, lista, mfit, covar, alpha, nalp, chisq, funcs, npk, nbk, alamda,
         out.ierr, st);
  if (out.ierr) return out;
  double reference = chisq;
  // The first line carries the starting damping factor (the initialising
  // call has already made the first step and moved it).
  progress(report, out.steps, chisq, kLambdaStart);

  // The covariance step at the accepted parameters also solves for the full
  // (undamped) step from them; beta . step is the decrease of the chi-square
  // sum that the linearised model predicts for it.
  double gain = 0;
  bool gain_known = false;  // gain is that of the current parameters
  auto covariance_step = [&]() {
    const double damping = alamda;
    alamda = 0;
    mrqmin(x, y, pcurve, bcurve, sig, ndata, a, ma, lista, mfit, covar, alpha, nalp, chisq, funcs, npk, nbk, alamda,
           out.ierr, st);
    alamda = damping;
    gain = 0;
    for (int j = 1; j <= mfit; ++j) gain += st.beta[j] * st.da[j];
    return out.ierr == 0;
  };
  // The curvature of chi-square met along the last accepted step (the change
  // of the gradient along it) against the curvature the linearised model
  // gives it: 1 where the model is linear enough, less in a valley flatter
  // than the model sees (whose steps then gain more than predicted, the
  // creep along a curved valley), 0 or less where chi-square is not convex
  // along the step.  The prediction is scaled up by as much.
  double flatness = 1;
  ParVector before, beta_before, step;
  auto measure_flatness = [&]() {
    double along = 0, model = 0;
    for (int j = 1; j <= mfit; ++j) step[j] = a[lista[j]] - before[j];
    for (int j = 1; j <= mfit; ++j) {
      along += step[j] * (beta_before[j] - st.beta[j]);
      double row = 0;
      for (int k = 1; k <= mfit; ++k) row += alpha(j, k) * step[k];
      model += step[j] * row;
    }
    // A step too short to measure (rounding in the gradients) leaves it as it was.
    if (model > 1e-12 * chisq * static_cast<double>(ndata)) flatness = along / model;
  };
  auto at_minimum = [&](double tolerance) {
    return flatness > 0 && gain / std::min(flatness, 1.0) <= tolerance * chisq;
  };

  bool small_decrease = false;  // of the last accepted step
  for (;;) {
    ++out.steps;
    for (int j = 1; j <= mfit; ++j) before[j] = a[lista[j]], beta_before[j] = st.beta[j];
    mrqmin(x, y, pcurve, bcurve, sig, ndata, a, ma, lista, mfit, covar, alpha, nalp, chisq, funcs, npk, nbk, alamda,
           out.ierr, st);
    if (out.ierr) return out;
    progress(report, out.steps, chisq, alamda);
    const bool accepted = chisq < reference;
    if (accepted) {
      small_decrease = (reference - chisq) / chisq < kStopRatio;
      reference = chisq;
      gain_known = false;
      measure_flatness();
    }
    if (out.steps >= kMaxSteps) {
      out.converged = covariance_step() && at_minimum(kFlatAtLimit);
      return out;
    }
    if ((small_decrease || !accepted) && !gain_known) {
      gain_known = true;
      if (covariance_step() && at_minimum(kFlat)) {
        out.converged = true;
        return out;
      }
      // A singular curvature matrix here still leaves the damped steps.
      out.ierr = 0;
    }
  }
}

int gaussj(double* a, int n, int np, double* b, int m, int mp) {
  (void)mp;
  if (n < 0 || n > kMaxOrder || n > np) return 1;
  auto A = [&](int i, int j) -> double& { return a[(i - 1) + (j - 1) * np]; };
  auto B = [&](int i, int j) -> double& { return b[(i - 1) + (j - 1) * np]; };
  // ipiv[k]: column k pivoted (0 or 1; a pivot row ends on the diagonal, so
  // the same mark says that row k has served as a pivot row).
  int indxc[kMaxOrder + 1], indxr[kMaxOrder + 1], ipiv[kMaxOrder + 1];
  double dum[kMaxOrder + 1];
  for (int j = 1; j <= n; ++j) ipiv[j] = 0;
  for (int i = 1; i <= n; ++i) {
    // The largest element of the rows and columns not yet pivoted; of equal
    // ones, the last in a row-by-row scan (the highest row, then column).
    // The matrix is stored by columns, so it is scanned by columns.
    double big = 0;
    int irow = 0, icol = 0;
    for (int k = 1; k <= n; ++k) {
      if (ipiv[k] != 0) continue;
      const double* col = a + (k - 1) * np;
      for (int j = 1; j <= n; ++j) {
        if (ipiv[j] != 0) continue;
        const double v = std::fabs(col[j - 1]);
        if (v > big || (v == big && (j > irow || (j == irow && k > icol)))) {
          big = v;
          irow = j;
          icol = k;
        }
      }
    }
    if (irow == 0) return 1;  // no candidate compares at all: every one is NaN
    ++ipiv[icol];
    if (irow != icol) {
      for (int l = 1; l <= n; ++l) std::swap(A(irow, l), A(icol, l));
      for (int l = 1; l <= m; ++l) std::swap(B(irow, l), B(icol, l));
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (std::fabs(A(icol, icol)) < kTinyPivot) return 1;
    const double pivinv = 1.0 / A(icol, icol);
    A(icol, icol) = 1.0;
    for (int l = 1; l <= n; ++l) A(icol, l) *= pivinv;
    for (int l = 1; l <= m; ++l) B(icol, l) *= pivinv;
    // Every other row less its multiple of the pivot row, column by column
    // (each element gets the same single update as row by row would give).
    for (int ll = 1; ll <= n; ++ll) {
      if (ll == icol) continue;
      dum[ll] = A(ll, icol);
      A(ll, icol) = 0;
    }
    auto eliminate = [&](double* col, double p) {
      for (int ll = 1; ll < icol; ++ll) col[ll - 1] -= p * dum[ll];
      for (int ll = icol + 1; ll <= n; ++ll) col[ll - 1] -= p * dum[ll];
    };
    for (int l = 1; l <= n; ++l) eliminate(a + (l - 1) * np, A(icol, l));
    for (int l = 1; l <= m; ++l) eliminate(b + (l - 1) * np, B(icol, l));
  }
  for (int l = n; l >= 1; --l) {
    if (indxr[l] != indxc[l])
      for (int k = 1; k <= n; ++k) std::swap(A(k, indxr[l]), A(k, indxc[l]));
  }
  return 0;
}

void covsrt(Mat& covar, int /*ncvm*/, int ma, const int* lista, int mfit) {
  for (int j = 1; j < ma; ++j)
    for (int i = j + 1; i <= ma; ++i) covar(i, j) = 0;
  for (int i = 1; i < mfit; ++i) {
    for (int j = i + 1; j <= mfit; ++j) {
      if (lista[j] > lista[i]) covar(lista[j], lista[i]) = covar(i, j);
      else covar(lista[i], lista[j]) = covar(i, j);
    }
  }
  const double swap = covar(1, 1);
  for (int j = 1; j <= ma; ++j) {
    covar(1, j) = covar(j, j);
    covar(j, j) = 0;
  }
  if (mfit >= 1) covar(lista[1], lista[1]) = swap;
  for (int j = 2; j <= mfit; ++j) covar(lista[j], lista[j]) = covar(1, j);
  for (int j = 2; j <= ma; ++j)
    for (int i = 1; i < j; ++i) covar(i, j) = covar(j, i);
}

}  // namespace plosk::fit
