// The code generator of the event search: the node graph becomes searches
// (one per up link of the base node), each a tree of segments (chains of
// connections between nodes) and routes (segment lists from the first
// segment to a last one), and the C source "eventsearch.c" that performs
// exactly those searches with the stage's primitives.
#pragma once

namespace es {

inline constexpr int kSearches = 4;  // up links of the base node
inline constexpr int kSegments = 64;
inline constexpr int kConnections = 16;  // of one segment
inline constexpr int kRoutes = 64;

struct connection {
  int startnode;
  int endnode;
};

struct connection_list {
  int startpoint;
  int endpoint;
  int nconnections;
  connection con[kConnections];
};

struct search_struct {
  int paths;  // segments
  connection_list conlist[kSegments];
  int first_route;  // the search's routes: routing[first_route .. first_route + nroutes - 1]
  int nroutes;
};

struct routing_list {
  int segment[kSegments];
  int nsegments;
};

extern search_struct search[kSearches];
extern routing_list routing[kRoutes];
extern int nroutings;
extern int current_path;
extern int nsearches;  // searches of the last generated source

// Empties the search and route tables.
void reset_searches();

// Fills the node descriptions of the control block, builds the searches
// and writes directory/name: 0, or -1 after a message (a graph the search
// code cannot express, or a file that cannot be written; nothing is left
// under the name then).
int event_arrays_process(const char* directory, const char* name);

// Writes the function eventsearch to the open source.
void event_search_code();

}  // namespace es
