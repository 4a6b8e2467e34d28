// The translator entries of one Gammasphere plug-in; GSPHERE_FORM names its
// translator (a gsphere::Form).
#include "gsphere_translator.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT int tarquen_translator_init(void) { return gsphere::translator_init(gsphere::Form::GSPHERE_FORM); }

PLUGIN_EXPORT int tarquen_translator(int stream, short* out, short* outend) {
  return gsphere::translate(gsphere::Form::GSPHERE_FORM, stream, out, outend);
}
