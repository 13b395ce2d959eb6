/* Test helper: the main of every test program. The program is the reaper of the processes that
 * its tests orphan (a daemon's parent that exits, a command whose shell has ended, a monitor
 * killed while its commands run), so that whatever a test started stays below it; a test that
 * leaves a process running fails, and the process is ended. Test programs run side by side, and
 * each looks only below itself. */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process.h"

namespace
{

using clock_type = std::chrono::steady_clock;

/* How long a process that was killed as its test ended may take to go. */
constexpr std::chrono::milliseconds LEFTOVER_GRACE = 2s;

/* The processes below this one that have not ended. */
std::vector<proc_stat> live_descendants()
{
	const std::vector<proc_stat> all = processes();
	std::set<pid_t> below = {getpid()};
	std::vector<proc_stat> live;

	/* Parents before children, whatever the order of /proc: until no process is added. */
	for (size_t found = 0; found != below.size();) {
		found = below.size();
		for (const proc_stat &p : all) {
			if (p.pid != getpid() && below.contains(p.parent))
				below.insert(p.pid);
		}
	}
	for (const proc_stat &p : all) {
		if (p.pid != getpid() && below.contains(p.pid) && p.state != 'Z')
			live.push_back(p);
	}
	return live;
}

/* A process for the failure message: pid, state, parent, process group and command line. */
std::string described(const proc_stat &p)
{
	std::ifstream file("/proc/" + std::to_string(p.pid) + "/cmdline");
	std::string cmdline((std::istreambuf_iterator<char>(file)),
	                    std::istreambuf_iterator<char>());

	std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
	return std::to_string(p.pid) + " " + p.state + " parent " + std::to_string(p.parent) +
	       " group " + std::to_string(p.group) + ": " + cmdline;
}

/* Reaps this process's children that have ended: once a test is over, no one else waits for
 * them. */
void reap_ended_children()
{
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

/* Waits for the processes below this one to end, until `deadline`; those still running. */
std::vector<proc_stat> running_until(clock_type::time_point deadline)
{
	for (;;) {
		reap_ended_children();
		std::vector<proc_stat> live = live_descendants();
		if (live.empty() || clock_type::now() >= deadline)
			return live;
		std::this_thread::sleep_for(20ms);
	}
}

/* After each test: a process of the test still running fails it, and is killed. */
class leftover_processes : public testing::EmptyTestEventListener
{
	void OnTestEnd(const testing::TestInfo &) override
	{
		std::vector<proc_stat> live = running_until(clock_type::now() + LEFTOVER_GRACE);
		if (live.empty())
			return;
		std::string lines;
		for (const proc_stat &p : live)
			lines += described(p) + "\n";
		ADD_FAILURE() << "the test left processes running (killed now):\n" << lines;
		/* Killed ones start nothing new; one may have started a child before its kill. */
		const auto deadline = clock_type::now() + LEFTOVER_GRACE;
		do {
			for (const proc_stat &p : live)
				kill(p.pid, SIGKILL);
			live = running_until(std::min(clock_type::now() + 100ms, deadline));
		} while (!live.empty() && clock_type::now() < deadline);
	}
};

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("prctl(PR_SET_CHILD_SUBREAPER)");
		return 1;
	}
	/* After the result printer: the end of a test reaches the listeners in reverse order, so
	 * that this one's failure is printed with the test. */
	testing::UnitTest::GetInstance()->listeners().Append(new leftover_processes);
	return RUN_ALL_TESTS();
}
