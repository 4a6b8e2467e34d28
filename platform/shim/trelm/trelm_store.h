// The store behind libtrelm, for the netvar tool and the tests: naming,
// listing and typed access to any variable without creating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netvar_object.h"
#include "trelm.h"

namespace plosk::trelm {

// The shared-memory object name of a variable: "/netvar." followed by the
// name with every byte other than A-Z a-z 0-9 '_' '-' '.' written as "%XX"
// (two upper-case hexadecimal digits).  Empty when the name is empty or the
// object name would be longer than the system allows.
std::string object_name(std::string_view name);
// The variable name of a /dev/shm entry ("netvar.<encoded>"); nullopt when
// the entry is not of that form.
std::optional<std::string> variable_name(std::string_view entry);

const char* type_name(NetVarType t);
std::optional<NetVarType> type_from_name(std::string_view s);
uint32_t element_size(NetVarType t);

struct VarInfo {
  std::string name;
  NetVarType type{};
  uint32_t elem_size = 0;
  uint32_t count = 0;
  std::string problem;  // non-empty: not a usable variable, and why
};

// Every object of the variable naming scheme in /dev/shm, sorted by name.
std::vector<VarInfo> list_variables();

// Attaches a variable.  With `type` set, the variable must have that type;
// with `create`, a missing variable of that type is created.  With `need`
// above its count the variable grows to `need` elements (not when `grow` is
// false: then EINVAL).  nullopt with errno set on failure.
std::optional<View> attach(std::string_view name, std::optional<NetVarType> type, uint64_t need,
                           bool create, bool grow = true);

// Removes a variable (freeNetVar).  0, or -1 with errno.
int remove(std::string_view name);

// Text for the errno values that the store sets.
std::string error_text(int err);

}  // namespace plosk::trelm
