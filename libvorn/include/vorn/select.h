/* Main loop: waits for registered descriptors and due timers and runs their callbacks. */
#pragma once

#include "vorn/linuxlist.h"

constexpr unsigned int VORN_FD_READ = 0x1;
constexpr unsigned int VORN_FD_WRITE = 0x2;
constexpr unsigned int VORN_FD_EXCEPT = 0x4;

/* One watched descriptor. The callback gets the events that happened (VORN_FD_*). */
struct vorn_fd {
	struct llist_head list; /* the loop's registry */
	int fd;
	unsigned int when; /* events wanted, VORN_FD_* */
	int (*cb)(struct vorn_fd *fd, unsigned int what);
	void *data;
};

/* Adds the descriptor to the loop; -EEXIST if it is registered already. */
int vorn_fd_register(struct vorn_fd *fd);
/* Removes the descriptor from the loop; safe to call from any callback, also its own. */
void vorn_fd_unregister(struct vorn_fd *fd);
/* True while the descriptor is registered. */
bool vorn_fd_is_registered(const struct vorn_fd *fd);

/* One pass: waits (with poll) until a descriptor is ready or the nearest timer is due, then runs
 * the ready descriptors' callbacks and the due timers' callbacks. `polling` non-zero: do not wait.
 * Returns the number of descriptor callbacks run, or -1 when the wait failed (EINTR included).
 * Not re-entrant: callbacks must not call it. */
int vorn_select_main(int polling);
