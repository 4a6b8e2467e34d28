// Keeps the host interface of the stages (the spectrum functions) in the
// program that includes this header, so that code it loads at run time
// finds them among the program's exported symbols (programs linked with
// ENABLE_EXPORTS).  Include it in one source of each such program.
#pragma once

#include "ebcommon.h"

namespace eb::detail {
[[gnu::used]] inline void* const host_exports[] = {
    reinterpret_cast<void*>(&hist1d_define),   reinterpret_cast<void*>(&hist2d_define),
    reinterpret_cast<void*>(&hist_address),    reinterpret_cast<void*>(&hist1d_inc),
    reinterpret_cast<void*>(&hist2d_inc),      reinterpret_cast<void*>(&hist_init),
    reinterpret_cast<void*>(&map_address),     reinterpret_cast<void*>(&map1d_define),
    reinterpret_cast<void*>(&map2d_define),    reinterpret_cast<void*>(&map_tidy),
    reinterpret_cast<void*>(&shmhist_connect), reinterpret_cast<void*>(&shmhist_define_spectrum),
    reinterpret_cast<void*>(&shmhist_address_spectrum)};
}  // namespace eb::detail
