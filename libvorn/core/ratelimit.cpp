/* Rate limit of one source's error lines: a burst per window is written, then the source floods
 * and its lines are counted, with one summary line per calm interval and at the flood's end. */
#include "vorn/ratelimit.h"

#include <talloc.h>

#include "vorn/escape.h"

static void summary_timer_cb(void *data)
{
	vorn_ratelimit_summary_at(static_cast<struct vorn_ratelimit *>(data), vorn_monotonic_ms());
}

static int ratelimit_destructor(struct vorn_ratelimit *rl)
{
	vorn_timer_del(&rl->summary_timer);
	return 0;
}

static void schedule_summary(struct vorn_ratelimit *rl)
{
	vorn_timer_schedule(&rl->summary_timer, (int)(VORN_RATELIMIT_CALM_MS / 1000),
	                    (int)(VORN_RATELIMIT_CALM_MS % 1000 * 1000));
}

long long vorn_monotonic_ms(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

struct vorn_ratelimit *vorn_ratelimit_alloc(void *ctx, const char *source, FILE *out)
{
	struct vorn_ratelimit *rl = talloc_zero(ctx, struct vorn_ratelimit);

	if (!rl)
		return nullptr;
	rl->source = talloc_strdup(rl, source);
	if (!rl->source) {
		talloc_free(rl);
		return nullptr;
	}
	rl->out = out;
	vorn_timer_setup(&rl->summary_timer, summary_timer_cb, rl);
	talloc_set_destructor(rl, ratelimit_destructor);
	return rl;
}

/* Remembers `kind` as written in this window or during this flood; false when it was already. */
static bool first_of_kind(struct vorn_ratelimit *rl, const char *kind)
{
	for (unsigned int i = 0; i < rl->kinds_seen; i++) {
		if (rl->kinds[i] == kind)
			return false;
	}
	if (rl->kinds_seen == VORN_RATELIMIT_KINDS)
		return false;
	rl->kinds[rl->kinds_seen++] = kind;
	return true;
}

bool vorn_ratelimit_admit_at(struct vorn_ratelimit *rl, const char *kind, long long now)
{
	rl->lines++;
	if (rl->window_lines == 0 || now - rl->window_start >= VORN_RATELIMIT_WINDOW_MS) {
		rl->window_start = now;
		rl->window_lines = 0;
		if (!rl->flooding)
			rl->kinds_seen = 0;
	}
	rl->window_lines++;
	if (rl->window_lines > VORN_RATELIMIT_BURST) {
		rl->last_over = now;
		if (!rl->flooding) {
			/* The kinds that the burst wrote count as written during the flood: the
			 * line that starts it is written only when its kind is new. */
			rl->flooding = true;
			schedule_summary(rl);
		}
	}
	if (first_of_kind(rl, kind) || !rl->flooding)
		return true;
	rl->suppressed++;
	return false;
}

bool vorn_ratelimit_admit(struct vorn_ratelimit *rl, const char *kind)
{
	return vorn_ratelimit_admit_at(rl, kind, vorn_monotonic_ms());
}

void vorn_ratelimit_summary_at(struct vorn_ratelimit *rl, long long now)
{
	if (rl->suppressed > 0)
		vorn_log_printf(rl->out, "%lu messages from %s suppressed\n", rl->suppressed,
		                rl->source);
	rl->suppressed = 0;
	if (now - rl->last_over >= VORN_RATELIMIT_CALM_MS) {
		rl->flooding = false;
		rl->kinds_seen = 0;
		vorn_timer_del(&rl->summary_timer);
	} else {
		schedule_summary(rl);
	}
}
