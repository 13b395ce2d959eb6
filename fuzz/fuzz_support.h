/* Helpers shared by the fuzz targets: a network namespace that keeps every connection on the
 * host, and a check that an input left no talloc memory behind. */
#pragma once

#include <cstddef>

/* Moves the process into a new network namespace whose only device is lo, up; aborts when that
 * fails (it needs root), so that no input can reach another host. */
void fuzz_enter_private_netns(void);

/* Starts counting talloc blocks (null tracking on) and returns the current count. */
size_t fuzz_talloc_mark(void);
/* Aborts with a talloc report when more (or fewer) blocks exist than at `mark`: an input made
 * memory that nothing freed, or freed what it did not own. */
void fuzz_talloc_check(size_t mark, const char *what);
