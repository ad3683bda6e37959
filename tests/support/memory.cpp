// Reading the test process's resident memory.
#include "support/memory.h"

#include <stdlib.h>

#include <string>

#include "support/files.h"

// Finds the VmRSS line in /proc/self/status and reads its number with strtol, which skips leading
// blanks and stops before the unit.
long resident_kib(void)
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("\nVmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 8, nullptr, 10);
}
