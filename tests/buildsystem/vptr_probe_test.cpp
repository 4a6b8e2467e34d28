// Why the sanitize build leaves UBSan's dynamic-type check (vptr) out: with
// it, ThreadSanitizer reports a race that is the sanitizers' own (see
// vptr_probe.cpp), as it did for the event builder's filter input and the
// disc reader; without it, the same program gives no report.
#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

// The program's own TSan settings: reports on standard error, not in the
// run's report directory (this test expects one).
plosk::test::RunResult run_probe(const char* program) {
  return plosk::test::run({program}, "", std::chrono::seconds(60), {"TSAN_OPTIONS=exitcode=66"});
}

TEST(VptrProbe, TheDynamicTypeCheckMakesTsanReportAProgramThatSharesNoData) {
  const auto checked = run_probe(VPTR_PROBE_CHECKED);
  EXPECT_EQ(checked.status, 66) << checked.err;
  EXPECT_NE(checked.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << checked.err;
  // The two accesses are the opens of the main thread's pipe and of the
  // probe's, made inside UBSan's vtable check.
  EXPECT_NE(checked.err.find(" pipe2 "), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("IsAccessibleMemoryRange"), std::string::npos) << checked.err;
  EXPECT_EQ(checked.out, "corners 4\n");
}

TEST(VptrProbe, WithTheBuildsFlagsTheSameProgramGivesNoReport) {
  const auto plain = run_probe(VPTR_PROBE);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("ThreadSanitizer"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.out, "corners 4\n");
}

}  // namespace
