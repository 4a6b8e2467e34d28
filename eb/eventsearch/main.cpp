// VKNeventsearch: the event-search stage of the event builder.
//   VKNeventsearch [-d<n>] [-l]
#include "ebexports.h"
#include "eshost.h"

int main(int argc, char** argv) { return eventsearch_main(argc, argv); }
