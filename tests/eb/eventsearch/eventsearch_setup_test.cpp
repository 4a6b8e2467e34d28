// The node set-up reader and the code generator of the event search in
// this process, over a control block of the test's own: the file's syntax
// and its refusals, the name lookups of the action modules, and the text
// of the generated source for the graphs of each shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codegen.h"
#include "estest.h"
#include "nodesetup.h"
#include "testsupport.h"

using plosk::test::capture_stdout;
using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

// Writes node set-up text into a temporary directory, runs the search's set-up reader on it within
// the test process and captures what it prints. The tests then compare four results: the return
// value, the printed messages, the tables in namespace es together with the descriptions in the
// control block, and the eventsearch.c that a good read leaves in the directory. The tables are
// globals that outlive a read, so a test looks at them right after the read that filled them. The
// expected numbers depend on the clusters and groups that SetUp registers before each test.
class NodeSetup : public ::testing::Test {
 protected:
  TempDir dir;
  // The reader is not handed this pointer, yet its node descriptions are checked through it, so
  // the block has to be the one that the search code itself works on.
  EBshared* b = estest::heap_block();
  std::string out;  // what the last read printed

  // The order of registration fixes the cluster numbers used in the expectations: A is 0, B is 1,
  // C is 2 and B2 is 3. The old clusters are cleared first so that the count starts at 0.
  // Inserting a cluster before the others would shift numbers in lookups and in generated calls
  // such as set_start_point(1,2).
  void SetUp() override {
    b->trace = 0;
    b->debug = 0;
    estest::clear_clusters(b);
    estest::add_cluster(b, "ta", "A");
    estest::add_cluster(b, "tb", "B");
    estest::add_cluster(b, "tc", "C");
    estest::add_cluster(b, "tb", "B2");  // a second cluster of type tb
    // The second argument is the cluster number, and a parameter's place in the list is its
    // offset: t of cluster A has offset 1. B gets two groups so that a lookup can land in a group
    // other than the first.
    estest::add_group(b, 0, "a", 4, {"e", "t"});
    estest::add_group(b, 1, "b", 1, {"e"});
    estest::add_group(b, 1, "bb", 2, {"f", "g"});
  }

  // Reads `text` as the node set-up file: the reader's result.
  int read(const std::string& text) {
    // The reader gets only the directory, so the text has to be stored under the file name that it
    // looks for there. Each call replaces the text of the call before.
    write_file(dir.file("currentsetup.ndef"), text);
    int ret = 0;
    // capture_stdout hands back the printed text, so the reader's result leaves the lambda through
    // the reference to ret.
    out = capture_stdout([&] { ret = es::read_eventsearchsetupfile(dir.path().c_str()); });
    return ret;
  }
  std::string source() const { return read_file(dir.file("eventsearch.c")); }
  // A good read leaves its source behind in the directory, so this can only show that a read wrote
  // nothing while no earlier read of the same test has succeeded. Keep failing cases ahead of the
  // first good one.
  bool has_source() const { return std::filesystem::exists(dir.file("eventsearch.c")); }
};

// ---- the file ---------------------------------------------------------------------

TEST_F(NodeSetup, KeywordsNodesAndLinks) {
  // The text mixes spellings and edge values that must pass: a comment, an empty line, "nodes" for
  // "node", leading blanks, and action or condition lines that do not fail the read. The delay of
  // -1000 and the weight of 100000 are the last values allowed, as LinesThatFail has -1001 and
  // 100001 refused.
  ASSERT_EQ(read("# comment\n\nnode nodebase\nupper node1\n"
                 "nodes node1\nname first\ndetectors A\ndown nodebase\nup node2 node3\n"
                 "node node2\nname second\ndetectors B C\ndown node1\ndelay -1000\nwidth 2000000000\nweight 100000\n"
                 "node node3\nname third\ndetectors C\ndown node1\n"
                 "node node7\n"
                 "  actions anything at all\nconditions x\ncondition y\naction\n"),
            0)
      << out;
  // The count is the highest node number plus one, so 7 gives 8 even though nodes 4 to 6 have no
  // lines.
  EXPECT_EQ(es::nnodes, 8);  // node7 named once
  EXPECT_EQ(es::nodelist[0].nup, 1);
  EXPECT_EQ(es::nodelist[0].up[0], 1);  // "upper" is "up"
  EXPECT_EQ(es::nodelist[1].nup, 2);
  EXPECT_EQ(es::nodelist[1].up[1], 3);
  EXPECT_EQ(es::nodelist[2].delay, -1000);
  EXPECT_EQ(es::nodelist[2].width, 2000000000);
  EXPECT_EQ(es::nodelist[2].weight, 100000);
  EXPECT_EQ(es::nodelist[2].nclusters, 2);
  EXPECT_STREQ(es::nodelist[2].clusters[1], "C");
  EXPECT_STREQ(es::nodelist[3].name, "third");
  EXPECT_EQ(es::find_node_from_name("second"), 2);
  // With a leading "=" the node is addressed by its number instead of the name given to it, which
  // here is "third".
  EXPECT_EQ(es::find_node_from_name("=node3"), 3);
  EXPECT_EQ(es::find_node_from_name("=node9"), -1);  // beyond nnodes
  EXPECT_EQ(es::find_node_from_name("none"), -1);
  // The stage list: each cluster once, the last word of a line first.
  ASSERT_EQ(es::nclusters, 3);
  EXPECT_STREQ(es::clusternamelist[0], "A");
  EXPECT_STREQ(es::clusternamelist[1], "C");
  EXPECT_STREQ(es::clusternamelist[2], "B");
  // The type list runs in step with the name list: entry 2 is cluster B, whose type is tb.
  EXPECT_STREQ(es::clusterlist[2], "tb");
  // The descriptions in the control block.
  EXPECT_EQ(b->nnodes, 8);
  EXPECT_STREQ(b->eventsearchdesc[2].node_name, "second");
  // Node 2 lists B and C, and the description carries the first of them. The value is B's number
  // in the control block, 1, and not its place in the stage list, which is 2.
  EXPECT_EQ(b->eventsearchdesc[2].cluster_number, 1);
  EXPECT_EQ(static_cast<int64_t>(b->eventsearchdesc[2].delay), -1000);
  EXPECT_EQ(b->eventsearchdesc[2].weight, 100000);
  // Node 7 has no detectors line, and -1 marks that, since 0 is the number of a real cluster.
  EXPECT_EQ(b->eventsearchdesc[7].cluster_number, -1);

  // A second read starts from empty records: nothing of the first stays.
  ASSERT_EQ(read("node nodebase\nup node1\nnode node1\ndetectors A\n"), 0) << out;
  EXPECT_EQ(es::nnodes, 2);
  // Node 1 had two up links and the name "first" after the first read, so leftovers would show in
  // this check and the next.
  EXPECT_EQ(es::nodelist[1].nup, 0);
  EXPECT_STREQ(es::nodelist[1].name, "");
  EXPECT_EQ(es::nclusters, 1);
}

TEST_F(NodeSetup, LinesThatFail) {
  // The last node line makes node 1 the current node, which is why the messages below name it. The
  // line under test follows as the fifth, which is the number expected in the error return.
  const std::string base = "node nodebase\nup node1\nnode node1\ndetectors A\n";  // 4 lines
  struct Case {
    std::string line;
    // An empty text is found in any output, so for those cases only the result, the line number
    // and the absence of a source are really tested.
    std::string printed;
  } cases[] = {
      // The Part's limits and messages.
      {"delay -1001", "EventSearch Setup_delay: Node 1 invalid delay -1001 ...\n"},
      {"width -1", "EventSearch Setup_width: Node 1 invalid width -1 ...\n"},
      {"weight 100001", "EventSearch Setup_weight: Node 1 invalid weight 100001 ...\n"},
      {"delay x", "EventSearch Setup_delay: Node 1 scan args <x> ret 0 ...\n"},
      {"width", "EventSearch Setup_width: Node 1 scan args <> ret 0 ...\n"},
      {"detectors A B C A B C A B C", ""},
      {"detectors", ""},
      {"xyparams a b c", ""},
      // Numbers followed by anything else.
      {"delay 5);system(\"id\");(", "EventSearch Setup_delay: Node 1 scan args <5);system(\"id\");(> ret 1 ...\n"},
      {"width 10 /*", "EventSearch Setup_width: Node 1 scan args <10 /*> ret 1 ...\n"},
      {"weight 99999999999999999999", "EventSearch Setup_weight: Node 1 scan args <99999999999999999999> ret 0 ...\n"},
      // Nodes and links outside the records.
      {"node node64", "EventSearch Setup_node: invalid node <node64>"},
      {"node node-1", "EventSearch Setup_node: invalid node <node-1>"},
      {"node nodex", "EventSearch Setup_node: invalid node <nodex>"},
      {"node", "EventSearch Setup_node: invalid node <>"},
      {"up node0", "EventSearch Setup_up: Node 1 invalid up link <node0>"},
      {"up node1", "EventSearch Setup_up: Node 1 invalid up link <node1>"},
      {"up node2 node3 node4 node5 node6", "EventSearch Setup_up: Node 1 invalid up link <node6>"},
      {"up nodebase", "EventSearch Setup_up: Node 1 invalid up link <nodebase>"},
      {"down node99", "EventSearch Setup_down: Node 1 invalid down link <node99>"},
      // Names that the search code would carry.
      {"name a b", "EventSearch Setup_name: Node 1 invalid name <a b>"},
      {"name x\");system(\"id", "EventSearch Setup_name: Node 1 invalid name <x\");system(\"id>"},
      {"name */ int x; /*", "EventSearch Setup_name: Node 1 invalid name <*/ int x; /*>"},
      {"name int", "EventSearch Setup_name: Node 1 invalid name <int>"},
      {"name 1abc", "EventSearch Setup_name: Node 1 invalid name <1abc>"},
      {"name abcdefghijabcdefghijabcdefghijX", "EventSearch Setup_name: Node 1 invalid name"},
      {"detectors Z", "EventSearch Setup_detectors: Node 1 cluster Z is not in the cluster set-up ...\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(base + c.line + "\n"), -1) << c.line;
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.line << "\n" << out;
    EXPECT_NE(out.find("EventSearch Read setupfile line 5: Error return\n"), std::string::npos) << c.line << "\n"
                                                                                                  << out;
    EXPECT_FALSE(has_source()) << c.line;
  }
}

TEST_F(NodeSetup, SecondPassLines) {
  const std::string base = "node nodebase\nup node1\nnode node1\ndetectors A\n";
  // An unknown first word is an error too, and the message repeats the whole line rather than just
  // that word.
  EXPECT_EQ(read(base + "bogus words\n"), -1);
  EXPECT_NE(out.find("EventSearch Read setupfile line 5: Error at bogus words, no setup function\n"),
            std::string::npos)
      << out;
  // The kind must match exactly.
  EXPECT_EQ(read(base + "action histo h e 1024 0\n"), -1);
  EXPECT_NE(out.find("EventSearch Setup_action: Node 1 Invalid action type ... histo\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EventSearch Read setupfile line 5: Error return from setup of action histo h e 1024 0\n"),
            std::string::npos)
      << out;
  // The kind word is matched without case; a parameter that does not
  // resolve fails the line.
  EXPECT_EQ(read(base + "action Histogram h nosuch 1024 0\n"), -1);
  // The kind word passes here despite its capital letter, so the failure comes from the parameter
  // lookup: cluster A has only e and t.
  EXPECT_NE(out.find("find_param_offset returned 0 for nosuch\n"), std::string::npos) << out;
  EXPECT_FALSE(has_source());
  EXPECT_EQ(read("node node1\nname x\n"), 0) << out;  // a missing file reads nothing twice
  // The read just before has succeeded and left filled records. With the file gone the reader must
  // still answer -1 instead of passing on what it already holds.
  std::filesystem::remove(dir.file("currentsetup.ndef"));
  out = capture_stdout([&] { EXPECT_EQ(es::read_eventsearchsetupfile(dir.path().c_str()), -1); });
}

TEST_F(NodeSetup, ClustersThatTheCodeCannotName) {
  // Cluster names come from the cluster set-up, which takes any word.
  estest::add_cluster(b, "ta", "bad*/name");
  // Here the cluster name D is fine and the type is at fault. Both words go into the generated C,
  // as in "struct ta_struct A;", so a type that starts with a digit is refused just like a name
  // that is a C keyword.
  estest::add_cluster(b, "9type", "D");
  estest::add_cluster(b, "ta", "struct");
  for (const char* name : {"bad*/name", "D", "struct"}) {
    EXPECT_EQ(read(std::string("node nodebase\nup node1\nnode node1\ndetectors ") + name + "\n"), -1) << name;
    EXPECT_NE(out.find("the search code takes names of letters, digits and _ only"), std::string::npos) << out;
    EXPECT_FALSE(has_source());
  }
}

TEST_F(NodeSetup, GraphsThatTheCodeCannotExpress) {
  // Each line of these set-ups is acceptable by itself, and the fault appears only when the links
  // are followed as a graph. That is why the messages name a search or a node and not a line of
  // the file.
  struct Case {
    const char* what;
    std::string setup;
    std::string printed;
  } cases[] = {
      {"circle", "node nodebase\nup node1\nnode node1\ndetectors A\nup node2\nnode node2\ndetectors B\nup node1\n",
       "EventSearch Search 0: node 1 is reached twice ...\n"},
      {"no cluster", "node nodebase\nup node1\nnode node1\ndetectors A\nup node2\nnode node2\n",
       "EventSearch Search 0: node 2 watches no cluster (detectors) ...\n"},
      {"no node line", "node nodebase\nup node1\nnode node1\ndetectors A\nup node5\n",
       "EventSearch Search 0: node 5 has no node line ...\n"},
      {"down circle",
       "node nodebase\nup node1\nnode node1\ndetectors A\ndown node2\nnode node2\ndetectors B\ndown node1\n",
       "EventSearch Node 1: its down links run in a circle ...\n"},
      // Connections (1,12) and (11,2) would both be variable cn112.
      {"variable names",
       "node nodebase\nup node1 node11\nnode node1\ndetectors A\nup node12\nnode node11\ndetectors A\nup node2\n"
       "node node12\ndetectors B\nnode node2\ndetectors B\n",
       "EventSearch Search 1: connection 11-2 would be a second variable cn112 ...\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.setup), -1) << c.what;
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << "\n" << out;
    EXPECT_FALSE(has_source()) << c.what;
  }
  // A chain of 16 connections does not fit a segment; one of 15 does.
  std::vector<std::string> clusters(17, "A");
  // The three lists hold one cluster, delay and width per node, so 17 entries make 16 connections
  // and the 16 entries further down make 15.
  EXPECT_EQ(read(estest::chain_setup(clusters, std::vector<long long>(17, 0), std::vector<long long>(17, 1))), -1);
  EXPECT_NE(out.find("segment 0 has more than 16 connections"), std::string::npos) << out;
  clusters.resize(16);
  EXPECT_EQ(read(estest::chain_setup(clusters, std::vector<long long>(16, 0), std::vector<long long>(16, 1))), 0)
      << out;
}

TEST_F(NodeSetup, ParameterNames) {
  ASSERT_EQ(read("node nodebase\nup node1\nnode node1\nname first\ndetectors A\nup node2\n"
                 "node node2\nname second\ndetectors B\ndown node1\n"),
            0)
      << out;
  // A name without a node prefix is looked up at this global node, so it is set by hand after the
  // read. That way "e" resolves at node 1 and cluster A, while "second:e" goes to node 2 and
  // cluster B.
  es::current_node = 1;
  struct Case {
    const char* name;
    // In "&second:bb.g" the prefix & gives type 2 and index 1, second gives node 2 and so cluster
    // 1, bb is group 1 and g is offset 1. Types 0 to 4 stand for no prefix, !, &, @ and =. In
    // "=node2:=ypos" the first = belongs to the node and only the second sets the type.
    int found, node, cluster, group, instance, offset, type, index;
  } cases[] = {
      {"e", 1, 1, 0, 0, 0, 0, 0, 0},
      {"t", 1, 1, 0, 0, 0, 1, 0, 0},
      {"!t", 1, 1, 0, 0, 0, 1, 1, 0},
      {"@e", 1, 1, 0, 0, 0, 0, 3, 0},
      {"&a.t", 1, 1, 0, 0, 0, 1, 2, 1},
      {"=xpos", 1, 1, 0, 0, 0, 0, 4, 0},
      {"second:g", 1, 2, 1, 1, 0, 1, 0, 0},
      {"&second:bb.g", 1, 2, 1, 1, 0, 1, 2, 1},
      {"=node2:=ypos", 1, 2, 1, 0, 0, 0, 4, 0},
      {"second:e", 1, 2, 1, 0, 0, 0, 0, 0},
      {"nothing", 0, 0, 0, 0, 0, 0, 0, 0},
      {"none:e", 0, 0, 0, 0, 0, 0, 0, 0},
      {"a.none", 0, 0, 0, 0, 0, 0, 0, 0},
      {"~e", 0, 0, 0, 0, 0, 0, 0, 0},
      {" e", 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects -9, so an output that a successful lookup forgets to set fails its
    // comparison.
    int node = -9, cluster = -9, group = -9, instance = -9, offset = -9, type = -9, index = -9;
    const int found = es::find_param_offset(c.name, &node, &cluster, &group, &instance, &offset, &type, &index);
    EXPECT_EQ(found, c.found) << c.name;
    // The outputs are compared only after a lookup that succeeded and was meant to. A failed
    // lookup is judged by its return value alone.
    if (found != 1 || c.found != 1) continue;
    EXPECT_EQ(node, c.node) << c.name;
    EXPECT_EQ(cluster, c.cluster) << c.name;
    EXPECT_EQ(group, c.group) << c.name;
    EXPECT_EQ(instance, c.instance) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  EXPECT_EQ(es::find_cluster_from_node(2), 1);
  EXPECT_EQ(es::get_cluster_number("B2"), 3);
  // Cluster names are matched with case, unlike the kind word of an action line.
  EXPECT_EQ(es::get_cluster_number("b2"), -1);
}

// ---- the generated source ---------------------------------------------------------

// The whole text for the smallest search: A at node 1, B at node 2.
TEST_F(NodeSetup, SourceOfTwoNodes) {
  ASSERT_EQ(read("node nodebase\nup node1\nnode node1\ndetectors A\nup node2\n"
                 "node node2\ndetectors B\ndown node1\ndelay 0\nwidth 100\n"),
            0)
      << out;
  EXPECT_NE(out.find("ESsetup: nclusters 2 node 2 cluster 1...\n"), std::string::npos) << out;
  // The text is compared as a whole, so a change of a single blank in the generator has to be
  // repeated here. The limits follow from the second node: earliest is 0 and latest is delay 0
  // plus width 100. In the search loop, a missing start point returns -1 and a negative checknodes
  // result is returned as it is. A zero counts a rejected search and jumps to search1, where the
  // status of both nodes' clusters is reset.
  const std::string expected = R"(#include <stdio.h>

#include <eventsearchso.h>

extern ClusterOutput *set_start_point(int , int );
extern int checknodes(int , int , TimeStamp64 , TimeStamp64 );
extern int hist1d_define(char*, int**, int );
extern int hist2d_define(char*, int**, int, int );
extern int hist1d_inc(int* , int );
extern int hist2d_inc(int* , int , int , int );
extern int map1d_define(char*, unsigned char**, int , int );
extern int map2d_define(char*, unsigned char**, int, int , int, int );
extern unsigned char *map_address(char*, int );
extern int ESoutputStart(int );
extern int ESoutputEnd(int );
extern int ESoutputFlush(int );
extern int ESoutputevent(int , int, int );
extern int ESoutputcluster(int , int, int );
extern int ESoutputclusters(int , int );
extern int ESoutputQXFlush(int );
extern int ESoutputQXStart(int );
extern int ESoutputQXend(int );
extern int ESoutputQXevent(int , int, int );
extern int ESoutputQXcluster(int , int, int );
extern int ESoutputQXclusters(int , int );

// Cluster 0 type ta name A;
// Cluster 1 type tb name B;


#include <clustercode.h>

extern struct statistics_record *stats;

extern int maxdefinedclusters;
extern int definedclusters[];
extern int maxdefinednodes;
extern ClusterOutput *current_clusptr[];
extern TimeStamp64 current_startTS;
extern int earliestTSoffset;
extern int clusters_fold[];


struct ta_struct A;
struct tb_struct B;

eventsearch_preinit()
  {
  int i,ret;
  printf("eventsearch_preinit entered ...\n");

  maxdefinedclusters=2;
  maxdefinednodes=3;

  /* cluster_init routines defined in clustercode.h */
  definedclusters[0] = 0;
  ta_init(&A);
  definedclusters[1] = 1;
  tb_init(&B);

  return 0;
  }

eventsearch_postinit()
  {
  int i,ret;
  printf("eventsearch_postinit entered ...\n");

  return 0;
  }

eventsearch_flush()
  {
  int i,ret;
  printf("eventsearch_flush entered ...\n");

  return 0;
  }

eventsearch_tidy()
  {
  int i,ret;
  printf("eventsearch_tidy entered ...\n");

  return 0;
  }

eventsearch()
  {
  int i,found,ret;
  long lret;
  unsigned int chanx,chany;
  TimeStamp64 ts1,ts2;
  RawData *rawx, *rawy;
  ClusterOutput *clusx, *clusy;
  int cn12;
  int search0segment0;
  int search0segment0output;
  int search0segment0earliest=0;
  int search0segment0latest=100;
  int path0;
  int search0;
  int search1;
  earliestTSoffset=0;

  for(;;)
  {
  found=0;

search0:
  search0=0;
  search0segment0=0;
  search0segment0output=0;
  lret=(long)set_start_point(1,0);
  if(!lret) return -1;

search0node1:

search0node2:

  cn12=checknodes(1,2,0,100);
  if(cn12 < 0) return cn12;
  if(!cn12) {
    stats->eventsearch_searches_rejected++;
    goto search1;
    }
  search0segment0= cn12;
search0path0end:

  path0=search0segment0;
  search0= path0;
  if(!search0)
    {
    stats->eventsearch_searches_rejected++;
    goto search1;
    }
  stats->eventsearch_searches_accepted++;
  found++;

search1:
  if(!search0) {
  clusx=current_clusptr[1];
  if(clusx) clusx->status = 0;
  clusx=current_clusptr[2];
  if(clusx) clusx->status = 0;
  }

  update_current_startTS();

  }

  return 0;
  }
)";
  EXPECT_EQ(source(), expected);
}

TEST_F(NodeSetup, SourceOfEachShape) {
  // Only the base node: no search, and the search function returns at once.
  ASSERT_EQ(read("node nodebase\n"), 0) << out;
  // The base node counts as a node but starts no search by itself.
  EXPECT_EQ(es::nnodes, 1);
  EXPECT_EQ(es::nsearches, 0);
  EXPECT_NE(source().find("  int search0;\n  earliestTSoffset=0;\n\n  return 0;\n  }\n"), std::string::npos)
      << source();

  // One node without up links: one segment without connections.
  ASSERT_EQ(read("node nodebase\nup node1\nnode node1\ndetectors C\n"), 0) << out;
  std::string s = source();
  // The arguments are the start node and the number of its cluster, here node 1 and C, which is 2.
  EXPECT_NE(s.find("  lret=(long)set_start_point(1,2);\n"), std::string::npos) << s;
  // Without a connection to test, the segment is the constant 1, so the path holds as soon as a
  // start point is found.
  EXPECT_NE(s.find("  search0segment0= 1;\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  path0=search0segment0;\n  search0= path0;\n"), std::string::npos) << s;

  // A branch: segments 0 (1-2), 1 (2-3) and 2 (2-4), routes [0,1] and [0,2].
  ASSERT_EQ(read("node nodebase\nup node1\nnode node1\ndetectors A\nup node2\n"
                 "node node2\ndetectors B\ndown node1\nup node3 node4\n"
                 "node node3\ndetectors C\ndown node2\ndelay 50\nwidth 10\n"
                 "node node4\ndetectors B2\ndown node2\ndelay -20\nwidth 10\n"),
            0)
      << out;
  s = source();
  // Node 4's window runs from -20 to -10, but the limits also take in the start at 0, hence
  // earliest -20 and latest 0. The smallest value of all segments becomes earliestTSoffset. A
  // failed check on the way to node 3 jumps to search0path1end and not to the next search, because
  // the other route may still match.
  for (const char* text :
       {"  int cn12;\n  int search0segment0;\n", "  int cn23;\n  int search0segment1;\n",
        "  int cn24;\n  int search0segment2;\n  int search0segment2output;\n  int search0segment2earliest=-20;\n"
        "  int search0segment2latest=0;\n",
        "  int path0;\n  int path1;\n  int search0;\n  int search1;\n  earliestTSoffset=-20;\n",
        "  cn23=checknodes(2,3,50,10);\n", "  cn24=checknodes(2,4,-20,10);\n", "    goto search0path1end;\n",
        "  search0segment1= cn23;\nsearch0path1end:\n", "  path0=search0segment0 && search0segment1;\n",
        "  path1=search0segment0 && search0segment2;\n", "  search0= path0 || path1;\n",
        // B2 is the second cluster of its type: its own slot.
        "  definedclusters[3] = 3;\n  tb_init(&B2);\n",
        "  clusx=current_clusptr[4];\n  if(clusx) clusx->status = 0;\n  }\n"}) {
    EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;
  }

  // Delays 50 and -20 on one chain: earliest min(0, 50, 30), latest max(0, 60, 40).
  ASSERT_EQ(read(estest::chain_setup({"A", "B", "C"}, {0, 50, -20}, {0, 10, 10})), 0) << out;
  s = source();
  EXPECT_NE(s.find("  int search0segment0earliest=0;\n  int search0segment0latest=60;\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  search0segment0= cn12 && cn23;\n"), std::string::npos) << s;
  // The call gets node 3's own delay of -20, while the segment limits above use the sum along the
  // chain, 50 - 20 = 30.
  EXPECT_NE(s.find("  cn23=checknodes(2,3,-20,10);\n"), std::string::npos) << s;

  // A start node with several up links, and a second search: each search
  // tests its own routes.
  ASSERT_EQ(read("node nodebase\nup node1 node5\nnode node1\ndetectors A\nup node2 node3\n"
                 "node node2\ndetectors B\nnode node3\ndetectors C\n"
                 "node node5\ndetectors C\nup node6\nnode node6\ndetectors A\n"),
            0)
      << out;
  s = source();
  // Node 1 branches at once, so segment 0 is the constant 1 and each up link gets a segment of its
  // own. Path numbers run on over the searches, which makes the second search's only route path2,
  // while its segments start again at 0. A rejected second search jumps to search2, a label that
  // exists although there is no third search.
  for (const char* text :
       {"  lret=(long)set_start_point(1,0);\n", "  search0segment0= 1;\n", "  path0=search0segment0 && search0segment1;\n",
        "  path1=search0segment0 && search0segment2;\n", "  search0= path0 || path1;\n", "  int path2;\n  int search1;\n",
        "  lret=(long)set_start_point(5,2);\n", "  path2=search1segment0;\n  search1= path2;\n",
        "    goto search2;\n", "\nsearch2:\n  if(!search1) {\n"}) {
    EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;
  }
}

}  // namespace
