// ZQsortOutput's globals that the output plug-ins bind, for the stand-in
// hosts of the tape tests (the disc descriptors are in output_host.cpp).
#include "sort_plugin.h"

extern "C" {
int output_run_state = 5;
int output_handler_type = 0;
int output_deferred_close[4] = {0, 0, 0, 0};
int output_file_open[4] = {0, 0, 0, 0};
int newrunfile[4] = {0, 0, 0, 0};
int newdevice[4] = {0, 0, 0, 0};
int revokerunfile = 0;
int stream_pid[4] = {0, 0, 0, 0};
}
