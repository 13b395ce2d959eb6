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

/* One watched management interface, in the state's openvpn_clients in configuration order. */
struct openvpn_client {
	struct llist_head list;
	struct host_cfg *mgmt_cfg;       /* "OpenVPN", the HOST text and the port */
	struct vorn_stream_cli *tcp_cli; /* under mgmt_cfg */
	struct host_cfg *status_cfg;     /* status text, and the VPN's remote address and port */
	char *tun_addr;                  /* under status_cfg; null until a state line names it */
	/* The daemon's last state name (CONNECTED, RECONNECTING, ...), under status_cfg; null until
	 * a state line of this connection names one. */
	char *state_name;
	bool connected;                    /* from the connect to the disconnect callback */
	struct vorn_ratelimit *warn_limit; /* of the warnings, under the client */
};

/* The client whose HOST text and port are `host` and `port` (its key), or null. */
struct openvpn_client *openvpn_client_find(struct hwatch_state *st, const char *host,
                                           uint16_t port);
/* A new client called `name` for `host` and `port`, appended to the state's list, which starts
 * connecting (unless the state is a configuration check's); null when a client has that key. */
struct openvpn_client *openvpn_client_add(struct hwatch_state *st, const char *name,
                                          const char *host, uint16_t port);
/* Closes the connection, unlinks the client and frees it; null is accepted. */
void openvpn_client_destroy(struct hwatch_state *st, struct openvpn_client *client);
/* Takes the state name, status, tunnel and remote address from one received piece that begins
 * with a state line, each from its place between commas; an empty field, and a piece that is no
 * state line, change nothing. */
int parse_state(struct msgb *msg, struct openvpn_client *client);
