/* Rate limit of the error lines that one source (a peer) causes, so that a peer that fails
 * thousands of times a second cannot flood the log: a burst of lines is written, then lines are
 * counted and summed up in one line now and then. */
#pragma once

#include <cstdio>

#include "vorn/timer.h"

/* Lines of one source written within one window before the source counts as flooding. */
constexpr unsigned int VORN_RATELIMIT_BURST = 10;
constexpr long long VORN_RATELIMIT_WINDOW_MS = 1000;
/* A flood ends once no window has gone over the burst for this long; while it lasts, a summary
 * line is written at this interval. */
constexpr long long VORN_RATELIMIT_CALM_MS = 10000;
/* Kinds of line remembered in one window and the flood it starts; further kinds count as seen. */
constexpr unsigned int VORN_RATELIMIT_KINDS = 8;

/* One source's limit, a talloc object; times are milliseconds on the monotonic clock. */
struct vorn_ratelimit {
	char *source;              /* names the source in the summary line, under the limit */
	FILE *out;                 /* where the summary line goes */
	long long window_start;    /* start of the current window */
	unsigned int window_lines; /* lines in the current window, written or not */
	bool flooding;             /* from the first line over the burst until the flood ends */
	long long last_over;       /* last line that went over the burst */
	unsigned long suppressed;  /* lines counted and not written since the last summary */
	unsigned long long lines;  /* every line of the source, written or not, since it was made */
	/* kinds written in the current window, and during the flood that it started */
	const char *kinds[VORN_RATELIMIT_KINDS];
	unsigned int kinds_seen;
	struct vorn_timer_list summary_timer; /* pending while flooding */
};

/* New limit under `ctx` for the source called `source` (copied), whose summary lines go to
 * `out`; null when memory is short. Freeing it stops its timer. */
struct vorn_ratelimit *vorn_ratelimit_alloc(void *ctx, const char *source, FILE *out);
/* Whether a line of `kind` may be written now; a line that may not is counted. `kind` tells
 * failures apart (the line's format, for instance) and must live as long as the limit: during a
 * flood the first line of each kind is still written. */
bool vorn_ratelimit_admit(struct vorn_ratelimit *rl, const char *kind);
/* The same at the time `now`. */
bool vorn_ratelimit_admit_at(struct vorn_ratelimit *rl, const char *kind, long long now);
/* What the summary timer does at the time `now`: writes "N messages from SOURCE suppressed" when
 * lines were counted, and ends the flood once it has calmed down (or looks again later). */
void vorn_ratelimit_summary_at(struct vorn_ratelimit *rl, long long now);
/* Milliseconds on the monotonic clock. */
long long vorn_monotonic_ms(void);
