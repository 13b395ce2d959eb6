/* Test helper: the one shape of a probe's unit tests (see probe_test.h). */
#include "probe_test.h"

#include <talloc.h>

#include "hostwatch.h"

int probe_shell_once(int (*probe_init)(void))
{
	static const int result = [probe_init] {
		/* The ping probe's init keeps its state in the global one. */
		hwatch_state_alloc();
		vty_init(&vty_info);
		return probe_init();
	}();
	return result;
}

/* What a probe's init made for the process, handed from one test's state to the next. */
static struct ping_state *init_pings;

void probe_state_test::SetUp()
{
	if (g_oss) {
		init_pings = g_oss->pings;
		talloc_free(g_oss);
	}
	hwatch_state_alloc();
	g_oss->pings = init_pings;
	state_blocks_ = talloc_total_blocks(g_oss);
}

void probe_state_test::TearDown()
{
	hwatch_probes_reset(g_oss);
	EXPECT_EQ(talloc_total_blocks(g_oss), state_blocks_) << "the records left blocks behind";
	init_pings = g_oss->pings;
	talloc_free(g_oss);
	g_oss = nullptr;
}

std::string report_text(const struct value_node *root)
{
	std::string text;

	report_append_text(text, root, 0);
	return text;
}

std::string report_samples(const struct value_node *root, const struct prometheus_options &options)
{
	std::string exposition, samples;
	size_t start = 0;

	report_append_prometheus(exposition, root, &options);
	while (start < exposition.size()) {
		const size_t end = exposition.find('\n', start);
		const std::string line = exposition.substr(start, end - start + 1);

		if (line[0] != '#')
			samples += line;
		start = end + 1;
	}
	return samples;
}
