/* Prometheus metrics of one poll cycle: each sample is formatted as its line when a probe adds
 * it, into the text of its family; the end of the cycle puts the families behind their HELP and
 * TYPE lines into one file, written beside the -P file and renamed over it. */
#include "hwatch_metrics.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwatch_output.h"
#include "value_node.h"
#include "vorn/linuxlist.h"

const char *hwatch_metrics_file;

struct metric_family {
	const char *name;
	const char *type;
	const char *help;
	const char *labels[4]; /* the label names, null after the last */
};

static const struct metric_family families[METRIC_COUNT] = {
    {"hostwatch_load1", "gauge", "Load average over 1 minute.", {}},
    {"hostwatch_load5", "gauge", "Load average over 5 minutes.", {}},
    {"hostwatch_load15", "gauge", "Load average over 15 minutes.", {}},
    {"hostwatch_memory_total_bytes", "gauge", "Total usable main memory.", {}},
    {"hostwatch_memory_free_bytes", "gauge", "Free main memory.", {}},
    {"hostwatch_memory_shared_bytes", "gauge", "Shared main memory.", {}},
    {"hostwatch_uptime_seconds", "gauge", "Time since the host booted.", {}},
    {"hostwatch_netdev_up", "gauge", "1 when the network device is up.", {"device"}},
    {"hostwatch_netdev_running", "gauge", "1 when the network device is running.", {"device"}},
    {"hostwatch_netdev_info",
     "gauge",
     "Hardware address and first IPv4 address of the network device.",
     {"device", "hwaddr", "ip"}},
    {"hostwatch_ping_sent_total", "counter", "ICMP echo requests sent to the host.", {"host"}},
    {"hostwatch_ping_dropped_total",
     "counter",
     "ICMP echo requests to the host that got no reply.",
     {"host"}},
    {"hostwatch_ping_latency_seconds", "gauge", "Latency of the latest reply.", {"host"}},
    {"hostwatch_ping_ttl", "gauge", "TTL of the latest reply.", {"host"}},
    {"hostwatch_openvpn_connected",
     "gauge",
     "1 while the OpenVPN management interface is connected.",
     {"server"}},
    {"hostwatch_openvpn_info",
     "gauge",
     "State of the OpenVPN daemon as its management interface last told it.",
     {"server", "status", "tunnel", "remote"}},
    {"hostwatch_ctrl_up",
     "gauge",
     "1 when this cycle's CTRL transactions with the client succeeded.",
     {"client"}},
    {"hostwatch_ctrl_value", "gauge", "Numeric CTRL variable.", {"client", "variable"}},
    {"hostwatch_ctrl_info", "gauge", "Text CTRL variable.", {"client", "variable", "value"}},
    {"hostwatch_file_value", "gauge", "Numeric first line of a watched file.", {"name"}},
    {"hostwatch_file_info", "gauge", "Text first line of a watched file.", {"name", "value"}},
    {"hostwatch_shellcmd_value", "gauge", "Numeric output of a shell command.", {"name"}},
    {"hostwatch_shellcmd_info", "gauge", "Text output of a shell command.", {"name", "value"}},
    {"hostwatch_report_timestamp_seconds", "gauge", "When the report's cycle began.", {}},
    {"hostwatch_report_duration_seconds", "gauge", "How long the report's probes took.", {}},
};

/* The sample lines of each family in this cycle; kept across cycles, so that their memory is
 * allocated once. */
static std::string samples[METRIC_COUNT];
/* Each family's HELP and TYPE lines, made once. */
static std::string headers[METRIC_COUNT];
static std::string file_text;
static bool recording;
static struct write_episode metrics_episode;

void hwatch_metrics_begin(void)
{
	recording = hwatch_metrics_file != nullptr;
	for (std::string &lines : samples)
		lines.clear();
}

void metric_number_append(std::string &out, double value)
{
	char buf[32];

	if (std::isnan(value)) {
		out.append("NaN");
		return;
	}
	if (std::isinf(value)) {
		out.append(value > 0 ? "+Inf" : "-Inf");
		return;
	}
	/* Most figures are whole numbers (bytes, counts, flags), which integer conversion writes
	 * far faster. Any other gets the fewest significant digits (15 to 17) that read back as the
	 * same double: printf's conversion, since the library's shortest-form conversion of a
	 * double would link the floating-point environment library and half a megabyte of
	 * resident pages into the monitor. */
	if (value == std::trunc(value) && std::fabs(value) < 0x1p53) {
		const std::to_chars_result r =
		    std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(value));
		out.append(buf, r.ptr);
		return;
	}
	int len = 0;
	for (int digits = 15; digits <= 17; digits++) {
		len = snprintf(buf, sizeof(buf), "%.*g", digits, value);
		if (strtod(buf, nullptr) == value)
			break;
	}
	out.append(buf, static_cast<size_t>(len));
}

bool metric_text_number(const char *text, double *value)
{
	char *end;

	*value = strtod(text, &end);
	return end != text && *end == '\0' && std::isfinite(*value);
}

void hwatch_metric_add(enum hwatch_metric metric, double value, const char *label0,
                       const char *label1, const char *label2, const char *label3)
{
	const struct metric_family *family = &families[metric];
	const char *const values[] = {label0, label1, label2, label3};
	std::string &out = samples[metric];

	if (!recording)
		return;
	out.append(family->name);
	for (size_t i = 0; i < 4 && family->labels[i]; i++) {
		out.push_back(i == 0 ? '{' : ',');
		out.append(family->labels[i]);
		out.append("=\"");
		if (values[i])
			text_escape_append(out, values[i], ESCAPE_PROM_LABEL);
		out.push_back('"');
	}
	if (family->labels[0])
		out.push_back('}');
	out.push_back(' ');
	metric_number_append(out, value);
	out.push_back('\n');
}

void hwatch_metric_text(enum hwatch_metric metric, const char *text, const char *label0,
                        const char *label1)
{
	double value;

	if (!recording)
		return;
	if (metric_text_number(text, &value))
		hwatch_metric_add(metric, value, label0, label1);
	else if (label1)
		hwatch_metric_add((enum hwatch_metric)(metric + 1), 1, label0, label1, text);
	else
		hwatch_metric_add((enum hwatch_metric)(metric + 1), 1, label0, text);
}

/* The value of the child `name` of `node`, or "". */
static const char *child_value(struct value_node *node, const char *name)
{
	const struct value_node *child = value_node_find(node, name);

	return child && child->value ? child->value : "";
}

void hwatch_metric_netdev_info(struct value_node *devices)
{
	struct value_node *dev;

	if (!recording)
		return;
	llist_for_each_entry(dev, &devices->children, list)
		hwatch_metric_add(METRIC_NETDEV_INFO, 1, dev->name, child_value(dev, "hwaddr"),
		                  child_value(dev, "ip"));
}

/* The -P file is replaced by renaming a complete file over it, so that a reader sees the old
 * file or the new one, never a part of one. Making a file and dropping the one it replaces would
 * cost the file system more than the whole poll cycle (ext4 flushes a file renamed over another),
 * so two files take turns: the spare, named FILE.tmp, is rewritten in place and exchanged with the
 * one shown. The spare is rewritten only under a write lease, which the kernel grants only while
 * nobody else has the file open: a reader still at the content it opened a cycle ago keeps it
 * whole, and a fresh spare is made instead. Both files are readable by all: the exporter that
 * reads them runs as another user.
 *
 * Whoever can write the directory can put anything at either name between two cycles. Nothing is
 * ever written by name: the spare is opened as output_file_open() opens, or made anew with
 * O_EXCL, and written through its descriptor only while FILE.tmp names it and nothing else does.
 * What FILE names is only replaced, and only when it is ours, missing, or a regular file with one
 * link (an earlier run's): a link, FIFO, directory, device or file with another name stays, and
 * the cycle fails with OUTPUT_NOT_REGULAR. */
static int shown_fd = -1; /* our file now named FILE, or -1 */
static int spare_fd = -1; /* our file now named FILE.tmp, or -1 */

/* True when `path` names (without following a link) the file open as `fd`. */
static bool names_file(const char *path, int fd)
{
	struct stat named, opened;

	return fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
	       named.st_ino == opened.st_ino;
}

/* Checks that what `path` names may be replaced. When it is not the file we showed (someone
 * replaced or removed it), that file is dropped: what the exchange brings back is not ours.
 * -1 with errno set when something else is there. */
static int check_shown(const char *path)
{
	struct stat st;

	if (shown_fd >= 0 && names_file(path, shown_fd))
		return 0;
	if (shown_fd >= 0) {
		close(shown_fd);
		shown_fd = -1;
	}
	if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0)
		return errno == ENOENT ? 0 : -1;
	if (!output_file_acceptable(&st, false)) {
		errno = OUTPUT_NOT_REGULAR;
		return -1;
	}
	return 0;
}

/* Opens the spare `tmp` with O_CREAT and `flags`, readable by all; -1 with errno set. */
static int open_spare(const char *tmp, int flags)
{
	const int fd = output_file_open(tmp, O_WRONLY | O_CREAT | flags, 0644, false);

	if (fd >= 0 && fchmod(fd, 0644) < 0) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

/* Writes `text` over the spare in place; 1 when the spare cannot be used (someone made another
 * name for it, it is open elsewhere, or a file system without leases), -1 with errno set when
 * the write fails. */
static int rewrite_spare(const std::string &text)
{
	struct stat st;
	int rc = 0;

	/* The other name would show the new content too. */
	if (fstat(spare_fd, &st) < 0 || st.st_nlink != 1 ||
	    fcntl(spare_fd, F_SETLEASE, F_WRLCK) < 0)
		return 1;
	const ssize_t n = pwrite(spare_fd, text.data(), text.size(), 0);
	if (n >= 0 && (size_t)n != text.size())
		errno = ENOSPC; /* a short write to a file: the file system is full */
	/* Cut only when the text is shorter than the spare's old one. */
	if ((size_t)n != text.size() ||
	    ((off_t)text.size() < st.st_size && ftruncate(spare_fd, (off_t)text.size()) < 0))
		rc = -1;
	const int error = errno;
	fcntl(spare_fd, F_SETLEASE, F_UNLCK);
	errno = error;
	return rc;
}

/* A new file named `tmp` in place of the spare, holding `text`: its descriptor, or -1 with errno
 * set. */
static int make_spare(const char *tmp, const std::string &text)
{
	int fd, error;

	close(spare_fd);
	spare_fd = -1;
	if (unlink(tmp) < 0 && errno != ENOENT)
		return -1;
	fd = open_spare(tmp, O_EXCL);
	if (fd < 0)
		return -1;
	if (write_all(fd, text.data(), text.size()) == 0)
		return fd;
	error = errno;
	close(fd);
	unlink(tmp);
	errno = error;
	return -1;
}

/* Shows `text` as the file `path`; -1 with errno set when a step fails. */
static int replace_file(const char *path, const std::string &text)
{
	static std::string tmp;
	int fd, rc;

	if (tmp.empty())
		tmp = std::string(path) + ".tmp";
	if (check_shown(path) < 0)
		return -1;
	/* A spare that lost its name (someone replaced it, or the file shown that became the spare,
	 * or removed FILE.tmp) would never be seen; what FILE.tmp names now is opened instead. */
	if (spare_fd >= 0 && !names_file(tmp.c_str(), spare_fd)) {
		close(spare_fd);
		spare_fd = -1;
	}
	if (spare_fd < 0) {
		spare_fd = open_spare(tmp.c_str(), 0);
		if (spare_fd < 0)
			return -1;
	}
	rc = rewrite_spare(text);
	if (rc < 0)
		return -1;
	if (rc == 0) {
		fd = spare_fd;
		spare_fd = -1;
	} else {
		fd = make_spare(tmp.c_str(), text);
		if (fd < 0)
			return -1;
	}

	if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
		/* The file shown until now is the next spare; one that we did not write goes. */
		spare_fd = shown_fd;
		if (spare_fd < 0)
			unlink(tmp.c_str());
	} else if (rename(tmp.c_str(), path) == 0) {
		/* No file to exchange with yet, or a file system that cannot exchange. */
		if (shown_fd >= 0)
			close(shown_fd);
	} else {
		const int error = errno;
		close(fd);
		unlink(tmp.c_str());
		errno = error;
		return -1;
	}
	shown_fd = fd;
	return 0;
}

int hwatch_metrics_end(const struct timespec *began, double duration_s)
{
	static std::string what;

	if (!recording)
		return 0;
	hwatch_metric_add(METRIC_REPORT_TIMESTAMP,
	                  (double)began->tv_sec + (double)(began->tv_nsec / 1000000) / 1000.0);
	hwatch_metric_add(METRIC_REPORT_DURATION, duration_s);
	recording = false;

	if (headers[0].empty()) {
		for (size_t i = 0; i < METRIC_COUNT; i++)
			headers[i] = std::string("# HELP ") + families[i].name + " " +
			             families[i].help + "\n# TYPE " + families[i].name + " " +
			             families[i].type + "\n";
	}
	file_text.clear();
	for (size_t i = 0; i < METRIC_COUNT; i++) {
		if (samples[i].empty())
			continue;
		file_text.append(headers[i]);
		file_text.append(samples[i]);
	}

	if (what.empty())
		what = std::string("the metrics file ") + hwatch_metrics_file;
	if (replace_file(hwatch_metrics_file, file_text) < 0) {
		write_episode_failed(&metrics_episode, errno, what.c_str());
		return -1;
	}
	write_episode_succeeded(&metrics_episode, what.c_str());
	return 0;
}
