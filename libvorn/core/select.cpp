/* Main loop: one poll() over the registered descriptors with the nearest timer deadline as its
 * time-out, then the ready descriptors' callbacks and the due timers' callbacks. */
#include "vorn/select.h"

#include <cerrno>
#include <poll.h>
#include <talloc.h>

#include "vorn/panic.h"
#include "vorn/timer.h"

/* Registered descriptors, in registration order. */
static struct llist_head fd_list = {&fd_list, &fd_list};

/* The descriptors of the current pass, parallel to its poll set. A callback that unregisters a
 * descriptor clears its slot here, so that the pass neither runs it nor touches its (perhaps
 * freed) record afterwards. */
static struct vorn_fd **pass_fds;
static struct pollfd *pass_pollfds;
static unsigned int pass_len; /* entries of the current pass */
static unsigned int pass_cap; /* room in both arrays; they only grow */

/* Makes room for `n` descriptors in the pass arrays. A pass reads them by index, so a callback
 * that registers a descriptor (and moves them) does not disturb it. */
static void pass_reserve(unsigned int n)
{
	if (n <= pass_cap)
		return;
	pass_fds = talloc_realloc(nullptr, pass_fds, struct vorn_fd *, n);
	pass_pollfds = talloc_realloc(nullptr, pass_pollfds, struct pollfd, n);
	VORN_ASSERT(pass_fds && pass_pollfds);
	pass_cap = n;
}

int vorn_fd_register(struct vorn_fd *fd)
{
	if (vorn_fd_is_registered(fd))
		return -EEXIST;
	pass_reserve(llist_count(&fd_list) + 1);
	llist_add_tail(&fd->list, &fd_list);
	return 0;
}

void vorn_fd_unregister(struct vorn_fd *fd)
{
	if (!vorn_fd_is_registered(fd))
		return;
	llist_del(&fd->list);
	for (unsigned int i = 0; i < pass_len; i++)
		if (pass_fds[i] == fd)
			pass_fds[i] = nullptr;
}

bool vorn_fd_is_registered(const struct vorn_fd *fd)
{
	/* A walk rather than a look at fd->list, which is garbage until the first registration. */
	for (const struct llist_head *p = fd_list.next; p != &fd_list; p = p->next)
		if (p == &fd->list)
			return true;
	return false;
}

static short poll_events(unsigned int when)
{
	short events = 0;

	if (when & VORN_FD_READ)
		events |= POLLIN;
	if (when & VORN_FD_WRITE)
		events |= POLLOUT;
	if (when & VORN_FD_EXCEPT)
		events |= POLLPRI;
	return events;
}

/* Hang-up and errors are reported as readable (and writable when writing was wanted), so that
 * the callback's read or write sees the end of file or the error. */
static unsigned int fd_events(short revents, unsigned int when)
{
	unsigned int what = 0;

	if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
		what |= VORN_FD_READ;
	if (revents & POLLOUT)
		what |= VORN_FD_WRITE;
	if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && (when & VORN_FD_WRITE))
		what |= VORN_FD_WRITE;
	if (revents & POLLPRI)
		what |= VORN_FD_EXCEPT;
	return what;
}

int vorn_select_main(int polling)
{
	struct vorn_fd *fd;

	pass_len = 0;
	llist_for_each_entry(fd, &fd_list, list) {
		/* A descriptor that wants nothing stays out of the wait: poll() would still report
		 * its hang-up, again and again. */
		pass_fds[pass_len] = fd;
		pass_pollfds[pass_len] = {fd->when ? fd->fd : -1, poll_events(fd->when), 0};
		pass_len++;
	}

	int timeout = polling ? 0 : vorn_timers_next_ms();
	if (poll(pass_pollfds, pass_len, timeout) < 0) {
		pass_len = 0;
		return -1;
	}

	/* Timers are due by the time the wait ended: those that descriptor or timer callbacks
	 * schedule in this pass run in a later one. */
	struct timespec pass_time;
	clock_gettime(CLOCK_MONOTONIC, &pass_time);

	int work = 0;
	for (unsigned int i = 0; i < pass_len; i++) {
		if (!pass_fds[i] || !pass_pollfds[i].revents)
			continue;
		unsigned int what = fd_events(pass_pollfds[i].revents, pass_fds[i]->when);
		pass_fds[i]->cb(pass_fds[i], what);
		work++;
	}
	pass_len = 0;

	vorn_timers_run_due_at(&pass_time);
	return work;
}
