/* One-shot timers on the monotonic clock, run by the main loop. */
#pragma once

#include <ctime>
#include "vorn/linuxlist.h"

struct vorn_timer_list {
	struct llist_head entry; /* the loop's list of pending timers, by deadline */
	struct timespec timeout; /* deadline, monotonic clock */
	bool active;             /* scheduled and not yet run or deleted */
	void (*cb)(void *data);
	void *data;
};

/* Gives the timer its callback and data; it is not scheduled. */
void vorn_timer_setup(struct vorn_timer_list *timer, void (*cb)(void *data), void *data);
/* (Re)schedules the timer `sec` seconds and `usec` microseconds from now. */
void vorn_timer_schedule(struct vorn_timer_list *timer, int sec, int usec);
/* (Re)schedules the timer for the time `at` of the monotonic clock: a fixed-rate schedule does not
 * drift by the time its callbacks take. A time that has passed runs it in the next pass. */
void vorn_timer_schedule_at(struct vorn_timer_list *timer, const struct timespec *at);
/* Unschedules the timer; no effect when it is not pending. */
void vorn_timer_del(struct vorn_timer_list *timer);
/* True while the timer is scheduled. */
bool vorn_timer_pending(const struct vorn_timer_list *timer);

/* The monotonic time `usec` microseconds from now. */
struct timespec vorn_deadline_after_us(long long usec);
/* Milliseconds until `deadline` as poll() takes them: rounded up (a wait must not end just before
 * it and spin), 0 once it has passed, at most INT_MAX. */
int vorn_ms_until(const struct timespec *deadline);

/* For the main loop: milliseconds until the nearest deadline (0 when one is due), -1 when no timer
 * is pending. */
int vorn_timers_next_ms(void);
/* For the main loop: runs the callbacks of the timers due at `now` (monotonic clock); timers
 * scheduled by those callbacks wait for a later pass. The main loop takes `now` when its wait
 * ends, so that timers scheduled by descriptor callbacks wait for a later pass as well. Returns
 * how many ran. */
int vorn_timers_run_due_at(const struct timespec *now);
