// The event-search code generator.  The base node's up links start the
// searches; a walk up the links of each search cuts it into segments (a
// segment ends where a node has several up links) and the segments into
// routes; the generated function tests each connection of a segment with
// checknodes, a segment holds when all its connections hold, a route when
// all its segments hold, and the search when one of its routes holds.
//
// The source names only what the graph gives: node numbers, cluster slots,
// delays and widths as numbers, and cluster types and names that the node
// reader has let through as identifiers.  It is written to a new file that
// replaces the old one only when complete.
#include "codegen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "actionsetup.h"
#include "ebcommon.h"
#include "nodesetup.h"
#include "trusted_files.h"

namespace es {

// Turns the node graph into search tables and prints from them a C source that performs the
// searches. event_arrays_process drives it: build_searches walks the up links with add_conx into
// segments and add_segm lists the routes, then write_source prints the text and ends with
// event_search_code. These tables and codefp are shared, so the tables must be built and the
// stream open before anything is emitted. Each check fails with a message and false, which stops
// the run before the file is opened.
search_struct search[kSearches];
routing_list routing[kRoutes];
// Counts routes over all searches, so kRoutes limits their sum and each search owns one contiguous
// range of routing.
int nroutings = 0;
// Used twice: during the walk it is the highest segment number handed out so far, and while the
// source is written it is the segment being written.
int current_path = 0;
int nsearches = 0;

namespace {

// Nodes reached by the search being built. build_search clears it for each search, so one node may
// be reached by two different searches but not twice by one.
bool visited[kNodes];

// Prints the reason after the task name and yields false, so a caller can report and fail in one
// return statement. The attribute lets the compiler check the arguments against the format.
bool refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool refuse(const char* format, ...) {
  std::printf("%s ", task);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::printf(" ...\n");
  return false;
}

// Formats into codefp, which must be open. A percent sign or backslash meant for the generated C
// has to be escaped once more in the format here.
void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(codefp, format, ap);
  va_end(ap);
}

// Negative when the node has no cluster; reach refuses such a node and fill_descriptions leaves
// the rest of its record alone.
int cluster_of(int n) { return find_cluster_from_node(n); }

// A node that a search reaches: described, watching a cluster, and
// reached once.
bool reach(int s, int n) {
  // The range test comes first because visited is indexed by n in the next test.
  if (n < 0 || n >= nnodes) return refuse("Search %d: node %d has no node line", s, n);
  if (visited[n]) return refuse("Search %d: node %d is reached twice", s, n);
  if (cluster_of(n) < 0) return refuse("Search %d: node %d watches no cluster (detectors)", s, n);
  // Marking the node is what ends the walk on a circular graph: coming back to it is refused, so
  // add_conx cannot recurse or loop for ever. It also makes each search a tree, which add_segm and
  // the node labels of the generated code rely on.
  visited[n] = true;
  return true;
}

// Adds connection a-b to segment p. Only b is checked by reach, since a is either the start node
// or was the b of an earlier connection.
bool append(int s, int p, int a, int b) {
  connection_list& c = search[s].conlist[p];
  if (c.nconnections >= kConnections)
    return refuse("Search %d: segment %d has more than %d connections", s, p, kConnections);
  if (!reach(s, b)) return false;
  c.con[c.nconnections++] = connection{a, b};
  return true;
}

// The walk from node v into segment current_path.
bool add_conx(int s, int v) {
  // Kept in a local because the recursion below moves current_path on, while this call goes on
  // meaning its own segment.
  const int p = current_path;
  for (;;) {
    const eventdata& d = nodelist[v];
    connection_list& c = search[s].conlist[p];
    if (d.nup == 1) {
      if (!append(s, p, v, d.up[0])) return false;
      v = d.up[0];
      continue;
    }
    if (d.nup <= 0) {
      if (c.nconnections >= kConnections)
        return refuse("Search %d: segment %d has more than %d connections", s, p, kConnections);
      // Stores the last node one place past the connections without counting it. This matters for
      // a start node without up links: build_search reads con[0].startnode even when there are no
      // connections.
      c.con[c.nconnections].startnode = v;
      return true;
    }
    // A start node with several up links: the first segment holds it alone.
    if (p == 0 && c.nconnections == 0) c.con[0].startnode = v;
    for (int k = 0; k < d.nup && k < kUpLinks; ++k) {
      if (current_path + 1 >= kSegments) return refuse("Search %d: more than %d segments", s, kSegments);
      // Numbers are given depth first, a whole subtree before the next sibling. With 1 to 2 and 5,
      // and 2 to 3 and 4, segment 0 is node 1 alone, then come 1-2, 2-3, 2-4 and 1-5 as segments 1
      // to 4. The first connection is appended before the recursion, which continues in the
      // segment current_path names.
      current_path += 1;
      if (!append(s, current_path, v, d.up[k])) return false;
      if (!add_conx(s, d.up[k])) return false;
    }
    return true;
  }
}

// The route walk of segment p with the route r[0 .. n-1].
bool add_segm(int s, int p, int* r, int n) {
  const search_struct& S = search[s];
  const int e = S.conlist[p].endpoint;
  bool next = false;
  for (int q = 1; q < S.paths; ++q) {
    if (q == p || S.conlist[q].startpoint != e) continue;
    next = true;
    if (n >= kSegments) return refuse("Search %d: a route of more than %d segments", s, kSegments);
    // Siblings overwrite the same place, which is fine because a finished route has already been
    // copied out.
    r[n] = q;
    if (estrace(0)) std::printf("%s Route walk: segment %d to %d\n", task, p, q);
    if (!add_segm(s, q, r, n + 1)) return false;
  }
  if (!next) {
    if (nroutings >= kRoutes) return refuse("more than %d routes", kRoutes);
    routing_list& R = routing[nroutings++];
    R.nsegments = n;
    std::copy(r, r + n, R.segment);
  }
  return true;
}

void print_search(int s) {
  const search_struct& S = search[s];
  for (int p = 0; p < S.paths; ++p) {
    const connection_list& c = S.conlist[p];
    for (int k = 0; k < c.nconnections; ++k)
      std::printf("%s Segment %d Conx %d: startnode %d endnode %d\n", task, p, k, c.con[k].startnode,
                  c.con[k].endnode);
    std::printf("%s Segment %d: start %d end %d\n", task, p, c.startpoint, c.endpoint);
    std::printf("%s Segment %d: ", task, p);
    for (int k = 0; k < c.nconnections; ++k)
      std::printf("%s%d-%d", k > 0 ? " && " : "", c.con[k].startnode, c.con[k].endnode);
    std::printf("\n");
  }
}

// Builds search s from its start node in a fixed order: clear, walk, set the end points, then list
// the routes, which are found by comparing those end points.
bool build_search(int s, int start) {
  search_struct& S = search[s];
  S = search_struct{};
  std::fill(std::begin(visited), std::end(visited), false);
  current_path = 0;
  if (!reach(s, start)) return false;
  if (!add_conx(s, start)) return false;
  // The walk leaves the last segment number, so one more gives the count.
  current_path += 1;
  S.paths = current_path;
  for (int p = 0; p < S.paths; ++p) {
    connection_list& c = S.conlist[p];
    c.startpoint = c.con[0].startnode;
    // A segment without connections, a start node standing alone, ends where it starts, so its
    // branches are still found as followers.
    c.endpoint = c.nconnections > 0 ? c.con[c.nconnections - 1].endnode : c.startpoint;
  }
  if (estrace(0)) print_search(s);
  S.first_route = nroutings;
  // Each route begins with segment 0: r[0] is already 0 and the length passed on is 1.
  int r[kSegments] = {0};
  if (!add_segm(s, 0, r, 1)) return false;
  S.nroutes = nroutings - S.first_route;
  return true;
}

// Connection variables are named by their two node numbers without a
// separator: two connections whose names coincide cannot both be declared.
bool connection_names_unique() {
  std::set<std::string> names;
  for (int s = 0; s < nsearches; ++s)
    for (int p = 0; p < search[s].paths; ++p) {
      const connection_list& c = search[s].conlist[p];
      for (int k = 0; k < c.nconnections; ++k) {
        const std::string n = "cn" + std::to_string(c.con[k].startnode) + std::to_string(c.con[k].endnode);
        if (!names.insert(n).second)
          return refuse("Search %d: connection %d-%d would be a second variable %s", s, c.con[k].startnode,
                        c.con[k].endnode, n.c_str());
      }
    }
  return true;
}

// Every chain of down links ends at the base node.
bool down_chains_end() {
  for (int n = 1; n < nnodes; ++n) {
    int d = n, steps = 0;
    while (d != 0) {
      // A chain that takes more steps than there are nodes must have met one of them twice.
      if (++steps > kNodes) return refuse("Node %d: its down links run in a circle", n);
      d = nodelist[d].down;
      // Tested before the next turn uses d as an index into nodelist.
      if (d < 0 || d >= kNodes) return refuse("Node %d: down link to node %d", n, d);
    }
  }
  return true;
}

// Restarts the route count, so a repeated run overwrites the tables. On failure they are left
// partly filled and no source may be written from them.
bool build_searches() {
  nroutings = 0;
  nsearches = std::clamp(nodelist[0].nup, 0, kSearches);
  for (int s = 0; s < nsearches; ++s)
    if (!build_search(s, nodelist[0].up[s])) return false;
  return connection_names_unique() && down_chains_end();
}

// Publishes the nodes in the control block. A node without a cluster gets only its name and the
// negative cluster number; its other fields keep what they held.
void fill_descriptions() {
  EBshared* b = eb::ebsh;
  b->nnodes = nnodes;
  for (int n = 0; n < nnodes; ++n) {
    EventSearchDesc& e = b->eventsearchdesc[n];
    // Copies the full width of the destination, so the name in nodelist must be at least that
    // large.
    std::memcpy(e.node_name, nodelist[n].name, sizeof e.node_name);
    const int k = cluster_of(n);
    e.cluster_number = k;
    if (k < 0) continue;
    e.cluster_length = b->clusterdesc[k].length;
    e.delay = static_cast<TimeStamp64>(nodelist[n].delay);
    e.width = static_cast<TimeStamp64>(nodelist[n].width);
    e.weight = nodelist[n].weight;
    e.nhistograms = e.ntacs = e.noutputs = e.nactions = 0;
  }
}

// ---- the source -----------------------------------------------------------------------

using Hook = int (*)(int);

// Calls one hook, chosen by the member pointer, in each row for the node, whether or not the node
// has an action of that kind; the hook has to decide whether to write. The code hook has another
// signature and goes through call_code.
void each_node_row(int node, Hook action_setup_functions::*hook) {
  for (int k = 0; k < kActionKinds; ++k)
    if (Hook h = action_setup_fn[k].*hook) h(node);
}

// Takes the row from an action's type, so a number outside the table or a row without a code hook
// writes nothing.
void call_code(int row, int node, int index, int path) {
  if (row < 0 || row >= kActionKinds) return;
  if (auto h = action_setup_fn[row].code) h(node, index, path);
}

// A node's action code: position sets first, outputs last.
void process_node_actions(int n, int p) {
  const eventdata& d = nodelist[n];
  const int na = std::clamp(d.nactions, 0, kNodeActions);
  if (n != 0)
    for (int a = 0; a < na; ++a)
      if (d.action[a].type == kActionXyset) call_code(kActionXyset, n, d.action[a].index, p);
  for (int a = 0; a < na; ++a)
    if (d.action[a].type != kActionXyset && d.action[a].type != kActionOutput)
      call_code(d.action[a].type, n, d.action[a].index, p);
  for (int a = 0; a < na; ++a)
    if (d.action[a].type == kActionOutput) call_code(kActionOutput, n, d.action[a].index, p);
}

// The newline is escaped twice so that the generated printf contains a backslash and an n, not a
// line break inside its string.
void printf_line(const char* function) { emit("  printf(\"%s entered ...\\n\");\n\n", function); }

// The window sums are 64 bits wide but go into int variables of the generated code: 3000000000
// becomes 2147483647 instead of wrapping.
int as_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Writes the whole source in the order C needs: declarations and module data first, then the
// cluster structures and the functions using them. codefp must be open and the searches built.
void write_source() {
  emit("#include <stdio.h>\n\n");
  emit("#include <eventsearchso.h>\n\n");
  static const char* const declarations[] = {
      "extern ClusterOutput *set_start_point(int , int );\n",
      "extern int checknodes(int , int , TimeStamp64 , TimeStamp64 );\n",
      "extern int hist1d_define(char*, int**, int );\n",
      "extern int hist2d_define(char*, int**, int, int );\n",
      "extern int hist1d_inc(int* , int );\n",
      "extern int hist2d_inc(int* , int , int , int );\n",
      "extern int map1d_define(char*, unsigned char**, int , int );\n",
      "extern int map2d_define(char*, unsigned char**, int, int , int, int );\n",
      // A map's address is a pointer: declared as one so that it is not cut.
      "extern unsigned char *map_address(char*, int );\n",
      "extern int ESoutputStart(int );\n",
      "extern int ESoutputEnd(int );\n",
      "extern int ESoutputFlush(int );\n",
      "extern int ESoutputevent(int , int, int );\n",
      "extern int ESoutputcluster(int , int, int );\n",
      // Called with a channel and a node.
      "extern int ESoutputclusters(int , int );\n",
      "extern int ESoutputQXFlush(int );\n",
      "extern int ESoutputQXStart(int );\n",
      "extern int ESoutputQXend(int );\n",
      "extern int ESoutputQXevent(int , int, int );\n",
      "extern int ESoutputQXcluster(int , int, int );\n",
      "extern int ESoutputQXclusters(int , int );\n",
  };
  for (const char* d : declarations) emit("%s", d);
  emit("\n");
  for (int i = 0; i < nclusters; ++i) emit("// Cluster %d type %s name %s;\n", i, clusterlist[i], clusternamelist[i]);
  emit("\n");
  for (int n = 0; n < nnodes; ++n) each_node_row(n, &action_setup_functions::data);
  emit("\n#include <clustercode.h>\n");
  emit("\nextern struct statistics_record *stats;\n");
  emit("\n");
  emit("extern int maxdefinedclusters;\n");
  emit("extern int definedclusters[];\n");
  emit("extern int maxdefinednodes;\n");
  emit("extern ClusterOutput *current_clusptr[];\n");
  emit("extern TimeStamp64 current_startTS;\n");
  emit("extern int earliestTSoffset;\n");
  emit("extern int clusters_fold[];\n");
  emit("\n");
  emit("\n");
  for (int i = 0; i < nclusters; ++i) emit("struct %s_struct %s;\n", clusterlist[i], clusternamelist[i]);

  emit("\neventsearch_preinit()\n  {\n");
  emit("  int i,ret;\n");
  printf_line("eventsearch_preinit");
  // The count and the entries written below come from the same cluster list and have to agree, as
  // the stage reads both.
  emit("  maxdefinedclusters=%d;\n", nclusters);
  emit("  maxdefinednodes=%d;\n\n", nnodes);
  emit("  /* cluster_init routines defined in clustercode.h */\n");
  for (int i = 0; i < nclusters; ++i) {
    // The list entry's own slot: clusters of one type are told apart.
    emit("  definedclusters[%d] = %d;\n", i, clusterslotlist[i]);
    emit("  %s_init(&%s);\n", clusterlist[i], clusternamelist[i]);
  }
  emit("\n");
  // Follows the cluster init calls, so module statements run with the clusters already
  // initialised.
  for (int n = 0; n < nnodes; ++n) each_node_row(n, &action_setup_functions::preinit);
  emit("  return 0;\n");
  emit("  }\n");

  emit("\neventsearch_postinit()\n  {\n");
  emit("  int i,ret;\n");
  printf_line("eventsearch_postinit");
  for (int n = 0; n < nnodes; ++n) each_node_row(n, &action_setup_functions::postinit);
  emit("  return 0;\n");
  emit("  }\n");

  emit("\neventsearch_flush()\n  {\n");
  emit("  int i,ret;\n");
  printf_line("eventsearch_flush");
  // Every node's flush lines (the output module writes one per channel): a
  // channel whose outputs are all below the top of their search would
  // otherwise keep its last, partly filled buffer at the end of a run.
  for (int n = 0; n < nnodes; ++n) each_node_row(n, &action_setup_functions::flush);
  emit("  return 0;\n");
  emit("  }\n");

  emit("\neventsearch_tidy()\n  {\n");
  emit("  int i,ret;\n");
  printf_line("eventsearch_tidy");
  // Only nodes with a down link or a first up link other than 0 get tidy statements.
  for (int n = 0; n < nnodes; ++n)
    if (nodelist[n].down != 0 || nodelist[n].up[0] != 0) each_node_row(n, &action_setup_functions::tidy);
  emit("  return 0;\n");
  emit("  }\n");

  event_search_code();
}

}  // namespace

// Also leaves nsearches at 0, for which event_search_code writes a function that just returns. The
// visited marks need no reset here, as build_search clears them.
void reset_searches() {
  for (search_struct& s : search) s = search_struct{};
  for (routing_list& r : routing) r = routing_list{};
  nroutings = 0;
  current_path = 0;
  current_search = 0;
  nsearches = 0;
}

// Writes declarations first, then an endless loop holding one block per search. The generated
// function leaves the loop when set_start_point returns null or checknodes returns a negative
// value.
void event_search_code() {
  emit("\neventsearch()\n  {\n");
  emit("  int i,found,ret;\n");
  emit("  long lret;\n");
  emit("  unsigned int chanx,chany;\n");
  emit("  TimeStamp64 ts1,ts2;\n");
  emit("  RawData *rawx, *rawy;\n");
  emit("  ClusterOutput *clusx, *clusy;\n");
  int64_t offset = 0;
  for (int s = 0; s < nsearches; ++s) {
    const search_struct& S = search[s];
    for (int p = 0; p < S.paths; ++p) {
      const connection_list& c = S.conlist[p];
      // The window of the segment relative to its first node, widened to include 0. Delays add up
      // along the connections: with delays -50 and 20 and widths of 100, D is -50 then -30, which
      // gives earliest -50 and latest 70.
      int64_t D = 0, earliest = 0, latest = 0;
      for (int k = 0; k < c.nconnections; ++k) {
        const eventdata& b = nodelist[c.con[k].endnode];
        emit("  int cn%d%d;\n", c.con[k].startnode, c.con[k].endnode);
        D += b.delay;
        earliest = std::min(earliest, D);
        latest = std::max(latest, D + b.width);
      }
      // The smallest value over all segments of all searches; it starts at 0 and so is never
      // positive.
      offset = std::min(offset, earliest);
      emit("  int search%dsegment%d;\n", s, p);
      emit("  int search%dsegment%doutput;\n", s, p);
      emit("  int search%dsegment%dearliest=%d;\n", s, p, as_int(earliest));
      emit("  int search%dsegment%dlatest=%d;\n", s, p, as_int(latest));
    }
    // Each search declares and tests its own routes.
    for (int r = S.first_route; r < S.first_route + S.nroutes; ++r) emit("  int path%d;\n", r);
    emit("  int search%d;\n", s);
  }
  emit("  int search%d;\n", nsearches);
  // The first statement of the generated function, written after the last declaration so that
  // declarations stay together at the top.
  emit("  earliestTSoffset=%d;\n", as_int(offset));
  // Returning here matters: a loop without searches would contain neither of the two exits and
  // would never end.
  if (nsearches == 0) {
    // Nothing to search: the stage passes the cluster buffers through.
    emit("\n  return 0;\n  }\n");
    return;
  }
  emit("\n  for(;;)\n  {\n");
  emit("  found=0;\n");
  for (int s = 0; s < nsearches; ++s) {
    const search_struct& S = search[s];
    // Set for the code hooks, which are called while this search is written.
    current_search = s;
    // Only the first search gets its label here; the others get theirs at the end of the search
    // before. A label may share its name with the variable search0 because C keeps labels in a
    // name space of their own.
    if (s == 0) emit("\nsearch%d:\n", 0);
    emit("  search%d=0;\n", s);
    for (int p = 0; p < S.paths; ++p) {
      emit("  search%dsegment%d=0;\n", s, p);
      emit("  search%dsegment%doutput=0;\n", s, p);
    }
    // Valid even for a search of a single node, since add_conx stores the start node without a
    // connection.
    const int start = S.conlist[0].con[0].startnode;
    emit("  lret=(long)set_start_point(%d,%d);\n", start, cluster_of(start));
    emit("  if(!lret) return -1;\n");
    emit("\nsearch%dnode%d:\n", s, start);
    // The start node's actions come before any connection test, so they run for every start
    // record, whether or not the search holds later.
    process_node_actions(start, 0);
    // Collects each node of the search once, for the clean-up at its end.
    std::set<int> nodes = {start};
    for (int p = 0; p < S.paths; ++p) {
      current_path = p;
      const connection_list& c = S.conlist[p];
      std::string condition;
      for (int k = 0; k < c.nconnections; ++k) {
        const int a = c.con[k].startnode, b = c.con[k].endnode;
        const std::string N = "cn" + std::to_string(a) + std::to_string(b);
        nodes.insert(a);
        nodes.insert(b);
        // Labels must be unique within a function; they are, because a search reaches a node only
        // once.
        emit("\nsearch%dnode%d:\n", s, b);
        emit("\n  %s=checknodes(%d,%d,%lld,%lld);\n", N.c_str(), a, b, static_cast<long long>(nodelist[b].delay),
             static_cast<long long>(nodelist[b].width));
        emit("  if(%s < 0) return %s;\n", N.c_str(), N.c_str());
        emit("  if(!%s) {\n", N.c_str());
        emit("    stats->eventsearch_searches_rejected++;\n");
        // Every route contains segment 0, so its failure ends the search at once. Failure of a
        // later segment only skips the rest of that segment, whose flag stays 0, and the other
        // branches are still tested.
        if (p > 0)
          emit("    goto search%dpath%dend;\n", s, p);
        else
          emit("    goto search%d;\n", s + 1);
        emit("    }\n");
        std::printf("ESsetup: nclusters %d node %d cluster %d...\n", nclusters, b, cluster_of(b));
        // Placed directly after the test, so the actions of node b run as soon as this connection
        // holds, before the rest of the segment or the search is decided.
        process_node_actions(b, p);
        condition += (k > 0 ? " && " : "") + N;
      }
      // Failed tests jump past this line. Connections 1-2 and 2-3 give "cn12 && cn23"; a start
      // node standing alone has no condition and holds by itself.
      emit("  search%dsegment%d= %s;\n", s, p, condition.empty() ? "1" : condition.c_str());
      emit("search%dpath%dend:\n", s, p);
    }
    emit("\n");
    if (S.nroutes > 0) {
      // With routes 0,1 and 0,2 in search 0 this writes path0 as segments 0 and 1, path1 as
      // segments 0 and 2, and search0 as path0 || path1.
      for (int r = S.first_route; r < S.first_route + S.nroutes; ++r) {
        const routing_list& R = routing[r];
        emit("  path%d=", r);
        for (int k = 0; k < R.nsegments; ++k) emit("%ssearch%dsegment%d", k > 0 ? " && " : "", s, R.segment[k]);
        emit(";\n");
      }
      emit("  search%d= ", s);
      for (int r = S.first_route; r < S.first_route + S.nroutes; ++r)
        emit("%spath%d", r > S.first_route ? " || " : "", r);
      emit(";\n");
    }
    emit("  if(!search%d)\n    {\n", s);
    emit("    stats->eventsearch_searches_rejected++;\n");
    emit("    goto search%d;\n", s + 1);
    emit("    }\n");
    emit("  stats->eventsearch_searches_accepted++;\n");
    emit("  found++;\n");
    // The landing place of each failed test of this search and also the entry of the next one. It
    // is written after the last search too, so a jump to s + 1 has a target.
    emit("\nsearch%d:\n", s + 1);
    emit("  if(!search%d) {\n", s);
    // After a failed search the current record of each of its nodes gets status 0. The pointer is
    // tested because a node may have no current record, for instance when its test was skipped.
    for (int n : nodes) {
      emit("  clusx=current_clusptr[%d];\n", n);
      emit("  if(clusx) clusx->status = 0;\n");
    }
    emit("  }\n");
  }
  // Runs once per turn after all searches, moving the start time on before the loop repeats.
  emit("\n  update_current_startTS();\n");
  emit("\n  }\n");
  emit("\n  return 0;\n  }\n");
}

// Fills the descriptions first, so they are set even when the graph is then refused. The graph is
// checked before the file is opened.
int event_arrays_process(const char* directory, const char* name) {
  fill_descriptions();
  if (estrace(0)) {
    for (int n = 0; n < nnodes; ++n)
      std::printf("%s Node %d: up %d %d %d %d (%d) down %d delay %lld width %lld\n", task, n, nodelist[n].up[0],
                  nodelist[n].up[1], nodelist[n].up[2], nodelist[n].up[3], nodelist[n].nup, nodelist[n].down,
                  static_cast<long long>(nodelist[n].delay), static_cast<long long>(nodelist[n].width));
  }
  if (!build_searches()) return -1;
  // Written whole beside its name and renamed over it (the shared
  // replacement): the set-up directory is a setting, never written through
  // a link or over another user's file.
  plosk::files::Replacement file;
  std::string why;
  // The stream belongs to file, so codefp may be used only while file lives and before the commit.
  if (!file.open(std::string(directory) + "/" + name, 0644, why) || (codefp = file.stream()) == nullptr) {
    std::printf("Setup Code File Open: %s\n", why.empty() ? std::strerror(errno) : why.c_str());
    return -1;
  }
  if (estrace(0)) std::printf("%s Now generating code ... \n\n", task);
  write_source();
  // Cleared before the commit so that no hook or emit can reach a stream that is being finished.
  codefp = nullptr;
  if (!file.commit(why)) {
    std::printf("Setup Code File Write: %s\n", why.c_str());
    return -1;
  }
  return 0;
}

}  // namespace es
