/* Test double for the ping probe's liboping calls: a list of hosts with chosen data, plus a shell
 * terminal whose output the tests read back. */
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hwatch_ping.h"
#include "vty/vty.h"

/* One host as the fake liboping holds it. */
struct fake_host {
	std::string name;    /* PING_INFO_USERNAME */
	std::string address; /* PING_INFO_ADDRESS */
	uint32_t dropped = 0, sequence = 0;
	double latency = -1.0;
	int32_t ttl = -1;
	int failing_info = 0; /* an info kind whose read fails, or 0 */
};

/* The fake's whole state; reset by fake_oping_install. */
struct fake_oping_state {
	std::vector<fake_host> hosts; /* in iteration order */
	std::string error;            /* ping_get_error's text */
	unsigned sends = 0;           /* ping_send calls */
	unsigned destroys = 0;        /* ping_destroy calls */
	int send_result = 0;
	std::thread::id sender; /* the thread of the latest ping_send */
	std::thread::id adder;  /* the thread of the latest ping_host_add */
	double timeout = -1;    /* the latest PING_OPT_TIMEOUT set */
	int hold_send_fd = -1;  /* when set, ping_send waits to read a byte from it */
	std::vector<std::string> calls_during_send; /* calls made while a ping_send ran */
};

extern fake_oping_state fake_oping;

/* True while a ping_send of the fake runs. */
bool fake_send_running();

/* The object the fake construct hands out. */
pingobj_t *fake_pinger();

/* Points the probe's seam at the fake and empties it. Every call records itself in
 * calls_during_send when it comes while a ping_send runs (in another thread). With
 * `construct_fails` the construct call returns null and every other call fails the test, since no
 * call may use the missing object. The fake destroy empties the hosts. The fake look-up fails
 * "*.invalid" with EAI_NONAME, "*.offline" with EAI_AGAIN and "*.broken" with EAI_SYSTEM (errno
 * EMFILE); the fake host_add fails "vanishing" in its own look-up and makes "no-socket" fail with
 * EPERM after taking the host in; other names are added with the address 127.0.0.9. The fake
 * host_remove, like liboping's, finds the name whatever its case. */
void fake_oping_install(bool construct_fails = false);

/* Sets up the shell and the probe once per process (the commands can be installed only once);
 * returns hwatch_ping_init's result. */
int fake_oping_init_probe(bool construct_fails = false);
