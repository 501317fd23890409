/* Result checks for the host programs: each prints the call, what it
 * returned and what was expected, and counts the mismatches. */
#ifndef HOST_CHECK_H
#define HOST_CHECK_H

#include <stdio.h>

static int host_failures = 0;

static unsigned long host_expect(const char* what, unsigned long got, unsigned long want) {
  printf("  %-40s -> 0x%08lX%s\n", what, got, got == want ? "" : "  MISMATCH");
  if (got != want) {
    printf("    expected 0x%08lX\n", want);
    host_failures++;
  }
  return got;
}

static void host_true(const char* what, int ok) {
  printf("  %-40s %s\n", what, ok ? "yes" : "NO");
  if (!ok) host_failures++;
}

#endif
