/* Test helper: private network namespaces for the tests that need the kernel's network stack. */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

/* Empty when this process can make a private network namespace (root and unshare work), else
 * why not. */
std::string netns_unavailable_reason();

/* The command line that runs `argv` in a new private network namespace after the shell commands
 * of `setup` (lo is brought up first; a failing setup command ends it with its status). */
std::vector<std::string> in_netns(const std::string &setup, const std::vector<std::string> &argv);

/* Moves this process (its only thread, and what it starts later) into a new private network
 * namespace with lo up. Returns an error text, or empty. CTest runs each test case in a process of
 * its own, so the namespace is the case's. */
std::string enter_private_netns();

/* Writes `value` to the network namespace's setting /proc/sys/net/`name` (such as
 * "ipv4/icmp_echo_ignore_all"); false when it fails. */
bool set_net_sysctl(const std::string &name, const std::string &value);

/* Skips the test when no namespace can be made; with HOSTWATCH_REQUIRE_PRIVILEGED=1 in the
 * environment (CI), fails it instead, so that privileged tests cannot pass by skipping. */
#define REQUIRE_NETNS()                                                                            \
	do {                                                                                       \
		const std::string why_ = netns_unavailable_reason();                               \
		if (!why_.empty()) {                                                               \
			if (getenv("HOSTWATCH_REQUIRE_PRIVILEGED"))                                \
				FAIL() << "network namespace required: " << why_;                  \
			GTEST_SKIP() << "network namespace unavailable: " << why_;                 \
		}                                                                                  \
	} while (0)
