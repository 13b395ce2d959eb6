/* Test helper: a private /etc whose files a test may add or replace (hosts, resolv.conf,
 * nsswitch.conf), whether or not the machine has them, without changing the machine's files. */
#pragma once

#include <map>
#include <string>

/* Moves this process (its only thread, and what it starts later) into a new private mount
 * namespace in which /etc is an overlay of the real one with its changes held in memory, and
 * writes `files` there (name under /etc, content); later calls only write. Returns an error text,
 * or empty. */
std::string enter_private_etc(const std::map<std::string, std::string> &files);

/* The setting most name-resolution tests want: the resolver asks only a name server on
 * 127.0.0.1 (dns_peer.h), and the hosts file names only localhost. */
std::string enter_private_etc_with_local_dns();
