/* OpenVPN probe: keeps a reconnecting connection to each configured management interface, asks
 * for the daemon's state once per poll cycle and reports what the last state line said. */
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "client.h"
#include "hostwatch.h"
#include "hwatch_openvpn.h"
#include "value_node.h"
#include "vorn/escape.h"
#include "vorn/msgb.h"
#include "vorn/panic.h"
#include "vorn/ratelimit.h"
#include "vorn/stream.h"
#include "vorn/utils.h"
#include "vty/command.h"
#include "vty/vty.h"

/* A failed connection attempt runs no stream-client callback, so the first text stays until the
 * first connection; a lost connection shows the third until the next one. */
static const char status_connecting[] = "connecting to openvpn management socket";
static const char status_connected[] = "connected to openvpn management socket";
static const char status_disconnected[] = "disconnected from openvpn management socket";

/* Longest piece of a receive that the parser looks at. */
constexpr unsigned int STATE_LINE_MAX = 127;

/* Writes "OpenVPN [HOST:PORT]: " and the formatted text to standard error as one escaped line,
 * unless the client's limit holds it back: a peer that sends an endless line must not flood the
 * log. */
static void openvpn_client_warn(struct openvpn_client *client, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void openvpn_client_warn(struct openvpn_client *client, const char *fmt, ...)
{
	char text[256];
	va_list ap;

	if (!vorn_ratelimit_admit(client->warn_limit, fmt))
		return;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	vorn_log_printf(stderr, "OpenVPN [%s]: %s", client->warn_limit->source, text);
}

struct openvpn_client *openvpn_client_find(struct hwatch_state *st, const char *host, uint16_t port)
{
	struct openvpn_client *client;

	llist_for_each_entry(client, &st->openvpn_clients, list) {
		if (match_config(client->mgmt_cfg, host, MATCH_HOST) &&
		    client->mgmt_cfg->remote_port == port)
			return client;
	}
	return nullptr;
}

int parse_state(struct msgb *msg, struct openvpn_client *client)
{
	const uint16_t len = msgb_length(msg);
	const unsigned int n = len < STATE_LINE_MAX ? len : STATE_LINE_MAX;
	const char *data = reinterpret_cast<const char *>(msgb_data(msg));
	char line[STATE_LINE_MAX + 1];

	if (len > STATE_LINE_MAX)
		openvpn_client_warn(client, "received message too long (%d >= %u), truncating...\n",
		                    len, STATE_LINE_MAX);
	if (len == 0) {
		openvpn_client_warn(client, "received message is empty, ignoring...\n");
		return 0;
	}
	/* The answer to "state" begins with its time stamp; banners, ">" notifications and "END"
	 * do not. */
	if (!isdigit(static_cast<unsigned char>(data[0])))
		return 0;

	memcpy(line, data, n);
	line[n] = '\0';
	/* Only the first line counts: cut at its line end (or any other unprintable byte). */
	for (unsigned int i = 0; i < n; i++) {
		if (!isprint(static_cast<unsigned char>(line[i]))) {
			line[i] = '\0';
			break;
		}
	}

	/* Split at every comma: an empty field is a field, so the fields after it keep their
	 * places, and it leaves its value as it is. */
	const char *state_name = nullptr, *description = nullptr;
	char *field = line;
	for (unsigned int pos = 0; field && pos < 6; pos++) {
		char *comma = strchr(field, ',');

		if (comma)
			*comma = '\0';
		if (*field) {
			switch (pos) {
			case 0: /* time stamp */
				break;
			case 1:
				state_name = field;
				break;
			case 2:
				description = field;
				break;
			case 3: /* tunnel address */
				vorn_talloc_replace_string(client->status_cfg, &client->tun_addr,
				                           field);
				break;
			case 4: /* remote address */
				update_host(client->status_cfg, field);
				break;
			case 5: /* remote port */
				client->status_cfg->remote_port = port_of_text(field);
				break;
			}
		}
		field = comma ? comma + 1 : nullptr;
	}
	/* The status is the state's name with its description, when it has one; a line without a
	 * state name leaves it as it is. */
	if (state_name) {
		/* Both are parts of the line, so each is shorter than it. */
		char status[2 * sizeof(line) + 3];

		vorn_talloc_replace_string(client->status_cfg, &client->state_name, state_name);
		if (description)
			snprintf(status, sizeof(status), "%s (%s)", state_name, description);
		update_name(client->status_cfg, description ? status : state_name);
	}
	return 0;
}

static int connect_cb(struct vorn_stream_cli *cli)
{
	struct openvpn_client *client =
	    static_cast<struct openvpn_client *>(vorn_stream_cli_get_data(cli));

	update_name(client->status_cfg, status_connected);
	client->connected = true;
	return 0;
}

/* What the lost connection reported is stale: only the port stays, unreported without a host. */
static int disconnect_cb(struct vorn_stream_cli *cli)
{
	struct openvpn_client *client =
	    static_cast<struct openvpn_client *>(vorn_stream_cli_get_data(cli));

	update_name(client->status_cfg, status_disconnected);
	client->connected = false;
	vorn_talloc_replace_string(client->status_cfg, &client->state_name, nullptr);
	vorn_talloc_replace_string(client->status_cfg, &client->tun_addr, nullptr);
	update_host(client->status_cfg, nullptr);
	return 0;
}

/* The stream client says so once per run of failed look-ups; the status stays "connecting". */
static void resolve_error_cb(struct vorn_stream_cli *cli, const char *why)
{
	struct openvpn_client *client =
	    static_cast<struct openvpn_client *>(vorn_stream_cli_get_data(cli));

	openvpn_client_warn(client, "failed to resolve management host: %s\n", why);
}

/* Each receive is parsed on its own: a line split over two receives is not joined. */
static int read_cb(struct vorn_stream_cli *cli)
{
	struct openvpn_client *client =
	    static_cast<struct openvpn_client *>(vorn_stream_cli_get_data(cli));
	struct msgb *msg = msgb_alloc(1024, "OpenVPN");
	int rc;

	if (!msg) {
		openvpn_client_warn(client, "unable to allocate message in callback\n");
		return 0;
	}
	rc = vorn_stream_cli_recv(cli, msg);
	if (rc < 0)
		openvpn_client_warn(client, "read on openvpn management socket failed (%d)\n", rc);
	else
		parse_state(msg, client);
	msgb_free(msg);
	return 0;
}

/* Starts the client's connection. A fresh client refuses to open only without its address, whose
 * copy is an allocation. */
static void openvpn_client_connect(struct openvpn_client *client)
{
	const int opened = vorn_stream_cli_open(client->tcp_cli);

	VORN_ASSERT(opened == 0);
}

struct openvpn_client *openvpn_client_add(struct hwatch_state *st, const char *name,
                                          const char *host, uint16_t port)
{
	struct openvpn_client *client;

	if (openvpn_client_find(st, host, port))
		return nullptr;
	client = talloc_zero(st, struct openvpn_client);
	VORN_ASSERT(client);
	client->mgmt_cfg = host_cfg_alloc(client, name, host, port);
	VORN_ASSERT(client->mgmt_cfg && client->mgmt_cfg->name && client->mgmt_cfg->remote_host);
	client->status_cfg = host_cfg_alloc(client, status_connecting, nullptr, 0);
	VORN_ASSERT(client->status_cfg && client->status_cfg->name);
	/* Made with the client, so that its count of warnings is reported from the first cycle. */
	char *mgmt_addr = make_authority(client, client->mgmt_cfg);
	VORN_ASSERT(mgmt_addr);
	client->warn_limit = vorn_ratelimit_alloc(client, mgmt_addr, stderr);
	VORN_ASSERT(client->warn_limit);
	talloc_free(mgmt_addr);
	client->tcp_cli = make_tcp_client(client->mgmt_cfg);
	VORN_ASSERT(client->tcp_cli);
	vorn_stream_cli_set_reconnect_timeout(client->tcp_cli, 5);
	vorn_stream_cli_set_read_cb(client->tcp_cli, read_cb);
	vorn_stream_cli_set_connect_cb(client->tcp_cli, connect_cb);
	vorn_stream_cli_set_disconnect_cb(client->tcp_cli, disconnect_cb);
	vorn_stream_cli_set_resolve_error_cb(client->tcp_cli, resolve_error_cb);
	vorn_stream_cli_set_data(client->tcp_cli, client);
	/* A configuration check (-t) touches no peer, and a reload's reading leaves the start to
	 * the carry: the connection is not started. */
	if (!st->check_only && !st->loading)
		openvpn_client_connect(client);
	llist_add_tail(&client->list, &st->openvpn_clients);
	return client;
}

void hwatch_openvpn_carry(struct hwatch_state *running, struct hwatch_state *fresh)
{
	struct openvpn_client *client, *next;

	llist_for_each_entry_safe(client, next, &fresh->openvpn_clients, list) {
		struct openvpn_client *kept = openvpn_client_find(
		    running, client->mgmt_cfg->remote_host, client->mgmt_cfg->remote_port);

		if (!kept) {
			openvpn_client_connect(client);
			continue;
		}
		/* The running client, its connection and what its daemon last said, takes its
		 * twin's place. */
		llist_del(&kept->list);
		llist_add_tail(&kept->list, &client->list);
		talloc_steal(fresh, kept);
		openvpn_client_destroy(fresh, client);
	}
}

void openvpn_client_destroy(struct hwatch_state *, struct openvpn_client *client)
{
	if (!client)
		return;
	vorn_stream_cli_destroy(client->tcp_cli);
	llist_del(&client->list);
	talloc_free(client);
}

/* Reports one client under `parent` and, while connected, asks for the next state line. */
static int openvpn_client_poll(struct openvpn_client *client, struct value_node *parent)
{
	const char *remote = make_authority(parent, client->status_cfg);
	const char *mgmt_addr = make_authority(parent, client->mgmt_cfg);
	struct value_node *node;
	struct msgb *msg;

	VORN_ASSERT(mgmt_addr);
	node = value_node_find_or_add(parent, mgmt_addr);
	msg = msgb_alloc(128, "state");
	if (!msg) {
		value_node_add(node, "msgb", "memory allocation failure");
		return 0;
	}
	if (client->status_cfg->name)
		value_node_add(node, "status", client->status_cfg->name);
	if (client->tun_addr)
		value_node_add(node, "tunnel", client->tun_addr);
	if (remote)
		value_node_add(node, "remote", remote);
	value_node_figure(node, METRIC_OPENVPN_CONNECTED, client->connected ? 1 : 0);
	value_node_figure(node, METRIC_OPENVPN_TUNNEL_UP,
	                  client->connected && client->state_name &&
	                          strcmp(client->state_name, "CONNECTED") == 0
	                      ? 1
	                      : 0);
	value_node_figure(node, METRIC_OPENVPN_INFO, 1);
	value_node_figure_labelled(node, METRIC_LOG_MESSAGES, (double)client->warn_limit->lines,
	                           client->warn_limit->source);
	/* A daemon that has stopped reading would otherwise get one more request queued for it in
	 * every cycle for as long as it hangs: the next one waits until the last has gone out. */
	if (client->connected && !vorn_stream_cli_tx_pending(client->tcp_cli)) {
		msgb_printf(msg, "state\n");
		vorn_stream_cli_send(client->tcp_cli, msg);
	} else {
		msgb_free(msg);
	}
	return 0;
}

int hwatch_openvpn_poll(struct value_node *root)
{
	const int count = static_cast<int>(llist_count(&g_oss->openvpn_clients));
	struct openvpn_client *client;
	struct value_node *node;

	if (!count)
		return 0;
	node = value_node_add(root, "OpenVPN", nullptr);
	if (!node)
		return count;
	llist_for_each_entry(client, &g_oss->openvpn_clients, list)
		openvpn_client_poll(client, node);
	return count;
}

DEFCMD(cfg_openvpn, cfg_openvpn_cmd, "openvpn HOST <1-65535>",
       "Configure OpenVPN management interface address\n"
       "Name of the host to connect to\n"
       "Management interface port\n")
{
	const uint16_t port = port_of_text(argv[1]);

	/* The same HOST text and port again change nothing. */
	if (!openvpn_client_find(g_oss, argv[0], port))
		openvpn_client_add(g_oss, "OpenVPN", argv[0], port);
	return CMD_SUCCESS;
}

DEFCMD(cfg_no_openvpn, cfg_no_openvpn_cmd, "no openvpn HOST <1-65535>",
       "Negate a command or set its defaults\n"
       "Configure OpenVPN management interface address\n"
       "Name of the host to connect to\n"
       "Management interface port\n")
{
	const uint16_t port = port_of_text(argv[1]);
	struct openvpn_client *client = openvpn_client_find(g_oss, argv[0], port);

	if (!client) {
		vty_out(vty, "OpenVPN client %s:%u doesn't exist%s", argv[0], (unsigned int)port,
		        VTY_NEWLINE);
		return CMD_WARNING;
	}
	openvpn_client_destroy(g_oss, client);
	return CMD_SUCCESS;
}

int hwatch_openvpn_init(void)
{
	install_element(CONFIG_NODE, &cfg_openvpn_cmd);
	install_element(CONFIG_NODE, &cfg_no_openvpn_cmd);
	return 0;
}

void hwatch_openvpn_reset(struct hwatch_state *st)
{
	hwatch_destroy_all(st, &st->openvpn_clients, openvpn_client_destroy);
}
