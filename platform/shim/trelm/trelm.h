/* libtrelm: network variables.
 *
 * A network variable is a named, typed array shared by every process of this
 * host: each variable is one POSIX shared-memory object, so the memory that
 * getNet*Mem returns is the variable itself, seen at once by every process
 * that attaches it, and stays valid for the life of the process (or until
 * freeNetVar).
 *
 * Every access names the variable, a first element index and an element
 * count.  A variable is created, zero-filled, by the first access that names
 * it, and grows (keeping its contents and every address handed out) when an
 * access names an element beyond its end.  An access with another type than
 * the variable's is refused, except the signed or unsigned twin of its type
 * (an int variable may be read and set as unsigned int, a char one as
 * unsigned char, and so on).
 *
 * Results: 0 on success and -1 with errno set on failure for the read and
 * assign calls; null with errno set for the getNet*Mem calls.
 *   EINVAL       bad name, index or count, or the variable has another type
 *   ENAMETOOLONG the name is too long for a shared-memory object
 *   EPROTO       the object of that name is not a sound network variable
 *   EAGAIN       its creator never finished initialising it
 *   EFBIG        the variable would exceed the size limit
 *   ENOSPC       no room in the shared-memory file system
 *
 * Text elements hold NETVAR_STRING_SIZE bytes including the terminator; a
 * longer text is refused (EOVERFLOW).  readNetString writes element i's text
 * and its terminator at offset i * NETVAR_STRING_SIZE of the destination and
 * nothing else, so a destination for count elements must hold
 * (count - 1) * NETVAR_STRING_SIZE bytes plus the last text and terminator.
 * Block variables are byte arrays: index and count are in bytes.  A block
 * array is a block variable seen as elements of NETVAR_BLOCK_SIZE bytes.
 *
 * Objects are created with the permission bits 0666 less the creating
 * process's umask, so the umask decides who else may read and set them. */
#ifndef PLOSK_TRELM_H
#define PLOSK_TRELM_H

#ifdef __cplusplus
extern "C" {
#endif

#define NETVAR_STRING_SIZE 1024
#define NETVAR_BLOCK_SIZE 4096

/* Copy elements index .. index + count - 1 to the destination. */
int readNetChar(const char* name, int index, int count, char* value);
int readNetUChar(const char* name, int index, int count, unsigned char* value);
int readNetShort(const char* name, int index, int count, short* value);
int readNetUShort(const char* name, int index, int count, unsigned short* value);
int readNetInt(const char* name, int index, int count, int* value);
int readNetUInt(const char* name, int index, int count, unsigned int* value);
int readNetLong(const char* name, int index, int count, long* value);
int readNetULong(const char* name, int index, int count, unsigned long* value);
int readNetFloat(const char* name, int index, int count, float* value);
int readNetDouble(const char* name, int index, int count, double* value);
int readNetString(const char* name, int index, int count, char* value);
int readNetBlock(const char* name, int index, int count, void* value);

/* Set elements index .. index + count - 1 to the value (a block: the bytes
 * to the fill value's low byte). */
int assignNetChar(const char* name, int index, int count, char value);
int assignNetUChar(const char* name, int index, int count, unsigned char value);
int assignNetShort(const char* name, int index, int count, short value);
int assignNetUShort(const char* name, int index, int count, unsigned short value);
int assignNetInt(const char* name, int index, int count, int value);
int assignNetUInt(const char* name, int index, int count, unsigned int value);
int assignNetLong(const char* name, int index, int count, long value);
int assignNetULong(const char* name, int index, int count, unsigned long value);
int assignNetFloat(const char* name, int index, int count, float value);
int assignNetDouble(const char* name, int index, int count, double value);
int assignNetString(const char* name, int index, int count, const char* value);
int assignNetBlock(const char* name, int index, int count, int value);

/* Address of element 0, or of element `index`, of the variable. */
int* getNetIntMem(const char* name);
int* getNetIntArrayMem(const char* name, int index);
char* getNetStringMem(const char* name);
char* getNetStringArrayMem(const char* name, int index);
/* A new block has NETVAR_BLOCK_SIZE bytes. */
void* getNetBlockMem(const char* name);
/* Element `index` of a block array: NETVAR_BLOCK_SIZE bytes at byte
 * index * NETVAR_BLOCK_SIZE. */
void* getNetBlockArrayMem(const char* name, int index);

/* Releases the variable: this process's mappings of it end (every address
 * handed out for it becomes invalid) and its name is removed, so the next
 * access anywhere creates it afresh.  0, or -1 with errno (ENOENT when there
 * is no such variable). */
int freeNetVar(const char* name);

#ifdef __cplusplus
}

/* For this system's own programs (the memory spectrum store's owner and
 * readers), beyond the network-variable calls. */
#include <cstdint>
#include <optional>
#include <string_view>

#include "netvar_object.h"

namespace plosk::trelm {

// A live view of a variable's elements in this process.
struct View {
  NetVarType type{};
  uint32_t elem_size = 0;
  uint32_t count = 0;
  unsigned char* data = nullptr;  // element 0
};

// An existing variable of `type` with at least `need` elements, attached
// without creating or growing anything: nullopt with errno (ENOENT when
// there is no such variable, EINVAL when it is of another type or
// smaller).
std::optional<View> find(std::string_view name, NetVarType type, uint64_t need);

// Takes the one owner's lock of an existing variable: an open-description
// lock on it, kept across fork and released when the process ends or *fd
// is closed.  0 with the lock's descriptor in *fd; 1 when another live
// process holds it; -1 with errno (ESTALE: the variable was released and
// made afresh while the lock was taken, so attach it and try again).
int lock_owner(std::string_view name, int* fd);

}  // namespace plosk::trelm
#endif

#endif
