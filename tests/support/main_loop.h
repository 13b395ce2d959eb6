/* Test helper: drives the runtime library's main loop until a condition holds. For the tests that
 * link the runtime library. */
#pragma once

#include <chrono>
#include <functional>

#include "vorn/select.h"
#include "vorn/timer.h"

/* Runs the main loop until `done` holds or `timeout` has passed; a 10 ms tick bounds each wait, so
 * that events outside the loop (a peer's actions) are seen too. `inside`, if given, is true while
 * a pass runs, so that callbacks can tell where they were called from. The tick is gone again
 * when this returns. */
inline bool run_main_loop_until(const std::function<bool()> &done,
                                std::chrono::milliseconds timeout, bool *inside = nullptr)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	struct vorn_timer_list tick = {};

	vorn_timer_setup(
	    &tick, [](void *) {}, nullptr);
	while (!done() && std::chrono::steady_clock::now() < deadline) {
		vorn_timer_schedule(&tick, 0, 10000);
		if (inside)
			*inside = true;
		vorn_select_main(0);
		if (inside)
			*inside = false;
	}
	vorn_timer_del(&tick);
	return done();
}
