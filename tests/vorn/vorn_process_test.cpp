/* Tests of the process helpers: the fork into the background, the ignored signals, and the
 * talloc string replacement. */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <talloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn/application.h"
#include "vorn/utils.h"

/* Reads from `fd` until end of file, waiting at most 5 s for each piece. */
static std::string read_all(int fd)
{
	std::string out;
	char buf[256];
	struct pollfd pfd = {fd, POLLIN, 0};
	while (poll(&pfd, 1, 5000) == 1) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	return out;
}

TEST(daemonize_test, parent_exits_and_child_runs_in_a_new_session)
{
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	char cwd[PATH_MAX];
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		/* Standard output is the pipe, as `hostwatch -D > report.log` makes it a file. */
		dup2(out[1], STDOUT_FILENO);
		close(out[0]);
		close(out[1]);
		if (vorn_daemonize() < 0)
			_exit(3);
		/* Only the background child gets here: it reports what it finds. */
		struct stat in_st, null_st;
		char here[PATH_MAX];
		bool stdin_null = fstat(STDIN_FILENO, &in_st) == 0 &&
		                  stat("/dev/null", &null_st) == 0 && S_ISCHR(in_st.st_mode) &&
		                  in_st.st_rdev == null_st.st_rdev;
		std::string report = std::string("leader=") +
		                     (getsid(0) == getpid() ? "yes" : "no") +
		                     " stdin_null=" + (stdin_null ? "yes" : "no") +
		                     " cwd=" + (getcwd(here, sizeof(here)) ? here : "?") + "\n";
		ssize_t n = write(STDOUT_FILENO, report.data(), report.size());
		_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 4);
	}
	close(out[1]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
	    << "the foreground parent exits 0";
	/* The end of file comes when the background child has exited. */
	EXPECT_EQ(read_all(out[0]), std::string("leader=yes stdin_null=yes cwd=") + cwd + "\n");
	close(out[0]);
}

TEST(daemonize_test, parent_exits_only_when_the_child_is_done)
{
	int out[2];
	ASSERT_EQ(pipe(out), 0);

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(out[0]);
		if (vorn_daemonize() < 0)
			_exit(3);
		/* Whatever the child does before it is done happens before the parent's exit. */
		usleep(300 * 1000);
		(void)!write(out[1], "ready", 5);
		vorn_daemonize_done();
		usleep(300 * 1000);
		_exit(0);
	}
	close(out[1]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	char buf[8] = {};
	ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
	EXPECT_EQ(read(out[0], buf, sizeof(buf)), 5)
	    << "the parent exited before the child was done";
	close(out[0]);
}

TEST(ignore_signals_test, daemon_survives_the_ignored_signals)
{
	EXPECT_EXIT(
	    {
		    vorn_init_ignore_signals();
		    for (int sig : {SIGPIPE, SIGALRM, SIGHUP, SIGIO})
			    raise(sig);
		    _exit(7);
	    },
	    ::testing::ExitedWithCode(7), "");
}

TEST(replace_string_test, replaces_frees_and_copies_under_the_owner)
{
	void *owner = talloc_new(nullptr);
	void *other = talloc_new(nullptr);
	char *field = nullptr;

	vorn_talloc_replace_string(owner, &field, "10.8.0.6");
	ASSERT_NE(field, nullptr);
	EXPECT_STREQ(field, "10.8.0.6");
	EXPECT_EQ(talloc_parent(field), owner);
	EXPECT_EQ(talloc_total_blocks(owner), 2u);

	/* The old text is freed, not left under the owner. */
	vorn_talloc_replace_string(owner, &field, "10.8.0.7");
	EXPECT_STREQ(field, "10.8.0.7");
	EXPECT_EQ(talloc_total_blocks(owner), 2u);

	/* The new text may be the old one itself. */
	vorn_talloc_replace_string(owner, &field, field);
	EXPECT_STREQ(field, "10.8.0.7");
	EXPECT_EQ(talloc_total_blocks(owner), 2u);

	/* An old text under another context is freed there. */
	vorn_talloc_replace_string(other, &field, "elsewhere");
	EXPECT_EQ(talloc_total_blocks(owner), 1u);
	vorn_talloc_replace_string(owner, &field, "back");
	EXPECT_EQ(talloc_total_blocks(other), 1u);
	EXPECT_EQ(talloc_total_blocks(owner), 2u);

	vorn_talloc_replace_string(owner, &field, nullptr);
	EXPECT_EQ(field, nullptr);
	EXPECT_EQ(talloc_total_blocks(owner), 1u) << "owner ends empty";
	talloc_free(owner);
	talloc_free(other);
}
