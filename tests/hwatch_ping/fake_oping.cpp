/* Test double for the ping probe's liboping calls, and the captured shell terminal. */
#include "fake_oping.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostwatch.h"
#include "probe_test.h"
#include "vty/command.h"

// Puts in-memory functions behind the probe's table of liboping calls, so tests choose what it
// sees and check how it calls. fake_oping_install first resets the shared state fake_oping, then
// fills the table with the working fakes or with ones that fail the test. The working fakes add,
// remove and walk entries of fake_oping.hosts, and the iterators handed to the probe are plain
// pointers into that vector. A send can be held open on a descriptor; what other threads call
// meanwhile is logged by note_call.
fake_oping_state fake_oping;

namespace
{

/* A ping_send runs; the calls that come meanwhile are recorded under the lock. */
std::atomic<bool> sending;
std::mutex calls_lock;

/* Records `call` when it comes during a send. */
void note_call(const char *call)
{
	// Outside a send nothing is logged, so the ordinary setup and report calls leave
	// calls_during_send empty.
	if (!sending)
		return;
	const std::lock_guard<std::mutex> hold(calls_lock);
	fake_oping.calls_during_send.push_back(call);
}

pingobj_t *pinger_mark()
{
	// The address serves only as a token to compare. It stays the same across resets, because
	// fake_oping_install assigns to the global instead of replacing it.
	return reinterpret_cast<pingobj_t *>(&fake_oping);
}

pingobj_t *fake_construct()
{
	return pinger_mark();
}

pingobj_t *null_construct()
{
	return nullptr;
}

/* The hosts are the object's: a destroyed object holds none. */
void fake_destroy(pingobj_t *obj)
{
	note_call("destroy");
	EXPECT_EQ(obj, pinger_mark());
	fake_oping.destroys++;
	fake_oping.hosts.clear();
}

int fake_lookup(const char *host)
{
	const std::string name(host);

	// Endings are matched with their dot: "a.broken" fails, while plain "broken" resolves.
	if (name.ends_with(".invalid"))
		return EAI_NONAME;
	if (name.ends_with(".offline"))
		return EAI_AGAIN;
	if (name.ends_with(".broken")) {
		// EAI_SYSTEM tells the caller that the real reason is in errno, so errno has to be set
		// along with it.
		errno = EMFILE;
		return EAI_SYSTEM;
	}
	return 0;
}

int forbidden_lookup(const char *)
{
	ADD_FAILURE() << "name look-up without a liboping object";
	return EAI_FAIL;
}

int fake_host_add(pingobj_t *obj, const char *host)
{
	note_call("host_add");
	fake_oping.adder = std::this_thread::get_id();
	const std::string name(host);

	EXPECT_EQ(obj, pinger_mark());
	if (name == "vanishing") {
		fake_oping.error = "getaddrinfo: Temporary failure in name resolution";
		// Set after the error text, since assigning the string may allocate and change errno. No
		// host was stored on this path, so a later removal of "vanishing" finds nothing.
		errno = EAGAIN;
		return -1;
	}
	if (name == "no-socket") {
		// The host is in the list although the call fails, so it stays in the iteration until
		// fake_host_remove takes it out.
		fake_oping.hosts.push_back({.name = name, .address = "127.0.0.9"});
		fake_oping.error = "Operation not permitted";
		errno = EPERM;
		return -1;
	}
	fake_oping.hosts.push_back({.name = name, .address = "127.0.0.9"});
	return 0;
}

int fake_host_remove(pingobj_t *obj, const char *host)
{
	note_call("host_remove");
	auto &hosts = fake_oping.hosts;
	// Finds the first match only. fake_host_add doesn't check for duplicates, so a name added
	// twice needs two removals.
	auto it = std::find_if(hosts.begin(), hosts.end(), [host](const fake_host &h) {
		return strcasecmp(h.name.c_str(), host) == 0;
	});

	EXPECT_EQ(obj, pinger_mark());
	/* A library call may change errno; the probe must keep the failed add's. */
	errno = 0;
	if (it == hosts.end()) {
		// Replaces the text of an earlier failed add, so that text must be read before the removal
		// is tried.
		fake_oping.error = "ping_host_remove: Host not found";
		return -1;
	}
	hosts.erase(it);
	return 0;
}

pingobj_iter_t *iter_of(size_t index)
{
	// An index equal to the size gives null, which ends the walk; an empty list gives it at once.
	if (index >= fake_oping.hosts.size())
		return nullptr;
	// Points into the vector's storage: adding or removing a host can leave the iterator dangling.
	return reinterpret_cast<pingobj_iter_t *>(&fake_oping.hosts[index]);
}

fake_host &host_of(pingobj_iter_t *iter)
{
	return *reinterpret_cast<fake_host *>(iter);
}

pingobj_iter_t *fake_iterator_get(pingobj_t *obj)
{
	note_call("iterator_get");
	EXPECT_EQ(obj, pinger_mark());
	return iter_of(0);
}

pingobj_iter_t *fake_iterator_next(pingobj_iter_t *iter)
{
	note_call("iterator_next");
	// The distance from the start of the vector is the current index. With two hosts, the first
	// gives 0 + 1 = 1, the second host; that one gives 1 + 1 = 2, which is past the end, so null.
	return iter_of((size_t)(&host_of(iter) - fake_oping.hosts.data()) + 1);
}

/* liboping answers ENOMEM when the buffer is too small; the probe's sizes are fixed, so another
 * size is a fault of the probe. */
int copy_text(const std::string &text, void *buffer, size_t *len)
{
	EXPECT_EQ(*len, 128u) << "text buffer size";
	if (text.size() + 1 > *len) {
		*len = text.size() + 1;
		return ENOMEM;
	}
	memcpy(buffer, text.c_str(), text.size() + 1);
	*len = text.size() + 1;
	return 0;
}

template <typename T>
int copy_value(const T &value, void *buffer, size_t *len)
{
	EXPECT_EQ(*len, sizeof(T)) << "value buffer size";
	if (*len < sizeof(T))
		return ENOMEM;
	memcpy(buffer, &value, sizeof(T));
	*len = sizeof(T);
	return 0;
}

int fake_get_info(pingobj_iter_t *iter, int info, void *buffer, size_t *len)
{
	const fake_host &h = host_of(iter);

	note_call("iterator_get_info");
	// Checked before the switch, so the chosen kind fails whatever data the host has, with buffer
	// and length left as they were.
	if (info == h.failing_info)
		return EINVAL;
	switch (info) {
	case PING_INFO_USERNAME:
		return copy_text(h.name, buffer, len);
	case PING_INFO_ADDRESS:
		return copy_text(h.address, buffer, len);
	case PING_INFO_DROPPED:
		return copy_value(h.dropped, buffer, len);
	case PING_INFO_SEQUENCE:
		return copy_value(h.sequence, buffer, len);
	case PING_INFO_LATENCY:
		return copy_value(h.latency, buffer, len);
	case PING_INFO_RECV_TTL:
		return copy_value(h.ttl, buffer, len);
	default:
		ADD_FAILURE() << "info kind " << info << " is not one the probe reads";
		return EINVAL;
	}
}

const char *fake_get_error(pingobj_t *obj)
{
	note_call("get_error");
	EXPECT_EQ(obj, pinger_mark());
	// The pointer is into fake_oping.error and holds only until that text is next changed.
	return fake_oping.error.c_str();
}

int fake_setopt(pingobj_t *obj, int option, void *value)
{
	note_call("setopt");
	EXPECT_EQ(obj, pinger_mark());
	EXPECT_EQ(option, PING_OPT_TIMEOUT) << "the only option the probe sets";
	fake_oping.timeout = *static_cast<double *>(value);
	return 0;
}

/* Held, when the test asks, until it writes a byte. */
int fake_send(pingobj_t *obj)
{
	char byte;

	// Noted before the flag goes up, so a send doesn't log itself as a call made during a send.
	note_call("send");
	EXPECT_EQ(obj, pinger_mark());
	fake_oping.sends++;
	fake_oping.sender = std::this_thread::get_id();
	// Raised after the count and the thread id are stored: a test that sees fake_send_running()
	// return true can rely on both.
	sending = true;
	if (fake_oping.hold_send_fd >= 0) {
		// Blocks until a byte arrives. End of file or a read error fails the test, but the send
		// still finishes.
		EXPECT_EQ(read(fake_oping.hold_send_fd, &byte, 1), 1);
	}
	sending = false;
	return fake_oping.send_result;
}

/* Each stands in for a liboping call that must not happen without the object. */
void forbidden_destroy(pingobj_t *)
{
	// ADD_FAILURE doesn't stop the test, so the forbidden functions that return a value go on to
	// return an error, null or an empty text.
	ADD_FAILURE() << "ping_destroy without a liboping object";
}

int forbidden_host_call(pingobj_t *, const char *)
{
	ADD_FAILURE() << "host call without a liboping object";
	return -1;
}

pingobj_iter_t *forbidden_iterator_get(pingobj_t *)
{
	ADD_FAILURE() << "ping_iterator_get without a liboping object";
	return nullptr;
}

pingobj_iter_t *forbidden_iterator_next(pingobj_iter_t *)
{
	ADD_FAILURE() << "ping_iterator_next without a liboping object";
	return nullptr;
}

int forbidden_get_info(pingobj_iter_t *, int, void *, size_t *)
{
	ADD_FAILURE() << "ping_iterator_get_info without a liboping object";
	return EINVAL;
}

const char *forbidden_get_error(pingobj_t *)
{
	ADD_FAILURE() << "ping_get_error without a liboping object";
	return "";
}

int forbidden_setopt(pingobj_t *, int, void *)
{
	ADD_FAILURE() << "ping_setopt without a liboping object";
	return -1;
}

int forbidden_send(pingobj_t *)
{
	ADD_FAILURE() << "ping_send without a liboping object";
	return -1;
}

} // namespace

bool fake_send_running()
{
	return sending;
}

pingobj_t *fake_pinger()
{
	return pinger_mark();
}

void fake_oping_install(bool construct_fails)
{
	// Also drops hold_send_fd back to -1, so a test sets its hosts and its hold after installing.
	// The reset takes no lock; no send may be running.
	fake_oping = {};
	if (construct_fails) {
		// Filled by position, so the order must follow the table's members. forbidden_host_call
		// stands twice, for adding and for removing, which share a signature.
		hwatch_oping = {
		    forbidden_lookup,        null_construct,      forbidden_destroy,
		    forbidden_host_call,     forbidden_host_call, forbidden_iterator_get,
		    forbidden_iterator_next, forbidden_get_info,  forbidden_get_error,
		    forbidden_setopt,        forbidden_send};
		return;
	}
	hwatch_oping = {fake_lookup,      fake_construct,    fake_destroy,       fake_host_add,
	                fake_host_remove, fake_iterator_get, fake_iterator_next, fake_get_info,
	                fake_get_error,   fake_setopt,       fake_send};
}

int fake_oping_init_probe(bool construct_fails)
{
	// The static's initializer runs once, and the comma expression makes it true after installing.
	// Later calls neither reset the fake nor heed another construct_fails. It precedes the probe's
	// init, which must already find the fake in place.
	static const bool installed = (fake_oping_install(construct_fails), true);

	(void)installed;
	return probe_shell_once(hwatch_ping_init);
}
