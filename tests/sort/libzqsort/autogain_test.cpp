// Gain matching over gain spectra with planted peaks: the coefficient
// arithmetic, the centroid search and its failures, the log lines and the
// coefficient file, drift correction of a generated run whose gains drift
// by a known factor, and initial determination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vkngen.h"
#include "zqsort_host.h"

namespace {

constexpr int kChans = 4096;
constexpr int kRunChans = 8192;

// A control table of its own, with the sort directory in a fresh
// temporary folder.
class Autogain : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = static_cast<sort_cntl_struct*>(std::calloc(1, sizeof(sort_cntl_struct)));
    sort_cntl = table_;
    char dir[] = "/tmp/autogainXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::snprintf(table_->sortdir, sizeof table_->sortdir, "%s", dir);
    std::memset(table_->divider, '=', 100);
    autogain_init();
    zqsorttest::rewinds = 0;
  }
  void TearDown() override {
    std::remove((dir_ + "/auto_gains").c_str());
    rmdir(dir_.c_str());
    sort_cntl = nullptr;
    std::free(table_);
  }
  sort_cntl_struct* table_ = nullptr;
  std::string dir_;
};

// A symmetric peak centred on channel c (centroid exactly c).
void plant(std::vector<int>& s, int c, int height = 1000) {
  const int shape[] = {height, height * 6 / 10, height / 5, height / 20};
  s[c] += shape[0];
  for (int d = 1; d < 4; ++d) {
    s[c - d] += shape[d];
    s[c + d] += shape[d];
  }
}

void set_peaks(double p0, double p1, float width = 5, float deviation = 0.2f) {
  autogain_set(peaktable4{static_cast<float>(p0), width, static_cast<float>(p1), width}, 100, deviation);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(text.substr(from, nl - from));
  return out;
}

TEST(Calcgain, MapsTheMeasuredCentroidsOntoTheControlValues) {
  struct Case {
    gaintable g;
    double measured[2];
    int result;
    gaintable expect;
  };
  const Case cases[] = {
      {{0, 1, 0}, {1010, 2020}, 0, {0, 1000.0f / 1010, 0}},
      {{5, 2, 0}, {500, 1000}, 0, {0, 2, 0}},  // E = 1005, 2005: gain 1, offset -5
      {{0, 1, 0}, {1500, 1500.05}, -1, {0, 1, 0}},                           // the same place
      {{0, 1e-5f, 0}, {100, 2000}, -1, {0, 1e-5f, 0}},                       // the same energy
  };
  const double control[2] = {1000, 2000};
  for (const Case& c : cases) {
    gaintable g = c.g;
    EXPECT_EQ(calcgain(control, c.measured, &g), c.result);
    EXPECT_NEAR(g.a, c.expect.a, 1e-3);
    EXPECT_NEAR(g.b, c.expect.b, 1e-6);
    EXPECT_NEAR(g.c, c.expect.c, 1e-9);
    if (c.result == 0) {  // the corrected calibration puts both centroids on their control values
      for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(g.a + g.b * c.measured[k] + g.c * c.measured[k] * c.measured[k], control[k], 1e-2);
    }
  }
  // A quadratic term is scaled with the others.
  gaintable g{1, 1, 1e-4f};
  const double m[2] = {900, 1800};
  ASSERT_EQ(calcgain(control, m, &g), 0);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(g.a + g.b * m[k] + g.c * m[k] * m[k], control[k], 0.05);
}

TEST_F(Autogain, PeaksFoundMovedAndTheSpectrumCleared) {
  set_peaks(1000, 2000);
  std::vector<int> s(kChans, 0);
  plant(s, 1010);
  plant(s, 2020);
  gaintable g{0, 1, 0};
  peaktable peak[2] = {{1000, 30}, {2000, 30}}, save[2] = {{1000, 30}, {2000, 30}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(autogain(3, "ge03", s.data(), kChans, &g, peak, save), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NEAR(g.b, 1000.0 / 1010, 1e-6);
  EXPECT_NEAR(g.a, 0, 1e-3);
  EXPECT_FLOAT_EQ(peak[0].peak, 1010);
  EXPECT_FLOAT_EQ(peak[1].peak, 2020);
  EXPECT_FLOAT_EQ(save[0].peak, 1000);
  EXPECT_EQ(ngainshifts, 1);
  EXPECT_NE(out.find("| 0.9901| 0.0000000|1010.000( 10.000)|2020.000( 20.000)"), std::string::npos)
      << out;
  for (int v : s) ASSERT_EQ(v, 0);

  // Unmoved peaks: nothing changes, the spectrum is still cleared.
  plant(s, 1010);
  plant(s, 2020);
  const gaintable before = g;
  testing::internal::CaptureStdout();
  EXPECT_EQ(autogain(3, "ge03", s.data(), kChans, &g, peak, save), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g.b, before.b);
  EXPECT_EQ(ngainshifts, 1);
  for (int v : s) ASSERT_EQ(v, 0);
}

TEST_F(Autogain, SkippedBadAndRefusedSpectra) {
  set_peaks(1000, 2000);
  gaintable g{0, 1, 0};
  peaktable peak[2] = {{1000, 30}, {2000, 30}}, save[2] = {{1000, 30}, {2000, 30}};
  std::vector<int> s(kChans, 0);

  // b below 0.0001: left alone.
  gaintable off{7, 0.00005f, 0};
  plant(s, 1010);
  EXPECT_EQ(autogain(1, "off", s.data(), kChans, &off, peak, save), 0);
  EXPECT_EQ(s[1010], 1000);

  // An empty second window: not found, counted, the spectrum kept.
  all_gains_found = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(autogain(1, "half", s.data(), kChans, &g, peak, save), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("        half |   0.0000| 1.0000| 0.0000000| *********** bad centroid ************ "),
            std::string::npos)
      << out;
  EXPECT_EQ(nbadspectra, 1);
  EXPECT_EQ(all_gains_found, 0);
  EXPECT_EQ(s[1010], 1000);

  // A peak too weak above its background is not found either; with
  // autogain_badpeak 2 the coefficients are switched off.
  std::fill(s.begin(), s.end(), 100);
  s[1010] = 110;
  s[2020] = 400;
  table_->autogain_badpeak = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(autogain(1, "weak", s.data(), kChans, &g, peak, save), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g.a, -1);
  EXPECT_EQ(g.b, 0);
  EXPECT_EQ(autogain(1, "weak", s.data(), kChans, &g, peak, save), 0);  // skipped from now on
  table_->autogain_badpeak = 0;

  // Windows that run past both ends of the spectrum read nothing outside it.
  std::vector<int> small(64, 0);
  plant(small, 4);
  plant(small, 59);
  gaintable edge{0, 1, 0};
  peaktable ep[2] = {{2, 10}, {62, 10}}, es[2] = {{2, 10}, {62, 10}};
  set_peaks(4, 59, 6);
  testing::internal::CaptureStdout();
  EXPECT_EQ(autogain(2, "edge", small.data(), 64, &edge, ep, es), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_GT(ep[0].peak, 3.5);
  EXPECT_LT(ep[1].peak, 60);

  // A new linear factor 0.31 away is refused in drift correction, 0.29 taken.
  set_peaks(1000, 2000);
  struct Case {
    int c0, c1;
    bool taken;
  };
  for (const Case c : {Case{1449, 2898, false}, Case{1408, 2816, true}}) {
    std::fill(s.begin(), s.end(), 0);
    plant(s, c.c0);
    plant(s, c.c1);
    gaintable gg{0, 1, 0};
    peaktable p[2] = {{static_cast<float>(c.c0 - 8), 30}, {static_cast<float>(c.c1 - 8), 30}}, sv[2] = {p[0], p[1]};
    testing::internal::CaptureStdout();
    EXPECT_EQ(autogain(4, "big", s.data(), kChans, &gg, p, sv), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("AUTOGAIN:          big: large linear gain shift,coefficients not updated") != std::string::npos,
              !c.taken)
        << out;
    if (c.taken)
      EXPECT_NEAR(gg.b, 1000.0 / (c.c1 - c.c0), 1e-5);
    else
      EXPECT_EQ(gg.b, 1);
  }
}

TEST_F(Autogain, HeadersFootersAndTheCoefficientFile) {
  int64_t events[4] = {123, 0, 0, 0};
  events_input = events;
  table_->input[0].blocks_processed = 7;
  set_peaks(1000, 2000);
  std::vector<int> s(kChans, 0);
  testing::internal::CaptureStdout();
  print_autogain_headers();
  plant(s, 1010);
  plant(s, 2020);
  gaintable g{0, 1, 0};
  peaktable p[2] = {{1000, 30}, {2000, 30}}, sv[2] = {p[0], p[1]};
  autogain(5, "ge05", s.data(), kChans, &g, p, sv);
  gaintable bad{0, 1, 0};
  autogain(6, "ge06", s.data(), kChans, &bad, p, sv);
  print_autogain_footers();
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  events_input = nullptr;
  const std::string divider(79, '=');
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], divider);
  EXPECT_NE(lines[1].find("Gain drifts after 7 blocks (123 events):"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[4], "  Spectrum   |    a    |   b   |     c    | peak 1 (shift 1)| peak 2 (shift 2)");
  EXPECT_EQ(lines[lines.size() - 3], divider);
  EXPECT_EQ(lines[lines.size() - 2], "1 gain shifted, 1 spectrum with insufficient peak resolution");

  std::ifstream in(dir_ + "/auto_gains");
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1, "5 (0.000000 0.990099 0.000000)                    !! ge05");
  EXPECT_EQ(l2, "6 (0.000000 1.000000 0.000000)                    !! ge06");

  // A sort directory that cannot be written: said, and the pass goes on.
  std::snprintf(output_gainfile, sizeof output_gainfile, "%s/none/auto_gains", dir_.c_str());
  testing::internal::CaptureStdout();
  print_autogain_headers();
  print_autogain_footers();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("***Cannot create file for final autogain coeffs..."),
            std::string::npos);
}

// A generated run: detectors with the generator's gains, its two high
// lines as control peaks, the raw channels filled into the gain spectra
// (the coefficients map them onto the control values).  The gains drift by
// a known factor; each pass pulls the calibrated centroids back onto the
// control values.
struct Detector {
  double gain;
  gaintable g;
  peaktable peak[2], save[2];
  std::vector<int> spectrum = std::vector<int>(kRunChans, 0);
  double sum[2] = {0, 0};  // calibrated values of each control line's events
  int events[2] = {0, 0};
};
std::vector<Detector>* detectors = nullptr;
double control[2];

void fill(double drift, std::mt19937_64& rng, int events) {
  const auto& lines = vkngen::planted_lines();
  std::uniform_real_distribution<double> flat(0, 3000);
  std::normal_distribution<double> unit(0, 1);
  for (Detector& d : *detectors) {
    for (int i = 0; i < events; ++i) {
      const int k = i % 2;
      const vkngen::Line& line = lines[static_cast<size_t>(3 + k)];
      const double raw = i % 5 == 4 ? flat(rng) : line.energy * d.gain * drift + vkngen::kChannelOffset +
                                                       line.sigma * d.gain * drift * unit(rng);
      const double value = d.g.a + raw * (d.g.b + raw * d.g.c);
      if (i % 5 != 4) d.sum[k] += value, ++d.events[k];
      const long ch = std::lround(raw);
      if (ch >= 0 && ch < kRunChans) ++d.spectrum[static_cast<size_t>(ch)];
    }
  }
}

int perform_pass() {
  char name[16];
  for (size_t i = 0; i < detectors->size(); ++i) {
    Detector& d = (*detectors)[i];
    std::snprintf(name, sizeof name, "ge%02d", static_cast<int>(i % 100));
    autogain(static_cast<int>(i), name, d.spectrum.data(), kRunChans, &d.g, d.peak, d.save);
  }
  return 0;
}

TEST_F(Autogain, DriftCorrectionOfAGeneratedRun) {
  const auto& lines = vkngen::planted_lines();
  control[0] = lines[3].energy;
  control[1] = lines[4].energy;
  vkngen::Generator gen(vkngen::Options{});
  std::vector<Detector> ds(8);
  for (size_t i = 0; i < ds.size(); ++i) {
    Detector& d = ds[i];
    d.gain = gen.gain(static_cast<int>(i));
    d.g = {static_cast<float>(-vkngen::kChannelOffset / d.gain), static_cast<float>(1 / d.gain), 0};
    for (int k = 0; k < 2; ++k)
      d.peak[k] = d.save[k] = {static_cast<float>(control[k] * d.gain + vkngen::kChannelOffset), 100};
  }
  detectors = &ds;
  perform_autogain_ptr = perform_pass;
  autogain_set(peaktable4{static_cast<float>(control[0]), 20, static_cast<float>(control[1]), 20}, 100, 0.1f);
  std::mt19937_64 rng(21);
  for (double drift : {1.0, 1.02, 1.035, 1.015}) {
    fill(drift, rng, 40000);
    testing::internal::CaptureStdout();
    print_autogain_headers();
    perform_autogain_ptr();
    print_autogain_footers();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nbadspectra, 0) << out;
    // The same drift once more with the corrected coefficients: the
    // centroid of each line's calibrated values is back on the control
    // value.
    for (Detector& d : ds) d.sum[0] = d.sum[1] = d.events[0] = d.events[1] = 0;
    fill(drift, rng, 40000);
    for (Detector& d : ds)
      for (int k = 0; k < 2; ++k) EXPECT_NEAR(d.sum[k] / d.events[k], control[k], 0.5) << "drift " << drift << out;
    for (Detector& d : ds) std::fill(d.spectrum.begin(), d.spectrum.end(), 0);
  }
  // The coefficient file holds the applied coefficients.
  std::ifstream in(dir_ + "/auto_gains");
  for (size_t i = 0; i < ds.size(); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    int group = -1;
    float a, b, c;
    char name[16];
    ASSERT_EQ(std::sscanf(line.c_str(), "%d (%f %f %f) !! %15s", &group, &a, &b, &c, name), 5) << line;
    EXPECT_EQ(group, static_cast<int>(i));
    EXPECT_NEAR(a, ds[i].g.a, 1e-5);
    EXPECT_NEAR(b, ds[i].g.b, 1e-6);
    EXPECT_NEAR(c, ds[i].g.c, 1e-6);
    EXPECT_NEAR(b, 1 / (ds[i].gain * 1.015), 2e-3 / ds[i].gain);
  }
  perform_autogain_ptr = nullptr;
  detectors = nullptr;
}

TEST_F(Autogain, InitialDeterminationFindsTheFirstCoefficients) {
  const auto& lines = vkngen::planted_lines();
  control[0] = lines[3].energy;
  control[1] = lines[4].energy;
  vkngen::Generator gen(vkngen::Options{});
  std::vector<Detector> ds(4);
  for (size_t i = 0; i < ds.size(); ++i) {
    Detector& d = ds[i];
    d.gain = gen.gain(static_cast<int>(i));
    d.g = {0, 1, 0};  // raw channels: the peaks lie far from the control values
    for (int k = 0; k < 2; ++k) {
      d.peak[k] = {static_cast<float>(lines[3 + k].energy * d.gain + vkngen::kChannelOffset), 40};
      d.save[k] = {0, 40};
    }
  }
  detectors = &ds;
  perform_autogain_ptr = perform_pass;
  table_->agptr = {1, 1};
  autogain_init();
  EXPECT_EQ(autogain_initialising(), 1);
  autogain_set(peaktable4{static_cast<float>(control[0]), 20, static_cast<float>(control[1]), 20}, 100, 0.1f);
  std::mt19937_64 rng(5);
  fill(1.0, rng, 40000);
  testing::internal::CaptureStdout();
  all_gains_found = 1;
  perform_autogain_ptr();
  EXPECT_EQ(all_gains_found, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing logged while initialising
  EXPECT_GT(ds[0].spectrum[static_cast<size_t>(ds[0].peak[0].peak)], 0);  // kept for the next period
  testing::internal::CaptureStdout();
  EXPECT_EQ(determine_initial_gains(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Attempt to calculate initial gain coefficients after 0 blocks:"), std::string::npos) << out;
  EXPECT_EQ(autogain_initialising(), 0);
  EXPECT_EQ(resolve_initial_autogains, 0);
  EXPECT_EQ(zqsorttest::rewinds, 1);
  for (Detector& d : ds) {
    EXPECT_NEAR(d.g.b, 1 / d.gain, 2e-3 / d.gain);
    EXPECT_NEAR(d.g.a + d.g.b * (lines[3].energy * d.gain + 20), control[0], 0.5);
  }
  std::ifstream in(dir_ + "/auto_gains");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  EXPECT_EQ(n, 4);
  perform_autogain_ptr = nullptr;
  detectors = nullptr;
}

}  // namespace
