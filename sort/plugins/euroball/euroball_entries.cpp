// The translator entries of the Euroball plug-ins of the current contract:
// the configuration read at every run start, and events translated from
// the host's input blocks ([inptr, inend), further blocks fetched with
// input_get_next_block) into its event buffers.
#include <cstdint>
#include <cstdio>

#include "euroball_translator.h"
#include "input_words.h"
#include "sort_input_plugin.h"

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return euroball_translator::read_configuration(); }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords host;
  euroball_translator::Input in{host.p, host.end};
  const int r = euroball_translator::translate(in, w, {&goodevents, &badevents}, [&](euroball_translator::Input& i) {
    const int got = host.fetch(stream);
    i.pos = host.p;
    i.end = host.end;
    return got;
  });
  tarquen::InputWords::keep(in.pos);
  if (euroball_translator::trace() >= 4)
    std::printf("Euroball-format: Block end; inptr %p outptr %p len %d\n", static_cast<void*>(inptr),
                static_cast<void*>(w.position()), r);
  return r;
}

}  // extern "C"
