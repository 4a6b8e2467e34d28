// Fuzz entry of the argument handling of the Lumenctl and Varlink commands:
// each input line is a Tcl list of words, run as a LaserControl or NetVar*
// command of the packages loaded into an interpreter of this process.
// Every command must end with TCL_OK or TCL_ERROR, a failure with an empty
// result.  Numbers beyond 65536 in a NetVar command are skipped, so that a
// mutation cannot make a variable of a gigabyte.
#include <dlfcn.h>
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Tcl_Interp* interp = nullptr;

void load(const char* file, const char* entry) {
  const std::string path = std::string(PLOSK_LIB_DIR) + "/" + file;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto init = lib ? reinterpret_cast<int (*)(Tcl_Interp*)>(dlsym(lib, entry)) : nullptr;
  if (!init || init(interp) != TCL_OK) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
}

void set_up() {
  Tcl_FindExecutable(nullptr);
  interp = Tcl_CreateInterp();
  load("libLumenctl.so", "Lumenctl_Init");
  load("libVarlink.so", "Varlink_Init");
  // The packages' error lines are not what is checked here.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

bool too_big(int argc, const char** argv) {
  for (int i = 1; i < argc; ++i) {
    const long long v = std::strtoll(argv[i], nullptr, 0);
    if (v > 65536 || v < -65536) return true;
  }
  return false;
}

void run(const std::string& line) {
  int argc = 0;
  const char** argv = nullptr;
  if (Tcl_SplitList(interp, line.c_str(), &argc, &argv) != TCL_OK) return;
  Tcl_CmdInfo info;
  const bool ours = argc > 0 && (std::strcmp(argv[0], "LaserControl") == 0 ||
                                 (std::strncmp(argv[0], "NetVar", 6) == 0 && !too_big(argc, argv)));
  if (ours && Tcl_GetCommandInfo(interp, argv[0], &info) && info.proc) {
    Tcl_ResetResult(interp);
    const int rc = info.proc(nullptr, interp, argc, argv);
    if (rc != TCL_OK && rc != TCL_ERROR) std::abort();
    if (rc == TCL_ERROR && *Tcl_GetStringResult(interp) != '\0') std::abort();
  }
  Tcl_Free(reinterpret_cast<char*>(argv));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!interp) set_up();
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
