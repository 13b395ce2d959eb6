/* Ping probe: ICMP echo to the configured hosts through liboping, reporting each host's address,
 * unanswered requests, latest latency and TTL, and counting every reply with its round trip. The
 * hosts live only inside the liboping object. At each slot's start the main loop reads what the
 * previous slot's requests brought, which the slot's report shows, and hands the slot's send to a
 * worker thread: liboping's send blocks until every reply has come or its time-out has passed,
 * and the loop must never wait for it. */
#include "hwatch_ping.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <talloc.h>
#include <unistd.h>

#include "hostwatch.h"
#include "value_node.h"
#include "vorn/escape.h"
#include "vorn/panic.h"
#include "vorn/select.h"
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
    .setopt = ping_setopt,
    .send = ping_send,
};

/* What a host that liboping cannot open a socket for is told. */
static const char raw_socket_hint[] =
    "ICMP echo needs a raw socket: run hostwatch as root or grant it CAP_NET_RAW (setcap "
    "cap_net_raw+ep on the hostwatch binary)";

/* The round-trip histogram's upper bounds in seconds. liboping's latency is a whole number of
 * microseconds in milliseconds, so one exactly at a bound is that bound once divided by 1000. */
static const double ping_rtt_bounds[] = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                         0.05,   0.1,    0.2,    0.5,   1,     2,     4};
static_assert(std::size(ping_rtt_bounds) == PING_RTT_BOUNDS);

static struct cmd_node ping_node = {PING_NODE, "%s(config-ping)# ", 1};

/* A host the worker adds, and how that ended. */
struct ping_add {
	char *name;                    /* the main loop's: the worker only reads it */
	int rc;                        /* add_host's result */
	int add_errno;                 /* its errno, when it failed */
	char error[2 * PING_TEXT_LEN]; /* liboping's text of a failed add */
};

/* One slot's work for the worker: add the hosts, then send (unless told not to), the wait for
 * the replies ending by the deadline. */
struct ping_job {
	pingobj_t *pinger;
	struct ping_add *adds; /* a talloc array under the probe's state, or null */
	size_t add_count;
	bool send;
	struct timespec deadline; /* monotonic clock */
};

/* The worker thread, which runs liboping's blocking calls beside the main loop, and what the two
 * hand each other. The liboping object is touched by one of them at a time: from the hand-over
 * of a job until the loop has taken it back (`running`) by the worker only, at any other time by
 * the loop only (the commands, the configuration writer, the readings). Its mutex and condition
 * are plain POSIX ones that are never destroyed: the process may exit while the worker waits or
 * sends, and nothing of the worker's may be torn down under it. */
struct ping_worker {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
	bool queued = false;   /* under `lock`: `job` waits for the worker */
	bool finished = false; /* under `lock`: the worker has done `job` */
	struct ping_job job = {};
	/* The loop's: */
	bool started = false;  /* the thread runs and `done_fd` is watched */
	bool running = false;  /* a job handed over and not taken back */
	bool orphaned = false; /* the probe was reset meanwhile: the job's object goes when back */
	bool failure_told = false;
	int done_fd = -1; /* eventfd: the worker has finished a job */
	struct vorn_fd done = {};
};

static struct ping_worker worker;

/* The liboping object for the main loop's use, or null when the initialisation failed. */
static pingobj_t *ping_object(void)
{
	/* While the worker holds the object the loop touches nothing of liboping's. */
	VORN_ASSERT(!worker.running);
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

void read_numbers(pingobj_iter_t *iter, struct ping_reading *reading)
{
	reading->dropped_read =
	    get_info(iter, PING_INFO_DROPPED, &reading->dropped, sizeof(reading->dropped));
	reading->sequence_read =
	    get_info(iter, PING_INFO_SEQUENCE, &reading->sequence, sizeof(reading->sequence));
	reading->latency_read =
	    get_info(iter, PING_INFO_LATENCY, &reading->latency, sizeof(reading->latency));
	reading->ttl_read = get_info(iter, PING_INFO_RECV_TTL, &reading->ttl, sizeof(reading->ttl));
}

int add_drop(const struct ping_reading *reading, struct value_node *host)
{
	if (!reading->dropped_read || !reading->sequence_read)
		return 0;
	char text[24];
	char *end = value_text_uint(text, reading->dropped);
	*end++ = '/';
	*value_text_uint(end, reading->sequence) = '\0';
	struct value_node *leaf = value_node_add(host, "dropped", text);
	value_node_figure(leaf, METRIC_PING_SENT, reading->sequence);
	value_node_figure(leaf, METRIC_PING_DROPPED, reading->dropped);
	return 1;
}

int add_latency(const struct ping_reading *reading, struct value_node *host)
{
	if (!reading->latency_read)
		return 0;
	/* -1.0 (or below) means the latest request got no reply; NaN fails the test too. */
	if (reading->latency > -1.0) {
		value_node_figure(value_node_add_fmt(host, "latency", "%.1lf ms", reading->latency),
		                  METRIC_PING_LATENCY, reading->latency / 1000.0);
	}
	return 1;
}

int add_ttl(const struct ping_reading *reading, struct value_node *host)
{
	if (!reading->ttl_read)
		return 0;
	if (reading->ttl < 0)
		return 1;
	/* Before its first request liboping holds a TTL of 0 for a host that never replied. */
	if (!reading->sequence_read)
		return 0;
	if (reading->sequence > 0) {
		char text[24];
		*value_text_uint(text, (uint64_t)reading->ttl) = '\0';
		value_node_figure(value_node_add(host, "TTL", text), METRIC_PING_TTL, reading->ttl);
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

int count_reply(const struct ping_reading *reading, struct ping_replies *replies)
{
	if (!reading->sequence_read || !reading->latency_read)
		return 0;
	const uint32_t sequence = reading->sequence;
	const double latency = reading->latency;
	/* Every send numbers each host's request one higher and sets its latency below 0 before it
	 * waits for the replies, so the latency read here is the latest request's, and an
	 * unchanged number means no request since the last count (a send that failed, or a slot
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

/* The state that hwatch_ping_init made for the process: it tells a reload's reading whether the
 * probe can ping at all. */
static struct ping_state *process_pings;

/* The host list that a reload's reading makes in `st`, created at its first line: a ping state
 * under `st` without a liboping object, whose waiting list holds the hosts named. */
static struct ping_state *listed_hosts(struct hwatch_state *st)
{
	if (!st->pings) {
		st->pings = talloc_zero(st, struct ping_state);
		VORN_ASSERT(st->pings);
		INIT_LLIST_HEAD(&st->pings->replies);
	}
	return st->pings;
}

/* The place of `host` in the list, or its count when it is not listed. */
static size_t listed_at(const struct ping_state *ps, const char *host)
{
	size_t i = 0;

	while (i < ps->next_host_count && strcmp(ps->next_hosts[i], host) != 0)
		i++;
	return i;
}

/* "ping HOST" while a reload reads its file: the host is listed, not added, and not looked up,
 * so that the reading never waits for a name server; the carry hands the list to the running
 * probe, whose worker adds the new hosts. */
static int list_host(struct vty *vty, const char *host)
{
	struct ping_state *ps = listed_hosts(g_oss);

	if (!process_pings || !process_pings->pinger) {
		vty_out(vty,
		        "Couldn't add pinger for %s: the ping probe could not be initialised%s",
		        host, VTY_NEWLINE);
		return CMD_WARNING;
	}
	if (listed_at(ps, host) < ps->next_host_count)
		return CMD_SUCCESS;
	ps->next_hosts = talloc_realloc(ps, ps->next_hosts, char *, ps->next_host_count + 1);
	VORN_ASSERT(ps->next_hosts);
	ps->next_hosts[ps->next_host_count] = talloc_strdup(ps->next_hosts, host);
	VORN_ASSERT(ps->next_hosts[ps->next_host_count]);
	ps->next_host_count++;
	return CMD_SUCCESS;
}

/* "no ping HOST" while a reload reads its file: the host leaves the list, with the message
 * liboping gives for a host it does not hold. */
static int unlist_host(struct vty *vty, const char *host)
{
	struct ping_state *ps = listed_hosts(g_oss);
	const size_t at = listed_at(ps, host);

	if (at == ps->next_host_count) {
		vty_out(vty, "[%zu] Couldn't remove %s pinger: ping_host_remove: Host not found%s",
		        ps->next_host_count, host, VTY_NEWLINE);
		return CMD_WARNING;
	}
	talloc_free(ps->next_hosts[at]);
	ps->next_host_count--;
	memmove(&ps->next_hosts[at], &ps->next_hosts[at + 1],
	        (ps->next_host_count - at) * sizeof(ps->next_hosts[0]));
	return CMD_SUCCESS;
}

DEFCMD(cfg_ping, cfg_ping_cmd, "ping HOST",
       "Configure a host to be monitored/pinged\nName of the host to ping\n")
{
	if (g_oss->loading)
		return list_host(vty, argv[0]);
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
		vty_out(vty, "%s%s", raw_socket_hint, VTY_NEWLINE);
	return CMD_WARNING;
}

DEFCMD(cfg_no_ping, cfg_no_ping_cmd, "no ping HOST",
       "Negate a command or set its defaults\n"
       "Configure a host to be monitored/pinged\n"
       "Name of the host to ping\n")
{
	if (g_oss->loading)
		return unlist_host(vty, argv[0]);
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
	process_pings = g_oss->pings;
	g_oss->pings->pinger = hwatch_oping.construct();
	if (!g_oss->pings->pinger)
		return -EINVAL;
	bound_name_lookups();
	return 0;
}

void hwatch_ping_reset(struct hwatch_state *st)
{
	/* The probe's state is the process's, made by the init, and stays; the replies counted, the
	 * readings and a waiting host list go. The hosts live only inside its liboping object,
	 * which is replaced by a fresh one as the init made it (one that cannot be made leaves the
	 * probe as a failed init does); after a failed init there is none and none is made. An
	 * object the worker still holds is destroyed once it is back. */
	struct ping_state *ps = st->pings;

	if (!ps)
		return;
	hwatch_destroy_all(st, &ps->replies, ping_replies_destroy);
	TALLOC_FREE(ps->readings);
	ps->host_count = ps->reading_count = 0;
	ps->reading_error = 0;
	ps->readings_late = false;
	TALLOC_FREE(ps->next_hosts);
	ps->next_host_count = 0;
	if (!ps->pinger)
		return;
	if (worker.running)
		worker.orphaned = true;
	else
		hwatch_oping.destroy(ps->pinger);
	ps->pinger = hwatch_oping.construct();
}

/* Seconds from now until `deadline` (monotonic clock); negative once it has passed. */
static double seconds_until(const struct timespec *deadline)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)(deadline->tv_sec - now.tv_sec) +
	       (double)(deadline->tv_nsec - now.tv_nsec) / 1e9;
}

/* The worker's part of a job: liboping's add looks the host up, and its send waits for the
 * replies; neither touches anything of the main loop's but the job and the object. */
static void run_job(struct ping_job *job)
{
	for (size_t i = 0; i < job->add_count; i++) {
		struct ping_add *add = &job->adds[i];

		add->rc = add_host(job->pinger, add->name);
		if (add->rc < 0) {
			add->add_errno = errno;
			snprintf(add->error, sizeof(add->error), "%s",
			         hwatch_oping.get_error(job->pinger));
		}
	}
	double timeout = std::min(PING_TIMEOUT_S, seconds_until(&job->deadline));
	if (!job->send || timeout <= 0 || iterator_count(job->pinger) == 0)
		return;
	hwatch_oping.setopt(job->pinger, PING_OPT_TIMEOUT, &timeout);
	hwatch_oping.send(job->pinger);
}

static void *worker_main(void *)
{
	/* The resolver's settings are each thread's own. */
	bound_name_lookups();
	pthread_mutex_lock(&worker.lock);
	for (;;) {
		while (!worker.queued)
			pthread_cond_wait(&worker.wake, &worker.lock);
		worker.queued = false;
		pthread_mutex_unlock(&worker.lock);
		run_job(&worker.job);
		pthread_mutex_lock(&worker.lock);
		worker.finished = true;
		const uint64_t one = 1;
		(void)!write(worker.done_fd, &one, sizeof(one));
	}
	return nullptr;
}

/* Tells the hosts that the worker could not add. */
static void tell_failed_adds(const struct ping_job *job)
{
	for (size_t i = 0; i < job->add_count; i++) {
		const struct ping_add *add = &job->adds[i];

		if (add->rc >= 0)
			continue;
		vorn_log_printf(stderr, "Couldn't add pinger for %s: %s", add->name, add->error);
		if (add->add_errno == EPERM || add->add_errno == EACCES)
			vorn_log_printf(stderr, "%s", raw_socket_hint);
	}
}

/* The worker has finished a job: the loop takes the object back. */
static int worker_done_cb(struct vorn_fd *ofd, unsigned int)
{
	uint64_t count;
	bool finished;

	if (read(ofd->fd, &count, sizeof(count)) < 0)
		return 0;
	pthread_mutex_lock(&worker.lock);
	finished = worker.finished;
	worker.finished = false;
	pthread_mutex_unlock(&worker.lock);
	if (!finished)
		return 0;
	struct ping_job *job = &worker.job;
	worker.running = false;
	if (worker.orphaned)
		hwatch_oping.destroy(job->pinger);
	else
		tell_failed_adds(job);
	worker.orphaned = false;
	TALLOC_FREE(job->adds);
	*job = {};
	return 0;
}

/* Starts the worker once: with every signal blocked, so that signals go to the main thread, and
 * after any fork of the start (-D), which a thread would not survive. False when it cannot be
 * started now, told once. */
static bool worker_start(void)
{
	sigset_t all, before;
	pthread_t thread;
	int err;

	if (worker.started)
		return true;
	worker.done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (worker.done_fd < 0) {
		err = errno;
	} else {
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &before);
		err = pthread_create(&thread, nullptr, worker_main, nullptr);
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
		if (err != 0)
			close(worker.done_fd);
	}
	if (worker.done_fd < 0 || err != 0) {
		worker.done_fd = -1;
		if (!worker.failure_told)
			vorn_log_printf(stderr,
			                "Couldn't start the ping probe's thread: %s; no echo is "
			                "sent until it starts",
			                strerror(err));
		worker.failure_told = true;
		return false;
	}
	pthread_setname_np(thread, "hwatch-ping");
	pthread_detach(thread);
	worker.done.fd = worker.done_fd;
	worker.done.when = VORN_FD_READ;
	worker.done.cb = worker_done_cb;
	vorn_fd_register(&worker.done);
	worker.started = true;
	worker.failure_told = false;
	return true;
}

/* Reads every host into the state's readings and counts the replies the previous send brought;
 * a host whose name or address cannot be read ends the reading. */
static void read_hosts(struct hwatch_state *st, pingobj_t *pinger)
{
	struct ping_state *ps = st->pings;

	ps->host_count = (unsigned int)iterator_count(pinger);
	ps->reading_count = 0;
	ps->reading_error = 0;
	ps->readings = talloc_realloc(ps, ps->readings, struct ping_reading, ps->host_count);
	VORN_ASSERT(ps->readings || ps->host_count == 0);
	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger);
	     iter && ps->reading_count < ps->host_count; iter = hwatch_oping.iterator_next(iter)) {
		struct ping_reading *reading = &ps->readings[ps->reading_count];

		*reading = {};
		if (!get_text(iter, PING_INFO_USERNAME, reading->name)) {
			ps->reading_error = -EINVAL;
			return;
		}
		ps->reading_count++;
		reading->address_read = get_text(iter, PING_INFO_ADDRESS, reading->address);
		if (!reading->address_read) {
			ps->reading_error = -EINVAL;
			return;
		}
		read_numbers(iter, reading);
		/* The reply to the previous send is counted before the next send replaces it. */
		struct ping_replies *replies = ping_replies_find(st, reading->name);
		if (!replies)
			replies = ping_replies_add(st, reading->name);
		count_reply(reading, replies);
	}
}

/* Applies the waiting host list to the object: removes the hosts it does not name, forgets their
 * replies, and returns how many of its hosts are new, in `adds` (a talloc array under the state,
 * for the worker). Each name counts once. */
static size_t apply_next_hosts(struct hwatch_state *st, pingobj_t *pinger, struct ping_add **adds)
{
	struct ping_state *ps = st->pings;
	void *scratch = talloc_new(nullptr);
	struct name_index wanted = {}, known = {};
	char name[PING_TEXT_LEN];
	size_t count = 0;

	VORN_ASSERT(scratch);
	for (size_t i = 0; i < ps->next_host_count; i++) {
		if (!name_index_find(&wanted, ps->next_hosts[i]))
			name_index_add(&wanted, scratch, ps->next_hosts[i], ps->next_hosts[i]);
	}
	char **gone = talloc_array(scratch, char *, (size_t)iterator_count(pinger));
	size_t gone_count = 0;
	VORN_ASSERT(gone);
	for (pingobj_iter_t *iter = hwatch_oping.iterator_get(pinger); iter;
	     iter = hwatch_oping.iterator_next(iter)) {
		if (!get_text(iter, PING_INFO_USERNAME, name) || name_index_find(&known, name))
			continue;
		char *held = talloc_strdup(scratch, name);
		VORN_ASSERT(held);
		name_index_add(&known, scratch, held, held);
		if (!name_index_find(&wanted, held))
			gone[gone_count++] = held;
	}
	/* Removed once the walk is over: a removal ends the iterator's host. */
	for (size_t i = 0; i < gone_count; i++)
		hwatch_oping.host_remove(pinger, gone[i]);
	if (gone_count > 0)
		forget_removed_hosts(st, pinger);

	*adds = talloc_zero_array(ps, struct ping_add, ps->next_host_count);
	VORN_ASSERT(*adds || ps->next_host_count == 0);
	for (size_t i = 0; i < ps->next_host_count; i++) {
		char *next = ps->next_hosts[i];

		if (name_index_find(&known, next))
			continue;
		name_index_add(&known, scratch, next, next);
		(*adds)[count].name = talloc_strdup(*adds, next);
		VORN_ASSERT((*adds)[count].name);
		count++;
	}
	talloc_free(scratch);
	TALLOC_FREE(ps->next_hosts);
	ps->next_host_count = 0;
	if (count == 0)
		TALLOC_FREE(*adds);
	return count;
}

/* Makes `hosts` the list that waits for the next slot of `ps`. */
static void replace_hosts(struct ping_state *ps, const char *const *hosts, size_t count)
{
	TALLOC_FREE(ps->next_hosts);
	/* One entry more, so that an empty list is still a list. */
	ps->next_hosts = talloc_array(ps, char *, count + 1);
	VORN_ASSERT(ps->next_hosts);
	for (size_t i = 0; i < count; i++) {
		ps->next_hosts[i] = talloc_strdup(ps->next_hosts, hosts[i]);
		VORN_ASSERT(ps->next_hosts[i]);
	}
	ps->next_host_count = count;
}

void hwatch_ping_replace_hosts(const char *const *hosts, size_t count)
{
	replace_hosts(g_oss->pings, hosts, count);
}

void hwatch_ping_carry(struct hwatch_state *running, struct hwatch_state *fresh)
{
	struct ping_state *listed = fresh->pings;

	/* The process's state, with liboping's hosts and their counters, goes on in the fresh
	 * state; its hosts become the listed ones between two sends. */
	fresh->pings = running->pings;
	running->pings = nullptr;
	if (fresh->pings && fresh->pings->pinger)
		replace_hosts(fresh->pings, listed ? listed->next_hosts : nullptr,
		              listed ? listed->next_host_count : 0);
	talloc_free(listed);
}

bool hwatch_ping_sending(void)
{
	return worker.running;
}

void ping_start_slot(const struct timespec *deadline)
{
	struct ping_state *ps = g_oss->pings;
	struct ping_add *adds = nullptr;
	size_t add_count = 0;

	if (!ps || !ps->pinger)
		return;
	/* The send of an earlier slot still runs: this slot's echo is not sent, and the report
	 * shows the readings taken before it, late. */
	ps->readings_late = worker.running;
	if (worker.running)
		return;
	pingobj_t *pinger = ping_object();
	/* A new host list waits for a worker that can add its hosts. */
	if (ps->next_hosts && worker_start())
		add_count = apply_next_hosts(g_oss, pinger, &adds);
	read_hosts(g_oss, pinger);
	if ((ps->host_count == 0 && add_count == 0) || !worker_start())
		return;
	/* A reading that stopped early sends nothing, as its report is cut short. */
	const bool send = ps->reading_error == 0;
	pthread_mutex_lock(&worker.lock);
	worker.job = {pinger, adds, add_count, send, *deadline};
	worker.queued = true;
	pthread_cond_signal(&worker.wake);
	pthread_mutex_unlock(&worker.lock);
	worker.running = true;
}

void hwatch_ping_start(uint64_t)
{
	ping_start_slot(hwatch_cycle_deadline());
}

int hwatch_ping_poll(struct value_node *root)
{
	struct ping_state *ps = g_oss->pings;
	struct value_node *ping;

	if (!ps || !ps->pinger)
		return -EINVAL;
	if (ps->host_count == 0)
		return 0;
	/* Without its own node (another probe took the name) the probe does not report. */
	ping = value_node_add(root, "ping", nullptr);
	if (!ping)
		return -ENOMEM;

	for (unsigned int i = 0; i < ps->reading_count; i++) {
		const struct ping_reading *reading = &ps->readings[i];
		char *name = talloc_strdup(ping, reading->name);
		VORN_ASSERT(name);
		struct value_node *host = value_node_find_or_add(ping, name);

		if (!host)
			return -ENOMEM;
		if (ps->readings_late)
			value_node_mark_late(host);
		if (!reading->address_read)
			return -EINVAL;
		value_node_add(host, "IP", reading->address);
		add_drop(reading, host);
		add_latency(reading, host);
		add_ttl(reading, host);
		struct ping_replies *replies = ping_replies_find(g_oss, reading->name);
		if (replies)
			add_replies(replies, host);
	}
	if (ps->reading_error != 0)
		return ps->reading_error;
	return ps->readings_late ? (int)ps->reading_count : 0;
}
