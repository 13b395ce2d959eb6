/* Ping probe: ICMP echo to the configured hosts through liboping, reporting each host's address,
 * unanswered requests, latest latency and TTL, and counting every reply with its round trip. The
 * hosts live only inside the liboping object; each poll reports what the previous poll's requests
 * brought and then sends the next ones. */
#include "hwatch_ping.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <netdb.h>
#include <resolv.h>
#include <talloc.h>

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/panic.h"
#include "vty/command.h"
#include "vty/vty.h"

/* Looks the host up as liboping's ping_host_add does (any family, raw sockets, only families the
 * host has addresses of), within the resolver limits of bound_name_lookups: liboping tells a
 * failed look-up only by a text, and the start must tell a name that may resolve once the
 * network is up from one that does not exist. */
static int lookup_host(const char *host)
{
	struct addrinfo hints = {};
	struct addrinfo *found = nullptr;

	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_RAW;
	hints.ai_flags = AI_ADDRCONFIG;
	const int rc = getaddrinfo(host, nullptr, &hints, &found);
	if (rc == 0)
		freeaddrinfo(found);
	return rc;
}

struct hwatch_oping_calls hwatch_oping = {
    .lookup = lookup_host,
    .construct = ping_construct,
    .destroy = ping_destroy,
    .host_add = ping_host_add,
    .host_remove = ping_host_remove,
    .iterator_get = ping_iterator_get,
    .iterator_next = ping_iterator_next,
    .iterator_get_info = ping_iterator_get_info,
    .get_error = ping_get_error,
    .send = ping_send,
};

/* Host name and address texts are read into buffers of this size. */
constexpr size_t PING_TEXT_LEN = 128;

/* The round-trip histogram's upper bounds in seconds. liboping's latency is a whole number of
 * microseconds in milliseconds, so one exactly at a bound is that bound once divided by 1000. */
static const double ping_rtt_bounds[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                         0.05,   0.1,    0.2,    0.5,   1,     2,     4};
static_assert(std::size(ping_rtt_bounds) == PING_RTT_BOUNDS);

static struct cmd_node ping_node = {PING_NODE, "%s(config-ping)# ", 1};

/* The liboping object, or null when the initialisation failed. */
static pingobj_t *ping_object(void)
{
	return g_oss->pings ? g_oss->pings->pinger : nullptr;
}

/* Reads one item of a host's data into `buffer` of `len` bytes; false when liboping fails. */
static bool get_info(pingobj_iter_t *iter, int info, void *buffer, size_t len)
{
	return hwatch_oping.iterator_get_info(iter, info, buffer, &len) == 0;
}

/* Reads a text item into `text`, which is always terminated afterwards. */
static bool get_text(pingobj_iter_t *iter, int info, char (&text)[PING_TEXT_LEN])
{
	if (!get_info(iter, info, text, sizeof(text)))
		return false;
	text[sizeof(text) - 1] = '\0';
	return true;
}

int iterator_count(pingobj_t *pinger)
{
	int count = 0;

	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger); iter;
	     iter = hwatch_oping.iterator_next(iter))
		count++;
	return count;
}

int add_host(pingobj_t *pinger, const char *host)
{
	const int before = iterator_count(pinger);
	const int rc = hwatch_oping.host_add(pinger, host);
	const int add_errno = errno;

	/* liboping can fail after taking the host in (when it cannot open its socket); a host
	 * without a socket must not stay, so take it out again. */
	if (rc < 0 && iterator_count(pinger) != before)
		hwatch_oping.host_remove(pinger, host);
	errno = add_errno;
	return rc;
}

int add_drop(pingobj_iter_t *iter, struct value_node *host)
{
	uint32_t dropped, sequence;

	if (!get_info(iter, PING_INFO_DROPPED, &dropped, sizeof(dropped)) ||
	    !get_info(iter, PING_INFO_SEQUENCE, &sequence, sizeof(sequence)))
		return 0;
	struct value_node *leaf = value_node_add_fmt(host, "dropped", "%u/%u", dropped, sequence);
	value_node_figure(leaf, METRIC_PING_SENT, sequence);
	value_node_figure(leaf, METRIC_PING_DROPPED, dropped);
	return 1;
}

int add_latency(pingobj_iter_t *iter, struct value_node *host)
{
	double latency;

	if (!get_info(iter, PING_INFO_LATENCY, &latency, sizeof(latency)))
		return 0;
	/* -1.0 (or below) means the latest request got no reply; NaN fails the test too. */
	if (latency > -1.0) {
		value_node_figure(value_node_add_fmt(host, "latency", "%.1lf ms", latency),
		                  METRIC_PING_LATENCY, latency / 1000.0);
	}
	return 1;
}

int add_ttl(pingobj_iter_t *iter, struct value_node *host)
{
	int32_t ttl;
	uint32_t sequence;

	if (!get_info(iter, PING_INFO_RECV_TTL, &ttl, sizeof(ttl)))
		return 0;
	if (ttl < 0)
		return 1;
	/* Before its first request liboping holds a TTL of 0 for a host that never replied. */
	if (!get_info(iter, PING_INFO_SEQUENCE, &sequence, sizeof(sequence)))
		return 0;
	if (sequence > 0) {
		value_node_figure(value_node_add_fmt(host, "TTL", "%d", ttl), METRIC_PING_TTL, ttl);
	}
	return 1;
}

struct ping_replies *ping_replies_find(struct hwatch_state *st, const char *host)
{
	return static_cast<struct ping_replies *>(
	    name_index_find(&st->pings->replies_by_host, host));
}

struct ping_replies *ping_replies_add(struct hwatch_state *st, const char *host)
{
	struct ping_replies *replies;

	if (ping_replies_find(st, host))
		return nullptr;
	replies = talloc_zero(st->pings, struct ping_replies);
	VORN_ASSERT(replies);
	replies->host = talloc_strdup(replies, host);
	VORN_ASSERT(replies->host);
	llist_add_tail(&replies->list, &st->pings->replies);
	name_index_add(&st->pings->replies_by_host, st->pings, replies->host, replies);
	return replies;
}

void ping_replies_destroy(struct hwatch_state *st, struct ping_replies *replies)
{
	name_index_del(&st->pings->replies_by_host, replies->host);
	llist_del(&replies->list);
	talloc_free(replies);
}

int count_reply(pingobj_iter_t *iter, struct ping_replies *replies)
{
	uint32_t sequence;
	double latency;

	if (!get_info(iter, PING_INFO_SEQUENCE, &sequence, sizeof(sequence)) ||
	    !get_info(iter, PING_INFO_LATENCY, &latency, sizeof(latency)))
		return 0;
	/* Every send numbers each host's request one higher and sets its latency below 0 before it
	 * waits for the replies, so the latency read here is the latest request's, and an
	 * unchanged number means no request since the last count (a send that failed, or a cycle
	 * that sent nothing). The probe counts before every send; a number is only compared for
	 * equality, so one that wraps round is counted too. */
	if (sequence == replies->counted_sequence)
		return 1;
	replies->counted_sequence = sequence;
	/* Below 0 the request got no reply within liboping's time-out, and liboping counts it
	 * dropped. */
	if (std::isnan(latency) || latency < 0.0)
		return 1;
	const double seconds = latency / 1000.0;
	unsigned int bucket = 0;
	while (bucket < PING_RTT_BOUNDS && seconds > ping_rtt_bounds[bucket])
		bucket++;
	replies->rtt_counts[bucket]++;
	replies->rtt_sum += seconds;
	return 1;
}

void add_replies(struct ping_replies *replies, struct value_node *host)
{
	const struct value_histogram rtt = {ping_rtt_bounds, PING_RTT_BOUNDS, replies->rtt_counts,
	                                    replies->rtt_sum};
	const uint64_t received = std::accumulate(std::begin(replies->rtt_counts),
	                                          std::end(replies->rtt_counts), uint64_t{0});

	value_node_figure(host, METRIC_PING_RECEIVED, (double)received);
	value_node_figure_histogram(host, METRIC_PING_RTT, &rtt);
}

/* After a removal: destroys the replies of every host that liboping no longer holds. liboping
 * decides which host a name removes (it ignores case), so this goes by the hosts it still holds;
 * a host whose name cannot be read loses its counts, as it cannot be reported either. */
static void forget_removed_hosts(struct hwatch_state *st, pingobj_t *pinger)
{
	struct ping_replies *replies, *next;
	char name[PING_TEXT_LEN];

	if (llist_empty(&st->pings->replies))
		return;
	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger); iter;
	     iter = hwatch_oping.iterator_next(iter)) {
		replies = get_text(iter, PING_INFO_USERNAME, name) ? ping_replies_find(st, name)
		                                                   : nullptr;
		if (replies)
			replies->held = true;
	}
	llist_for_each_entry_safe(replies, next, &st->pings->replies, list) {
		if (replies->held)
			replies->held = false;
		else
			ping_replies_destroy(st, replies);
	}
}

DEFCMD(cfg_ping, cfg_ping_cmd, "ping HOST",
       "Configure a host to be monitored/pinged\nName of the host to ping\n")
{
	pingobj_t *pinger = ping_object();
	int add_errno;

	if (!pinger) {
		vty_out(vty,
		        "Couldn't add pinger for %s: the ping probe could not be initialised%s",
		        argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	/* liboping gets the name as written, which names the host in the report and in "no ping";
	 * it looks the name up once more. */
	const int lookup = hwatch_oping.lookup(argv[0]);
	if (lookup != 0) {
		const char *why = lookup == EAI_SYSTEM ? strerror(errno) : gai_strerror(lookup);
		vty_out(vty, "[%d] Couldn't add pinger for %s: getaddrinfo: %s%s",
		        iterator_count(pinger), argv[0], why, VTY_NEWLINE);
		/* Only a temporary failure (no name server reachable yet) may pass once the
		 * network is up; a name that does not exist stays a bad line. */
		if (lookup == EAI_AGAIN)
			g_oss->name_unresolved = true;
		return CMD_WARNING;
	}
	if (add_host(pinger, argv[0]) >= 0)
		return CMD_SUCCESS;
	add_errno = errno;
	vty_out(vty, "[%d] Couldn't add pinger for %s: %s%s", iterator_count(pinger), argv[0],
	        hwatch_oping.get_error(pinger), VTY_NEWLINE);
	/* liboping names the call that failed first. Its look-up of a name that has just resolved
	 * can only have failed for the moment. */
	if (strncmp(hwatch_oping.get_error(pinger), "getaddrinfo", strlen("getaddrinfo")) == 0)
		g_oss->name_unresolved = true;
	if (add_errno == EPERM || add_errno == EACCES)
		vty_out(vty,
		        "ICMP echo needs a raw socket: run hostwatch as root or grant it "
		        "CAP_NET_RAW (setcap cap_net_raw+ep on the hostwatch binary)%s",
		        VTY_NEWLINE);
	return CMD_WARNING;
}

DEFCMD(cfg_no_ping, cfg_no_ping_cmd, "no ping HOST",
       "Negate a command or set its defaults\n"
       "Configure a host to be monitored/pinged\n"
       "Name of the host to ping\n")
{
	pingobj_t *pinger = ping_object();

	if (!pinger) {
		vty_out(vty, "Couldn't remove %s pinger: the ping probe could not be initialised%s",
		        argv[0], VTY_NEWLINE);
		return CMD_WARNING;
	}
	if (hwatch_oping.host_remove(pinger, argv[0]) >= 0) {
		forget_removed_hosts(g_oss, pinger);
		return CMD_SUCCESS;
	}
	vty_out(vty, "[%d] Couldn't remove %s pinger: %s%s", iterator_count(pinger), argv[0],
	        hwatch_oping.get_error(pinger), VTY_NEWLINE);
	return CMD_WARNING;
}

static int config_write_ping(struct vty *vty)
{
	pingobj_t *pinger = ping_object();
	char name[PING_TEXT_LEN];

	if (!pinger)
		return 0;
	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger); iter;
	     iter = hwatch_oping.iterator_next(iter)) {
		if (!get_text(iter, PING_INFO_USERNAME, name))
			return 1;
		vty_out(vty, "ping %s%s", name, VTY_NEWLINE);
	}
	return 0;
}

/* Host names are looked up with the system's resolver while the configuration is read. A name
 * server that does not answer would hold the start for the resolver's defaults (5 seconds, twice,
 * per server); these limits bound it to 1 second and then 2 more (fewer with several servers).
 * Shorter settings of the system ("options timeout:N attempts:N") stay. */
static void bound_name_lookups(void)
{
	if (res_init() != 0)
		return;
	if (_res.retrans > 1)
		_res.retrans = 1;
	if (_res.retry > 2)
		_res.retry = 2;
}

int hwatch_ping_init(void)
{
	install_element(CONFIG_NODE, &cfg_ping_cmd);
	install_element(CONFIG_NODE, &cfg_no_ping_cmd);
	install_node(&ping_node, config_write_ping);

	g_oss->pings = talloc_zero(nullptr, struct ping_state);
	if (!g_oss->pings)
		return -ENOMEM;
	INIT_LLIST_HEAD(&g_oss->pings->replies);
	g_oss->pings->pinger = hwatch_oping.construct();
	if (!g_oss->pings->pinger)
		return -EINVAL;
	bound_name_lookups();
	return 0;
}

void hwatch_ping_reset(struct hwatch_state *st)
{
	/* The probe's state is the process's, made by the init, and stays; the replies counted go.
	 * The hosts live only inside its liboping object, which is replaced by a fresh one as the
	 * init made it (one that cannot be made leaves the probe as a failed init does); after a
	 * failed init there is none and none is made. */
	if (!st->pings)
		return;
	hwatch_destroy_all(st, &st->pings->replies, ping_replies_destroy);
	if (!st->pings->pinger)
		return;
	hwatch_oping.destroy(st->pings->pinger);
	st->pings->pinger = hwatch_oping.construct();
}

int hwatch_ping_poll(struct value_node *root)
{
	pingobj_t *pinger = ping_object();
	struct value_node *ping;
	char text[PING_TEXT_LEN];

	if (!pinger)
		return -EINVAL;
	if (iterator_count(pinger) == 0)
		return 0;
	/* Without its own node (another probe took the name) the probe neither reports nor sends.
	 */
	ping = value_node_add(root, "ping", nullptr);
	if (!ping)
		return -ENOMEM;

	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger); iter;
	     iter = hwatch_oping.iterator_next(iter)) {
		struct value_node *host;
		char *name;

		if (!get_text(iter, PING_INFO_USERNAME, text))
			return -EINVAL;
		name = talloc_strdup(ping, text);
		VORN_ASSERT(name);
		host = value_node_find_or_add(ping, name);
		if (!host)
			return -ENOMEM;
		if (!get_text(iter, PING_INFO_ADDRESS, text))
			return -EINVAL;
		value_node_add(host, "IP", text);
		add_drop(iter, host);
		add_latency(iter, host);
		add_ttl(iter, host);
		/* The reply to the previous send is counted before the next send replaces it. */
		struct ping_replies *replies = ping_replies_find(g_oss, name);
		if (!replies)
			replies = ping_replies_add(g_oss, name);
		count_reply(iter, replies);
		add_replies(replies, host);
	}
	return hwatch_oping.send(pinger);
}
