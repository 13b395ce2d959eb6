/* Test of the socket set-up with a host name that does not resolve. The look-up runs in a child
 * with a private network namespace (no interface up) and a host database of /etc/hosts only, so
 * that no query can leave the machine. */
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netns.h"
#include "tempdir.h"
#include "vorn/socket.h"

/* Exit statuses of the child when it cannot isolate itself, before any look-up. */
enum isolation_failure { UNSHARE_FAILED = 250, MOUNT_PRIVATE_FAILED, BIND_NSSWITCH_FAILED };
/* Exit status of the child when the call unexpectedly returned a socket. */
constexpr int GOT_SOCKET = 253;

TEST(sock_init_resolve_test, unresolvable_name_fails_with_enxio)
{
	REQUIRE_NETNS();
	temp_dir dir;
	const std::string nsswitch = dir.write("nsswitch.conf", "hosts: files\n");

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
			_exit(UNSHARE_FAILED);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			_exit(MOUNT_PRIVATE_FAILED);
		if (mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
			_exit(BIND_NSSWITCH_FAILED);
		/* Not a dotted quad (300 > 255), so it is looked up as a name. */
		errno = 0;
		int fd = vorn_sock_init(AF_INET, SOCK_STREAM, IPPROTO_TCP, "300.1.1.1", 4711, 5);
		_exit(fd >= 0 ? GOT_SOCKET : errno);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_LT(WEXITSTATUS(status), UNSHARE_FAILED)
	    << "isolation failed: " << WEXITSTATUS(status);
	EXPECT_EQ(WEXITSTATUS(status), ENXIO) << strerror(WEXITSTATUS(status));
}
