// The least-squares solver on small problems whose answers are known.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "solver.h"

using namespace plosk::fit;

namespace {

// y = a1 + a2 * x
void line(double x, const double* a, double* y, double* dyda, int, int, int, const double*, const double*, int, int) {
  *y = a[1] + a[2] * x;
  dyda[1] = 1;
  dyda[2] = x;
}

// y = a1 * exp(-a2 * x), with a held third entry that must not move.
void decay(double x, const double* a, double* y, double* dyda, int, int, int, const double*, const double*, int,
           int) {
  const double e = std::exp(-a[2] * x);
  *y = a[1] * e + a[3];
  dyda[1] = e;
  dyda[2] = -a[1] * x * e;
  dyda[3] = 1;
}

struct Data {
  double x[64], y[64], sig[64], none[64] = {};
};

}  // namespace

TEST(Gaussj, InvertsAndSolvesWithFullPivoting) {
  Mat a;
  a(1, 1) = 0;  // a zero first pivot needs the row exchange
  a(1, 2) = 2;
  a(1, 3) = 1;
  a(2, 1) = 1;
  a(2, 2) = 1;
  a(2, 3) = 0;
  a(3, 1) = 3;
  a(3, 2) = 0;
  a(3, 3) = 1;
  const Mat orig = a;
  double b[kMaxPar] = {5, 3, 6};  // solution (1, 2, 1)... of orig: 0+4+1, 1+2, 3+1: (1,2,1) gives 5,3,4
  b[2] = 4;
  ASSERT_EQ(gaussj(a, 3, b), 0);
  EXPECT_NEAR(b[0], 1, 1e-12);
  EXPECT_NEAR(b[1], 2, 1e-12);
  EXPECT_NEAR(b[2], 1, 1e-12);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double s = 0;
      for (int k = 1; k <= 3; ++k) s += orig(i, k) * a(k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
    }
}

TEST(Gaussj, SmallPivotsCountAsSingular) {
  for (double tiny : {0.0, 1e-21, static_cast<double>(1e-20f) * 0.99}) {
    Mat a;
    a(1, 1) = 1;
    a(2, 2) = tiny;
    double b[kMaxPar] = {1, 1};
    EXPECT_EQ(gaussj(a, 2, b), 1) << tiny;
  }
  Mat a;
  a(1, 1) = 1;
  a(2, 2) = 1e-19;  // above the threshold: solved
  double b[kMaxPar] = {1, 1};
  EXPECT_EQ(gaussj(a, 2, b), 0);
  Mat nan;
  nan(1, 1) = NAN;
  double c[kMaxPar] = {1};
  EXPECT_EQ(gaussj(nan, 1, c), 1) << "a matrix of NaN has no pivot";
}

TEST(Covsrt, HeldParametersGetZeroRowsAndColumns) {
  Mat c;
  // Covariance of the varied parameters 3 and 1 (list 3, 1, then 2).
  c(1, 1) = 4;
  c(2, 2) = 9;
  c(1, 2) = c(2, 1) = 1.5;
  c(3, 3) = 77;  // left over from elimination: must vanish
  int lista[kMaxPar + 1] = {0, 3, 1, 2};
  covsrt(c, kMaxPar, 3, lista, 2);
  EXPECT_EQ(c(3, 3), 4);
  EXPECT_EQ(c(1, 1), 9);
  EXPECT_EQ(c(1, 3), 1.5);
  EXPECT_EQ(c(3, 1), 1.5);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(c(2, i), 0) << i;
    EXPECT_EQ(c(i, 2), 0) << i;
  }
}

TEST(Search, FitsALineAndReportsItsSteps) {
  Data d;
  for (int i = 0; i < 10; ++i) {
    d.x[i] = i;
    d.y[i] = 3 + 2 * i + (i % 2 ? 0.5 : -0.5);
    d.sig[i] = 1;
  }
  double a[kMaxPar + 1] = {0, 1, 1};
  int lista[kMaxPar + 1];
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  Mat covar, alpha;
  double chisq = 0, alamda = 0;
  std::string report;
  const SearchOutcome out =
      search(d.x, d.y, d.none, d.none, d.sig, 10, a, 2, lista, 2, covar, alpha, kMaxPar, chisq, line, 0, 0, alamda,
             report);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.ierr, 0);
  EXPECT_LT(out.steps, 100);
  // The alternating residuals of +-0.5 tilt the line by 2.5 / 82.5.
  EXPECT_NEAR(a[2], 2.0 + 2.5 / 82.5, 1e-4);
  EXPECT_NEAR(a[1], 3.0 - 4.5 * 2.5 / 82.5, 1e-4);
  EXPECT_EQ(report.rfind(" IT =    0  CHISQ =", 0), 0u) << report;
  EXPECT_NE(report.find("  L =  1.00E-03\n"), std::string::npos) << report;
  // Unit weights: the covariance of a straight-line fit is known in closed form.
  const double sx = 45, sxx = 285, n = 10, delta = n * sxx - sx * sx;
  EXPECT_NEAR(covar(1, 1), sxx / delta, 1e-9);
  EXPECT_NEAR(covar(2, 2), n / delta, 1e-9);
  EXPECT_NEAR(covar(1, 2), -sx / delta, 1e-9);
}

TEST(Search, HeldParametersStayAndAWorseStepIsRefused) {
  Data d;
  for (int i = 0; i < 40; ++i) {
    d.x[i] = i;
    d.y[i] = 100 * std::exp(-0.1 * i) + 5 + (i % 2 ? 0.3 : -0.3);
    d.sig[i] = 1;
  }
  double a[kMaxPar + 1] = {0, 80, 0.2, 5};
  int lista[kMaxPar + 1];
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  Mat covar, alpha;
  StepState st;
  double chisq = 0, alamda = -1;
  int ierr = 0;
  mrqmin(d.x, d.y, d.none, d.none, d.sig, 40, a, 3, lista, 2, covar, alpha, kMaxPar, chisq, decay, 0, 0, alamda, ierr,
         st);
  ASSERT_EQ(ierr, 0);
  // The initialising call makes the first step too.
  EXPECT_TRUE(alamda == static_cast<double>(0.001f) * static_cast<double>(0.1f) ||
              alamda == static_cast<double>(0.001f) * 10)
      << alamda;
  EXPECT_EQ(lista[3], 3) << "the held parameter completes the list";
  const double lambda_before = alamda;
  // A huge damping factor makes a tiny step; force a worse one instead by
  // spoiling the gradient: the step must be refused and lambda raised.
  const double before[3] = {a[1], a[2], chisq};
  st.beta[1] = 1e6;
  st.beta[2] = 1e6;
  mrqmin(d.x, d.y, d.none, d.none, d.sig, 40, a, 3, lista, 2, covar, alpha, kMaxPar, chisq, decay, 0, 0, alamda, ierr,
         st);
  EXPECT_EQ(a[1], before[0]);
  EXPECT_EQ(a[2], before[1]);
  EXPECT_EQ(chisq, before[2]) << "the previous chi-square is given back";
  EXPECT_EQ(alamda, lambda_before * 10);
  std::string report;
  double chisq2 = 0;
  const SearchOutcome out = search(d.x, d.y, d.none, d.none, d.sig, 40, a, 3, lista, 2, covar, alpha, kMaxPar, chisq2,
                                   decay, 0, 0, alamda, report);
  EXPECT_TRUE(out.converged);
  EXPECT_NEAR(a[1], 100, 0.5);
  EXPECT_NEAR(a[2], 0.1, 1e-3);
  EXPECT_EQ(a[3], 5) << "held";
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(covar(3, i), 0);
}

TEST(Search, AListThatIsNotAPermutationEndsSilently) {
  Data d;
  for (int i = 0; i < 5; ++i) d.x[i] = i, d.y[i] = i, d.sig[i] = 1;
  double a[kMaxPar + 1] = {0, 1, 1};
  int lista[kMaxPar + 1] = {0, 1, 1};
  Mat covar, alpha;
  double chisq = 0, alamda = 0;
  std::string report;
  const SearchOutcome out =
      search(d.x, d.y, d.none, d.none, d.sig, 5, a, 2, lista, 2, covar, alpha, kMaxPar, chisq, line, 0, 0, alamda,
             report);
  EXPECT_EQ(out.ierr, 1);
  EXPECT_FALSE(out.converged);
  EXPECT_EQ(report, "") << "no progress line names the failure";
}

TEST(Search, UnchangedChiSquareRunsToTheStepLimit) {
  // The model claims a derivative but does not move: no step lowers
  // chi-square strictly, so the fit runs out of steps.
  Data d;
  for (int i = 0; i < 5; ++i) d.x[i] = i, d.y[i] = i, d.sig[i] = 1;
  auto stuck = [](double, const double*, double* y, double* dyda, int, int, int, const double*, const double*, int,
                  int) {
    *y = 0;
    dyda[1] = 1;
  };
  double a[kMaxPar + 1] = {0, 1};
  int lista[kMaxPar + 1];
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  Mat covar, alpha;
  double chisq = 0, alamda = 0;
  std::string report;
  const SearchOutcome out = search(d.x, d.y, d.none, d.none, d.sig, 5, a, 1, lista, 1, covar, alpha, kMaxPar, chisq,
                                   stuck, 0, 0, alamda, report);
  EXPECT_EQ(out.ierr, 0);
  EXPECT_EQ(out.steps, 100);
  EXPECT_FALSE(out.converged);
  EXPECT_EQ(a[1], 1);
  EXPECT_NE(report.find(" IT =  100  CHISQ =      6.0000  L =  1.00E+98\n"), std::string::npos) << report;
  // Not at a minimum, but the covariance is that of the parameters left:
  // five unit derivatives with unit weights.
  EXPECT_DOUBLE_EQ(covar(1, 1), 0.2);
}

TEST(Search, AFitThatStartsAtItsMinimumSaysSo) {
  // An exact straight line, started on it: no step can lower chi-square, so
  // every one is refused, and the fit has converged where it stands.
  Data d;
  for (int i = 0; i < 10; ++i) d.x[i] = i, d.y[i] = 1 + 2 * i, d.sig[i] = 1;
  double a[kMaxPar + 1] = {0, 1, 2};
  int lista[kMaxPar + 1];
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  Mat covar, alpha;
  double chisq = 0, alamda = 0;
  std::string report;
  const SearchOutcome out = search(d.x, d.y, d.none, d.none, d.sig, 10, a, 2, lista, 2, covar, alpha, kMaxPar, chisq,
                                   line, 0, 0, alamda, report);
  EXPECT_EQ(out.ierr, 0);
  EXPECT_TRUE(out.converged) << report;
  EXPECT_EQ(out.steps, 1) << report;
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(a[2], 2);
  const double sx = 45, sxx = 285, n = 10, delta = n * sxx - sx * sx;
  EXPECT_NEAR(covar(1, 1), sxx / delta, 1e-9);
  EXPECT_NEAR(covar(2, 2), n / delta, 1e-9);
}

TEST(Search, ASingularSystemEndsTheFit) {
  Data d;
  for (int i = 0; i < 5; ++i) d.x[i] = i, d.y[i] = i, d.sig[i] = 1;
  auto flat = [](double, const double*, double* y, double* dyda, int, int, int, const double*, const double*, int,
                 int) {
    *y = 0;
    dyda[1] = 1e-300;  // a curvature far below the pivot threshold
  };
  double a[kMaxPar + 1] = {0, 1};
  int lista[kMaxPar + 1];
  for (int i = 1; i <= kMaxPar; ++i) lista[i] = i;
  Mat covar, alpha;
  double chisq = 0, alamda = 0;
  std::string report;
  const SearchOutcome out = search(d.x, d.y, d.none, d.none, d.sig, 5, a, 1, lista, 1, covar, alpha, kMaxPar, chisq,
                                   flat, 0, 0, alamda, report);
  EXPECT_EQ(out.ierr, 2);
  EXPECT_FALSE(out.converged);
  EXPECT_EQ(a[1], 1);
}
