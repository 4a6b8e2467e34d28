// ZQspeccopy against a Pellorin that keeps a 512-byte header area ahead of
// every spectrum's counts (-h): the counts behind it are saved, restored and
// zeroed byte for byte, the header area is never copied, and every spectrum
// pairs without a size complaint.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qx.h"
#include "shm_records.h"
#include "sort_server.h"
#include "specinfo_fixture.h"
#include "store_fixture.h"
#include "testsupport.h"

using namespace plosk::test;
namespace sf = specinfo_fixture;
using store_fixture::Store;

namespace {

const std::string kWork = "/tmp/schwork";
const std::string kSpec = kWork + "/spec";
const std::string kExp = kWork + "/exp";
const std::string kApp = kWork + "/app";

SortServer server;
Store store;

// The server's name goes ahead of the absolute path: "a" becomes /sort/tmp/schwork/spec/a.
std::string srv(const std::string& name) { return "/sort" + kSpec + "/" + name; }
std::string disc(const sf::Spectrum& s) { return store_fixture::disc_at(kSpec + "/" + s.name, s.space()); }

const sf::Spectrum kA = sf::one_d("a", 1024, 4);
const sf::Spectrum kB = sf::two_d("b", 16, 32, 2);
const sf::Spectrum kC = sf::one_d("c", 5000, 4);   // three chunks
const sf::Spectrum kOdd = sf::one_d("odd", 7, 1);  // 7 bytes
// Holds copies of the four objects, so it has to be defined after them: globals of one file are
// initialised in order of definition.
const std::initializer_list<sf::Spectrum> kAll = {kA, kB, kC, kOdd};

class SpeccopyHeaderArea : public ::testing::Test {
 protected:
  // The order is fixed: the server must run before spectra can be made on it, and they must exist
  // before the store is attached through one of them.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(server.start(kWork, kExp, kApp, {kWork, kSpec, kExp, kApp}, {"-h"}));
    ASSERT_NO_FATAL_FAILURE(store_fixture::make_spectra("/sort" + kSpec, kAll));
    ASSERT_NO_FATAL_FAILURE(store.attach(srv("a")));
    // Tells the store helper that the counts start behind the header area. The sizes checked next
    // include it: "odd" has 7 + 512 = 519 bytes.
    store.lead = plosk::shm::kHeaderReserve;
    for (const sf::Spectrum& s : kAll)
      ASSERT_EQ(store.areas.at(s.name).second, s.space() + plosk::shm::kHeaderReserve) << s.name;
  }
  static void TearDownTestSuite() { server.stop(); }
};

TEST_F(SpeccopyHeaderArea, CopiesTheCountsBehindTheHeaderArea) {
  // The order differs from the one the spectra were made in, so pairing by position would copy the
  // wrong counts.
  const std::string list = sf::specinfo({kC, kOdd, kB, kA});
  const std::vector<std::string> path = {"-p" + kSpec, "-ssort"};
  auto with = [&](const char* more) {
    std::vector<std::string> a = path;
    a.push_back(more);
    return a;
  };
  for (const sf::Spectrum& s : kAll) store.fill(s.name, 1);
  // What the server keeps ahead of the counts must never reach the files.
  std::map<std::string, std::string> heads;
  for (const sf::Spectrum& s : kAll) heads[s.name] = store.head(s.name);

  RunResult r = store_fixture::speccopy(kExp, with("-w"), list);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const sf::Spectrum& s : kAll)
    EXPECT_EQ(disc(s), Store::pattern(s.space(), 1, s.name)) << s.name;

  // A second seed overwrites the saved counts, so finding seed 1 again proves that the restore
  // wrote them.
  for (const sf::Spectrum& s : kAll) store.fill(s.name, 2);
  r = store_fixture::speccopy(kExp, with("-r"), list);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const sf::Spectrum& s : kAll) {
    EXPECT_EQ(store.counts(s.name), Store::pattern(s.space(), 1, s.name)) << s.name;
    EXPECT_EQ(store.head(s.name), heads[s.name]) << s.name << ": header area left alone";
  }

  // With -n the counts are zeroed instead of read from disc. The areas still hold seed 1 from the
  // restore, so bytes left out would show.
  r = store_fixture::speccopy(kExp, {"-p" + kSpec, "-ssort", "-r", "-n"}, list);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const sf::Spectrum& s : kAll) {
    EXPECT_EQ(store.counts(s.name), std::string(s.space(), '\0')) << s.name;
    EXPECT_EQ(store.head(s.name), heads[s.name]) << s.name;
  }

}

}  // namespace
