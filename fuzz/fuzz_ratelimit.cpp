/* Fuzz target: the rate limit of one source's error lines, on a clock the input drives. The input
 * is a list of steps of two bytes: the first picks a line of one of twelve kinds, or the summary
 * timer firing, and the unit of the second, which is the time since the step before. A model of
 * the target's own, written from the limit's description, says what each step must give:
 * outside a flood every line is written (at most the burst in a window), during one only the
 * first line of each kind not yet written, the summary lines come exactly when lines were
 * suppressed and add up to them, the flood ends at the first summary after the calm, and the
 * summary timer is pending exactly while the source floods and gone once the limit is freed. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <talloc.h>

#include "fuzz_support.h"
#include "vorn/ratelimit.h"

constexpr unsigned int KIND_COUNT = 12;
constexpr uint8_t STEP_KIND_MASK = 0x0f;
/* Units of the step's time, picked by the first byte's two high bits. */
static const long long time_units_ms[] = {1, 10, 100, 1000};

static const char kind_names[KIND_COUNT][4] = {"k0", "k1", "k2", "k3", "k4",  "k5",
                                               "k6", "k7", "k8", "k9", "k10", "k11"};
static const char source[] = "shellcmd spam";

static size_t talloc_mark;

/* What the description of the limit says its state is. */
struct model {
	long long now;
	bool any_line;
	long long window_start;
	unsigned int window_lines;
	bool flooding;
	long long last_over;
	long long summary_due; /* while flooding */
	/* Kinds written in the current window, and during the flood that it started: the first
	 * VORN_RATELIMIT_KINDS of them. */
	std::vector<const char *> written_kinds;
	unsigned long suppressed; /* since the last summary */
	unsigned long lines, written, suppressed_total, summed_up;
};

/* The limit under test, with its summary lines collected. */
struct subject {
	struct vorn_ratelimit *rl;
	FILE *out;
	char *buf;
	size_t len;
	size_t read;       /* of buf, by earlier steps */
	std::string trace; /* the steps so far, for the report of a failure */
};

[[noreturn]] static void fail(const struct subject &s, const char *what)
{
	fflush(s.out);
	fuzz_fail(what, s.trace, std::string(s.buf, s.len));
}

/* Whether the model writes a line of `kind` at `m.now`, and its state after the line. */
static bool model_admit(struct model &m, const char *kind)
{
	if (!m.any_line || m.now - m.window_start >= VORN_RATELIMIT_WINDOW_MS) {
		m.window_start = m.now;
		m.window_lines = 0;
		if (!m.flooding)
			m.written_kinds.clear();
	}
	m.any_line = true;
	m.lines++;
	if (++m.window_lines > VORN_RATELIMIT_BURST) {
		m.last_over = m.now;
		if (!m.flooding)
			m.summary_due = m.now + VORN_RATELIMIT_CALM_MS;
		m.flooding = true;
	}
	const bool known = std::find(m.written_kinds.begin(), m.written_kinds.end(), kind) !=
	                   m.written_kinds.end();
	const bool room = m.written_kinds.size() < VORN_RATELIMIT_KINDS;
	const bool write = !m.flooding || (!known && room);
	if (write) {
		if (!known && room)
			m.written_kinds.push_back(kind);
		m.written++;
	} else {
		m.suppressed++;
		m.suppressed_total++;
	}
	return write;
}

/* The summary lines written since the last call. */
static std::string new_output(struct subject &s)
{
	fflush(s.out);
	std::string text(s.buf + s.read, s.len - s.read);
	s.read = s.len;
	return text;
}

/* The summary timer fires at `m.now`, which the caller has moved to its deadline or later. */
static void fire_summary(struct model &m, struct subject &s)
{
	char expected[96] = "";

	if (m.suppressed > 0)
		snprintf(expected, sizeof(expected), "%lu messages from %s suppressed\n",
		         m.suppressed, source);
	m.summed_up += m.suppressed;
	m.suppressed = 0;
	if (m.now - m.last_over >= VORN_RATELIMIT_CALM_MS) {
		m.flooding = false;
		m.written_kinds.clear();
	} else {
		m.summary_due = m.now + VORN_RATELIMIT_CALM_MS;
	}
	vorn_ratelimit_summary_at(s.rl, m.now);
	if (new_output(s) != expected)
		fail(s,
		     *expected ? "the summary is not the due one" : "a summary where none was due");
}

static void check_timer(const struct model &m, const struct subject &s)
{
	if (vorn_timer_pending(&s.rl->summary_timer) != m.flooding)
		fail(s, m.flooding ? "no summary timer during a flood"
		                   : "summary timer pending outside a flood");
}

static void run_step(struct model &m, struct subject &s, uint8_t pick, uint8_t elapsed)
{
	const unsigned int kind = pick & STEP_KIND_MASK;
	char note[64];

	m.now += elapsed * time_units_ms[pick >> 6];
	if (kind >= KIND_COUNT) {
		/* The timer fires at its deadline or later; without a flood it is not pending. */
		if (!m.flooding)
			return;
		m.now = std::max(m.now, m.summary_due);
		snprintf(note, sizeof(note), "summary at %lld\n", m.now);
		s.trace += note;
		fire_summary(m, s);
		check_timer(m, s);
		return;
	}
	snprintf(note, sizeof(note), "%s at %lld\n", kind_names[kind], m.now);
	s.trace += note;
	const bool admitted = vorn_ratelimit_admit_at(s.rl, kind_names[kind], m.now);
	if (admitted != model_admit(m, kind_names[kind]))
		fail(s, admitted ? "line written that should have been suppressed"
		                 : "line suppressed that should have been written");
	if (!new_output(s).empty())
		fail(s, "a line was admitted with output of its own");
	check_timer(m, s);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct model m = {};
	struct subject s = {};

	s.out = open_memstream(&s.buf, &s.len);
	if (!s.out)
		abort();
	s.rl = vorn_ratelimit_alloc(nullptr, source, s.out);
	if (!s.rl)
		abort();
	/* Times start far from 0, as the monotonic clock's do. */
	m.now = 1000000;
	for (size_t i = 0; i + 1 < size; i += 2)
		run_step(m, s, data[i], data[i + 1]);

	/* The flood ends at most one calm after its last line over the burst: two summaries. */
	for (int i = 0; i < 2 && m.flooding; i++) {
		m.now = std::max(m.now, m.summary_due);
		s.trace += "summary at its deadline or now\n";
		fire_summary(m, s);
	}
	check_timer(m, s);
	if (m.flooding || vorn_timer_pending(&s.rl->summary_timer))
		fail(s, "the flood did not end after the calm");
	if (m.summed_up != m.suppressed_total || m.written + m.suppressed_total != m.lines)
		fail(s, "the summaries do not add up to the suppressed lines");

	talloc_free(s.rl);
	if (vorn_timers_next_ms() != -1)
		fail(s, "a timer is left after the limit was freed");
	fclose(s.out);
	free(s.buf);
	fuzz_talloc_check(talloc_mark, "rate limit");
	return 0;
}
