// What the sort tools over libqx share: the diagnostic level from the
// environment, the libqx error text, and connecting an experiment.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

namespace sorttools {

// The decimal value of the environment variable, 0 when it is unset.
int trace_from_env(const char* variable);

// Every argument must begin with one of `prefixes` (the tools' options are
// matched by prefix: "-d" takes the rest of the word); any other is refused
// with the usage recorded by plosk::cli::usage and status 8.
void check_prefix_options(int argc, char** argv, std::initializer_list<const char*> prefixes);

// Bits of a count of a libqx type: 8, 16 or 32 for the integer types 0-5,
// -1 for any other.
int precision_bits(int type);

// ">>>text (code)\n" for the current QXerrno.
std::string QXinquireError();

// The experiment directory of the tools that use the current experiment:
// EXPERIMENTDIR, else "<VELMOBASE or /Velmo>/experiments/NULL".
std::string experiment_directory();
// The capability file: CAPABILITIES, else "capabilities".
std::string capability_file();

// The experiment directory of the tools that need one named: EXPERIMENTDIR;
// when it is unset, false after the "can't access experiment directory"
// lines on standard error (QXerrno 0x1001A).
bool named_experiment_directory(std::string* directory);

// Sets the experiment path (trace level 1 tells it) and connects the
// experiment with the capability file; false after printing the failure
// on standard error.
bool connect_experiment(const std::string& directory, const std::string& capabilities, int trace);

}  // namespace sorttools
