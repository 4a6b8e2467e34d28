// The translator entries of the Euroball plug-ins of the current contract:
// the configuration read at every run start, and events translated from
// the host's input blocks ([inptr, inend), further blocks fetched with
// input_get_next_block) into its event buffers.
#include <cstdint>
#include <cstdio>

#include "euroball_translator.h"
#include "sort_input_plugin.h"

namespace {

// The host's block as a bounded run of whole 16-bit words.
void take_block(euroball_translator::Input& in) {
  const auto* b = reinterpret_cast<const unsigned char*>(inptr);
  const auto* e = reinterpret_cast<const unsigned char*>(inend);
  if (b == nullptr || e == nullptr || e < b) {
    in.pos = in.end = nullptr;
    return;
  }
  in.pos = reinterpret_cast<const uint16_t*>(b);
  in.end = reinterpret_cast<const uint16_t*>(b + (static_cast<std::size_t>(e - b) & ~std::size_t{1}));
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return euroball_translator::read_configuration(); }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  euroball_translator::Input in;
  take_block(in);
  const int r = euroball_translator::translate(in, w, {&goodevents, &badevents}, [stream](euroball_translator::Input& i) {
    const int got = input_get_next_block(stream);
    if (got > 0) take_block(i);
    else i.pos = i.end = nullptr;
    return got;
  });
  inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(in.pos));
  if (euroball_translator::trace() >= 4)
    std::printf("Euroball-format: Block end; inptr %p outptr %p len %d\n", static_cast<void*>(inptr),
                static_cast<void*>(w.position()), r);
  return r;
}

}  // extern "C"
