/* Host configuration record: a peer's display name, host text and TCP port. */
#pragma once

#include <cstdint>

struct vorn_stream_cli;

struct host_cfg {
	char *name;           /* display name, under the record; may be null */
	char *remote_host;    /* host name or dotted IPv4 address, under the record; may be null */
	uint16_t remote_port; /* TCP port */
};

enum match_mode : unsigned int {
	MATCH_NAME = 0,
	MATCH_HOST = 1,
	MATCH_BOTH = 2,
	MATCH_EITHER = 3,
};

/* The TCP port a text gives: read as atoi reads it and cut to its low 16 bits. The configuration's
 * ports are <1-65535>, which the shell has checked; ctlprobe's PORT and a received port are taken
 * as they come. */
uint16_t port_of_text(const char *text);
/* New record under `ctx` with copies of `name` and `host` (null leaves a field unset). */
struct host_cfg *host_cfg_alloc(void *ctx, const char *name, const char *host, uint16_t port);
/* True when `match` equals the record's name and/or host as `mode` says; other modes never match,
 * and an unset text matches no key. */
bool match_config(const struct host_cfg *cfg, const char *match, enum match_mode mode);
/* "host:port" under `ctx`, or null when the host is unset. */
char *make_authority(void *ctx, const struct host_cfg *cfg);
/* New stream client under the record, aimed at its host and port; not opened, no callbacks set.
 * Null when it can't be created. */
struct vorn_stream_cli *make_tcp_client(struct host_cfg *cfg);
/* Replaces the name with a copy of `text` made under the record, which must therefore be one of
 * host_cfg_alloc's (an embedded record sets its texts under the enclosing object itself). */
void update_name(struct host_cfg *cfg, const char *text);
/* Replaces the host with a copy of `text` made under the record; the port stays. */
void update_host(struct host_cfg *cfg, const char *text);
