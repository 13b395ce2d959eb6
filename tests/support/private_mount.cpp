/* Test helper: a private mount namespace, made with unshare(2) for the test process itself, and
 * tmpfs mounts in it. */
#include "private_mount.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

std::string enter_private_mount_namespace()
{
	static bool done;

	if (done)
		return "";
	if (unshare(CLONE_NEWNS) < 0)
		return std::string("unshare: ") + strerror(errno);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
		return std::string("mount --make-rprivate /: ") + strerror(errno);
	done = true;
	return "";
}

private_tmpfs::private_tmpfs(const std::string &dir, const std::string &options)
    : error_(enter_private_mount_namespace())
{
	if (!error_.empty())
		return;
	if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) < 0)
		error_ = "mount tmpfs on " + dir + ": " + strerror(errno);
	else
		dir_ = dir;
}

private_tmpfs::~private_tmpfs()
{
	if (!dir_.empty())
		umount2(dir_.c_str(), MNT_DETACH);
}
