/* The soak runs' surroundings on 127.0.0.1: a CTRL peer and an OpenVPN management peer that flap
 * through the phases answer, drop, mute and refuse, a file that changes with each phase, a CTRL
 * peer that never answers, and (in a private namespace) a veth link taken down while the peers
 * refuse and echo requests ignored while they are mute. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ctrl_peer.h"
#include "mgmt_peer.h"

/* What the peers do during one phase. */
enum soak_phase {
	PHASE_ANSWER, /* answer every request */
	PHASE_DROP,   /* answer one request per connection, then close it */
	PHASE_MUTE,   /* accept and read, never answer */
	PHASE_REFUSE, /* nothing listens: every connection is refused */
};

static const char *const phase_names[] = {"answer", "drop", "mute", "refuse"};

/* The state line of a connected daemon, as its management interface answers "state". */
static const char state_answer[] = "1700000000,CONNECTED,SUCCESS,127.0.1.2,127.0.0.1,1194,,\r\n"
                                   "END\r\n";

/* Enough answers for any phase: each cycle asks once, and a phase lasts well under this. */
constexpr size_t ANSWERS_PER_PHASE = 20000;
/* Connections the drop phase serves one answer each. */
constexpr size_t DROPS_PER_PHASE = 2000;

struct soak_peers {
	uint16_t ctrl_port = 0;
	uint16_t openvpn_port = 0;
	std::string dir;            /* holds the file "flapping" */
	const char *veth = nullptr; /* the end taken down while refusing, or null */
	unsigned round = 0;         /* answer phases begun so far */
	/* While refusing, a bound socket that does not listen keeps each port; otherwise the
	 * peer listens on it. The OpenVPN peer serves on its listening server. */
	std::unique_ptr<loopback_server> ctrl_hold;
	std::unique_ptr<ctrl_peer> ctrl;
	std::unique_ptr<loopback_server> openvpn_server;
	std::unique_ptr<scripted_peer> openvpn;
	/* Accepts every connection and stalls on it, through every phase. */
	std::unique_ptr<ctrl_peer> silent;
};

/* Ends whatever the peers were doing: every connection is closed and both ports are only held. */
static void soak_peers_stop(struct soak_peers *p)
{
	p->openvpn.reset();
	p->ctrl.reset();
	if (!p->ctrl_hold)
		p->ctrl_hold = std::make_unique<loopback_server>(p->ctrl_port);
	/* A listening server cannot stop listening: a fresh socket holds the port instead. */
	p->openvpn_server.reset();
	p->openvpn_server = std::make_unique<loopback_server>(p->openvpn_port);
}

static std::vector<std::vector<std::string>> openvpn_script(enum soak_phase phase)
{
	switch (phase) {
	case PHASE_ANSWER:
		return {std::vector<std::string>(ANSWERS_PER_PHASE, state_answer)};
	case PHASE_DROP:
		return std::vector<std::vector<std::string>>(DROPS_PER_PHASE, {state_answer});
	default:
		return {{}};
	}
}

static std::vector<ctrl_step> ctrl_plan(enum soak_phase phase)
{
	switch (phase) {
	case PHASE_DROP:
		return {ctrl_answer(), ctrl_close()};
	case PHASE_MUTE:
		return {ctrl_read()};
	default:
		return {};
	}
}

/* Writes the flapping file: its first line names the phase, empty while muted, gone while
 * refusing. */
static void write_flapping_file(const struct soak_peers *p, enum soak_phase phase)
{
	const std::string path = p->dir + "/flapping";
	FILE *f;

	if (phase == PHASE_REFUSE) {
		unlink(path.c_str());
		return;
	}
	f = fopen(path.c_str(), "w");
	if (!f) {
		perror(path.c_str());
		exit(1);
	}
	if (phase != PHASE_MUTE)
		fprintf(f, "round %u %s\n", p->round, phase_names[phase]);
	fclose(f);
}

static void set_link(const char *dev, bool up)
{
	const std::string cmd = std::string("ip link set dev ") + dev + (up ? " up" : " down");

	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "soak_peers: '%s' failed\n", cmd.c_str());
}

/* Has the kernel of the namespace ignore every echo request, or answer them again. */
static void set_echo_ignored(bool ignored)
{
	FILE *f = fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");

	if (!f || fputs(ignored ? "1\n" : "0\n", f) < 0 || fclose(f) != 0)
		fprintf(stderr, "soak_peers: icmp_echo_ignore_all: %s\n", strerror(errno));
}

static void soak_peers_enter(struct soak_peers *p, enum soak_phase phase)
{
	soak_peers_stop(p);
	if (phase == PHASE_ANSWER)
		p->round++;
	write_flapping_file(p, phase);
	/* The veth pair says the namespace is a private one: only there is its kernel's setting
	 * the soak's own. */
	if (p->veth) {
		set_link(p->veth, phase != PHASE_REFUSE);
		set_echo_ignored(phase == PHASE_MUTE);
	}
	if (phase == PHASE_REFUSE)
		return;

	p->ctrl_hold.reset();
	p->ctrl = std::make_unique<ctrl_peer>(p->ctrl_port);
	p->ctrl->set("soak.value", "42");
	p->ctrl->set("soak.round", std::to_string(p->round));
	p->ctrl->set_default_plan(ctrl_plan(phase));
	if (!p->openvpn_server->listen()) {
		perror("listen");
		exit(1);
	}
	p->openvpn = std::make_unique<scripted_peer>(*p->openvpn_server, openvpn_script(phase));
}

static int phase_by_name(const char *name)
{
	for (size_t i = 0; i < sizeof(phase_names) / sizeof(phase_names[0]); i++)
		if (strcmp(name, phase_names[i]) == 0)
			return (int)i;
	return -1;
}

/* Driven: one phase name per line on standard input, each acknowledged by its name and round
 * once in effect; ends at the end of the input. */
static void run_driven(struct soak_peers *p)
{
	char line[64];

	while (fgets(line, sizeof(line), stdin)) {
		line[strcspn(line, "\n")] = '\0';
		const int phase = phase_by_name(line);
		if (phase < 0) {
			fprintf(stderr, "soak_peers: unknown phase '%s'\n", line);
			exit(2);
		}
		soak_peers_enter(p, (enum soak_phase)phase);
		printf("%s %u\n", line, p->round);
		fflush(stdout);
	}
}

/* Timed: the phases in turn, each `period` seconds, each logged with the time; ends on SIGTERM
 * or SIGINT. */
static void run_timed(struct soak_peers *p, unsigned int period)
{
	const struct timespec wait = {(time_t)period, 0};
	sigset_t stop;

	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	sigprocmask(SIG_BLOCK, &stop, nullptr);
	for (unsigned int i = 0;; i = (i + 1) % 4) {
		const time_t now = time(nullptr);
		char stamp[32];

		soak_peers_enter(p, (enum soak_phase)i);
		strftime(stamp, sizeof(stamp), "%H:%M:%S", localtime(&now));
		printf("%s %s %u\n", stamp, phase_names[i], p->round);
		fflush(stdout);
		if (sigtimedwait(&stop, nullptr, &wait) >= 0)
			return;
	}
}

int main(int argc, char **argv)
{
	struct soak_peers p;
	unsigned int period = 0;
	int c;

	while ((c = getopt(argc, argv, "d:p:v:")) != -1) {
		switch (c) {
		case 'd':
			p.dir = optarg;
			break;
		case 'p':
			period = (unsigned int)atoi(optarg);
			break;
		case 'v':
			p.veth = optarg;
			break;
		default:
			fprintf(stderr, "Usage: soak_peers -d DIR [-p PERIOD_SECONDS] [-v VETH]\n");
			return 2;
		}
	}
	if (p.dir.empty()) {
		fprintf(stderr, "soak_peers: -d DIR is required\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);

	/* The kernel picks both ports; held from here on, they are never taken by anyone else. */
	p.ctrl_hold = std::make_unique<loopback_server>();
	p.openvpn_server = std::make_unique<loopback_server>();
	p.silent = std::make_unique<ctrl_peer>();
	p.silent->set_default_plan({ctrl_stall()});
	p.ctrl_port = p.ctrl_hold->port;
	p.openvpn_port = p.openvpn_server->port;
	if (!p.ctrl_port || !p.openvpn_port || !p.silent->port()) {
		fprintf(stderr, "soak_peers: cannot bind on 127.0.0.1\n");
		return 1;
	}
	printf("ports %u %u %u\n", (unsigned int)p.ctrl_port, (unsigned int)p.openvpn_port,
	       (unsigned int)p.silent->port());
	fflush(stdout);

	if (period)
		run_timed(&p, period);
	else
		run_driven(&p);
	soak_peers_stop(&p);
	return 0;
}
