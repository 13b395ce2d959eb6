/* Unit tests of the control-interface probe: its configuration commands and writer through the
 * shell library, and its cycles against the test peer, run in the main loop: what each client's
 * last finished chain found, and clients shown late or pending while their chains run. */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <talloc.h>

#include "ctrl_peer.h"
#include "hostwatch.h"
#include "hwatch_ctrl.h"
#include "main_loop.h"
#include "probe_test.h"
#include "process.h"
#include "simple_ctrl.h"
#include "tempdir.h"
#include "value_node.h"
#include "vty/command.h"
#include "vty/vty.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

/* The shell and the probe's commands are set up once per process; every test starts with a fresh
 * state and no client configured. */
class ctrl_probe : public probe_state_test
{
      protected:
	void SetUp() override
	{
		probe_shell_once(hwatch_ctrl_init);
		probe_state_test::SetUp();
	}
	/* Runs one configuration line in the test's terminal. */
	enum cmd_status run(const std::string &line) { return terminal_.run(line); }
	/* What the commands printed on the terminal since the last call. */
	std::string printed() { return terminal_.printed(); }
	void configure(const std::string &lines)
	{
		size_t start = 0;
		for (size_t end; (end = lines.find('\n', start)) != std::string::npos;
		     start = end + 1)
			ASSERT_EQ(run(lines.substr(start, end - start)), CMD_STATUS_OK)
			    << lines.substr(start, end - start);
		vty.node = CONFIG_NODE;
		vty.index = nullptr;
	}
	/* Begins the probe's work of the next cycle. */
	void start() { hwatch_ctrl_start(++cycle); }
	/* Runs the main loop until the work begun in the last cycle has ended. */
	bool finish()
	{
		return run_main_loop_until([this] { return !hwatch_ctrl_busy(cycle); }, 10s);
	}
	/* The report of what the probe has now (under `root`, a fresh root when null): its text.
	 * The sample lines of its figures are left in `samples`, the number of clients it showed
	 * late in `late` and the names of the nodes marked late in `late_nodes`, one per line. */
	std::string report(struct value_node *root = nullptr)
	{
		if (!root)
			root = value_node_add(nullptr, "root", nullptr);
		late = hwatch_ctrl_poll(root);
		std::string text = report_text(root);
		samples = report_samples(root);
		late_nodes.clear();
		struct value_node *node;
		llist_for_each_entry(node, &root->children, list) {
			if (node->late)
				late_nodes += std::string(node->name) + "\n";
		}
		value_node_del(root);
		return text;
	}
	/* One whole cycle of the probe alone, its work run to the end: the report, in which no
	 * client is late, and what went to stderr. */
	std::pair<std::string, std::string> poll(struct value_node *root = nullptr)
	{
		CaptureStderr();
		start();
		EXPECT_TRUE(finish());
		std::string err = GetCapturedStderr();
		std::string text = report(root);
		EXPECT_EQ(late, 0);
		return {text, err};
	}
	struct ctrl_client *client(const char *name) { return ctrl_client_find(g_oss, name); }

	shell_terminal terminal_;
	struct vty &vty = terminal_.vty;
	uint64_t cycle = 0;
	std::string samples;
	int late = 0;
	std::string late_nodes;
};

TEST_F(ctrl_probe, ClientCommandMakesAndEntersTheClient)
{
	ASSERT_EQ(run("ctrl-client gw1 127.0.0.1 4249"), CMD_STATUS_OK);
	struct ctrl_client *cc = client("gw1");
	ASSERT_NE(cc, nullptr);
	EXPECT_EQ(vty.node, CTRL_CLIENT_NODE);
	EXPECT_EQ(vty.index, cc);
	EXPECT_STREQ(talloc_get_name(cc), "struct ctrl_client");
	EXPECT_EQ(talloc_parent(cc), g_oss);
	EXPECT_EQ(talloc_parent(cc->cfg), cc);
	EXPECT_STREQ(cc->cfg->name, "gw1");
	EXPECT_STREQ(cc->cfg->remote_host, "127.0.0.1");
	EXPECT_EQ(cc->cfg->remote_port, 4249);
	EXPECT_EQ(talloc_parent(cc->run), cc);
	EXPECT_EQ(cc->run->conn, nullptr);
	EXPECT_EQ(cc->run->chain, nullptr);
	EXPECT_EQ(cc->run->last, nullptr);
	EXPECT_TRUE(llist_empty(&cc->vars));

	ASSERT_EQ(run("get-variable x"), CMD_STATUS_OK);
	ASSERT_EQ(llist_count(&cc->vars), 1u);
	auto *x = llist_entry(cc->vars.next, struct ctrl_client_get_var, list);
	EXPECT_EQ(vty.node, CTRL_CLIENT_GETVAR_NODE);
	EXPECT_EQ(vty.index, x);
	EXPECT_STREQ(talloc_get_name(x), "struct ctrl_client_get_var");
	EXPECT_EQ(talloc_parent(x), cc);
	EXPECT_EQ(talloc_parent(x->name), x);
	EXPECT_EQ(x->owner, cc);
	EXPECT_STREQ(x->name, "x");

	/* The next get-variable climbs from the variable's node back to its client. */
	ASSERT_EQ(run("get-variable y"), CMD_STATUS_OK);
	ASSERT_EQ(run("get-variable x"), CMD_STATUS_OK) << "a known name is no error";
	EXPECT_EQ(vty.index, x);
	EXPECT_EQ(llist_count(&cc->vars), 2u);
	EXPECT_STREQ(llist_entry(cc->vars.prev, struct ctrl_client_get_var, list)->name, "y");

	/* A following ctrl-client climbs on to the configuration node. */
	ASSERT_EQ(run("ctrl-client gw2 127.0.0.2 1"), CMD_STATUS_OK);
	EXPECT_EQ(vty.index, client("gw2"));
	EXPECT_EQ(llist_entry(g_oss->ctrl_clients.prev, struct ctrl_client, list), client("gw2"));
	EXPECT_EQ(printed(), "");
}

TEST_F(ctrl_probe, SameClientAgainKeepsItsVariables)
{
	configure("ctrl-client gw1 127.0.0.1 4249\nget-variable x\n");
	ASSERT_EQ(run("ctrl-client gw1 127.0.0.1 4249"), CMD_STATUS_OK);
	ASSERT_EQ(run("get-variable y"), CMD_STATUS_OK);
	EXPECT_EQ(llist_count(&g_oss->ctrl_clients), 1u);
	EXPECT_EQ(llist_count(&client("gw1")->vars), 2u);
}

TEST_F(ctrl_probe, ClientOfAnotherHostOrPortIsRefused)
{
	configure("ctrl-client gw1 127.0.0.1 4249\n");
	const struct {
		const char *line;
		const char *why;
	} rows[] = {
	    {"ctrl-client gw1 127.0.0.1 4250", "same host, another port"},
	    {"ctrl-client gw1 127.0.0.2 4249", "another host, same port"},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(run(r.line), CMD_STATUS_FAILED) << r.why;
		EXPECT_EQ(printed(), "Client gw1 has different IP/port, please remove it first\n")
		    << r.why;
		EXPECT_EQ(vty.node, CONFIG_NODE) << r.why;
	}
	EXPECT_STREQ(client("gw1")->cfg->remote_host, "127.0.0.1");
	EXPECT_EQ(client("gw1")->cfg->remote_port, 4249);

	/* Names are compared exactly: another case is another client. */
	EXPECT_EQ(run("ctrl-client GW1 127.0.0.2 1"), CMD_STATUS_OK);
	EXPECT_EQ(llist_count(&g_oss->ctrl_clients), 2u);

	/* An interactive terminal ends the message with its own newline. */
	vty.type = VTY_TERM;
	vty.node = CONFIG_NODE;
	vty.index = nullptr;
	EXPECT_EQ(run("ctrl-client gw1 127.0.0.1 1"), CMD_STATUS_FAILED);
	EXPECT_EQ(printed(), "Client gw1 has different IP/port, please remove it first\r\n");
}

TEST_F(ctrl_probe, NegationsRemoveWhatExists)
{
	configure("ctrl-client gw1 127.0.0.1 4249\nget-variable x\n");
	ASSERT_EQ(run("ctrl-client gw1 127.0.0.1 4249"), CMD_STATUS_OK);
	EXPECT_EQ(run("no get-variable x"), CMD_STATUS_OK);
	EXPECT_TRUE(llist_empty(&client("gw1")->vars));
	EXPECT_EQ(run("no get-variable x"), CMD_STATUS_OK) << "an unknown variable is no error";
	EXPECT_EQ(printed(), "");

	vty.node = CONFIG_NODE;
	EXPECT_EQ(run("no ctrl-client nope"), CMD_STATUS_FAILED);
	EXPECT_EQ(printed(), "Client nope doesn't exist\n");
	EXPECT_EQ(run("no ctrl-client gw1"), CMD_STATUS_OK);
	EXPECT_EQ(vty.node, CONFIG_NODE);
	EXPECT_TRUE(llist_empty(&g_oss->ctrl_clients));
}

TEST_F(ctrl_probe, RemovingAClientClosesItsConnection)
{
	ctrl_peer peer;
	peer.set("x", "1");
	const unsigned before = open_descriptors();
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable x\n");
	EXPECT_EQ(poll().first, "root\n  gw1\n    x: 1\n");
	ASSERT_NE(client("gw1")->run->conn, nullptr);
	ASSERT_TRUE(peer.wait_connections(1));
	EXPECT_EQ(open_descriptors(), before + 2) << "the probe's end and the peer's";

	EXPECT_EQ(run("no ctrl-client gw1"), CMD_STATUS_OK);
	EXPECT_TRUE(peer.wait_finished(1)) << "the peer sees the connection end";
	EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ctrl_probe, GoParent)
{
	configure("ctrl-client gw1 127.0.0.1 4249\nget-variable x\n");
	struct ctrl_client *cc = client("gw1");
	struct vty v = {VTY_FILE, CTRL_CLIENT_GETVAR_NODE, cc->vars.next, nullptr, nullptr};

	EXPECT_EQ(hwatch_ctrl_go_parent(&v), CTRL_CLIENT_NODE);
	EXPECT_EQ(v.index, cc);
	EXPECT_EQ(hwatch_ctrl_go_parent(&v), CONFIG_NODE);
	EXPECT_EQ(v.index, nullptr);
	v = {VTY_FILE, 40, cc, nullptr, nullptr};
	EXPECT_EQ(hwatch_ctrl_go_parent(&v), 40) << "other nodes are left alone";
	EXPECT_EQ(v.index, cc);
}

TEST_F(ctrl_probe, WriterPrintsEachClientAndReadsBackTheSame)
{
	configure("ctrl-client gw1 127.0.0.1 80\nget-variable x\nget-variable y\n");
	EXPECT_EQ(written_config(), "ctrl-client gw1 127.0.0.1 80\n"
	                            " get-variable x\n"
	                            " get-variable y\n");

	configure("ctrl-client bare 127.0.0.9 65535\n");
	const std::string text = written_config();
	EXPECT_EQ(text, "ctrl-client gw1 127.0.0.1 80\n"
	                " get-variable x\n"
	                " get-variable y\n"
	                "ctrl-client bare 127.0.0.9 65535\n");

	/* The written configuration is itself a configuration file that makes the same clients. */
	temp_dir dir;
	const std::string file = dir.write("hostwatch.cfg", text);
	TearDown();
	SetUp();
	ASSERT_EQ(vty_read_config_file(file.c_str(), nullptr), 0);
	EXPECT_EQ(written_config(), text);
}

/* The sample of the error lines of the peer at 127.0.0.1:`port`, written or not. */
std::string log_sample(uint16_t port, unsigned long lines)
{
	return "hostwatch_log_messages_total{peer=\"127.0.0.1:" + std::to_string(port) + "\"} " +
	       std::to_string(lines) + "\n";
}

/* The input is the variable's value in the peer's answer. */
const leaf_case leaf_cases[] = {
    {"a number is the number", "21.5", "21.5",
     "hostwatch_ctrl_value{client=\"gw1\",variable=\"x\"} 21.5\n"},
    {"hexadecimal, as strtod reads it", "0x10", "0x10",
     "hostwatch_ctrl_value{client=\"gw1\",variable=\"x\"} 16\n"},
    {"a carriage return ends the answer's word as a blank does: the number 42", "42\r", "42",
     "hostwatch_ctrl_value{client=\"gw1\",variable=\"x\"} 42\n"},
    {"a quote and a backslash are escaped in the label", "a\"b\\c", "a\"b\\c",
     "hostwatch_ctrl_info{client=\"gw1\",variable=\"x\",value=\"a\\\"b\\\\c\"} 1\n"},
    {"the first word is the value", "7 ms", "7",
     "hostwatch_ctrl_value{client=\"gw1\",variable=\"x\"} 7\n"},
};

TEST_F(ctrl_probe, AnswerIsTheLeafAndItsFigure)
{
	ctrl_peer peer;
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable x\n");

	for (const leaf_case &c : leaf_cases) {
		SCOPED_TRACE(c.why);
		peer.set("x", c.input);
		const auto [text, err] = poll();
		EXPECT_EQ(text, std::string("root\n  gw1\n    x: ") + c.value + "\n");
		EXPECT_EQ(err, "");
		EXPECT_EQ(
		    samples,
		    std::string("hostwatch_ctrl_up{client=\"gw1\"} 1\n"
		                "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"x\"} 1\n") +
		        c.samples + log_sample(peer.port(), 0));
	}
}

TEST_F(ctrl_probe, DownPeerGivesABareNodeAndOneLinePerCycle)
{
	const uint16_t port = ctrl_unused_port();
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(port) + "\nget-variable x\n");

	for (int cycle = 0; cycle < 3; cycle++) {
		const auto [text, err] = poll();
		EXPECT_EQ(text, "root\n  gw1\n") << cycle;
		EXPECT_EQ(samples, "hostwatch_ctrl_up{client=\"gw1\"} 0\n"
		                   "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"x\"} 0\n" +
		                       log_sample(port, cycle + 1))
		    << cycle;
		EXPECT_EQ(err, "CTRL 127.0.0.1:" + std::to_string(port) +
		                   " error: error connecting socket: Connection refused\n")
		    << cycle;
		EXPECT_EQ(client("gw1")->run->conn, nullptr);
	}
}

/* The sample lines of client gw1 with the variables a to e: its ctrl_up, their variable_ok as
 * `read` gives them ('1' read, '0' not), then `values`. */
std::string gw1_samples(int up, const std::string &read, const std::string &values)
{
	std::string lines = "hostwatch_ctrl_up{client=\"gw1\"} " + std::to_string(up) + "\n";

	for (size_t i = 0; i < read.size(); i++)
		lines += "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"" +
		         std::string(1, (char)('a' + i)) + "\"} " + read[i] + "\n";
	return lines + values;
}

/* One cycle of a client with five variables on a fresh connection. */
struct variables_case {
	const char *why;
	std::vector<ctrl_step> plan; /* the peer's steps before it answers from its table */
	const char *leaves;          /* the client's leaves in the report */
	std::string err;             /* the error lines, each after "CTRL 127.0.0.1:PORT error: " */
	std::string samples;
	size_t requests; /* how many the peer received */
	bool kept;       /* the connection is open after the cycle */
};

TEST_F(ctrl_probe, ErrorFailsItsVariableAloneAndOtherFailuresTheRest)
{
	/* The peer does not know "a"; "0x10" is a number as strtod reads it, and a reply's word
	 * ends at a carriage return as at a blank, which leaves the number 42. */
	const char *b_to_e = "    b: 0x10\n    c: 42\n    d: up\n    e: 7\n";
	const std::string b_value = "hostwatch_ctrl_value{client=\"gw1\",variable=\"b\"} 16\n";
	const std::string b_to_e_values =
	    b_value + "hostwatch_ctrl_value{client=\"gw1\",variable=\"c\"} 42\n"
	              "hostwatch_ctrl_value{client=\"gw1\",variable=\"e\"} 7\n"
	              "hostwatch_ctrl_info{client=\"gw1\",variable=\"d\",value=\"up\"} 1\n";
	const std::string a_refused = "GET(a) results in 'ERROR 0 Command not found'\n";
	const variables_case cases[] = {
	    {"the first variable answers ERROR: the others are read on the same connection",
	     {},
	     b_to_e,
	     a_refused,
	     gw1_samples(1, "01111", b_to_e_values),
	     5,
	     true},
	    {"two variables answer ERROR, one with a reason of its own",
	     {ctrl_answer(), ctrl_answer(), ctrl_read(),
	      ctrl_send(ctrl_frame("ERROR 2 Variable is not readable"))},
	     "    b: 0x10\n    d: up\n    e: 7\n",
	     a_refused + "GET(c) results in 'ERROR 2 Variable is not readable'\n",
	     gw1_samples(1, "01011",
	                 b_value + "hostwatch_ctrl_value{client=\"gw1\",variable=\"e\"} 7\n"
	                           "hostwatch_ctrl_info{client=\"gw1\",variable=\"d\",value="
	                           "\"up\"} 1\n"),
	     5,
	     true},
	    {"an ERROR that names another id closes the connection",
	     {ctrl_read(), ctrl_send(ctrl_frame("ERROR 3 Command not found"))},
	     "",
	     "GET(a) results in 'ERROR 3 Command not found'\n",
	     gw1_samples(0, "00000", ""),
	     1,
	     false},
	    {"a reply with another id closes the connection: the later variables are not read",
	     {ctrl_answer(), ctrl_answer(), ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 9 c 1"))},
	     "    b: 0x10\n",
	     a_refused + "reply to GET 2 c names id 9 c\n",
	     gw1_samples(0, "01000", b_value),
	     3,
	     false},
	    {"no reply within the time-out closes the connection",
	     {ctrl_answer(), ctrl_answer(), ctrl_read()},
	     "    b: 0x10\n",
	     a_refused + "read(): -110\n",
	     gw1_samples(0, "01000", b_value),
	     3,
	     false},
	};

	for (const variables_case &c : cases) {
		SCOPED_TRACE(c.why);
		ctrl_peer peer;
		peer.set("b", "0x10");
		peer.set("c", "42\r");
		peer.set("d", "up");
		peer.set("e", "7");
		peer.push_plan(c.plan);
		configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
		          "\nget-variable a\nget-variable b\nget-variable c\nget-variable d\n"
		          "get-variable e\n");
		const std::string peer_text =
		    "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: ";
		std::string expected_err;
		unsigned long error_lines = 0;
		for (size_t at = 0, end; (end = c.err.find('\n', at)) != std::string::npos;
		     at = end + 1, error_lines++)
			expected_err += peer_text + c.err.substr(at, end - at + 1);

		const auto [text, err] = poll();
		EXPECT_EQ(text, std::string("root\n  gw1\n") + c.leaves);
		EXPECT_EQ(err, expected_err);
		EXPECT_EQ(samples, c.samples + log_sample(peer.port(), error_lines));
		EXPECT_EQ(peer.requests().size(), c.requests);
		EXPECT_EQ(peer.connections(), 1u);
		EXPECT_EQ(client("gw1")->run->conn != nullptr, c.kept);
		ASSERT_EQ(run("no ctrl-client gw1"), CMD_STATUS_OK);
	}
}

/* A client with the variables x and y whose chain still runs when the report is made. */
struct running_case {
	const char *why;
	std::vector<std::vector<ctrl_step>> plans; /* the peer's, for its connections in turn */
	int cycles_done;      /* whole cycles before the one whose chain still runs */
	size_t requests;      /* the peer has them all, the last one unanswered, at the report */
	const char *lines;    /* the client's lines in the report */
	std::string samples;  /* the sample lines of its figures but the count of error lines */
	unsigned long errors; /* error lines of the whole cycles */
};

TEST_F(ctrl_probe, ClientWhoseChainRunsShowsItsLastResultsLate)
{
	const std::string up = "hostwatch_ctrl_up{client=\"gw1\"} ";
	const std::string ok_x = "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"x\"} ";
	const std::string ok_y = "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"y\"} ";
	const std::string x_value = "hostwatch_ctrl_value{client=\"gw1\",variable=\"x\"} 1\n";
	const std::string y_info =
	    "hostwatch_ctrl_info{client=\"gw1\",variable=\"y\",value=\"two\"} 1\n";
	const running_case cases[] = {
	    {"no chain has ended yet: the node is pending, without figures",
	     {{ctrl_read(), ctrl_stall()}},
	     0,
	     1,
	     "  gw1: <PENDING>\n",
	     "",
	     0},
	    {"the last chain read both: its leaves and figures stay",
	     {{ctrl_answer(), ctrl_answer(), ctrl_read(), ctrl_stall()}},
	     1,
	     3,
	     "  gw1\n    x: 1\n    y: two\n",
	     up + "1\n" + ok_x + "1\n" + ok_y + "1\n" + x_value + y_info,
	     0},
	    {"the last chain lost its connection after x: that stays",
	     {{ctrl_answer(), ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 7 y two"))},
	      {ctrl_read(), ctrl_stall()}},
	     1,
	     3,
	     "  gw1\n    x: 1\n",
	     up + "0\n" + ok_x + "1\n" + ok_y + "0\n" + x_value,
	     1},
	    {"the last chain had an ERROR for x: that stays",
	     {{ctrl_read(), ctrl_send(ctrl_frame("ERROR 0 nope")), ctrl_answer(), ctrl_read(),
	       ctrl_stall()}},
	     1,
	     3,
	     "  gw1\n    y: two\n",
	     up + "1\n" + ok_x + "0\n" + ok_y + "1\n" + y_info,
	     1},
	};

	for (const running_case &c : cases) {
		SCOPED_TRACE(c.why);
		ctrl_peer peer;
		peer.set("x", "1");
		peer.set("y", "two");
		for (const auto &plan : c.plans)
			peer.push_plan(plan);
		configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
		          "\nget-variable x\nget-variable y\n");
		for (int i = 0; i < c.cycles_done; i++)
			poll();

		CaptureStderr();
		start();
		ASSERT_TRUE(
		    run_main_loop_until([&] { return peer.requests().size() == c.requests; }, 5s));
		EXPECT_TRUE(hwatch_ctrl_busy(cycle));
		EXPECT_EQ(report(), std::string("root\n") + c.lines);
		EXPECT_EQ(samples, c.samples + log_sample(peer.port(), c.errors));
		EXPECT_EQ(late, 1);
		EXPECT_EQ(late_nodes, "gw1\n");

		/* The next cycle neither begins the chain again nor waits for it. */
		start();
		EXPECT_FALSE(hwatch_ctrl_busy(cycle));
		EXPECT_TRUE(hwatch_ctrl_busy(cycle - 1));
		EXPECT_FALSE(run_main_loop_until([] { return false; }, 50ms));
		EXPECT_EQ(peer.requests().size(), c.requests);
		EXPECT_EQ(report(), std::string("root\n") + c.lines);
		EXPECT_EQ(samples, c.samples + log_sample(peer.port(), c.errors));
		EXPECT_EQ(late, 1);

		/* Removed while its chain runs: nothing of it stays in the main loop, which would
		 * otherwise run it on freed memory. */
		ASSERT_EQ(run("no ctrl-client gw1"), CMD_STATUS_OK);
		EXPECT_EQ(vorn_timers_next_ms(), -1);
		EXPECT_FALSE(run_main_loop_until([] { return false; }, 50ms));
		EXPECT_EQ(GetCapturedStderr(), "");
	}
}

TEST_F(ctrl_probe, ConnectionIsKeptAcrossCycles)
{
	ctrl_peer peer;
	peer.set("x", "1");
	peer.set("y", "two words");
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable x\nget-variable y\nctrl-client idle 127.0.0.1 " +
	          std::to_string(peer.port()) + "\n");

	for (int cycle = 0; cycle < 3; cycle++) {
		const auto [text, err] = poll();
		EXPECT_EQ(text, "root\n  gw1\n    x: 1\n    y: two\n  idle\n") << cycle;
		EXPECT_EQ(err, "");
	}
	ASSERT_TRUE(peer.wait_connections(2));
	EXPECT_EQ(peer.connections(), 2u) << "one per client, the one without variables as well";
	EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET 0 x", "GET 1 y", "GET 2 x",
	                                                     "GET 3 y", "GET 4 x", "GET 5 y"}));
	struct simple_ctrl_handle *conn = client("gw1")->run->conn;
	ASSERT_NE(conn, nullptr);
	EXPECT_EQ(talloc_parent(conn), client("gw1")->run);
	EXPECT_EQ(conn->timeout_ms, 1000u);
}

TEST_F(ctrl_probe, FailedGetDropsTheRestAndReconnectsNextCycle)
{
	ctrl_peer peer;
	peer.set("a", "1");
	peer.set("b", "2");
	peer.set("c", "3");
	/* The first two connections answer b with the reply to another request. */
	for (int i = 0; i < 2; i++)
		peer.push_plan(
		    {ctrl_answer(), ctrl_read(), ctrl_send(ctrl_frame("GET_REPLY 7 b 2"))});
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable a\nget-variable b\nget-variable c\n");
	const std::string fail_b = "CTRL 127.0.0.1:" + std::to_string(peer.port()) +
	                           " error: reply to GET 1 b names id 7 b\n";

	auto [text, err] = poll();
	EXPECT_EQ(text, "root\n  gw1\n    a: 1\n");
	EXPECT_EQ(samples, "hostwatch_ctrl_up{client=\"gw1\"} 0\n"
	                   "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"a\"} 1\n"
	                   "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"b\"} 0\n"
	                   "hostwatch_ctrl_variable_ok{client=\"gw1\",variable=\"c\"} 0\n"
	                   "hostwatch_ctrl_value{client=\"gw1\",variable=\"a\"} 1\n" +
	                       log_sample(peer.port(), 1))
	    << "the cycle failed after the first answer";
	EXPECT_EQ(err, fail_b);
	EXPECT_EQ(client("gw1")->run->conn, nullptr) << "closed after the failed GET";

	std::tie(text, err) = poll();
	EXPECT_EQ(text, "root\n  gw1\n    a: 1\n");
	EXPECT_EQ(err, fail_b) << "a new connection, and its ids start at 0 again";
	EXPECT_EQ(peer.connections(), 2u);

	for (int cycle = 0; cycle < 2; cycle++) {
		std::tie(text, err) = poll();
		EXPECT_EQ(text, "root\n  gw1\n    a: 1\n    b: 2\n    c: 3\n");
		EXPECT_EQ(err, "");
	}
	EXPECT_EQ(peer.connections(), 3u);
	EXPECT_EQ(peer.requests(), (std::vector<std::string>{
	                               "GET 0 a", "GET 1 b", "GET 0 a", "GET 1 b", "GET 0 a",
	                               "GET 1 b", "GET 2 c", "GET 3 a", "GET 4 b", "GET 5 c"}));
}

TEST_F(ctrl_probe, DroppedConnectionIsReopened)
{
	ctrl_peer peer;
	peer.set("x", "1");
	peer.set_default_plan({ctrl_answer(), ctrl_close()});
	configure("ctrl-client gw1 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable x\n");
	const std::string peer_text = "CTRL 127.0.0.1:" + std::to_string(peer.port()) + " error: ";

	for (int cycle = 0; cycle < 3; cycle++) {
		auto [text, err] = poll();
		EXPECT_EQ(text, "root\n  gw1\n    x: 1\n") << cycle;
		EXPECT_EQ(err, "");
		ASSERT_TRUE(peer.wait_finished(cycle + 1));
		std::tie(text, err) = poll();
		EXPECT_EQ(text, "root\n  gw1\n") << cycle;
		EXPECT_TRUE(err == peer_text + "short read (header)\n" ||
		            err == peer_text + "read(): -1\n")
		    << err;
	}
	EXPECT_EQ(peer.connections(), 3u);
}

TEST_F(ctrl_probe, NameTakenByAnEarlierProbeGetsNoLeaves)
{
	ctrl_peer peer;
	peer.set("x", "1");
	configure("ctrl-client sysinfo 127.0.0.1 " + std::to_string(peer.port()) +
	          "\nget-variable x\n");
	struct value_node *root = value_node_add(nullptr, "root", nullptr);
	value_node_add(value_node_add(root, "sysinfo", nullptr), "uptime", "1");

	const auto [text, err] = poll(root);
	EXPECT_EQ(text, "root\n  sysinfo\n    uptime: 1\n");
	EXPECT_EQ(samples, "") << "the figures of a refused node are refused with it";
	EXPECT_EQ(err, "");
	EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET 0 x"}) << "the GET still runs";
	EXPECT_NE(client("sysinfo")->run->conn, nullptr);
}

TEST_F(ctrl_probe, CyclesLeaveNoMemoryBehind)
{
	/* One peer drops the connection after each answer, one puts a message that is not CTRL in
	 * front of each answer, one is down. */
	ctrl_peer dropping, noisy;
	dropping.set("x", "1");
	dropping.set_default_plan({ctrl_answer(), ctrl_close()});
	noisy.set("x", "1");
	std::vector<ctrl_step> plan;
	for (int i = 0; i < 20; i++) {
		plan.push_back(ctrl_send(ipa_frame(0x12, "noise")));
		plan.push_back(ctrl_answer());
	}
	noisy.push_plan(plan);
	configure("ctrl-client d 127.0.0.1 " + std::to_string(dropping.port()) +
	          "\nget-variable x\nctrl-client n 127.0.0.1 " + std::to_string(noisy.port()) +
	          "\nget-variable x\nctrl-client down 127.0.0.1 " +
	          std::to_string(ctrl_unused_port()) + "\nget-variable x\n");

	/* The first cycle makes the main loop's arrays of descriptors, which stay for the process.
	 */
	poll();
	talloc_enable_null_tracking();
	const size_t top_blocks = talloc_total_blocks(nullptr);
	size_t after_second = 0;
	for (int cycle = 2; cycle <= 20; cycle++) {
		/* The drop after each answer has reached this side before the next cycle. */
		ASSERT_TRUE(dropping.wait_finished(cycle / 2));
		poll();
		if (cycle == 2) {
			after_second = talloc_total_blocks(g_oss);
		} else if (cycle % 2 == 0) {
			EXPECT_EQ(talloc_total_blocks(g_oss), after_second) << cycle;
		}
	}
	EXPECT_EQ(talloc_total_blocks(nullptr), top_blocks) << "every report tree was freed";
	talloc_disable_null_tracking();
	EXPECT_EQ(noisy.connections(), 1u);
	EXPECT_EQ(dropping.connections(), 10u);
}

} // namespace
