/* System information probe internals that the tests reach: the kernel call, the meminfo file and
 * the clocks behind seams, the sources kept between cycles, and the readers of the memory available
 * and of the boot time. */
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/sysinfo.h>

/* The call that fills the kernel's figures on every poll; ::sysinfo unless a test replaces it. */
extern int (*hwatch_sysinfo_call)(struct sysinfo *info);
/* The file whose MemAvailable line is read; /proc/meminfo unless a test replaces it. */
extern const char *hwatch_meminfo_path;
/* The clocks the boot time is read from; ::clock_gettime unless a test replaces it. */
extern int (*hwatch_sysinfo_clock)(clockid_t clock, struct timespec *ts);

/* What the probe keeps from one cycle to the next, in the state's `sysinfo`: made on the first
 * poll, freed by the probe's reset, which closes the file. */
struct sysinfo_sources {
	int meminfo_fd;       /* hwatch_meminfo_path, open for reading, or -1 until it opens */
	bool boot_time_known; /* `boot_time` has been read */
	int64_t boot_time;    /* the latest boot time read, in seconds since the epoch */
};

/* The MemAvailable line's figure in bytes from the start of a meminfo text; false when the text
 * has no whole such line. */
bool meminfo_available(const char *text, uint64_t *bytes);
/* The real-time clock's reading at boot in whole seconds (rounded down), as the kernel's boot
 * time; false when a clock cannot be read or the reading falls on a second's boundary. */
bool sysinfo_boot_time(int64_t *seconds);
