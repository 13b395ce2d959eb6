/* Ping probe internals that the tests reach: the liboping calls behind a seam, the probe's state
 * with each host's count of replies, and the helpers that fill one host's part of the report. */
#pragma once

#include <cstdint>
#include <oping.h>

#include "name_index.h"
#include "vorn/linuxlist.h"

struct hwatch_state;
struct value_node;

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

/* The probe's state: the liboping object that holds the configured hosts and their counters, and
 * the replies counted for each host. */
struct ping_state {
	pingobj_t *pinger;
	struct llist_head replies; /* struct ping_replies, in the order of their first report */
	struct name_index replies_by_host;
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
	int (*send)(pingobj_t *obj);
};

extern struct hwatch_oping_calls hwatch_oping;

/* Number of hosts in the liboping object, by a walk of its iterator. */
int iterator_count(pingobj_t *pinger);
/* ping_host_add's result; a failed add leaves no host behind, and errno stays the add's. */
int add_host(pingobj_t *pinger, const char *host);
/* Add "dropped" ("%u/%u": dropped, then sequence) under `host`; 0 when a read fails, else 1. */
int add_drop(pingobj_iter_t *iter, struct value_node *host);
/* Add "latency" ("%.1lf ms") when the latency is above -1; 0 when the read fails, else 1. */
int add_latency(pingobj_iter_t *iter, struct value_node *host);
/* Add "TTL" ("%d") when a request has been sent and the TTL is 0 or more; 0 when a read fails,
 * else 1. */
int add_ttl(pingobj_iter_t *iter, struct value_node *host);

/* The replies of `host`, or null. */
struct ping_replies *ping_replies_find(struct hwatch_state *st, const char *host);
/* New replies of `host`, none counted yet, appended to the list; null when `host` has some. */
struct ping_replies *ping_replies_add(struct hwatch_state *st, const char *host);
/* Unlinks the replies and frees them. */
void ping_replies_destroy(struct hwatch_state *st, struct ping_replies *replies);
/* Counts the reply to the host's latest request in `replies`, once, with its round trip; a request
 * that got no reply, and one already counted, count nothing. 0 when a read fails (nothing is
 * counted), else 1. */
int count_reply(pingobj_iter_t *iter, struct ping_replies *replies);
/* Hangs the count of replies and the histogram of their round trips on `host`. */
void add_replies(struct ping_replies *replies, struct value_node *host);
