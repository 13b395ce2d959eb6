/* Test helper of the stream client tests: what the client's callbacks saw, and whether they ran
 * from the main loop. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/stream.h"

/* True only while the main loop runs, so that callbacks can tell where they were called from. */
inline bool in_main_loop;

/* What the callbacks saw. */
struct events {
	int connects = 0;
	int disconnects = 0;
	int outside_loop = 0; /* callbacks that ran outside the main loop */
	bool read_calls_recv = true;
	uint16_t recv_size = 4; /* receive buffer size: small, to see the tailroom limit */
	std::string received;
	std::vector<int> recv_results;
	std::vector<std::string> resolve_errors;
};

/* The client's events record (its user data), counting a call from outside the main loop. */
inline struct events *events_of(struct vorn_stream_cli *cli)
{
	auto *ev = static_cast<struct events *>(vorn_stream_cli_get_data(cli));

	if (!in_main_loop)
		ev->outside_loop++;
	return ev;
}

inline int on_connect(struct vorn_stream_cli *cli)
{
	events_of(cli)->connects++;
	return 0;
}

inline int on_disconnect(struct vorn_stream_cli *cli)
{
	events_of(cli)->disconnects++;
	return 0;
}
