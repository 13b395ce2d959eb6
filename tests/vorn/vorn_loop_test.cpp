/* Tests of the main loop and its timers: descriptor events from pipes and socket pairs, timer
 * order, and callbacks that change the loop's registrations in the middle of a pass. */
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/select.h"
#include "vorn/timer.h"

/* Each test leaves the loop as it found it: its descriptors unregistered and closed, its
 * timers deleted. The fixture owns the records, so that they outlive a failed test body, and
 * a guard timer ends any wait that a fault would make endless. */
class loop_test : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		vorn_timer_setup(&guard_, on_guard, &guard_fired_);
		vorn_timer_schedule(&guard_, 5, 0);
	}
	void TearDown() override
	{
		EXPECT_FALSE(guard_fired_) << "a wait did not end by itself";
		vorn_timer_del(&guard_);
		for (auto &ofd : fds_)
			vorn_fd_unregister(&ofd);
		for (auto &t : timers_)
			vorn_timer_del(&t);
		for (int fd : raw_)
			close(fd);
	}

	/* A pipe, both ends closed at the end of the test; [0] reads, [1] writes. */
	std::vector<int> make_pipe()
	{
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		raw_.push_back(p[0]);
		raw_.push_back(p[1]);
		return {p[0], p[1]};
	}
	std::vector<int> make_socketpair()
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		raw_.push_back(sv[0]);
		raw_.push_back(sv[1]);
		return {sv[0], sv[1]};
	}
	/* Closes one of the descriptors made above before the end of the test. */
	void close_early(int fd)
	{
		std::erase(raw_, fd);
		close(fd);
	}
	/* A registered descriptor record. */
	struct vorn_fd *watch(int fd, unsigned int when, int (*cb)(struct vorn_fd *, unsigned int),
	                      void *data)
	{
		struct vorn_fd &ofd = fds_.emplace_back();
		ofd.fd = fd;
		ofd.when = when;
		ofd.cb = cb;
		ofd.data = data;
		EXPECT_EQ(vorn_fd_register(&ofd), 0);
		return &ofd;
	}
	/* A scheduled timer. */
	struct vorn_timer_list *arm(void (*cb)(void *), void *data, int sec, int usec)
	{
		struct vorn_timer_list &t = timers_.emplace_back();
		vorn_timer_setup(&t, cb, data);
		vorn_timer_schedule(&t, sec, usec);
		return &t;
	}
	/* Runs passes until `done` holds; a cap keeps a broken loop from hanging the test. */
	template <typename Pred>
	int run_until(Pred done)
	{
		int passes = 0;
		while (!done() && passes < 1000) {
			vorn_select_main(0);
			passes++;
		}
		EXPECT_TRUE(done()) << "gave up after " << passes << " passes";
		return passes;
	}

      private:
	static void on_guard(void *fired) { *static_cast<bool *>(fired) = true; }
	struct vorn_timer_list guard_ = {};
	bool guard_fired_ = false;
	/* A deque keeps the records in place as it grows. */
	std::deque<struct vorn_fd> fds_;
	std::deque<struct vorn_timer_list> timers_;
	std::vector<int> raw_;
};

/* What a descriptor callback saw. */
struct fd_log {
	std::vector<int> fds;           /* descriptor numbers, in call order */
	std::vector<unsigned int> what; /* events, in call order */
	struct vorn_fd *unregister = nullptr;
	std::string read_back;
	ssize_t last_read = -2;
};

static int record_cb(struct vorn_fd *ofd, unsigned int what)
{
	auto *log = static_cast<fd_log *>(ofd->data);
	log->fds.push_back(ofd->fd);
	log->what.push_back(what);
	if (what & VORN_FD_READ) {
		char buf[64];
		log->last_read = read(ofd->fd, buf, sizeof(buf));
		if (log->last_read > 0)
			log->read_back.append(buf, static_cast<size_t>(log->last_read));
	}
	return 0;
}

TEST_F(loop_test, readable_pipe_runs_its_callback_with_read)
{
	auto p = make_pipe();
	fd_log log;
	struct vorn_fd *ofd = watch(p[0], VORN_FD_READ, record_cb, &log);

	EXPECT_EQ(vorn_select_main(1), 0) << "nothing to read yet";
	EXPECT_TRUE(log.fds.empty());

	ASSERT_EQ(write(p[1], "ping", 4), 4);
	EXPECT_EQ(vorn_select_main(0), 1);
	ASSERT_EQ(log.what.size(), 1u);
	EXPECT_EQ(log.what[0], VORN_FD_READ);
	EXPECT_EQ(log.read_back, "ping");
	EXPECT_EQ(vorn_fd_register(ofd), -EEXIST);
}

TEST_F(loop_test, hang_up_and_errors_reach_the_callback)
{
	/* Read end whose writer is gone: readable, and the read sees the end of file. */
	auto p = make_pipe();
	fd_log reader;
	struct vorn_fd *rfd = watch(p[0], VORN_FD_READ, record_cb, &reader);
	close_early(p[1]);
	EXPECT_EQ(vorn_select_main(0), 1);
	ASSERT_EQ(reader.what.size(), 1u);
	EXPECT_TRUE(reader.what[0] & VORN_FD_READ);
	EXPECT_EQ(reader.last_read, 0);
	vorn_fd_unregister(rfd);

	/* Write end whose reader is gone: the error is reported as writable too, since writing was
	 * wanted, so a callback that only writes sees it. */
	auto q = make_pipe();
	fd_log writer;
	struct vorn_fd *wfd = watch(q[1], VORN_FD_WRITE, record_cb, &writer);
	close_early(q[0]);
	EXPECT_EQ(vorn_select_main(0), 1);
	ASSERT_EQ(writer.what.size(), 1u);
	EXPECT_TRUE(writer.what[0] & VORN_FD_WRITE);
	vorn_fd_unregister(wfd);
}

TEST_F(loop_test, descriptor_that_wants_nothing_is_not_polled)
{
	auto s = make_socketpair();
	fd_log log;
	watch(s[0], 0, record_cb, &log);
	close_early(s[1]);
	EXPECT_EQ(vorn_select_main(1), 0);
	EXPECT_TRUE(log.fds.empty());
}

static int unregister_other_cb(struct vorn_fd *ofd, unsigned int what)
{
	auto *log = static_cast<fd_log *>(ofd->data);
	record_cb(ofd, what);
	vorn_fd_unregister(log->unregister);
	vorn_fd_unregister(ofd);
	/* Reuse the other record's memory, as a freed and reallocated record would be. */
	*log->unregister = {};
	return 0;
}

TEST_F(loop_test, callback_may_unregister_itself_and_another_ready_descriptor)
{
	auto a = make_socketpair();
	auto b = make_socketpair();
	auto c = make_socketpair();
	fd_log log;
	struct vorn_fd *fa = watch(a[0], VORN_FD_READ, unregister_other_cb, &log);
	struct vorn_fd *fb = watch(b[0], VORN_FD_READ, record_cb, &log);
	struct vorn_fd *fc = watch(c[0], VORN_FD_READ, record_cb, &log);
	log.unregister = fb;
	for (int w : {a[1], b[1], c[1]})
		ASSERT_EQ(write(w, "x", 1), 1);

	/* All three are ready in this pass; b was dropped by a's callback before its turn. */
	EXPECT_EQ(vorn_select_main(0), 2);
	EXPECT_EQ(log.fds, (std::vector<int>{a[0], c[0]}));
	EXPECT_FALSE(vorn_fd_is_registered(fa));
	EXPECT_FALSE(vorn_fd_is_registered(fb));
	EXPECT_TRUE(vorn_fd_is_registered(fc));
	EXPECT_EQ(vorn_select_main(1), 0);
}

TEST_F(loop_test, descriptor_above_1023_is_served)
{
	struct rlimit lim;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
	if (lim.rlim_cur < 2048) {
		lim.rlim_cur = 2048;
		if (lim.rlim_max < lim.rlim_cur)
			lim.rlim_max = lim.rlim_cur;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << "raising the descriptor limit";
	}
	auto p = make_pipe();
	int high = fcntl(p[0], F_DUPFD_CLOEXEC, 1500);
	ASSERT_GE(high, 1500);
	fd_log log;
	struct vorn_fd *ofd = watch(high, VORN_FD_READ, record_cb, &log);
	ASSERT_EQ(write(p[1], "hi", 2), 2);
	EXPECT_EQ(vorn_select_main(0), 1);
	EXPECT_EQ(log.fds, (std::vector<int>{high}));
	EXPECT_EQ(log.read_back, "hi");
	vorn_fd_unregister(ofd);
	close(high);
}

/* What timer callbacks saw, and what they should do to other timers. */
struct timer_log {
	std::vector<int> fired;
	struct vorn_timer_list *del = nullptr;        /* deleted by the first callback */
	struct vorn_timer_list *reschedule = nullptr; /* moved 10 s ahead by the first callback */
	struct vorn_timer_list *schedule = nullptr;   /* scheduled now by the first callback */
};

struct timer_probe {
	timer_log *log;
	int id;
};

static void record_timer(void *data)
{
	auto *probe = static_cast<timer_probe *>(data);
	probe->log->fired.push_back(probe->id);
}

static void meddling_timer(void *data)
{
	auto *probe = static_cast<timer_probe *>(data);
	timer_log *log = probe->log;
	record_timer(data);
	if (log->del)
		vorn_timer_del(log->del);
	if (log->reschedule)
		vorn_timer_schedule(log->reschedule, 10, 0);
	if (log->schedule)
		vorn_timer_schedule(log->schedule, 0, 0);
}

TEST_F(loop_test, timers_fire_in_deadline_order)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2}, p3{&log, 3}, p4{&log, 4};
	struct vorn_timer_list *t1 = arm(record_timer, &p1, 0, 30000);
	arm(record_timer, &p2, 0, 10000);
	arm(record_timer, &p3, 0, 20000);
	arm(record_timer, &p4, 0, 10000); /* same delay as t2, scheduled later */
	EXPECT_TRUE(vorn_timer_pending(t1));

	run_until([&] { return log.fired.size() == 4; });
	EXPECT_EQ(log.fired, (std::vector<int>{2, 4, 3, 1}));
	EXPECT_FALSE(vorn_timer_pending(t1));
}

TEST_F(loop_test, wait_ends_when_the_nearest_timer_is_due)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2};
	struct vorn_timer_list *far = arm(record_timer, &p2, 60, 0);
	arm(record_timer, &p1, 0, 20000);
	EXPECT_GT(vorn_timers_next_ms(), 0);
	EXPECT_LE(vorn_timers_next_ms(), 20);

	/* The wait's time-out is rounded up, so one pass is enough. */
	EXPECT_EQ(vorn_select_main(0), 0);
	EXPECT_EQ(log.fired, (std::vector<int>{1}));
	EXPECT_TRUE(vorn_timer_pending(far));
}

TEST_F(loop_test, timer_at_a_time_keeps_its_place_among_relative_ones)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2}, p3{&log, 3};
	arm(record_timer, &p1, 0, 20000);
	struct vorn_timer_list *at = arm(record_timer, &p2, 60, 0);
	struct vorn_timer_list *past = arm(record_timer, &p3, 60, 0);
	const struct timespec in_10ms = vorn_deadline_after_us(10000);
	const struct timespec gone = vorn_deadline_after_us(-1000000);

	vorn_timer_schedule_at(at, &in_10ms);
	EXPECT_EQ(at->timeout.tv_sec, in_10ms.tv_sec) << "the time is kept as given";
	EXPECT_EQ(at->timeout.tv_nsec, in_10ms.tv_nsec);
	vorn_timer_schedule_at(past, &gone);
	EXPECT_EQ(vorn_timers_next_ms(), 0) << "a time that has passed is due";

	run_until([&] { return log.fired.size() == 3; });
	EXPECT_EQ(log.fired, (std::vector<int>{3, 2, 1}));
}

TEST_F(loop_test, rescheduling_moves_a_timer_and_del_cancels_it)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2};
	struct vorn_timer_list *t1 = arm(record_timer, &p1, 0, 0);
	struct vorn_timer_list *t2 = arm(record_timer, &p2, 0, 0);
	vorn_timer_schedule(t1, 60, 0);
	vorn_timer_del(t2);
	vorn_timer_del(t2);
	EXPECT_FALSE(vorn_timer_pending(t2));
	EXPECT_EQ(vorn_select_main(1), 0);
	EXPECT_TRUE(log.fired.empty());
	EXPECT_TRUE(vorn_timer_pending(t1));
}

TEST_F(loop_test, timer_callback_may_delete_and_reschedule_due_timers)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2}, p3{&log, 3}, p4{&log, 4};
	arm(meddling_timer, &p1, 0, 0);
	struct vorn_timer_list *t2 = arm(record_timer, &p2, 0, 0);
	struct vorn_timer_list *t3 = arm(record_timer, &p3, 0, 0);
	arm(record_timer, &p4, 0, 0);
	log.del = t2;
	log.reschedule = t3;

	/* All four are due in this pass; the first callback takes two of them out of it. */
	vorn_select_main(0);
	EXPECT_EQ(log.fired, (std::vector<int>{1, 4}));
	EXPECT_FALSE(vorn_timer_pending(t2));
	EXPECT_TRUE(vorn_timer_pending(t3));
}

TEST_F(loop_test, timer_scheduled_in_a_pass_runs_in_the_next_one)
{
	timer_log log;
	timer_probe p1{&log, 1}, p2{&log, 2};
	arm(meddling_timer, &p1, 0, 0);
	struct vorn_timer_list *t2 = arm(record_timer, &p2, 60, 0);
	vorn_timer_del(t2);
	log.schedule = t2;

	vorn_select_main(0);
	EXPECT_EQ(log.fired, (std::vector<int>{1}));
	EXPECT_TRUE(vorn_timer_pending(t2));
	EXPECT_EQ(vorn_timers_next_ms(), 0);
	vorn_select_main(0);
	EXPECT_EQ(log.fired, (std::vector<int>{1, 2}));
}

static struct vorn_timer_list *timer_from_fd_cb;

static int schedule_timer_cb(struct vorn_fd *ofd, unsigned int what)
{
	record_cb(ofd, what);
	vorn_timer_schedule(timer_from_fd_cb, 0, 0);
	return 0;
}

TEST_F(loop_test, timer_scheduled_by_a_descriptor_callback_waits_for_the_next_pass)
{
	timer_log log;
	timer_probe p1{&log, 1};
	struct vorn_timer_list *t1 = arm(record_timer, &p1, 60, 0);
	vorn_timer_del(t1);
	timer_from_fd_cb = t1;

	auto p = make_pipe();
	fd_log flog;
	struct vorn_fd *ofd = watch(p[0], VORN_FD_READ, schedule_timer_cb, &flog);
	ASSERT_EQ(write(p[1], "x", 1), 1);

	EXPECT_EQ(vorn_select_main(0), 1);
	EXPECT_TRUE(log.fired.empty());
	vorn_fd_unregister(ofd);
	vorn_select_main(0);
	EXPECT_EQ(log.fired, (std::vector<int>{1}));
}

static void on_alarm(int) {}

TEST_F(loop_test, interrupted_wait_returns_minus_one)
{
	struct sigaction sa = {}, old = {};
	sa.sa_handler = on_alarm;
	ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

	struct itimerval it = {};
	it.it_value.tv_usec = 50000;
	ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);

	errno = 0;
	EXPECT_EQ(vorn_select_main(0), -1);
	EXPECT_EQ(errno, EINTR);
	sigaction(SIGALRM, &old, nullptr);
}
