/* Test helper: a private /etc made of an overlay whose upper layer is a tmpfs, in a mount
 * namespace of the test process's own. */
#include "private_etc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_mount.h"

static std::string failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

/* Makes /etc private; once per process, as a second overlay on the first is refused. */
static std::string make_etc_private()
{
	static bool done;
	char layer[] = "/tmp/hostwatch-etc.XXXXXX";

	if (done)
		return "";
	std::string why = enter_private_mount_namespace();
	if (!why.empty())
		return why;
	if (!mkdtemp(layer))
		return failed("mkdtemp");
	const std::string dir = layer;
	if (mount("tmpfs", layer, "tmpfs", 0, "mode=0755") < 0)
		why = failed("mount tmpfs");
	else if (mkdir((dir + "/upper").c_str(), 0755) < 0 ||
	         mkdir((dir + "/work").c_str(), 0755) < 0)
		why = failed("mkdir");
	else if (mount("overlay", "/etc", "overlay", 0,
	               ("lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work")
	                   .c_str()) < 0)
		why = failed("mount overlay on /etc");
	/* The overlay keeps its layer; the mount point can go, and with it all trace on the disk.
	 */
	umount2(layer, MNT_DETACH);
	rmdir(layer);
	done = why.empty();
	return why;
}

std::string enter_private_etc(const std::map<std::string, std::string> &files)
{
	const std::string why = make_etc_private();

	if (!why.empty())
		return why;

	for (const auto &[name, content] : files) {
		const std::string path = "/etc/" + name;
		/* resolv.conf is often a link into /run: writing through it would change the
		 * machine's file. Removing it in the overlay leaves the real one alone. */
		if (unlink(path.c_str()) < 0 && errno != ENOENT)
			return failed("unlink " + path);
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out << content;
		if (!out.flush())
			return "writing " + path + " failed";
	}
	return "";
}

std::string enter_private_etc_with_local_dns()
{
	return enter_private_etc(
	    {{"resolv.conf", "nameserver 127.0.0.1\n"}, {"hosts", "127.0.0.1 localhost\n"}});
}
