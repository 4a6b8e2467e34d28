// Statistics counters of the event builder, held in the control block and
// incremented in place by the stage that owns each counter.  The counters
// are also addressed as one array of 96 words (statistics index N, counted
// from 1, is word N-1).  The record is usable from C as well (the
// generated event-search code counts into it).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Lays out the event builder's counters as one flat run of 64-bit words, so that a counter can be
// reached by member name or by position. Groups of eight words follow each other without padding,
// and the last sixteen words form one array. Compile-time checks, in C and C++ alike, pin the
// total size and the word at which groups start. C++ code also gets a pointer view of the same
// storage, which depends on that layout staying unchanged.
typedef uint64_t Stat;
// The same underlying type as Stat, so the compiler does not notice when one is used for the
// other.
typedef uint64_t TimeStamp64;

struct statistics_record {
  Stat cluster_params_defined;
  Stat cluster_params_undefined;
  Stat cluster_params_accepted;
  Stat cluster_params_rejected;
  Stat bgofilter_params_pileup_filtered;
  Stat bgofilter_pileup_accepted;
  Stat bgofilter_pileup_rejected;
  Stat bgofilter_pileup_invalid;

  Stat input_blocks_attached;
  Stat input_blocks_lost;
  Stat prefilter_inputblocks_attached;
  Stat prefilter_inputblocks_freed;
  Stat prefilter1_inputblocks_attached;
  Stat prefilter1_inputblocks_freed;
  Stat prefilter2_inputblocks_attached;
  Stat prefilter2_inputblocks_freed;

  Stat bgofilter_tokens_incoming;
  Stat fastfilter_tokens_incoming;
  Stat cluster_inputblocks_attached;
  Stat cluster_inputblocks_freed;
  Stat clusters_found;
  Stat clusters_rejected;
  Stat clusters_actionfails;
  Stat cluster_blocks_transmitted;

  Stat output_blocks_received;
  Stat output_blocks_transmitted;
  Stat output_transmit_errors;
  Stat cluster_overlaps;
  Stat output_channel0;
  Stat output_channel1;
  Stat output_channel2;
  Stat output_channel3;

  // Element i is word 32 + i: element 3 is word 35, statistics index 36.
  Stat clusters_cluster_block[8];
  Stat clusters_cluster_records[8];
  Stat eventsearch_node_records[8];

  Stat eventsearch_searches_rejected;
  Stat eventsearch_searches_accepted;
  Stat eventsearch_events1_found;
  Stat eventsearch_events2_found;
  Stat bgofilter_params_accepted;
  Stat bgofilter_params_rejected;
  Stat fastfilter_params_accepted;
  Stat fastfilter_params_rejected;

  Stat bgofilter_params_incoming;
  Stat fastfilter_params_incoming;
  Stat cluster_params_incoming;
  Stat cluster_tokens_incoming;
  Stat eventsearch_inputblocks_attached;
  Stat eventsearch_inputblocks_freed;
  Stat fastfilter_params_defined;
  Stat fastfilter_params_undefined;

  Stat gefold1_params_accepted;
  Stat gefold1_params_rejected;
  Stat gefold2_params_accepted;
  Stat gefold2_params_rejected;
  Stat params_pileup_accepted;
  Stat params_pileup_rejected;
  Stat params_pileup_invalid;
  // Fills word 79, so that the array after it starts at word 80.
  Stat spare1;

  Stat test[16];
};

#include "plosk_static_assert.h"

PLOSK_STATIC_ASSERT(sizeof(struct statistics_record) == 96 * sizeof(Stat), "96 counters");
// Turns a word number into a byte offset: word 32 must lie at byte 256. Only the listed members
// are checked, so swapping two counters inside a group still compiles but exchanges their
// statistics indexes.
#define EB_STAT_AT_(member, word) \
  PLOSK_STATIC_ASSERT(offsetof(struct statistics_record, member) == (word) * 8, #member)
EB_STAT_AT_(input_blocks_attached, 8);
EB_STAT_AT_(bgofilter_tokens_incoming, 16);
EB_STAT_AT_(output_blocks_received, 24);
EB_STAT_AT_(clusters_cluster_block, 32);
EB_STAT_AT_(clusters_cluster_records, 40);
EB_STAT_AT_(eventsearch_node_records, 48);
EB_STAT_AT_(eventsearch_searches_rejected, 56);
EB_STAT_AT_(bgofilter_params_incoming, 64);
EB_STAT_AT_(gefold1_params_accepted, 72);
EB_STAT_AT_(spare1, 79);
EB_STAT_AT_(test, 80);
#undef EB_STAT_AT_

#ifdef __cplusplus
#include <type_traits>

inline constexpr int N_STATISTICS_WORDS = 96;

// Standard layout lets a pointer to the record be converted to a pointer to its first counter.
static_assert(std::is_standard_layout_v<statistics_record>);
static_assert(sizeof(statistics_record) == N_STATISTICS_WORDS * sizeof(Stat));

// The counters as one array of words.
inline Stat* statistics_words(statistics_record* s) { return reinterpret_cast<Stat*>(s); }
// Points into the record itself, not a copy; valid indexes are 0 to 95.
inline const Stat* statistics_words(const statistics_record* s) {
  return reinterpret_cast<const Stat*>(s);
}
#endif  // __cplusplus
