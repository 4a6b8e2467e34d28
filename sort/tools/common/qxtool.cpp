/*
 * Gives command-line tools their argument check, their settings from the environment and their
 * connection to an experiment. A directory comes from experiment_directory, which has a fallback,
 * or from named_experiment_directory, which can fail; either can go with capability_file's result
 * to connect_experiment. Library failures are reported through the global QXerrno.
 */
#include "qxtool.h"

#include <cstdlib>
#include <cstring>

#include "plosk_cli.h"
#include "qx.h"

namespace sorttools {

int trace_from_env(const char* variable) {
  const char* v = getenv(variable);
  // Text that does not start with a number also gives 0, as atoi does.
  return v ? atoi(v) : 0;
}

void check_prefix_options(int argc, char** argv, std::initializer_list<const char*> prefixes) {
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const char* p : prefixes) known = known || strncmp(argv[i], p, strlen(p)) == 0;
    if (!known) plosk::cli::refuse(8, "unknown option %s", argv[i]);
  }
}

int precision_bits(int type) {
  switch (type) {
    case 0:
    case 1:
      return 8;
    case 2:
    case 3:
      return 16;
    case 4:
    case 5:
      return 32;
    default:
      return -1;
  }
}

std::string QXinquireError() {
  char text[QX_MAX_NAME + 32];
  snprintf(text, sizeof text, ">>>%s (%4X)\n", QXerrorMessage(QXerrno), QXerrno);
  return text;
}

std::string experiment_directory() {
  if (const char* e = getenv("EXPERIMENTDIR")) return e;
  const char* base = getenv("VELMOBASE");
  return std::string(base ? base : "/Velmo") + "/experiments/NULL";
}

std::string capability_file() {
  const char* c = getenv("CAPABILITIES");
  return c ? c : "capabilities";
}

bool named_experiment_directory(std::string* directory) {
  if (const char* e = getenv("EXPERIMENTDIR")) {
    *directory = e;
    return true;
  }
  // The width in %4X is only a minimum, so this code prints in full as 1001A.
  QXerrno = 0x1001A;
  // Flushed first so that earlier output stays ahead of the error when both streams go to one
  // place.
  fflush(stdout);
  fprintf(stderr, "\a>>>error @%4X: can't access experiment directory\n", QXerrno);
  fprintf(stderr, "\a>>>experiment directory = %s\n", "(EXPERIMENTDIR not set)");
  return false;
}

bool connect_experiment(const std::string& directory, const std::string& capabilities, int trace) {
  if (trace >= 1) printf("setting experiment path to %s\n", directory.c_str());
  if (QXsetExperimentPath(directory.c_str()) != 0) {
    fflush(stdout);
    fprintf(stderr, "\a>>>error @%4X: can't set experiment path\n", QXerrno);
    return false;
  }
  // The path is set before connecting, and a failure there returns before the connection is tried.
  if (QXconnectExperiment(capabilities.c_str()) != 0) {
    fflush(stdout);
    fprintf(stderr, "\a>>>error @%4X: can't connect to experiment\n", QXerrno);
    return false;
  }
  return true;
}

}  // namespace sorttools
