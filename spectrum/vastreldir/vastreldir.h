// Names and directory look-ups of the memory spectrum store, shared by its
// owner (the spectrum library's memory flavour: Vastrel and the Tcl
// package) and its readers (libbraskel).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vastrel_directory.h"

extern "C" {

// Order of a block: by name, byte-wise; free records (empty name) first.
int NameLengthcompare(const void* a, const void* b);
// strcmp of a wanted name (a C string) and a record's name.
int NameOnlycompare(const void* name, const void* entry);

}  // extern "C"

namespace plosk::vastrel {

// The shared-memory object name of a spectrum's counts: "/" + name + "." +
// port, where every "/" of the name is written "%2F" and every "%" "%25"
// (the system accepts no "/" after the first character of an object name;
// names without either character are used as they are).  Empty when the
// name is empty or longer than kMaxSpectrumName characters.
std::string object_name(std::string_view spectrum, int port);

// "VastrelBlock.<port>" and "VastrelLengths<block>.<port>".
std::string block_index_name(int port);
std::string block_array_name(int block, int port);

// The record of `name` in a sorted block (binary search), or null.
const NameLengthEntry* find_in_block(const NameLengthEntry* block, const char* name);

// Reader's look-up in a port's directory, creating nothing: the length
// recorded for the name in the first block that holds it, or nullopt when
// the directory does not exist or no block holds the name.  Blocks are
// copied before they are searched, and blocks that are too small are
// skipped.
std::optional<int32_t> lookup_length(std::string_view name, int port);

}  // namespace plosk::vastrel
