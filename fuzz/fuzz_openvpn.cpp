/* Fuzz target: the OpenVPN probe's state parser. The input is what the management interface
 * sends, cut into receives at each 0xFF byte (each at most 1024 bytes, as the read callback's
 * buffer takes them); the receives are parsed in turn into one client, whose report texts are
 * then made. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "client.h"
#include "fuzz_support.h"
#include "hwatch_openvpn.h"
#include "vorn/msgb.h"
#include "vorn/ratelimit.h"

/* Size of the read callback's receive buffer. */
constexpr size_t RECEIVE_SIZE = 1024;
constexpr uint8_t RECEIVE_SEPARATOR = 0xFF;

static size_t talloc_mark;

/* A client as openvpn_client_add makes it, before it has connected. */
static struct openvpn_client *client_make(void)
{
	struct openvpn_client *client = talloc_zero(nullptr, struct openvpn_client);

	if (!client)
		abort();
	client->mgmt_cfg = host_cfg_alloc(client, "OpenVPN", "127.0.0.1", 7505);
	client->status_cfg =
	    host_cfg_alloc(client, "connecting to openvpn management socket", nullptr, 0);
	client->warn_limit = vorn_ratelimit_alloc(client, "127.0.0.1:7505", stderr);
	if (!client->mgmt_cfg || !client->status_cfg || !client->warn_limit)
		abort();
	return client;
}

static void parse_one_receive(struct openvpn_client *client, const uint8_t *data, size_t size)
{
	struct msgb *msg = msgb_alloc(RECEIVE_SIZE, "OpenVPN");

	if (!msg)
		abort();
	if (size > RECEIVE_SIZE)
		size = RECEIVE_SIZE;
	memcpy(msgb_put(msg, (uint16_t)size), data, size);
	parse_state(msg, client);
	msgb_free(msg);
}

/* The texts the poll reports and the state name it reads: each must be a whole C string. */
static void make_report_texts(struct openvpn_client *client)
{
	char *remote = make_authority(client, client->status_cfg);
	size_t total = 0;

	if (client->status_cfg->name)
		total += strlen(client->status_cfg->name);
	if (client->tun_addr)
		total += strlen(client->tun_addr);
	if (client->state_name)
		total += strlen(client->state_name);
	if (remote)
		total += strlen(remote);
	talloc_free(remote);
	/* Keeps the reads from being optimised away. */
	if (total == SIZE_MAX)
		abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	talloc_mark = fuzz_talloc_mark();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct openvpn_client *client = client_make();
	const uint8_t *end = data + size;

	for (const uint8_t *start = data;;) {
		const auto *sep =
		    static_cast<const uint8_t *>(memchr(start, RECEIVE_SEPARATOR, end - start));
		const uint8_t *piece_end = sep ? sep : end;

		parse_one_receive(client, start, piece_end - start);
		if (!sep)
			break;
		start = sep + 1;
	}
	make_report_texts(client);
	talloc_free(client);
	fuzz_talloc_check(talloc_mark, "state parser");
	return 0;
}
