// The log files of logserver: one file per local day in the log directory,
// one line per message.
#pragma once

#include <ctime>
#include <string>

namespace plosk::logserver {

// "<directory>/<ddMonyy>", the whole text expanded by strftime for the
// local time `tm` (so "%" sequences in the directory are expanded too).
// Empty when the result would exceed the longest path.
std::string log_file_path(const std::string& directory, const std::tm& tm);

// The line "HH:MM:SS class severity source text\n" in the fixed layout
// "%8s %2d %1d %-16s %s\n".  Control characters in the source and the text
// are written as escapes (\n, \r, \t, \xHH), so one message is always one
// line.
std::string format_log_line(const std::tm& tm, unsigned msgclass, unsigned severity,
                            const std::string& source, const std::string& text);

// Why the log directory cannot take log files (it is missing, not a
// directory, or not writable and searchable), or "" when it can.
std::string directory_problem(const std::string& directory);

// Appends one message to the file of the day of `now`; returns the
// protocol's status (0 written, 3 the file could not be opened or written,
// 4 the time could not be read).
int append_log_line(const std::string& directory, std::time_t now, unsigned msgclass,
                    unsigned severity, const std::string& source, const std::string& text);

}  // namespace plosk::logserver
