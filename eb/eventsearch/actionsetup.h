// The action kinds of the node set-up and the table of their set-up
// modules.  A module parses its kind's "action" lines into the node records
// (config) and writes its share of the generated source through the other
// hooks; rows without a module have no config hook, and an action line of
// such a kind is refused.
#pragma once

#include <cstdio>

namespace es {

inline constexpr int kActionKinds = 10;  // action numbers 0..9

// The kind names by action number: 1 "histogram", 2 "tac", 3 "xyset",
// 4 "xymatch", 5 "gate2d", 6 "fold", 7 and 8 empty, 9 "output"; 0 and the
// entry after the last stand for no kind.
extern const char* const action_name[kActionKinds + 1];

inline constexpr int kActionXyset = 3;
inline constexpr int kActionOutput = 9;

// The seven hooks of a module, in this order.
struct action_setup_functions {
  int (*config)(const char* kind, const char* args);  // an action line: 0, or non-zero (the line fails)
  int (*preinit)(int node);                           // statements of eventsearch_preinit
  int (*postinit)(int node);                          // statements of eventsearch_postinit
  int (*code)(int node, int index, int path);         // statements in eventsearch at the node's place
  int (*data)(int node);                              // file-level declarations
  int (*flush)(int node);                             // statements of eventsearch_flush
  int (*tidy)(int node);                              // statements of eventsearch_tidy
};

// Row k serves kind k.
extern action_setup_functions action_setup_fn[kActionKinds];

// The generated source being written (the hooks write to it), and the
// search being written.
extern FILE* codefp;
extern int current_search;

}  // namespace es
