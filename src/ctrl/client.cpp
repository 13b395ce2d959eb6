/* Host configuration record: a peer's display name, host text and TCP port, with lookup by name
 * and/or host and the "host:port" text that messages name the peer by. */
#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "client.h"
#include "vorn/stream.h"
#include "vorn/utils.h"

uint16_t port_of_text(const char *text)
{
	return static_cast<uint16_t>(strtol(text, nullptr, 10));
}

struct host_cfg *host_cfg_alloc(void *ctx, const char *name, const char *host, uint16_t port)
{
	struct host_cfg *cfg = talloc_zero(ctx, struct host_cfg);

	if (!cfg)
		return nullptr;
	/* A failed copy leaves its field unset; the record itself is still usable. */
	if (name)
		cfg->name = talloc_strdup(cfg, name);
	if (host)
		cfg->remote_host = talloc_strdup(cfg, host);
	cfg->remote_port = port;
	return cfg;
}

/* An unset text equals no key, so records made without a name or host never match by it. */
static bool text_equals(const char *text, const char *key)
{
	return text && strcmp(text, key) == 0;
}

bool match_config(const struct host_cfg *cfg, const char *match, enum match_mode mode)
{
	const bool name_equal = text_equals(cfg->name, match);
	const bool host_equal = text_equals(cfg->remote_host, match);

	switch (mode) {
	case MATCH_NAME:
		return name_equal;
	case MATCH_HOST:
		return host_equal;
	case MATCH_BOTH:
		return name_equal && host_equal;
	case MATCH_EITHER:
		return name_equal || host_equal;
	}
	return false;
}

char *make_authority(void *ctx, const struct host_cfg *cfg)
{
	if (!cfg->remote_host)
		return nullptr;
	return talloc_asprintf(ctx, "%s:%u", cfg->remote_host, (unsigned int)cfg->remote_port);
}

void update_name(struct host_cfg *cfg, const char *text)
{
	vorn_talloc_replace_string(cfg, &cfg->name, text);
}

void update_host(struct host_cfg *cfg, const char *text)
{
	vorn_talloc_replace_string(cfg, &cfg->remote_host, text);
}

struct vorn_stream_cli *make_tcp_client(struct host_cfg *cfg)
{
	struct vorn_stream_cli *cli = vorn_stream_cli_create(cfg);

	if (!cli)
		return nullptr;
	vorn_stream_cli_set_addr(cli, cfg->remote_host);
	vorn_stream_cli_set_port(cli, cfg->remote_port);
	return cli;
}
