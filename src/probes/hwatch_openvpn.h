/* OpenVPN probe internals that the tests reach: the client record, its lookup and life cycle, and
 * the parser of received pieces. */
#pragma once

#include <cstdint>

#include "vorn/linuxlist.h"

struct host_cfg;
struct hwatch_state;
struct msgb;
struct vorn_ratelimit;
struct vorn_stream_cli;

/* One watched management interface, in g_oss->openvpn_clients in configuration order. */
struct openvpn_client {
	struct llist_head list;
	struct host_cfg *mgmt_cfg;       /* "OpenVPN", the HOST text and the port */
	struct vorn_stream_cli *tcp_cli; /* under mgmt_cfg */
	struct host_cfg *status_cfg;     /* status text, and the VPN's remote address and port */
	char *tun_addr;                  /* under status_cfg; null until a state line names it */
	bool connected;                  /* from the connect to the disconnect callback */
	struct vorn_ratelimit
	    *warn_limit; /* of the warnings, under the client; made with the first */
};

/* The client whose HOST text and port are `host` and `port`, or null; it makes nothing. */
struct openvpn_client *openvpn_client_find_or_make(struct hwatch_state *state, const char *host,
                                                   uint16_t port);
/* Makes a client for `host` and `port`, appends it to the state's list and starts connecting. True
 * also when it exists already; false (after a message where the step has one) when it can't be
 * made or started, and then nothing of it remains. */
bool openvpn_client_create(struct hwatch_state *state, const char *name, const char *host,
                           uint16_t port);
/* Closes the connection, unlinks the client and frees it; null is accepted. */
void openvpn_client_destroy(struct openvpn_client *client);
/* Takes the status, tunnel and remote address from one received piece that begins with a state
 * line; other pieces change nothing. */
int parse_state(struct msgb *msg, struct openvpn_client *client);
