// The task framework shared by the merge program and the tape driver: both
// are worker tasks that an outside master starts with a segment key on the
// command line and drives through a shared task segment and signals.
//
// One source serves both tasks; the task picks its flavour once with
// task_startup (or set_flavour), which decides the report prefix, the
// default key, the signals that are counted and the handling of stray
// signals.
//
// Signal design: SIGUSR1, SIGUSR2 (and SIGIO in the merge) are counted by
// their handlers and served by the waits; from the first wait on they stay
// blocked outside the waits.  Every other catchable signal below the first
// real-time signal (SIGWINCH excepted) gets the general handler, which
// records it; the waits report what it recorded.  SIGTERM and SIGINT end the
// task at once with status 0 and synchronous faults end it with the signal,
// each after its report line, written with write(2) from the handler, so that
// a task held in a blocking call still ends.  Threads other than the main
// thread must block every signal: start them with create_task_thread.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "merge_segment.h"

namespace plosk::taskfw {

enum class Flavour { Merge, TapeDriver };

// Severities (bit numbers of the masks).
enum Severity : int {
  kTrace = 0,
  kDebug = 2,
  kInformation = 3,
  kWarning = 4,
  kDeviceFailure = 5,
  kSignals = 6,
  kError = 8,
  kOperatorAction = 9,
};

constexpr uint32_t kStartReportingMask = 0x80FFF8;  // 8454136: severities 3-15 and bit 23
constexpr uint32_t kStartLoggingMask = 0x1F0;       // 496: severities 4-8
constexpr uint32_t kLoggerBit = 1u << 23;
constexpr int kMergeDefaultKey = mergeseg::kDefaultKey;
constexpr int kTapeDefaultKey = 10205;

// Process-wide framework state.
extern int mypid;
extern int Masterpid;
extern int shmkey;
extern char message_buffer[160];
extern uint32_t msg_reporting_level;
extern uint32_t msg_logging_level;
extern volatile sig_atomic_t Signal;
extern volatile sig_atomic_t signal_occurred;
extern volatile sig_atomic_t sigusr1_occurred;
extern volatile sig_atomic_t sigusr2_occurred;
extern volatile sig_atomic_t sigwakeup_occurred;
extern int Location;  // progress word shown by the SEGV report (0 in the merge)

void set_flavour(Flavour f);
Flavour flavour();

// Start-up steps common to both tasks: pids, msg_init, (merge) sig_init,
// the banner at severity 4, the arguments (merge: key in argument 1; tape
// driver: driver index in 1, key in 2) and the configuration report.  A bad
// key of the merge is reported and ends the task with status 1; a tape
// driver argument that does not begin with a decimal number keeps its
// default.  `driver` gets the tape driver's index (0 by default).
void task_startup(Flavour f, int argc, char** argv, const std::string& banner, int* driver = nullptr);

// Opens the shared-memory object "/SHM_<key>" (never creating it) and maps
// `size` bytes of it.  Any failure is fatal (status 1).  An object smaller
// than `size` is refused rather than mapped past its end.
void* alloc_data_area(int key, size_t size);

void msg_init();
void InitLogging();
// Reports message_buffer at the severity (modulo 32); returns 0.
int report_message(int severity);
// Formats into message_buffer (cut to fit) and reports.
int report(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void MergeReportError();
void ReportError();
void ReportErrorMsg(const char* text);
void trace(const char* text);
void simple_message(int severity, const char* text);
inline void message(int severity, const char* text) { simple_message(severity, text); }

void sig_init();
// pthread_create for the tasks' other threads: the new thread starts with
// every signal blocked (but the synchronous faults), so that no signal meant
// for the main thread's waits is ever taken by another thread.
int create_task_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

// Merge: waits for SIGIO, SIGUSR1 or SIGUSR2; 1 for a data wake-up (SIGIO),
// else 0; sets Signal.
int wait_for_io();
// Tape driver: waits for SIGUSR1 from the master.
void wait_for_master();
int wakeup_master();

// Merge: the buffer table in the mapped segment and the number of link
// buffers, for release_data_buffer.
void set_buffer_table(mergeseg::buffer_table* table, int buffers);
// Merge: gives a link buffer back; 0, or -1 when it was not full (or is no
// buffer of the table).  The link argument is not used.
int release_data_buffer(int link, int buffer);
// Tape driver: posts the data lock of driver-table entry `index`.
int release_data_semaphore(int index, sem_t* data_lock);

// For tests: the line report_message writes for this severity and text, or
// empty when both masks leave it out.
std::string format_report(int severity, const char* text);

}  // namespace plosk::taskfw
