// ZQsortMapDelete: deletes every spectrum of a spectrum directory (such as
// the map spectra ZQmapmake writes); other entries are left.
//
//   ZQsortMapDelete [-d<dir>] [-sas<server>]
//
// Without -d the directory is PWD.  -sas connects the experiment of
// EXPERIMENTDIR (so that a server directory such as "/sort/maps" can be
// reached); the server name is not part of the path.  Exit status 0, 8 on
// any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx.h"
#include "plosk_cli.h"
#include "qxtool.h"

namespace {

constexpr const char* kVersion = "3.0";
constexpr size_t kMaxPath = 255;

[[noreturn]] void fail() {
  fflush(stdout);
  exit(8);
}

}  // namespace

int main(int argc, char** argv) {
  // Every spectrum of the directory goes: a mistyped option must never fall
  // back on the working directory.
  plosk::cli::usage(argc, argv,
                    "usage: ZQsortMapDelete [-d<dir>] [-sas<server>]\n"
                    "Deletes every spectrum of the directory (-d, default PWD); -sas connects the\n"
                    "experiment of EXPERIMENTDIR for a server directory such as /sort/maps.\n");
  sorttools::check_prefix_options(argc, argv, {"-d", "-sas"});
  printf("ZQsort spectrum deletion version %s ...\n", kVersion);
  const int trace = sorttools::trace_from_env("TRACE");
  if (trace) fprintf(stderr, "setting trace=%d\n", trace);

  const char* dir = nullptr;
  bool sas = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-d", 2) == 0) dir = argv[i] + 2;
    if (strncmp(argv[i], "-sas", 4) == 0) sas = true;
  }
  if (!dir) dir = getenv("PWD");
  if (!dir) {
    fprintf(stderr, "\a>>>error: unable to determine current directory\n");
    fail();
  }
  const std::string path = std::string(dir) + "/";
  if (path.size() > kMaxPath) {
    fprintf(stderr, "\a>>>error: directory name too long: %s\n", dir);
    fail();
  }

  if (sas) {
    std::string exp;
    if (!sorttools::named_experiment_directory(&exp)) fail();
    if (!sorttools::connect_experiment(exp, sorttools::capability_file(), trace)) fail();
  }

  char name[QX_MAX_NAME] = "";
  if (trace >= 2) printf("QXinquireDirectory(%s,..):\n", path.c_str());
  int kind = QXinquireDirectory(path.c_str(), name);
  for (;;) {
    if (trace >= 2 && kind >= 0) printf("inquire %s = type %d\n", name, kind);
    switch (kind) {
      case -1:
        fflush(stdout);
        fprintf(stderr, ">>>error: unable to access spectrum directory: %s\n", path.c_str());
        fail();
      case QX_NO_MORE:
        return 0;
      case QX_SPECTRUM: {
        const std::string spectrum = path + name;
        if (trace >= 2) printf("QXdeleteSpectrum(%s)\n", spectrum.c_str());
        if (QXdeleteSpectrum(spectrum.c_str()) == -1) {
          fflush(stdout);
          fprintf(stderr, "unable to delete old spectrum: %s\n", spectrum.c_str());
          fail();
        }
        break;
      }
      case QX_DIRECTORY:
      case QX_OTHER:
        break;
      default:
        fflush(stdout);
        fprintf(stderr, ">>>error: Unexpected filetype found: %s\n", name);
        fail();
    }
    if (trace >= 2) printf("QXinquireDirectoryMore():\n");
    name[0] = '\0';
    kind = QXinquireDirectoryMore(name);
  }
}
