/* Ping probe internals that the tests reach: the liboping calls behind a seam, the probe's state
 * with each host's count of replies and latest reading, the helpers that fill one host's part of
 * the report, and the slot's start that hands the send to the probe's worker thread. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <oping.h>

#include "name_index.h"
#include "vorn/linuxlist.h"

struct hwatch_state;
struct value_node;

/* Host name and address texts are read into buffers of this size. */
constexpr size_t PING_TEXT_LEN = 128;

/* How many upper bounds the round-trip histogram has: 0.0001 s to 4 s, about three a decade. */
constexpr unsigned int PING_RTT_BOUNDS = 15;

/* The replies counted for one host, kept across cycles under the host's name as written (as
 * liboping holds it). Made at the host's first report; destroyed when liboping no longer holds the
 * host, so that a host added again starts from nothing as liboping's own counts of it do, and by
 * the probe's reset. */
struct ping_replies {
	struct llist_head list;
	char *host;
	/* The number of the latest request whose outcome has been counted, 0 before the first: a
	 * request is counted once, when liboping first shows a number other than this one. */
	uint32_t counted_sequence;
	uint64_t rtt_counts[PING_RTT_BOUNDS + 1]; /* per bucket, then above the last bound */
	double rtt_sum;                           /* seconds */
	bool held; /* still one of liboping's hosts: marked while a removal sorts them out */
};

/* One host as the main loop read it from liboping at the start of a slot, before the slot's send:
 * what the previous send brought, which the report shows. An item whose read failed is left out
 * of the report. */
struct ping_reading {
	char name[PING_TEXT_LEN];
	char address[PING_TEXT_LEN];
	uint32_t dropped, sequence;
	double latency;
	int32_t ttl;
	bool address_read, dropped_read, sequence_read, latency_read, ttl_read;
};

/* The probe's state: the liboping object that holds the configured hosts and their counters, the
 * replies counted for each host, the hosts as the last slot's start read them, and a new host
 * list waiting for the next slot. */
struct ping_state {
	pingobj_t *pinger;
	struct llist_head replies; /* struct ping_replies, in the order of their first report */
	struct name_index replies_by_host;
	/* liboping's hosts at the last reading, and those read before one that could not be (its
	 * name or address): a talloc array under the state. */
	unsigned int host_count, reading_count;
	struct ping_reading *readings;
	int reading_error; /* 0, or -EINVAL when the reading stopped early */
	/* The send before the last slot's start still ran then: the readings are older. */
	bool readings_late;
	/* hwatch_ping_replace_hosts' or a reload's list (a talloc array of copies), or null. In a
	 * state read for a reload, the probe's state is a record under it with only this list. */
	char **next_hosts;
	size_t next_host_count;
};

/* Every liboping call the probe makes, and the name look-up before the host is added; liboping's
 * own and the system resolver unless a test replaces them. */
struct hwatch_oping_calls {
	/* 0 when `host` resolves as liboping resolves it, else getaddrinfo's error code (errno
	 * set for EAI_SYSTEM). */
	int (*lookup)(const char *host);
	pingobj_t *(*construct)(void);
	void (*destroy)(pingobj_t *obj);
	int (*host_add)(pingobj_t *obj, const char *host);
	int (*host_remove)(pingobj_t *obj, const char *host);
	pingobj_iter_t *(*iterator_get)(pingobj_t *obj);
	pingobj_iter_t *(*iterator_next)(pingobj_iter_t *iter);
	int (*iterator_get_info)(pingobj_iter_t *iter, int info, void *buffer, size_t *buffer_len);
	const char *(*get_error)(pingobj_t *obj);
	int (*setopt)(pingobj_t *obj, int option, void *value);
	int (*send)(pingobj_t *obj);
};

extern struct hwatch_oping_calls hwatch_oping;

/* Number of hosts in the liboping object, by a walk of its iterator. */
int iterator_count(pingobj_t *pinger);
/* ping_host_add's result; a failed add leaves no host behind, and errno stays the add's. */
int add_host(pingobj_t *pinger, const char *host);
/* Reads the host's numbers (dropped, sequence, latency and TTL) into `reading`, each marked read
 * or not; its name and address are the caller's. */
void read_numbers(pingobj_iter_t *iter, struct ping_reading *reading);
/* Add "dropped" ("%u/%u": dropped, then sequence) under `host`; 0 when a read failed, else 1. */
int add_drop(const struct ping_reading *reading, struct value_node *host);
/* Add "latency" ("%.1lf ms") when the latency is above -1; 0 when the read failed, else 1. */
int add_latency(const struct ping_reading *reading, struct value_node *host);
/* Add "TTL" ("%d") when a request has been sent and the TTL is 0 or more; 0 when a read failed,
 * else 1. */
int add_ttl(const struct ping_reading *reading, struct value_node *host);

/* The replies of `host`, or null. */
struct ping_replies *ping_replies_find(struct hwatch_state *st, const char *host);
/* New replies of `host`, none counted yet, appended to the list; null when `host` has some. */
struct ping_replies *ping_replies_add(struct hwatch_state *st, const char *host);
/* Unlinks the replies and frees them. */
void ping_replies_destroy(struct hwatch_state *st, struct ping_replies *replies);
/* Counts the reply to the host's latest request in `replies`, once, with its round trip; a request
 * that got no reply, and one already counted, count nothing. 0 when a read failed (nothing is
 * counted), else 1. */
int count_reply(const struct ping_reading *reading, struct ping_replies *replies);
/* Hangs the count of replies and the histogram of their round trips on `host`. */
void add_replies(struct ping_replies *replies, struct value_node *host);

/* liboping's own time-out, in seconds: a reply later than this counts as dropped. */
constexpr double PING_TIMEOUT_S = 1.0;

/* The start of a slot whose report is due at `deadline` (monotonic clock), as the cycle's start
 * calls it with the cycle's deadline. While the worker still runs the send of an earlier slot,
 * nothing happens and the report shows the readings it has, late. Else the main loop applies a
 * waiting host list's removals, reads every host (counting the replies the previous send
 * brought), and hands the worker the list's new hosts to add and the slot's send, whose wait for
 * replies ends by `deadline` and after PING_TIMEOUT_S at the latest; it is not sent when the
 * deadline has passed before the send begins, or when a reading stopped early. Never blocks. */
void ping_start_slot(const struct timespec *deadline);
/* True from a slot's hand-over to the worker until the main loop has taken liboping's object
 * back: the loop then does not touch the object. */
bool hwatch_ping_sending(void);

/* Makes `hosts` (`count` names, as a new configuration lists them) the probe's hosts from the next
 * slot that starts while no send runs, without holding the main loop: the hosts that stay keep
 * liboping's counters and their replies, those not listed are removed and forgotten, and the new
 * ones are added by the worker (liboping looks each up) before that slot's send, after the hosts
 * that stay; each one that cannot be added is told on standard error. A list given before the
 * last one was applied replaces it. */
void hwatch_ping_replace_hosts(const char *const *hosts, size_t count);
