/* System information probe internals that the tests reach: the kernel call behind a seam. */
#pragma once

#include <sys/sysinfo.h>

/* The call that fills the kernel's figures on every poll; ::sysinfo unless a test replaces it. */
extern int (*hwatch_sysinfo_call)(struct sysinfo *info);
