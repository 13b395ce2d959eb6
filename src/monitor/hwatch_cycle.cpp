/* The monitor's cycles: report slots on a fixed-rate schedule of the monotonic clock, one every
 * `interval` seconds from the first. In each, the probes that wait for something start their work
 * beside the main loop, and the report is built and written as soon as every one of them has
 * finished, or at the cycle's deadline (90 % of the interval), whichever comes first: a probe that
 * is late shows its last finished value and goes on in the background. A slot that comes while
 * the cycle before it still runs is skipped, never made up for. */
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "hostwatch.h"
#include "hwatch_settings.h"
#include "report_sink.h"
#include "value_node.h"
#include "vorn/select.h"
#include "vorn/timer.h"

static constexpr long long NSEC_PER_SEC = 1000000000LL;
/* The part of the interval by the end of which a cycle's report is written. */
static constexpr long long DEADLINE_PERMILLE = 900;

/* The cycle under way, or the last one. */
static struct {
	uint64_t number;              /* 1 for the first cycle */
	bool running;                 /* started, its report not yet written */
	bool without_deadline;        /* its report waits for every probe */
	struct timespec began;        /* real-time clock, for the report */
	struct timespec mono_began;   /* monotonic clock */
	struct timespec deadline;     /* monotonic clock */
	struct timespec next_slot;    /* monotonic clock: the slot after this cycle's */
	struct vorn_timer_list check; /* runs in the next pass of the loop after some progress */
	struct vorn_timer_list deadline_timer;
} cycle;

/* The schedule: when the first slot began, how many slots have begun or been skipped, what to do
 * with each report. */
static struct {
	struct timespec first; /* monotonic clock */
	uint64_t slots;
	unsigned long long skipped;
	void (*reported)(int rc, bool on_time);
	struct vorn_timer_list slot_timer;
} schedule;

static long long to_ns(const struct timespec *t)
{
	return t->tv_sec * NSEC_PER_SEC + t->tv_nsec;
}

static struct timespec from_ns(long long ns)
{
	return {(time_t)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC)};
}

static struct timespec monotonic_now(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

static long long monotonic_now_ns(void)
{
	const struct timespec now = monotonic_now();

	return to_ns(&now);
}

static long long interval_ns(void)
{
	return (long long)g_oss->interval_s * NSEC_PER_SEC;
}

uint64_t hwatch_cycle_number(void)
{
	return cycle.number;
}

bool hwatch_cycle_past_deadline(void)
{
	return !cycle.without_deadline && to_ns(&cycle.deadline) <= monotonic_now_ns();
}

const struct timespec *hwatch_cycle_deadline(void)
{
	return &cycle.deadline;
}

/* Builds the report tree from what every probe has now and writes it. */
static int cycle_finish(void)
{
	struct timespec done;
	int rc;

	vorn_timer_del(&cycle.check);
	vorn_timer_del(&cycle.deadline_timer);
	cycle.running = false;

	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	hwatch_probes_poll(root);
	clock_gettime(CLOCK_MONOTONIC, &done);
	hwatch_monitor_figures(root, &cycle.began,
	                       (double)(to_ns(&done) - to_ns(&cycle.mono_began)) / 1e9);
	value_node_figure(root, METRIC_CYCLES_SKIPPED, (double)schedule.skipped);
	hwatch_reload_figures(root);

	rc = hwatch_output_report(root, &cycle.began);
	/* A monitor whose reader has gone away is to end: nothing more is written. */
	if (rc != EPIPE) {
		const struct prometheus_options metrics = hwatch_settings_metrics_options(g_oss);
		const int metrics_rc = hwatch_metrics_write(root, &metrics);
		if (rc == 0)
			rc = metrics_rc;
	}
	value_node_del(root);
	return rc;
}

/* Writes the report and hands it on, when it is due. */
static void cycle_report(void)
{
	const int rc = cycle_finish();
	const bool on_time = monotonic_now_ns() < to_ns(&cycle.next_slot);

	if (schedule.reported)
		schedule.reported(rc, on_time);
}

static void check_cb(void *)
{
	if (cycle.running && !hwatch_probes_busy(cycle.number))
		cycle_report();
}

static void deadline_cb(void *)
{
	if (cycle.running)
		cycle_report();
}

void hwatch_cycle_progress(void)
{
	if (cycle.running)
		vorn_timer_schedule(&cycle.check, 0, 0);
}

/* Starts the cycle of the slot that began at `slot` (monotonic clock). */
static void cycle_start(const struct timespec *slot, bool without_deadline)
{
	const long long interval = interval_ns();

	cycle.number++;
	cycle.running = true;
	cycle.without_deadline = without_deadline;
	clock_gettime(CLOCK_REALTIME, &cycle.began);
	cycle.mono_began = monotonic_now();
	cycle.deadline = from_ns(to_ns(slot) + interval * DEADLINE_PERMILLE / 1000);
	cycle.next_slot = from_ns(to_ns(slot) + interval);
	hwatch_probes_start(cycle.number);
	if (!without_deadline)
		vorn_timer_schedule_at(&cycle.deadline_timer, &cycle.deadline);
	/* Probes that wait for nothing are done at once. */
	vorn_timer_schedule(&cycle.check, 0, 0);
}

static void slot_cb(void *)
{
	const long long interval = interval_ns();
	const long long since_first = monotonic_now_ns() - to_ns(&schedule.first);
	/* The slot under way: a loop held up past whole slots (a stuck write) has missed them. */
	const uint64_t slot = since_first < 0 ? 0 : (uint64_t)(since_first / interval);

	if (slot > schedule.slots)
		schedule.skipped += slot - schedule.slots;
	schedule.slots = slot + 1;
	const struct timespec begins = from_ns(to_ns(&schedule.first) + (long long)slot * interval);

	/* Never two reports at once: the cycle before still runs, this slot is skipped. */
	if (cycle.running) {
		schedule.skipped++;
	} else {
		/* A reloaded configuration takes over between two cycles; a new interval counts
		 * from this slot. */
		hwatch_reload_apply();
		if (interval_ns() != interval) {
			schedule.first = begins;
			schedule.slots = 1;
		}
		cycle_start(&begins, false);
	}
	const struct timespec next =
	    from_ns(to_ns(&schedule.first) + (long long)schedule.slots * interval_ns());
	vorn_timer_schedule_at(&schedule.slot_timer, &next);
}

void hwatch_schedule_start(bool once, void (*reported)(int rc, bool on_time))
{
	schedule.first = monotonic_now();
	schedule.reported = reported;
	if (once) {
		/* One report, for which every probe has its time. */
		cycle_start(&schedule.first, true);
		return;
	}
	vorn_timer_schedule_at(&schedule.slot_timer, &schedule.first);
}

int hwatch_poll_cycle(void)
{
	const struct timespec now = monotonic_now();

	cycle_start(&now, true);
	while (hwatch_probes_busy(cycle.number))
		vorn_select_main(0);
	return cycle_finish();
}

void hwatch_cycle_init(void)
{
	vorn_timer_setup(&cycle.check, check_cb, nullptr);
	vorn_timer_setup(&cycle.deadline_timer, deadline_cb, nullptr);
	vorn_timer_setup(&schedule.slot_timer, slot_cb, nullptr);
}
