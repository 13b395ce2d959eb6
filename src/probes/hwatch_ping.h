/* Ping probe internals that the tests reach: the liboping calls behind a seam, the probe's state
 * and the helpers that fill one host's part of the report. */
#pragma once

#include <oping.h>

struct value_node;

/* The probe's state: the liboping object that holds the configured hosts and their counters. */
struct ping_state {
	pingobj_t *pinger;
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
