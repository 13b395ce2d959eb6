/* One-shot timers: a list of pending timers sorted by deadline on the monotonic clock, which the
 * main loop waits for and runs. */
#include "vorn/timer.h"

#include <climits>

/* Pending timers, earliest deadline first; equal deadlines keep their scheduling order. */
static struct llist_head timer_list = {&timer_list, &timer_list};

static constexpr long NSEC_PER_SEC = 1000000000L;

static struct timespec monotonic_now(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

static bool timespec_before(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec vorn_deadline_after_us(long long usec)
{
	struct timespec deadline = monotonic_now();
	const long long nsec = deadline.tv_nsec + usec % 1000000 * 1000;

	deadline.tv_sec += usec / 1000000 + nsec / NSEC_PER_SEC;
	deadline.tv_nsec = nsec % NSEC_PER_SEC;
	if (deadline.tv_nsec < 0) {
		deadline.tv_sec--;
		deadline.tv_nsec += NSEC_PER_SEC;
	}
	return deadline;
}

int vorn_ms_until(const struct timespec *deadline)
{
	const struct timespec now = monotonic_now();
	const long long ns =
	    (deadline->tv_sec - now.tv_sec) * static_cast<long long>(NSEC_PER_SEC) +
	    (deadline->tv_nsec - now.tv_nsec);

	if (ns <= 0)
		return 0;
	const long long ms = (ns + 999999) / 1000000;
	return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

static struct vorn_timer_list *first_timer(void)
{
	return llist_entry(timer_list.next, struct vorn_timer_list, entry);
}

void vorn_timer_setup(struct vorn_timer_list *timer, void (*cb)(void *data), void *data)
{
	timer->cb = cb;
	timer->data = data;
	timer->active = false;
	INIT_LLIST_HEAD(&timer->entry);
}

void vorn_timer_schedule(struct vorn_timer_list *timer, int sec, int usec)
{
	const struct timespec deadline =
	    vorn_deadline_after_us(static_cast<long long>(sec) * 1000000 + usec);

	vorn_timer_schedule_at(timer, &deadline);
}

void vorn_timer_schedule_at(struct vorn_timer_list *timer, const struct timespec *at)
{
	const struct timespec deadline = *at;

	vorn_timer_del(timer);
	timer->timeout = deadline;
	timer->active = true;

	struct llist_head *pos = timer_list.next;
	while (pos != &timer_list &&
	       !timespec_before(deadline, llist_entry(pos, struct vorn_timer_list, entry)->timeout))
		pos = pos->next;
	/* Adding at the tail of `pos` links the timer in just before it. */
	llist_add_tail(&timer->entry, pos);
}

void vorn_timer_del(struct vorn_timer_list *timer)
{
	if (!timer->active)
		return;
	llist_del(&timer->entry);
	timer->active = false;
}

bool vorn_timer_pending(const struct vorn_timer_list *timer)
{
	return timer->active;
}

int vorn_timers_next_ms(void)
{
	if (llist_empty(&timer_list))
		return -1;

	return vorn_ms_until(&first_timer()->timeout);
}

int vorn_timers_run_due_at(const struct timespec *now)
{
	/* The due timers move to a list of their own first: a callback may delete or reschedule any
	 * of them (which unlinks it from here), and timers it schedules land in timer_list, to be
	 * run in a later pass. */
	struct llist_head due;
	INIT_LLIST_HEAD(&due);
	while (!llist_empty(&timer_list) && !timespec_before(*now, first_timer()->timeout)) {
		struct llist_head *entry = timer_list.next;
		llist_del(entry);
		llist_add_tail(entry, &due);
	}

	int ran = 0;
	while (!llist_empty(&due)) {
		struct vorn_timer_list *timer =
		    llist_entry(due.next, struct vorn_timer_list, entry);
		vorn_timer_del(timer);
		timer->cb(timer->data);
		ran++;
	}
	return ran;
}
