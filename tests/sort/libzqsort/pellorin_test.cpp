// libzqsort with a real Pellorin and libqx: the user code's spectra made on
// this host's sort server, found in the store through the library, filled
// from generated Tarquen blocks by the unpacker's slots, and read back
// through the spectrum access protocol (sasclient and libqx) and in the
// store's counts object: every item sorted is counted once.  Built twice:
// with a plain store and with the server's 512-byte lead before each area.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qx.h"
#include "sort_server.h"
#include "spectrum_header.h"
#include "tarquen/tarquen_gen.h"
#include "testsupport.h"
#include "zqsort_host.h"

using namespace plosk::test;

namespace {

const std::string kWork = "/tmp/zqpel";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kApp = kWork + "/app";

std::string srv(const std::string& name) { return "/sort" + kSpec + "/" + name; }

// The values sasclient reads of the first `n` channels of a 1-D spectrum,
// in windows of at most 512 (a request's limit).
std::vector<long> sas_read(const std::string& cap, const std::string& name, int n, int type) {
  std::vector<long> v;
  for (int from = 0; from < n; from += 512) {
    const std::string count = std::to_string(std::min(512, n - from));
    RunResult r = run({bin_path("sasclient"), "read", cap, kSpec + "/" + name, "1", "0", count,
                       std::to_string(from), count, std::to_string(type)});
    const size_t before = v.size();
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("values ", 0) != 0) continue;
      std::istringstream values(line.substr(7));
      for (long x; values >> x;) v.push_back(x);
    }
    if (v.size() == before) {
      ADD_FAILURE() << r.out << r.err;
      break;
    }
  }
  return v;
}

std::string sas_cap() {
  RunResult r = run({bin_path("sasclient"), "auth", kSasUser, kSasPassword});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("cap ", 0) == 0) return line.substr(4);
  return "";
}

// With ZQSORT_TEST_LEAD the server keeps a 512-byte lead before each area
// (one server a program: the test process connects the experiment once).
#ifdef ZQSORT_TEST_LEAD
constexpr bool kLead = true;
#else
constexpr bool kLead = false;
#endif

class WithPellorin : public ::testing::Test {
 protected:
  SortServer server;
  sort_cntl_struct* table = nullptr;
  statistics_record record{};

  void SetUp() override {
    run({"/bin/rm", "-rf", kWork});
    const std::vector<std::string> options = kLead ? std::vector<std::string>{"-h"} : std::vector<std::string>{};
    ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kApp, {kWork, kSpec, kExp, kApp}, options));
    table = static_cast<sort_cntl_struct*>(std::calloc(1, sizeof *table));
    sort_cntl = table;
    sortlog_OK = 0;
    std::snprintf(table->specdir, sizeof table->specdir, "%s", kSpec.c_str());
    std::snprintf(table->sortdir, sizeof table->sortdir, "%s", kWork.c_str());
    setenv("EXPERIMENTDIR", kExp.c_str(), 1);
    zqsorttest::reset_areas(&record);
  }
  void TearDown() override {
    server.stop();
    sort_cntl = nullptr;
    std::free(table);
  }
};

TEST_F(WithPellorin, GeneratedRunFillsTheSpectra) {
  // The user's spectra, made and laid out on the server in an order other
  // than the one the sort asks for them in.
  ASSERT_EQ(QXcreate1dSpectrum(srv("e2").c_str(), 0, 1024, 0, TYPE_16_BIT_SIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXcreate1dSpectrum(srv("e1").c_str(), 0, 4096, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXcreate2dSpectrum(srv("m2").c_str(), 0, 16, 0, 16, 0, TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  ASSERT_EQ(QXcreateSpectrum(srv("CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0) << std::hex << QXerrno;

  ASSERT_EQ(qx_init(), 0);
  auto* e1 = static_cast<int32_t*>(spectrum_base("E1"));
  auto* m2 = static_cast<int32_t*>(spectrum_base("m2"));
  auto* e2 = static_cast<int16_t*>(spectrum_base("e2"));
  for (void* p : {static_cast<void*>(e1), static_cast<void*>(m2), static_cast<void*>(e2)})
    ASSERT_NE(p, reinterpret_cast<void*>(-1));

  // The user code: parameter 0 into e1, 1 into e2, 2 and 3 into m2.
  wordstruct *p0 = nullptr, *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  simples_addr[0] = &p0;
  simples_addr[1] = &p1;
  simples_addr[2] = &p2;
  simples_addr[3] = &p3;
  tarquen_test::Generator gen(11, 6, 1024, 5, true);
  long both = 0;
  std::map<int, long> m2_expected;
  for (int block = 0; block < 30; ++block) {
    std::vector<unsigned char> data = gen.block(32768);
    eventstart = eventptr = reinterpret_cast<int32_t*>(data.data());
    eventend = reinterpret_cast<int32_t*>(data.data() + data.size());
    while (tarquen_unpack() == 1) {
      if (p0 != nullptr) ++e1[p0->data];
      if (p1 != nullptr) ++e2[p1->data];
      if (p2 != nullptr && p3 != nullptr) {
        ++m2[(p2->data & 15) * 16 + (p3->data & 15)];
        ++m2_expected[(p2->data & 15) * 16 + (p3->data & 15)];
        ++both;
      }
    }
  }
  EXPECT_EQ(record.no_blockend + record.bad_startevent + record.repeated_word + record.unexpected_data, 0);

  // Read back through the protocol: each channel holds what was written.
  const std::string cap = sas_cap();
  ASSERT_FALSE(cap.empty());
  const std::vector<long> c1 = sas_read(cap, "e1", 4096, TYPE_32_BIT_SIGNED);
  const std::vector<long> c2 = sas_read(cap, "e2", 1024, TYPE_16_BIT_SIGNED);
  ASSERT_EQ(c1.size(), 4096u);
  ASSERT_EQ(c2.size(), 1024u);
  long total1 = 0, total2 = 0;
  for (int v = 0; v < 4096; ++v) {
    auto at = gen.written().find(0);
    const long want = at != gen.written().end() && at->second.count(v) ? at->second.at(v) : 0;
    EXPECT_EQ(c1[static_cast<size_t>(v)], want) << "e1 channel " << v;
    total1 += c1[static_cast<size_t>(v)];
  }
  for (int v = 0; v < 1024; ++v) {
    const auto& w = gen.written().at(1);
    EXPECT_EQ(c2[static_cast<size_t>(v)], w.count(v) ? w.at(v) : 0) << "e2 channel " << v;
    total2 += c2[static_cast<size_t>(v)];
  }
  long items0 = 0, items1 = 0;
  for (const auto& [v, n] : gen.written().at(0)) items0 += n;
  for (const auto& [v, n] : gen.written().at(1)) items1 += n;
  EXPECT_EQ(total1, items0);
  EXPECT_EQ(total2, items1);
  EXPECT_GT(total1, 1000);

  // libqx reads the 2-D spectrum (rows of y values, one row per x).
  std::vector<int32_t> m(256);
  ASSERT_EQ(QXread2dSpectrum(srv("m2").c_str(), 0, 16, 0, 16, m.data(), TYPE_32_BIT_SIGNED), 0) << std::hex << QXerrno;
  long total_m = 0;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(m[static_cast<size_t>(i)], m2_expected.count(i) ? m2_expected[i] : 0) << "m2 cell " << i;
    total_m += m[static_cast<size_t>(i)];
  }
  EXPECT_EQ(total_m, both);
  EXPECT_GT(both, 100);
}

}  // namespace
