// The shared-memory server's name listing end to end: Pellorin in private
// namespaces with test accounts, spectra created and listed through the
// protocol by an RPC client in this process, and by sasclient.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pellorin_server.h"
#include "sas_clnt.h"
#include "sas_protocol.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// A test account known to the server. The uid also serves as the group number when its directories
// are handed over.
struct Account {
  const char* name;
  const char* password;
  uid_t uid;
  std::string home;
  std::string data() const { return home + "/data"; }
};
const Account kUser{"sasuser", "spectra1", 2001, "/tmp/sasuser"};
const Account kOther{"sasother", "other2", 2002, "/tmp/sasother"};

// One reply of the name listing. The three vectors run in parallel, one element per entry. A
// status of -1 means the call itself failed, as opposed to a status sent by the server.
struct Page {
  int status = -1;
  std::vector<std::string> names;
  std::vector<uint32_t> types, cookjes;
  bool end = false;
};

// One client of the server, with its own capability.
class Client {
 public:
  Client() : clnt_(sasproto::loopback_client()) {}
  ~Client() {
    // Without a connection there is nothing to destroy. call() makes the same check, so each
    // request then reports failure.
    if (!clnt_) return;
    auth_destroy(clnt_->cl_auth);
    clnt_destroy(clnt_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool authorise(const Account& a) {
    AUTH_ARG arg{};
    arg.id = const_cast<char*>(a.name);
    arg.pass = const_cast<char*>(a.password);
    arg.mode = 1;
    AUTH_RTN r{};
    if (!call(SAS_AUTHORISE, sas_xdrproc(xdr_AUTH_ARG), &arg, sas_xdrproc(xdr_AUTH_RTN), &r)) return false;
    // The capability from the reply is kept here and copied into each later request.
    memcpy(cap_, r.cap, sizeof cap_);
    return r.status == SAS_OK;
  }

  std::string cap_hex() const {
    std::string s;
    char b[3];
    for (char c : cap_) {
      // Without the cast a negative char would be widened: byte 0x90 would print as ffffff90 and
      // be cut to "ff" by the three-byte buffer.
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
      s += b;
    }
    return s;
  }

  // Claims an area for a 1-dimensional spectrum of 16 channels.
  int create(const std::string& path) {
    CRS_ARG arg{};
    memcpy(arg.cap, cap_, sizeof cap_);
    arg.path = const_cast<char*>(path.c_str());
    arg.dim = 1;
    arg.rng[0] = 16;
    arg.type1 = 4;
    arg.layout2 = arg.type2 = 0xFFFFFFFFu;
    STAT r{};
    // A result of -1 is a failed call; anything else is the server's own status, 0 for success.
    if (!call(SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), &arg, sas_xdrproc(xdr_STAT), &r)) return -1;
    return r;
  }

  int remove(const std::string& path) {
    DLS_ARG arg{};
    memcpy(arg.cap, cap_, sizeof cap_);
    arg.path = const_cast<char*>(path.c_str());
    STAT r{};
    if (!call(SAS_DELETE_SPECTRUM, sas_xdrproc(xdr_DLS_ARG), &arg, sas_xdrproc(xdr_STAT), &r)) return -1;
    return r;
  }

  // cookie is the cookje of the last entry already received, 0 to begin; count is the byte budget
  // for the reply.
  Page names(const std::string& path, uint32_t cookie = 0, uint32_t count = 8192) {
    RDN_ARG arg{};
    memcpy(arg.cap, cap_, sizeof cap_);
    arg.path = const_cast<char*>(path.c_str());
    arg.cookje = cookie;
    arg.count = count;
    // The reply starts zeroed because XDR decoding allocates memory for pointers that are null.
    RDN_RTN r{};
    Page p;
    if (!call(SAS_READ_NAMES, sas_xdrproc(xdr_RDN_ARG), &arg, sas_xdrproc(xdr_RDN_RTN), &r)) return p;
    p.status = r.status;
    if (r.status == SAS_OK) {
      // The entries form a linked list owned by the decoded reply, so names are copied out before
      // clnt_freeres releases it.
      for (RDN_LIST* e = r.ok.list; e; e = e->next) {
        p.names.emplace_back(e->name ? e->name : "");
        p.types.push_back(e->type);
        p.cookjes.push_back(e->cookje);
      }
      p.end = r.ok.end;
    }
    clnt_freeres(clnt_, sas_xdrproc(xdr_RDN_RTN), reinterpret_cast<char*>(&r));
    return p;
  }

  std::string error_text() {
    GER_ARG arg{};
    memcpy(arg.cap, cap_, sizeof cap_);
    GER_RTN r{};
    if (!call(SAS_GENERATE_ERROR_REPORT, sas_xdrproc(xdr_GER_ARG), &arg, sas_xdrproc(xdr_GER_RTN), &r)) return "";
    // The text is copied before the reply is freed. An empty string means the call failed or there
    // was no text.
    std::string t = r.text ? r.text : "";
    clnt_freeres(clnt_, sas_xdrproc(xdr_GER_RTN), reinterpret_cast<char*>(&r));
    return t;
  }

 private:
  bool call(u_int proc, xdrproc_t xa, void* a, xdrproc_t xr, void* r) {
    if (!clnt_) return false;
    struct timeval timeout {10, 0};
    // Success here says just that a reply arrived within ten seconds; the status inside it is
    // judged by the callers.
    return clnt_call(clnt_, proc, xa, static_cast<char*>(a), xr, static_cast<char*>(r), timeout) == RPC_SUCCESS;
  }
  CLIENT* clnt_;
  char cap_[8] = {};
};

// A listing paged to its end with the cookje of the last entry of each
// page, one page per call of step().
class Paging {
 public:
  Paging(Client& c, std::string path, uint32_t count = 8192) : c_(c), path_(std::move(path)), count_(count) {}
  // Fetches the next page; false once the listing has ended (or failed).
  bool step() {
    if (done_) return false;
    Page p = c_.names(path_, cookie_, count_);
    EXPECT_EQ(p.status, 0) << path_ << " cookie " << cookie_;
    // A failed page ends the listing, otherwise the loops that call step() until it gives false
    // would not stop.
    if (p.status != 0) {
      done_ = true;
      return false;
    }
    pages.push_back(p.names.size());
    for (size_t i = 0; i < p.names.size(); ++i) {
      names.push_back(p.names[i]);
      cookjes.push_back(p.cookjes[i]);
    }
    // A page without entries leaves the cookje as it was, as back() needs at least one element.
    if (!p.cookjes.empty()) cookie_ = p.cookjes.back();
    done_ = p.end;
    // The last page also gives false, but its names have been added by then.
    return !done_;
  }
  void finish() {
    while (step()) {
    }
  }
  std::vector<std::string> names;
  std::vector<uint32_t> cookjes;
  std::vector<size_t> pages;

 private:
  // Held by reference, so the client must outlive the listing.
  Client& c_;
  std::string path_;
  uint32_t count_;
  uint32_t cookie_ = 0;
  bool done_ = false;
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    // Padding to three digits makes text order equal to numeric order, 7 becoming "007". n may be
    // at most 1000, because a four-digit number would make 3 - s.size() wrap round.
    v.push_back(prefix + std::string(3 - s.size(), '0') + s);
  }
  return v;
}

// The cookjes expected from a complete listing of n names: 1 to n.
std::vector<uint32_t> ordinals(size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i + 1);
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// sasclient's listing lines for a path.
std::string sasclient_names(const std::string& cap, const std::string& path) {
  return run({bin_path("sasclient"), "names", cap, path}).out;
}

using Server = PellorinServer;

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Account* a : {&kUser, &kOther}) {
      std::filesystem::remove_all(a->home);
      std::filesystem::create_directories(a->data());
      // Changing the owner needs root, as does the same step in populate().
      ASSERT_EQ(chown(a->home.c_str(), a->uid, a->uid), 0);
      ASSERT_EQ(chown(a->data().c_str(), a->uid, a->uid), 0);
    }
    // Empties the whole of /dev/shm so that no store of an earlier test is found by the next
    // server. This relies on the test having a /dev/shm of its own.
    for (auto& e : std::filesystem::directory_iterator("/dev/shm")) std::filesystem::remove(e.path());
    // One file of 16 channels, the shape create() asks for, is made once and copied for each
    // spectrum by populate().
    RunResult r = run({bin_path("specfile"), "create", "/tmp/template", "--dim", "1", "--base", "0", "--range",
                       "16", "--type", "4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    std::filesystem::remove_all(kUser.home);
    std::filesystem::remove_all(kOther.home);
    std::filesystem::remove("/tmp/template");
  }

  // Starts the server and authorises a client of each account.
  bool start(std::vector<std::string> args = {"-f"}) {
    server = std::make_unique<Server>(std::move(args));
    // Evaluation stops at the first failure, so no client is authorised against a server that did
    // not come up.
    return server->up() && a.authorise(kUser) && b.authorise(kOther);
  }

  // Spectrum files of the account on disc, and their areas claimed in its
  // store.
  void populate(Client& c, const Account& a, const std::vector<std::string>& names) {
    // c must be authorised as the account a, since the files are given to that account before
    // their areas are claimed. An assertion failing here ends this helper and not the test that
    // called it.
    for (const std::string& n : names) {
      const std::string path = a.data() + "/" + n;
      std::filesystem::copy_file("/tmp/template", path);
      ASSERT_EQ(chown(path.c_str(), a.uid, a.uid), 0);
      ASSERT_EQ(c.create(path), 0) << path;
    }
  }

  // Declared before the clients and therefore destroyed after them.
  std::unique_ptr<Server> server;
  Client a, b;
};

// ---- paging ------------------------------------------------------------------

TEST_F(Names, PagingListsEveryNameOnceWhileAnotherUserPages) {
  ASSERT_TRUE(start());
  const std::vector<std::string> mine = numbered("n", 1000);
  const std::vector<std::string> theirs = numbered("m", 600);
  populate(a, kUser, mine);
  populate(b, kOther, theirs);

  // Pages of the two users alternate.
  Paging pa(a, kUser.data()), pb(b, kOther.data() + "/*");
  bool more_a = true, more_b = true;
  while (more_a || more_b) {
    // step() is called for a listing only until it has ended, so the shorter one drops out while
    // the other goes on.
    if (more_a) more_a = pa.step();
    if (more_b) more_b = pb.step();
  }
  EXPECT_EQ(pa.names, mine) << "record order, each name once";
  EXPECT_EQ(pa.cookjes, ordinals(1000));
  // Of the 8192 bytes, 12 are set aside and 8180 remain. A four-character name takes 20 bytes, and
  // 8180 / 20 = 409, which splits 1000 names into 409, 409 and 182.
  EXPECT_EQ(pa.pages, (std::vector<size_t>{409, 409, 182})) << "8180 bytes of 20-byte entries";
  EXPECT_EQ(pb.names, theirs);

  // One user, two listings of the same store at once: a pattern and the
  // whole directory, in small pages.
  Paging all(a, kUser.data(), 12 + 50 * 20), some(a, kUser.data() + "/n[0-4][0-9]7");
  bool more_all = true, more_some = true;
  while (more_all || more_some) {
    if (more_all) more_all = all.step();
    if (more_some) more_some = some.step();
  }
  EXPECT_EQ(all.names, mine);
  // The budget of 12 + 50 * 20 = 1012 bytes holds exactly 50 entries.
  EXPECT_EQ(all.pages.front(), 50u);
  std::vector<std::string> sevens;
  // The same choice as the pattern, made on characters: n[1] is the hundreds digit and n[3] the
  // last. Five hundreds times ten tens gives 50 names, from n007 to n497.
  for (const std::string& n : mine)
    if (n[1] <= '4' && n[3] == '7') sevens.push_back(n);
  EXPECT_EQ(some.names, sevens);
  EXPECT_EQ(some.cookjes, ordinals(50)) << "ordinals count the names the pattern selects";

  // A listing continued by a request from another client of the same user
  // (the cookje is all it needs), after a name before it was deleted.
  Paging first(a, kUser.data());
  first.step();
  ASSERT_EQ(first.names.size(), 409u);
  EXPECT_EQ(a.remove(kUser.data() + "/n000"), 0);
  Client again;
  ASSERT_TRUE(again.authorise(kUser));
  // n000 to n408 have been sent, so cookje 409 must lead to n409. Skipping 409 of the names still
  // present would start at n410, because n000 has gone.
  Page next = again.names(kUser.data(), 409);
  ASSERT_EQ(next.status, 0);
  ASSERT_FALSE(next.names.empty());
  EXPECT_EQ(next.names.front(), "n409") << "resumes after the last entry sent";
}

TEST_F(Names, CountsCookiesAndPaths) {
  ASSERT_TRUE(start());
  populate(a, kUser, numbered("n", 5));

  // A budget for exactly one entry, then none.
  Page one = a.names(kUser.data(), 0, 12 + 20);
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.names, std::vector<std::string>{"n000"});
  EXPECT_FALSE(one.end);
  // One byte short of a single entry.
  Page small = a.names(kUser.data(), 0, 12 + 19);
  EXPECT_EQ(small.status, SAS_COUNT_TOO_SMALL);
  EXPECT_EQ(a.error_text(), kUser.data() + ": Count too small");
  // A count smaller than the 12 bytes set aside gets the same status, and so does a request that
  // resumes a listing.
  EXPECT_EQ(a.names(kUser.data(), 1, 0).status, SAS_COUNT_TOO_SMALL);
  // The last entry's page, and past the end.
  Page last = a.names(kUser.data(), 4);
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.names, std::vector<std::string>{"n004"});
  EXPECT_EQ(last.cookjes, std::vector<uint32_t>{5});
  EXPECT_TRUE(last.end);
  // Five is exactly the end of the five names. The largest value would wrap to 0 if one were added
  // to it.
  for (uint32_t cookie : {5u, 6u, 5000u, 0xFFFFFFFFu}) {
    Page past = a.names(kUser.data(), cookie);
    EXPECT_EQ(past.status, 0) << cookie;
    EXPECT_TRUE(past.names.empty()) << cookie;
    EXPECT_TRUE(past.end) << cookie;
  }
  // A big count is lowered to 8192.
  Page big = a.names(kUser.data(), 0, 0xFFFFFFFFu);
  EXPECT_EQ(big.names.size(), 5u);
  EXPECT_TRUE(big.end);

  // Paths that fail validation.
  Page nodir = a.names("/tmp/nosuch/dir/n*");
  // The directory part does not exist, so the pattern after it is never tried. The report quotes
  // the path as it was sent.
  EXPECT_EQ(nodir.status, SAS_DATA_ACCESS_ERROR);
  EXPECT_EQ(a.error_text(), "/tmp/nosuch/dir/n*: Validate error - Unable to chdir");
  Client stranger;
  // This client never called authorise(), so it holds no capability issued by the server.
  EXPECT_EQ(stranger.names(kUser.data()).status, SAS_CAPABILITY_INVALID);

  // A directory without spectra lists nothing and ends.
  std::filesystem::create_directories(kUser.home + "/empty");
  ASSERT_EQ(chown((kUser.home + "/empty").c_str(), kUser.uid, kUser.uid), 0);
  Page empty = a.names(kUser.home + "/empty");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.names.empty());
  EXPECT_TRUE(empty.end);

  // The store's records shrunk away under the server (only root can now):
  // the server makes them again from its own copy and lists as before.
  ASSERT_EQ(truncate("/dev/shm/shmuser.0", 0), 0);
  Page again = a.names(kUser.data());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.names, numbered("n", 5));
  // The file is back at its full size, not merely large enough for the five records in use.
  EXPECT_EQ(std::filesystem::file_size("/dev/shm/shmuser.0"), 180264u);
}

TEST_F(Names, EmptyPathListsTheUsersDirectories) {
  ASSERT_TRUE(start());
  populate(a, kUser, {"s1"});
  populate(b, kOther, {"t1"});
  Page dirs = a.names("");
  ASSERT_EQ(dirs.status, 0);
  EXPECT_EQ(dirs.names, (std::vector<std::string>{kUser.data(), kOther.data()})) << "control-table order";
  EXPECT_EQ(dirs.types, (std::vector<uint32_t>{SAS_DIRECTORY, SAS_DIRECTORY}));
  // Cookjes of directories count from 0, unlike those of spectrum names, which count from 1.
  EXPECT_EQ(dirs.cookjes, (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(dirs.end);
  // Room for the first only: still one complete reply.
  Page cut = b.names("", 0, 12 + 16 + 20);
  EXPECT_EQ(cut.status, 0);
  // An entry takes 16 bytes plus its name rounded up to a multiple of four. The first directory
  // has 17 characters, so 16 + 20 with the 12 set aside uses the whole budget. The order does not
  // depend on who asks: b gets the other user's directory.
  EXPECT_EQ(cut.names, std::vector<std::string>{kUser.data()});
  // The end is reported although the second directory was left out, so this listing cannot be
  // continued.
  EXPECT_TRUE(cut.end);
}

// ---- patterns ----------------------------------------------------------------

TEST_F(Names, PatternsSelectByTheMatcherRules) {
  ASSERT_TRUE(start());
  const std::vector<std::string> all = {"a",     "ab",    "b1",    "c1",     "e1",     "xw",    "yzw",
                                        "xyz",   "8",     "9",     "10",     "11",     "spec1", "spec2",
                                        "spec3", "spec4", "spec01", "spec10", "spec12"};
  populate(a, kUser, all);
  const std::string d = kUser.data() + "/";
  // Rules the cases pin down: a bracket range between numbers compares values, so [8-10] takes 8,
  // 9 and 10 but not 11, and [01-12] takes spec1 but not spec01. Commas separate alternatives,
  // which may be longer than one character. [ab] stands for the text "ab", not for either letter.
  // A reversed range or an unclosed bracket selects nothing. "*" also matches no characters, while
  // "?" needs exactly one.
  struct Case {
    std::string path;
    std::vector<std::string> names;
  } cases[] = {
      {kUser.data(), all},
      {d + "*", all},
      {d + "spec[1-3]", {"spec1", "spec2", "spec3"}},
      {d + "spec[01-12]", {"spec1", "spec2", "spec3", "spec4", "spec10", "spec12"}},
      {d + "a*", {"a", "ab"}},
      {d + "a?", {"ab"}},
      {d + "?b", {"ab"}},
      {d + "[x,yz]w", {"xw", "yzw"}},
      {d + "[a-d]1", {"b1", "c1"}},
      {d + "[8-10]", {"8", "9", "10"}},
      {d + "[a-d,x]yz", {"xyz"}},
      {d + "[ab]", {"ab"}},
      {d + "[d-a]", {}},
      {d + "[a", {}},
      {d + "*1", {"b1", "c1", "e1", "11", "spec1", "spec01"}},
      {d + "*[0-9]?", {"10", "11", "spec01", "spec10", "spec12"}},
      // Without a directory the pattern is matched against the full names.
      {"spec*", {}},
      {"*", all},
  };
  for (const Case& c : cases) {
    Page p = a.names(c.path);
    EXPECT_EQ(p.status, 0) << c.path;
    // Both sides are sorted, so the table need not follow record order.
    EXPECT_EQ(sorted(p.names), sorted(c.names)) << c.path;
    EXPECT_TRUE(p.end) << c.path;
    // Counted over the selected names, so the numbering has no gaps however many records the
    // pattern passes over.
    EXPECT_EQ(p.cookjes, ordinals(c.names.size())) << c.path;
  }

  // What an operator sees.
  const std::string out = sasclient_names(a.cap_hex(), d + "spec[1-3]");
  EXPECT_EQ(out,
            "status 0 (OK)\n"
            "name spec1 type 1 cookje 1\n"
            "name spec2 type 1 cookje 2\n"
            "name spec3 type 1 cookje 3\n"
            "end TRUE\n");
}

TEST_F(Names, DebugLines) {
  ASSERT_TRUE(start({"-f", "-d", "8"}));
  populate(a, kUser, {"s1", "s2"});
  ASSERT_EQ(a.names(kUser.data()).names.size(), 2u);
  // The other account has claimed no spectra in this test, so its directory is not listed.
  ASSERT_EQ(a.names("").names.size(), 1u);
  const std::string d = kUser.data();
  // The lines trace one listing: the search for entry 0 finds s1 at record 0, the next starts at
  // record 1, and the third reaches 4096 without a match, which ends the reply with cookie 2. The
  // budget falls from 8180 to 8160 by the 20 bytes of s1. The last line comes from the request
  // with the empty path. Each line is looked for separately, so their order is not checked.
  for (const std::string& line : std::vector<std::string>{
           "ReadNames: cookie 0 n 0 count 8180\n",
           "sasGetSpName: n=0 start=0 loop=0 " + d + "\n",
           "sasGetSpName: n=0 loop=0 s1 offset 0\n",
           "ReadNames: cookie 0 n 1 count 8160\n",
           "sasGetSpName: n=1 start=1 loop=1 " + d + "\n",
           "sasGetSpName: n=2 loop=4096\n",
           "ReadNames: cookie 0 n 2 info NULL\n",
           "SAS: read names returning cookie = 2\n",
           "shmGetPathList: i 0 uid 2001 directory " + d + "\n",
       })
    EXPECT_TRUE(eventually([&] { return server->bg().out().find(line) != std::string::npos; }))
        << line << server->bg().out();
}

}  // namespace
