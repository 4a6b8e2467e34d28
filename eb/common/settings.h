// The settings of the event builder, one row each: the keys of the master's
// configuration file "Linux64_eb.cf", the words of the control service's
// "option" class and the bounds of the pool geometry.  The configuration
// reader, the service and the pool set-up all read the one table, so a
// setting's name, field, bounds and uses are written once.
#pragma once

#include <span>

namespace eb {

// What a setting is used for (bits of `Setting::use`).
enum SettingUse : unsigned {
  IN_FILE = 0x1,     // a key of the configuration file; an integer key the file does not give is 0
  OPTION = 0x2,      // a word of the service's "option" class: read, and set within the bounds
  POOL = 0x4,        // pool geometry: brought inside the bounds before a pool is sized or a ring filled
  SIZES_POOL = 0x8,  // a pool's count or buffer size: the master does not start with one below 1
};

struct Setting {
  const char* name;            // the file's key, the service's word
  const char* field;           // the block's name for the word, as messages give it
  int* (*word)();              // an integer setting's word; null for a text
  std::span<char> (*text)();   // a text setting's field; null for an integer
  int bit;                     // non-zero: the setting is this bit of `word`, read and set as 0 or 1
  int lo, hi;                  // the values `word` may hold
  unsigned use;                // SettingUse bits
  const int* in_force;         // OPTION: once above 0, a set may not pass this value either
  const char* initial;         // a text's value before the file is read
};

// The event builder's table.  The rows run in the order of the service's
// option numbers (its trace lines number an option among the OPTION rows);
// the configuration file's keys keep the file's order among themselves.
std::span<const Setting> eb_settings();

// The row of `table` named `name` that has every bit of `use`, or null; with
// `number`, also the row's place among the rows that have those bits (-1
// when none matches).
const Setting* find_setting(std::span<const Setting> table, const char* name, unsigned use, int* number = nullptr);

// The service's view of an OPTION setting: its value (a bit as 0 or 1), and
// a set, false (and nothing changed) when `value` is outside the bounds.
int option_value(const Setting& s);
bool set_option(const Setting& s, int value);

// Brings the POOL setting held in `word` inside the bounds of its row,
// printing "EB buffers: <field> <value> out of range, using <bound>" when it
// changes the value.
void bound_pool_setting(int* word);
// The same for every POOL setting.
void clamp_buffer_counts();

// Pool geometry in force since the pools were made (0: no pools yet); the
// rows of the producers' sizes name them as their `in_force` bound.
extern int pool_rawdatabuffersize;
extern int pool_outputbuffersize;

// ---- configuration files ---------------------------------------------------

// Reads a configuration file into the IN_FILE rows of `table`: one setting a
// line, a key (at most 31 characters, compared lower-cased) and a value (one
// token of at most 63 characters); lines starting with "#" or empty are
// skipped, unknown keys ignored, lines of more than 127 characters cut.  An
// integer is read with "%d"; a key without a usable value prints "Error
// decoding parameter <line>".  With `trace` each line and value is echoed.
// 0, or -1 when the file cannot be opened.
int read_configfile(const char* filename, std::span<const Setting> table, bool trace);

// The master's configuration-file values that reach the block only when the
// file is applied.
struct ConfigFile {
  char basedir[64];
  char bindir[64];  // the workers' directory: only the file's, never what the block kept
  char libdir[64];
  char inputhandler[64];
  char outputhandler[64];
};
extern ConfigFile config_file;

// Before the file is read: the file's integers 0, its texts their initial
// values, and the channels' handler defaults.
void init_config_variables();
// After it is read: the handler names, and the directories (the base
// directory falls back to `base_directory`).
void set_config_variables(const char* base_directory);
// The pool geometry, applied once before the pools are made: false after a
// line for every pool count or size below 1; otherwise each pool setting is
// brought inside its bounds and the output block size follows the output
// buffers' size.
bool apply_pool_settings();

}  // namespace eb
