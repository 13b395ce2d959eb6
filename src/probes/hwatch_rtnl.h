/* Network device probe internals, shared with its tests: the configured devices, the rtnetlink
 * client, the libmnl callbacks that turn link and address dumps into report nodes and figures, and
 * the figures of the configured devices' presence. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <libmnl/libmnl.h>

#include "vorn/linuxlist.h"

struct hwatch_state;
struct value_node;

/* One configured device. */
struct netdev {
	struct llist_head list; /* in the state's netdevs, configuration order */
	char *name;             /* owned copy of the configured name, unique in the list */
};

/* The rtnetlink client: made on the first poll with a configured device, then kept open until the
 * probe's reset. Freeing it closes its socket. */
struct rtnl_client_state {
	struct mnl_socket *nl; /* NETLINK_ROUTE, port id chosen by the kernel */
	uint32_t next_seq; /* sequence number of the next request: time(NULL) at start, then +1 */
	bool links_in_index_order; /* the kernel dumps links in ascending ifindex order */
	bool filters_addresses;    /* strictly checked: an address dump can name its device */
};

/* The record configured as `name` (exact comparison), or null. */
struct netdev *netdev_find(struct hwatch_state *st, const char *name);
/* Appends a record for `name`; null when it is already configured. */
struct netdev *netdev_add(struct hwatch_state *st, const char *name);
/* Unlinks the record and frees it with its name. */
void netdev_destroy(struct hwatch_state *st, struct netdev *nd);

/* A new client under `ctx` with its socket opened and bound. Null, after perror, when the kernel
 * refuses the socket or its bind (descriptors used up, no NETLINK_ROUTE, a policy against it): a
 * state of the host that may pass, so the next poll tries again. A failed allocation of the
 * record ends the process (VORN_ASSERT). With exactly one device configured the socket checks
 * requests strictly, when the kernel can, and then takes no plain dump request. */
struct rtnl_client_state *rtnl_init(void *ctx);
/* The configured devices and their addresses into the children of the "netdev" node `devices`,
 * in the kernel's dump order: a few devices asked for by name, more from the link dump; then the
 * address dump (IPv4 and IPv6), filtered to a single device found when the socket can. */
void rtnl_update_devices(struct rtnl_client_state *rtnl, struct value_node *devices);
/* Asks for each configured device by name (at most four may be configured) and adds those that
 * exist, in dump order. 0, -1 after a receive or processing error, or 1 when that order cannot be
 * known without the dump: nothing is added then. */
int rtnl_request_links(struct rtnl_client_state *rtnl, struct value_node *devices);
/* One link or address dump into the children of the "netdev" node `devices`; 0, or -1 after a
 * receive or processing error. Exits the process when the request cannot be sent. */
int rtnl_update_link(struct rtnl_client_state *rtnl, struct value_node *devices);
int rtnl_update_addr(struct rtnl_client_state *rtnl, struct value_node *devices);
/* The address dump of the device `ifindex` only, on a strictly checking socket that has nothing
 * unread (as after rtnl_request_links: each of its requests is answered by one datagram). */
int rtnl_update_addr_of(struct rtnl_client_state *rtnl, struct value_node *devices,
                        int32_t ifindex);
/* What differs between the two dumps: the request's message type and family, the extension mask
 * (an IFLA_EXT_MASK attribute when not 0), and the callback that handles each reply message. */
struct rtnl_dump {
	uint16_t type;
	uint8_t family;
	uint32_t ext_mask;
	mnl_cb_t cb;
};
/* RTM_GETLINK for AF_PACKET without the IPv6 statistics (RTEXT_FILTER_SKIP_STATS; the device's
 * own counters come all the same) with data_cb; RTM_GETADDR for every family (AF_UNSPEC) with
 * inet_data_cb. */
extern const struct rtnl_dump rtnl_link_dump, rtnl_addr_dump;
/* Writes the request of `dump` with sequence number `seq` at `buf`: 20 bytes, and 8 more for an
 * extension mask. */
struct nlmsghdr *rtnl_put_dump_request(void *buf, const struct rtnl_dump *dump, uint32_t seq);
/* Writes at `buf` the request for the link of the device `name` (no dump, the link dump's
 * extension mask) and the dump request for the addresses of every family of the device
 * `ifindex`. */
struct nlmsghdr *rtnl_put_link_request(void *buf, const char *name, uint32_t seq);
struct nlmsghdr *rtnl_put_addr_request(void *buf, int32_t ifindex, uint32_t seq);

/* Message callbacks, with the "netdev" node as data: one link message (adds the device node with
 * "hwaddr", "running", "up", and its flag, MTU and counter figures) and one IPv4 or IPv6 address
 * message (adds "ip" for the first IPv4 address, and an address figure for each). Both return
 * MNL_CB_OK. */
int data_cb(const struct nlmsghdr *nlh, void *data);
int inet_data_cb(const struct nlmsghdr *nlh, void *data);
/* Attribute callbacks, with the attribute table as data: validate and file one attribute of a
 * link, an IPv4 address or an IPv6 address message. */
int if_attr_cb(const struct nlattr *attr, void *data);
int inet_attr_cb(const struct nlattr *attr, void *data);
int inet6_attr_cb(const struct nlattr *attr, void *data);
/* The longest "address/prefix" text with its zero: a full IPv6 address in the IPv4-mapped form,
 * a slash and three digits. */
constexpr size_t RTNL_ADDRESS_TEXT_SIZE =
    sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128");
/* Writes "address/prefixlen" at `out` for the AF_INET or AF_INET6 `address` (4 or 16 bytes): the
 * address as inet_ntop writes it, for a fraction of its cost, as a dump may bring thousands.
 * Returns where the slash is. */
char *rtnl_address_text(char (&out)[RTNL_ADDRESS_TEXT_SIZE], uint8_t family, const void *address,
                        uint8_t prefixlen);
/* Hangs on the "netdev" node `devices` one presence figure per configured device, in
 * configuration order: 1 when the device has its node there (the kernel reported a link of that
 * name), else 0. */
void rtnl_figure_presence(struct value_node *devices);
