// The test process's memory, for the tests that show a run gives back what it took.
#pragma once

// Resident memory of this process (VmRSS) in KiB, or -1.
long resident_kib(void);
