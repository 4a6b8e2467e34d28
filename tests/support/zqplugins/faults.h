/* The deliberate faults of the test plug-ins and sort code: a store through
 * a null pointer (SIGSEGV) and an integer division by zero (SIGFPE).  The
 * sanitizers do not check them, so that a sanitize build takes the same
 * signal as any other build (instead of the sanitizer's report and stop). */
#pragma once

static volatile int fault_zero = 0;

__attribute__((unused, noinline, no_sanitize("undefined", "thread"))) static void fault_segv(int value) {
  volatile int* nowhere = (volatile int*)(long)fault_zero;
  *nowhere = value;
}

__attribute__((unused, noinline, no_sanitize("undefined", "thread"))) static int fault_fpe(int value) {
  volatile int dividend = value;  // unknown to the compiler too: a real division
  return dividend / fault_zero;
}
