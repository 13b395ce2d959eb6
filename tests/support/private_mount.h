/* Test helper: mounts that only the test process and its children see, in a mount namespace of
 * the process's own. */
#pragma once

#include <string>

/* Moves this process (its only thread, and what it starts later) into a new mount namespace whose
 * mounts do not propagate to the machine's; later calls do nothing. Returns an error text, or
 * empty. CTest runs each test case in a process of its own, so the namespace is the case's. */
std::string enter_private_mount_namespace();

/* A tmpfs mounted on the directory `dir` with `options` (such as "size=64k") in the private
 * mount namespace, unmounted at scope end. */
class private_tmpfs
{
      public:
	private_tmpfs(const std::string &dir, const std::string &options);
	~private_tmpfs();
	private_tmpfs(const private_tmpfs &) = delete;
	private_tmpfs &operator=(const private_tmpfs &) = delete;

	/* Why the mount failed, or empty. */
	const std::string &error() const { return error_; }

      private:
	std::string dir_, error_;
};
