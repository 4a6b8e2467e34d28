// Inner parts of libqx shared by its sources: the process-wide state, the
// resources and their RPC clients, path resolution and the local spectrum
// files.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qx.h"
#include "sas_protocol.h"

namespace qx {

// A spectrum server of the experiment.
struct Resource {
  std::string name;
  std::string host = "localhost";
  int port = SAS_PELLORIN_PORT;
  uint32_t program = SAS_PELLORIN_PROG;
  bool shm = true;  // shared-memory store server: spectra are local disc files too
  bool claimed = false;
  char cap[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<char>(255)};
  CLIENT* client = nullptr;
};

struct Apparatus {
  std::string name;
  std::vector<Resource> resources;
};

struct State {
  std::string experiment_path;
  std::string apparatus_path;
  std::string spectrum_path;
  std::string capfile;  // full name of the connected capability file
  bool connected = false;
  std::vector<Resource> resources;  // of the connected experiment
  std::vector<Apparatus> attached;
  std::string user, password;
  bool have_user = false;
  int debug = 0;  // QXsetDebug's mask (kDebugErrors)
  std::string local_error = "OK";  // the last local failure, "%s: %s"
};

State& state();

// Bit of the debug mask that prints every failure on standard error.
inline constexpr int kDebugErrors = 0x100;

// Sets QXerrno and returns -1.
int fail(int word);
inline int fail_qx(int code) { return fail(QX_FACILITY_QX + code); }
inline int fail_sas(int code) { return fail(QX_FACILITY_SAS + (code & 0xFFFF)); }
// A success: QXerrno 0, the given result.
int ok(int result = 0);

// Where a name leads: a resource and the server's path, or a local file.
struct Target {
  Resource* resource = nullptr;
  std::string path;
};
// Resolves a name; -1 (QXerrno set) when it is too long or names a resource
// that is not claimed.
int resolve(const char* name, Target* target);

// One request; -1 with QXerrno 0x10015 (no client) or 0x3FFFF (no reply).
int call(Resource& r, u_int proc, xdrproc_t xa, void* arg, xdrproc_t xr, void* result);
// The status of a reply: 0, or -1 with QXerrno 0x30000 + status.
int status(STAT s);

// Writes the capability file from the state (atomically); 0 or -1.
int save_capfile();

// ---- Local spectrum files ----------------------------------------------------

// Each sets QXerrno (0x30000 + the library's status) and the local error
// text on failure.
int local_create(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8],
                 int layout, int type);
// 1 when the geometry of an existing local spectrum file equals the
// arguments, 0 when it differs, -1 (status set) when it is no spectrum.
int local_same(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8],
               int layout, int type);
// Writes a fresh file in place of an existing one (atomic replace).
int local_replace(const std::string& path, int dimension, const uint32_t base[8],
                  const uint32_t range[8], int layout, int type);
int local_delete(const std::string& path);
int local_inquire(const std::string& path, int* dimension, uint32_t base[8], uint32_t range[8],
                  int* layout, int* type);
int local_address(const std::string& path, int* offset);
int local_read(const std::string& path, const uint32_t base[8], const uint32_t range[8], void* buffer,
               uint32_t count, int type);
int local_write(const std::string& path, const uint32_t base[8], const uint32_t range[8], const void* buffer,
                uint32_t count, int type);
int local_write_information(const std::string& path, int number, const char* text);
int local_read_information(const std::string& path, int number, std::string* text);

// A local directory listing (names sorted), or -1.
struct Entry {
  std::string name;
  int kind;
};
int local_list(const std::string& path, std::vector<Entry>* entries);

}  // namespace qx
