/* Tests of the configuration shell: syntax tokens, matching, climbing to parent nodes,
 * configuration files and their failure reports, configuration writers and helpers. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <talloc.h>
#include <vector>

#include "shell_terminal.h"
#include "tempdir.h"
#include "vorn/linuxlist.h"
#include "vty/command.h"
#include "vty/vty.h"

using namespace std::string_literals;

namespace
{

/* The test application's nodes. As with the monitor's control clients, "client NAME" enters a
 * client node whose "var NAME" enters a variable node that has no commands of its own. */
enum {
	CLIENT_NODE = 36,
	VAR_NODE = 37,
	ISLAND_NODE = 38, /* no configuration node: lines are never taken to its parent */
	STUCK_NODE = 39,  /* the go-parent callback leaves it where it is */
	LOOP_A_NODE = 42, /* LOOP_A and LOOP_B are each other's parent */
	LOOP_B_NODE = 43,
	// No install_node call names this id, so UnknownNodesPanic can use it to show that such a node
	// is refused.
	UNINSTALLED_NODE = 63,
};
// A talloc child of clients_ctx and linked into `clients`. Its name and its variables are talloc
// children of it, so freeing the context frees the whole tree.
struct test_client {
	struct llist_head list;
	char *name;
	struct llist_head vars;
};

struct test_var {
	struct llist_head list;
	// The client whose list holds this variable. test_go_parent needs it to put the client back
	// into vty->index when a line climbs out of the variable node.
	struct test_client *owner;
	char *name;
};

void *shell_ctx;   /* the shell's talloc parent (vty_app_info.tall_ctx) */
void *clients_ctx; /* the test's clients, made afresh by each test */
// Kept in the order of creation, which is also the order write_clients prints. The entries belong
// to clients_ctx, so the head must be initialised again whenever that context is emptied.
struct llist_head clients;
std::vector<std::string> calls; /* one entry per handler run: "syntax(arg,arg)" */
// Counts the runs of test_go_parent, which lets a test check how many nodes a line climbed.
int parent_calls;
// What write_marker returns, indexed by node id. SetUp does not clear it, so a test that sets an
// entry has to set it back to 0.
int writer_result[VTY_NODE_MAX];
struct vty seen_vty; /* the terminal the "inspect" handler ran in */

std::string call_text(const char *what, int argc, const char *argv[])
{
	// The s suffix makes the parenthesis a std::string; two plain character pointers could not be
	// added.
	std::string text = what + "("s;
	for (int i = 0; i < argc; i++)
		text += (i ? "," : "") + std::string(argv[i]);
	return text + ")";
}

// The one handler behind nearly all recorded commands. It writes down self->string, the syntax of
// the command that matched, so a test can tell which entry of record_cmds was chosen.
DEFCMD(record, record_show_cmd, "show exact", "")
{
	calls.push_back(call_text(self->string, argc, argv));
	return CMD_SUCCESS;
}

/* Commands of CONFIG_NODE that only record how they were called. */
struct cmd_element record_cmds[] = {
    {"name WORD", record, ""},
    {"addr A.B.C.D", record, ""},
    {"port <1-65535>", record, ""},
    {"big <0-18446744073709551615>", record, ""},
    {"echo .TEXT", record, ""},
    {"run NAME .TEXT", record, ""},
    {"set default", record, ""},
    {"set WORD", record, ""},
    {"pair WORD fixed", record, ""},
    {"pair fixed WORD", record, ""},
    {"peer NAME A.B.C.D <1-65535>", record, ""},
    /* Variables that no word satisfies together: no ambiguity. */
    {"slot <1-10>", record, ""},
    {"slot <11-20>", record, ""},
    {"slot A.B.C.D", record, ""},
};

DEFCMD(island, island_cmd, "island", "")
{
	calls.push_back("island");
	return CMD_SUCCESS;
}

// Has the same syntax as the command in CONFIG_NODE but records another text, so a test sees which
// node's command ran.
DEFCMD(client_show, client_show_cmd, "show exact", "")
{
	calls.push_back("client show");
	return CMD_SUCCESS;
}

/* In the client node "port 0" is incomplete, in CONFIG_NODE a bad argument. */
struct cmd_element client_port_cmd = {"port WORD extra", record, ""};

// Prints before it returns CMD_WARNING, which vty_execute_line hands on as CMD_STATUS_FAILED. The
// tests check that this message comes before the report of the failed line.
DEFCMD(fail, fail_cmd, "fail", "")
{
	vty_out(vty, "fail handler says no%s", VTY_NEWLINE);
	return CMD_WARNING;
}

/* Quotes its word in its message, as the monitor's commands quote host names. */
DEFCMD(refuse, refuse_cmd, "refuse WORD", "")
{
	vty_out(vty, "refused %s%s", argv[0], VTY_NEWLINE);
	return CMD_WARNING;
}

DEFCMD(inspect, inspect_cmd, "inspect", "")
{
	// Copied by value, so the test can look at the fields after the read of the file has returned.
	seen_vty = *vty;
	return CMD_SUCCESS;
}

// Enters the client of that name and creates it only if there is none, so naming a client again
// later in a file adds to the same one.
DEFCMD(client, client_cmd, "client NAME", "")
{
	struct test_client *c;
	llist_for_each_entry(c, &clients, list)
		if (strcmp(c->name, argv[0]) == 0)
			break;
	// When the loop ends without a break, c is computed from the list head itself and is no real
	// client. This holds for an empty list too, and c->name must not be read in that case.
	if (&c->list == &clients) {
		c = talloc_zero(clients_ctx, struct test_client);
		c->name = talloc_strdup(c, argv[0]);
		INIT_LLIST_HEAD(&c->vars);
		// Adding at the tail keeps the order of the file, which WrittenConfigReadsBackToTheSame
		// compares.
		llist_add_tail(&c->list, &clients);
	}
	// Node and index have to change together: the commands of the client node cast the index to a
	// test_client.
	vty->node = CLIENT_NODE;
	vty->index = c;
	return CMD_SUCCESS;
}

DEFCMD(var, var_cmd, "var NAME", "")
{
	// The cast holds because this command is installed in CLIENT_NODE only, where the index is a
	// client whether the node was entered by "client" or by a climb from a variable.
	auto *c = static_cast<struct test_client *>(vty->index);
	// Names are not compared, so the same "var x" given twice makes two variables.
	auto *v = talloc_zero(c, struct test_var);
	v->owner = c;
	v->name = talloc_strdup(v, argv[0]);
	llist_add_tail(&v->list, &c->vars);
	vty->node = VAR_NODE;
	vty->index = v;
	return CMD_SUCCESS;
}

// Writes lines that the shell can read back: a client "b" with the variable "x" becomes "client b"
// and " var x". The leading blank is for the reader only, since blanks before the first word are
// skipped.
int write_clients(struct vty *vty)
{
	struct test_client *c;
	struct test_var *v;
	llist_for_each_entry(c, &clients, list) {
		vty_out(vty, "client %s%s", c->name, VTY_NEWLINE);
		llist_for_each_entry(v, &c->vars, list)
			vty_out(vty, " var %s%s", v->name, VTY_NEWLINE);
	}
	return 0;
}

// Prints the node that the terminal is in while the writer runs, which shows the order of the
// writers. The leading '!' makes the line a comment when the output is read as a configuration.
int write_marker(struct vty *vty)
{
	vty_out(vty, "! node %d%s", vty->node, VTY_NEWLINE);
	return writer_result[vty->node];
}

// Moves the terminal one node up and sets the index that belongs there. A node without a case is
// left as it is, which is how STUCK_NODE ends a climb.
int test_go_parent(struct vty *vty)
{
	parent_calls++;
	switch (vty->node) {
	case CLIENT_NODE:
		vty->node = CONFIG_NODE;
		// CONFIG_NODE has no object of its own, so the client must not stay behind as its index.
		vty->index = nullptr;
		break;
	case VAR_NODE:
		vty->node = CLIENT_NODE;
		vty->index = static_cast<struct test_var *>(vty->index)->owner;
		break;
	// These two cases change the node on every call, so a climb between them never looks stuck and
	// only a limit on the number of climbs can end it.
	case LOOP_A_NODE:
		vty->node = LOOP_B_NODE;
		break;
	case LOOP_B_NODE:
		vty->node = LOOP_A_NODE;
		break;
	default:
		break;
	}
	return vty->node;
}

// A zero result keeps a line in its node. Nodes other than ISLAND_NODE may be climbed from,
// provided they have a parent.
int test_is_config_node(struct vty *, int node)
{
	return node != ISLAND_NODE;
}

struct cmd_node client_node = {CLIENT_NODE, "%s(client)# ", 1};
// Installed with a null writer, so they add nothing to the written configuration.
struct cmd_node writerless_nodes[] = {
    {VAR_NODE, "%s(var)# ", 1},  {ISLAND_NODE, "%s(island)# ", 1}, {STUCK_NODE, "%s(stuck)# ", 1},
    {LOOP_A_NODE, "%s(a)# ", 1}, {LOOP_B_NODE, "%s(b)# ", 1},
};
/* Nodes that only carry a writer, installed out of id order. */
struct cmd_node writer_nodes[] = {{60, "%s(60)# ", 1}, {45, "%s(45)# ", 1}, {50, "%s(50)# ", 1}};

/* The application information: vty_init must copy it, so it is changed right after the call. */
struct vty_app_info app_info = {
    "hwtest", "9.8.7",        "Copyright line one\r\nline two\r\n",
    nullptr,  test_go_parent, test_is_config_node,
};

// The order matters: vty_init comes first, and each node is installed before its commands, because
// install_element panics on an unknown node. CONFIG_NODE needs no install_node here, as it exists
// after vty_init.
void set_up_shell()
{
	// A root context used by the shell alone, so its block count shows what running lines leaves
	// behind.
	shell_ctx = talloc_named_const(nullptr, 0, "test shell");
	app_info.tall_ctx = shell_ctx;
	vty_init(&app_info);
	// If the shell kept the pointer instead of a copy, PrintVersionUsesTheCopiedAppInfo would see
	// "changed" and a climb would meet a null callback.
	app_info = {"changed", "changed", "changed", nullptr, nullptr, nullptr};

	install_element(CONFIG_NODE, &record_show_cmd);
	for (struct cmd_element &cmd : record_cmds)
		install_element(CONFIG_NODE, &cmd);
	install_element(CONFIG_NODE, &fail_cmd);
	install_element(CONFIG_NODE, &refuse_cmd);
	install_element(CONFIG_NODE, &inspect_cmd);
	install_element(CONFIG_NODE, &client_cmd);
	install_node(&client_node, write_clients);
	for (struct cmd_node &node : writerless_nodes)
		install_node(&node, nullptr);
	for (struct cmd_node &node : writer_nodes)
		install_node(&node, write_marker);
	install_element(CLIENT_NODE, &var_cmd);
	install_element(CLIENT_NODE, &client_show_cmd);
	install_element(CLIENT_NODE, &client_port_cmd);
	install_element(ISLAND_NODE, &island_cmd);
}

// All tests share one shell, whose nodes and commands are installed once, while clients, recorded
// calls and counters start afresh for each test.
class ShellTest : public testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		// SetUpTestSuite runs once for ShellTest and again for ShellDeathTest, which is the same
		// class. The static variable limits the set-up to the first run; a second one would
		// install the nodes again and panic.
		[[maybe_unused]] static bool ready = (set_up_shell(), true);
	}
	void SetUp() override
	{
		clients_ctx = talloc_named_const(nullptr, 0, "test clients");
		INIT_LLIST_HEAD(&clients);
		calls.clear();
		parent_calls = 0;
		// The clients live outside shell_ctx, so those a test creates do not alter this count.
		shell_blocks = talloc_total_blocks(shell_ctx);
	}
	void TearDown() override
	{
		/* Running lines leaves nothing behind in the shell's context. */
		EXPECT_EQ(talloc_total_blocks(shell_ctx), shell_blocks);
		// Leaves the list head pointing at freed clients until the next SetUp initialises it.
		talloc_free(clients_ctx);
	}

	// Returns null when no client has the name.
	struct test_client *client_named(const char *name)
	{
		struct test_client *c;
		llist_for_each_entry(c, &clients, list)
			if (strcmp(c->name, name) == 0)
				return c;
		return nullptr;
	}

	// Joins the names in list order, so a client with x and then y gives "x,y"; no variables give
	// an empty string.
	std::string var_names(const struct test_client *c)
	{
		std::string names;
		const struct test_var *v;
		llist_for_each_entry(v, &c->vars, list)
			names += (names.empty() ? "" : ",") + std::string(v->name);
		return names;
	}

	/* Reads `content` as a configuration file; returns its result, the stderr text in *err
	 * with the file's path replaced by "@". */
	int read_config(const std::string &content, std::string *err)
	{
		// The result is the full path that the shell puts in its reports, which the loop below
		// looks for.
		std::string path = dir.write("test.cfg", content);
		testing::internal::CaptureStderr();
		// The address of dir serves only as a recognisable pointer: ConfigFileRunsEveryLine
		// expects to find it in the terminal's priv.
		int result = vty_read_config_file(path.c_str(), &dir);
		*err = testing::internal::GetCapturedStderr();
		// Replaces every occurrence. The loop ends because the "@" put in cannot contain the path.
		for (size_t at; (at = err->find(path)) != std::string::npos;)
			err->replace(at, path.size(), "@");
		return result;
	}

	temp_dir dir;
	size_t shell_blocks = 0;
};

// One line run in CONFIG_NODE, with the status and the handler call it must lead to.
struct line_case {
	const char *line;
	enum cmd_status status;
	const char *ran; /* the recorded call, or "" when no handler ran */
	const char *why;
};

// Only the words matched by variables become arguments, so "pair x fixed" records "pair WORD
// fixed(x)". When two commands fit, the first word in which their syntaxes differ decides and the
// keyword wins there: "pair fixed fixed" fits both pair commands and runs "pair fixed WORD" with
// the second word as its argument.
const line_case line_cases[] = {
    {"show exact", CMD_STATUS_OK, "show exact()", "keywords match themselves"},
    {"show Exact", CMD_STATUS_NO_MATCH, "", "keywords are case-sensitive"},
    {"SHOW exact", CMD_STATUS_NO_MATCH, "", "also the first one"},
    {"sho exact", CMD_STATUS_NO_MATCH, "", "keywords are never abbreviated"},
    {"show", CMD_STATUS_INCOMPLETE, "", "the words are the start of a command"},
    {"show exact more", CMD_STATUS_NO_MATCH, "", "a word past the last token"},
    {"bogus", CMD_STATUS_NO_MATCH, "", "no command starts so"},
    {"name x-1.Y", CMD_STATUS_OK, "name WORD(x-1.Y)", "WORD takes any one word"},
    {"name", CMD_STATUS_INCOMPLETE, "", "WORD missing"},
    {"name x y", CMD_STATUS_NO_MATCH, "", "WORD takes one word only"},
    {"name #x", CMD_STATUS_OK, "name WORD(#x)", "'#' after the first word is no comment"},
    {"addr 10.0.0.1", CMD_STATUS_OK, "addr A.B.C.D(10.0.0.1)", "dotted address"},
    {"addr 255.255.255.255", CMD_STATUS_OK, "addr A.B.C.D(255.255.255.255)", "top parts"},
    {"addr 1.2.3", CMD_STATUS_BAD_ARGUMENT, "", "three parts are no address"},
    {"addr 256.1.1.1", CMD_STATUS_BAD_ARGUMENT, "", "a part above 255"},
    {"addr x1.2.3.4", CMD_STATUS_BAD_ARGUMENT, "", "leading garbage"},
    {"addr 1.2.3.4x", CMD_STATUS_BAD_ARGUMENT, "", "trailing garbage"},
    {"addr 1.2.3.4.5", CMD_STATUS_BAD_ARGUMENT, "", "five parts"},
    {"addr 0x1.2.3.4", CMD_STATUS_BAD_ARGUMENT, "", "no hex parts"},
    {"addr localhost", CMD_STATUS_BAD_ARGUMENT, "", "no name look-up"},
    {"addr", CMD_STATUS_INCOMPLETE, "", "address missing"},
    {"port 1", CMD_STATUS_OK, "port <1-65535>(1)", "lower bound"},
    {"port 65535", CMD_STATUS_OK, "port <1-65535>(65535)", "upper bound"},
    {"port 0080", CMD_STATUS_OK, "port <1-65535>(0080)", "leading zeros are digits too"},
    {"port 0", CMD_STATUS_BAD_ARGUMENT, "", "below the range"},
    {"port 65536", CMD_STATUS_BAD_ARGUMENT, "", "above the range"},
    {"port 99999999999999999999999999", CMD_STATUS_BAD_ARGUMENT, "", "long digits don't wrap"},
    {"port -1", CMD_STATUS_BAD_ARGUMENT, "", "no sign"},
    {"port +1", CMD_STATUS_BAD_ARGUMENT, "", "no plus sign either"},
    {"port 8x", CMD_STATUS_BAD_ARGUMENT, "", "digits only"},
    {"port 0x10", CMD_STATUS_BAD_ARGUMENT, "", "no hex"},
    {"big 18446744073709551615", CMD_STATUS_OK,
     "big <0-18446744073709551615>(18446744073709551615)", "the 64-bit maximum"},
    {"big 0", CMD_STATUS_OK, "big <0-18446744073709551615>(0)", "zero as lower bound"},
    {"big 18446744073709551616", CMD_STATUS_BAD_ARGUMENT, "", "one past 64 bits"},
    {"big 36893488147419103232", CMD_STATUS_BAD_ARGUMENT, "", "2^65 would wrap to 0"},
    {"echo a", CMD_STATUS_OK, "echo .TEXT(a)", ".TEXT with one word"},
    {"echo  a \t b   c ", CMD_STATUS_OK, "echo .TEXT(a,b,c)", "each .TEXT word apart"},
    {"echo", CMD_STATUS_INCOMPLETE, "", ".TEXT needs a word"},
    {"run job ls -l /", CMD_STATUS_OK, "run NAME .TEXT(job,ls,-l,/)", "words before .TEXT"},
    {"run job", CMD_STATUS_INCOMPLETE, "", ".TEXT missing after NAME"},
    {"set default", CMD_STATUS_OK, "set default()", "a keyword beats a variable"},
    {"set other", CMD_STATUS_OK, "set WORD(other)", "the variable takes the rest"},
    {"pair fixed fixed", CMD_STATUS_OK, "pair fixed WORD(fixed)", "the first differing word"},
    {"pair x fixed", CMD_STATUS_OK, "pair WORD fixed(x)", "only one command matches"},
    {"pair x y", CMD_STATUS_NO_MATCH, "", "a keyword of each fails"},
    {"peer gw 1.2.3.4 80", CMD_STATUS_OK, "peer NAME A.B.C.D <1-65535>(gw,1.2.3.4,80)",
     "all kinds"},
    {"peer gw 1.2.3 80", CMD_STATUS_BAD_ARGUMENT, "", "a bad argument amid good ones"},
    {"peer gw 1.2.3", CMD_STATUS_BAD_ARGUMENT, "", "a bad argument beats incomplete"},
    {"peer gw 1.2.3.4", CMD_STATUS_INCOMPLETE, "", "port missing"},
    {"slot 5", CMD_STATUS_OK, "slot <1-10>(5)", "disjoint variables pick by value"},
    {"slot 15", CMD_STATUS_OK, "slot <11-20>(15)", "the second range"},
    {"slot 1.2.3.4", CMD_STATUS_OK, "slot A.B.C.D(1.2.3.4)", "the address"},
    {"slot 25", CMD_STATUS_BAD_ARGUMENT, "", "no variable takes it"},
    {"\t  name x\r\n", CMD_STATUS_OK, "name WORD(x)", "leading blanks and a CRLF end"},
    {"\vname\fx", CMD_STATUS_OK, "name WORD(x)", "vertical tab and form feed are white space"},
    {"", CMD_STATUS_OK, "", "empty line"},
    {" \t\r\n", CMD_STATUS_OK, "", "white space only"},
    {"! show exact", CMD_STATUS_OK, "", "'!' comment"},
    {"!show exact", CMD_STATUS_OK, "", "comment without blank"},
    {"  # show exact", CMD_STATUS_OK, "", "'#' comment after blanks"},
};

TEST_F(ShellTest, LinesMatchTokensAsTheirKindsAllow)
{
	for (const line_case &c : line_cases) {
		SCOPED_TRACE(testing::Message() << '"' << c.line << "\": " << c.why);
		calls.clear();
		// The fields are type, node, index, output and the caller's pointer. A new terminal for
		// each line keeps one case from moving the node for the next.
		struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, stderr, nullptr};
		EXPECT_EQ(vty_execute_line(&vty, c.line), c.status);
		EXPECT_EQ(calls,
		          *c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{});
		// None of these commands enters another node, and a line that fails must not move the
		// terminal either.
		EXPECT_EQ(vty.node, CONFIG_NODE);
	}
}

TEST_F(ShellTest, FailingHandlerGivesFailedAfterItsMessage)
{
	shell_terminal term(VTY_TERM);
	EXPECT_EQ(term.run("fail"), CMD_STATUS_FAILED);
	// The line ends in CR LF because the terminal is a VTY_TERM; the same message in a file report
	// ends in a plain newline.
	EXPECT_EQ(term.printed(), "fail handler says no\r\n");
}

TEST_F(ShellTest, LinesClimbToTheNodeThatHasTheCommand)
{
	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, stderr, nullptr};
	ASSERT_EQ(vty_execute_line(&vty, "client c1"), CMD_STATUS_OK);
	ASSERT_EQ(vty_execute_line(&vty, "var x"), CMD_STATUS_OK);
	struct test_client *c1 = client_named("c1");
	ASSERT_TRUE(c1);

	/* From the variable node, "var" climbs to the client node, where the index is c1 again. */
	EXPECT_EQ(vty_execute_line(&vty, "var y"), CMD_STATUS_OK);
	EXPECT_EQ(vty.node, VAR_NODE);
	auto *y = static_cast<struct test_var *>(vty.index);
	EXPECT_STREQ(y->name, "y");
	EXPECT_EQ(y->owner, c1);
	EXPECT_EQ(var_names(c1), "x,y");
	// One step, from the variable node to the client node, where "var" is installed.
	EXPECT_EQ(parent_calls, 1);

	/* "client" climbs two nodes. */
	EXPECT_EQ(vty_execute_line(&vty, "client c2"), CMD_STATUS_OK);
	EXPECT_EQ(vty.node, CLIENT_NODE);
	EXPECT_EQ(vty.index, client_named("c2"));
	// Two more steps on top of the one above: from the variable node to the client node and on to
	// CONFIG_NODE.
	EXPECT_EQ(parent_calls, 3);

	/* The client node's own "show exact" wins over CONFIG_NODE's. */
	EXPECT_EQ(vty_execute_line(&vty, "show exact"), CMD_STATUS_OK);
	// The terminal is in the client node after "client c2", so the command is found without a
	// climb. Neither "client" nor "var" records a call, so this is the only entry.
	EXPECT_EQ(calls, std::vector<std::string>{"client show"});
}

TEST_F(ShellTest, FailedClimbRestoresNodeAndIndex)
{
	// Only the address matters. No handler runs in this test, so the zeroed list heads are never
	// walked.
	struct test_client owner {
	};
	struct test_var var {
	};
	var.owner = &owner;
	const struct {
		const char *line;
		enum cmd_status status;
	} cases[] = {
	    {"bogus", CMD_STATUS_NO_MATCH},
	    {"var", CMD_STATUS_INCOMPLETE},          /* met in the client node */
	    {"addr 1.2.3", CMD_STATUS_BAD_ARGUMENT}, /* met in CONFIG_NODE */
	    {"port 0", CMD_STATUS_INCOMPLETE},       /* the nearer node's failure wins */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		parent_calls = 0;
		// Starts in the lowest node, so that a line has to pass the client node and CONFIG_NODE
		// before it fails for good.
		struct vty vty = {VTY_FILE, VAR_NODE, &var, stderr, nullptr};
		EXPECT_EQ(vty_execute_line(&vty, c.line), c.status);
		EXPECT_EQ(vty.node, VAR_NODE);
		EXPECT_EQ(vty.index, &var);
		// A failure in a near node does not end the search, since a parent may still have a full
		// match. So "port 0", incomplete in the client node, is tried in CONFIG_NODE as well
		// before the first failure is returned.
		EXPECT_EQ(parent_calls, 2);
	}
	EXPECT_TRUE(calls.empty());
}

TEST_F(ShellTest, ClimbStopsAtTopAtNonConfigNodesAndAtStuckParents)
{
	// Never read; its address is an index that the shell must hand back unchanged.
	int marker;
	const struct {
		int node;
		int parent_calls;
		const char *why;
	} cases[] = {
	    {CONFIG_NODE, 0, "the top has no parent"},
	    {ISLAND_NODE, 0, "no configuration node"},
	    {STUCK_NODE, 1, "the callback leaves the node"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		parent_calls = 0;
		struct vty vty = {VTY_FILE, c.node, &marker, stderr, nullptr};
		// CONFIG_NODE has "show exact", so a climb that wrongly got there would succeed and be
		// noticed. In CONFIG_NODE itself the line would match at once, so an unknown word is used
		// there.
		EXPECT_EQ(vty_execute_line(&vty, c.node == CONFIG_NODE ? "bogus" : "show exact"),
		          CMD_STATUS_NO_MATCH);
		EXPECT_EQ(vty.node, c.node);
		EXPECT_EQ(vty.index, &marker);
		EXPECT_EQ(parent_calls, c.parent_calls);
	}
	// Being cut off from its parent does not keep a node from running its own commands.
	struct vty vty = {VTY_FILE, ISLAND_NODE, nullptr, stderr, nullptr};
	EXPECT_EQ(vty_execute_line(&vty, "island"), CMD_STATUS_OK);
	EXPECT_EQ(calls, std::vector<std::string>{"island"});
}

TEST_F(ShellTest, ConfigFileRunsEveryLine)
{
	std::string err;
	// The lines are written so that the climbs matter: "var y" follows "var x" in the variable
	// node, "client c2" climbs two nodes and so does "inspect". The last line has no newline and
	// must run all the same.
	EXPECT_EQ(read_config("! comment\n"
	                      "\n"
	                      "   \t\n"
	                      "client c1\r\n"
	                      " var x\r\n"
	                      "\t\tvar y\n"
	                      "# between\n"
	                      "client c2\n"
	                      "  var z\n"
	                      "inspect\n"
	                      "show exact",
	                      &err),
	          0);
	EXPECT_EQ(err, "");
	ASSERT_TRUE(client_named("c1") && client_named("c2"));
	EXPECT_EQ(var_names(client_named("c1")), "x,y");
	EXPECT_EQ(var_names(client_named("c2")), "z");
	EXPECT_EQ(calls, std::vector<std::string>{"show exact()"});
	/* The terminal: a file's, writing to standard error, with the caller's pointer, and back
	 * in CONFIG_NODE through the climb from the variable node. */
	EXPECT_EQ(seen_vty.type, VTY_FILE);
	EXPECT_EQ(seen_vty.out, stderr);
	EXPECT_EQ(seen_vty.priv, &dir);
	EXPECT_EQ(seen_vty.node, CONFIG_NODE);
	// test_go_parent clears the index on the way out of the client node, so "inspect" must not see
	// the variable or the client.
	EXPECT_EQ(seen_vty.index, nullptr);
}

TEST_F(ShellTest, ConfigFileTakesLongLines)
{
	// Two kinds of length are tried: one word of 100000 characters, and a line of 30000 words that
	// each become an argument.
	std::string word(100000, 'x');
	std::string words;
	for (int i = 0; i < 30000; i++)
		words += " w";
	std::string err;
	ASSERT_EQ(read_config("name " + word + "\necho" + words + "\n", &err), 0);
	EXPECT_EQ(err, "");
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0], "name WORD(" + word + ")");
	// 30000 words of one letter and the 29999 commas between them make 59999 characters, which is
	// 30000 * 2 - 1.
	EXPECT_EQ(calls[1].size(), strlen("echo .TEXT()") + 30000 * 2 - 1);

	EXPECT_LT(read_config("bogus " + word + "\n", &err), 0);
	EXPECT_EQ(err, "@:1: unknown command: bogus " + word + "\n");
}

struct failing_file_case {
	// A std::string and not a character pointer, because one case has a NUL byte in the middle,
	// where a pointer's text would end.
	std::string content;
	const char *err; /* "@" stands for the file's path */
	const char *why;
};

TEST_F(ShellTest, FailingLineIsReportedAndEndsTheRead)
{
	const failing_file_case cases[] = {
	    {"show exact\nbogus words\nshow exact\n", "@:2: unknown command: bogus words\n",
	     "unknown; later lines don't run"},
	    {"\n! c\n  show\r\n", "@:3: incomplete command:   show\n",
	     "line numbers count blank and comment lines; the line end is cut"},
	    {"port 65536\n", "@:1: invalid argument '65536' for <1-65535>: port 65536\n",
	     "out of range"},
	    {"peer gw 1.2.3 80\n", "@:1: invalid argument '1.2.3' for A.B.C.D: peer gw 1.2.3 80\n",
	     "malformed address"},
	    {"slot 25\n", "@:1: invalid argument '25' for <1-10>: slot 25\n",
	     "the first command installed that refuses the word"},
	    {"echo a\nfail\nshow exact\n", "fail handler says no\n@:2: command failed: fail\n",
	     "the handler's own message comes first"},
	    {"show exact\nsh\0ow exact\n"s, "@:2: NUL byte in line\n", "NUL byte"},
	    {"client c1\n var x\n var\n", "@:3: incomplete command:  var\n",
	     "incomplete in the parent node"},
	    {"client c1\n bogus\n", "@:2: unknown command:  bogus\n", "unknown in every node"},
	    {"client c1\n addr 1.2.3\n", "@:2: invalid argument '1.2.3' for A.B.C.D:  addr 1.2.3\n",
	     "bad argument after a climb to the top"},
	    {"client c1\n port 0\n", "@:2: incomplete command:  port 0\n",
	     "the failure in the nearer node wins over the parent's bad argument"},
	    {"peer gw 1.2.3 0\n", "@:1: invalid argument '1.2.3' for A.B.C.D: peer gw 1.2.3 0\n",
	     "the first of two bad arguments"},
	    {"name\tx\ty\n", "@:1: unknown command: name\\x09x\\x09y\n",
	     "the line as written, its control bytes escaped"},
	    {"bogus\x1b[2J\r<0>x\xff\n", "@:1: unknown command: bogus\\x1b[2J\\x0d<0>x\\xff\n",
	     "no byte of the file starts a line or a terminal sequence of its own"},
	    {"refuse a\x1b[2J\xff\n",
	     "refused a\\x1b[2J\\xff\n@:1: command failed: refuse a\\x1b[2J\\xff\n",
	     "what a handler quotes from the line is escaped too"},
	};
	for (const failing_file_case &c : cases) {
		SCOPED_TRACE(c.why);
		calls.clear();
		std::string err;
		EXPECT_LT(read_config(c.content, &err), 0);
		EXPECT_EQ(err, c.err);
		// No case has more than one recording line before the one that fails, so a second entry
		// would mean that the read went on after the failure.
		EXPECT_LE(calls.size(), 1u);
	}
}

TEST_F(ShellTest, UnreadableConfigFileFails)
{
	std::string missing = dir.file("missing.cfg");
	testing::internal::CaptureStderr();
	EXPECT_LT(vty_read_config_file(missing.c_str(), nullptr), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          missing + ": cannot open: No such file or directory\n");

	testing::internal::CaptureStderr();
	// A directory can be opened for reading, and only the read itself fails, so this reaches the
	// second kind of report.
	EXPECT_LT(vty_read_config_file(dir.path().c_str(), nullptr), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          dir.path() + ": cannot read: Is a directory\n");
}

TEST_F(ShellTest, WritersRunInNodeIdOrder)
{
	// Starts as a failure, so that the 0 expected below has to come from the call.
	int result = -1;
	// The nodes were installed as 60, 45 and 50, so this order can only come from their ids. The
	// client node's writer runs too but prints nothing, because there are no clients.
	EXPECT_EQ(written_config(&result), "! node 45\n! node 50\n! node 60\n");
	EXPECT_EQ(result, 0);

	/* Every writer runs; the first failure is the result. */
	writer_result[50] = 3;
	writer_result[60] = 4;
	EXPECT_EQ(written_config(&result), "! node 45\n! node 50\n! node 60\n");
	// The value from node 50, not the 4 that node 60 returns after it.
	EXPECT_EQ(result, 3);
	// The table outlives the test, and WrittenConfigReadsBackToTheSame expects 0 from the writers.
	writer_result[50] = writer_result[60] = 0;
}

TEST_F(ShellTest, WrittenConfigReadsBackToTheSame)
{
	std::string err;
	// Client b is entered twice. The second time must find the first entry, so z joins x and y and
	// b stays ahead of a in the output.
	ASSERT_EQ(read_config("client b\n var x\n var y\nclient a\nclient b\n  var z\n", &err), 0);
	int result = -1;
	std::string written = written_config(&result);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(written, "client b\n var x\n var y\n var z\nclient a\n"
	                   "! node 45\n! node 50\n! node 60\n");

	// Frees the clients but keeps the context, which TearDown still has to free. The list head
	// then points at freed memory and must be initialised before the next line runs.
	talloc_free_children(clients_ctx);
	INIT_LLIST_HEAD(&clients);
	// The marker lines in the text start with '!' and are skipped as comments.
	ASSERT_EQ(read_config(written, &err), 0);
	EXPECT_EQ(err, "");
	EXPECT_EQ(written_config(&result), written);
}

TEST_F(ShellTest, VtyOutEndsLinesByTerminalType)
{
	const struct {
		enum vty_type type;
		const char *text;
	} cases[] = {{VTY_TERM, "42\r\n"}, {VTY_FILE, "42\n"}};
	for (const auto &c : cases) {
		shell_terminal out(c.type);
		struct vty *vty = &out.vty; /* the name VTY_NEWLINE looks at */
		// The result is the number of characters written, line end included: 4 for "42" with CR LF
		// and 3 with a plain newline.
		EXPECT_EQ(vty_out(vty, "%d%s", 42, VTY_NEWLINE), (int)strlen(c.text));
		EXPECT_EQ(out.printed(), c.text);
	}
}

TEST_F(ShellTest, PrintVersionUsesTheCopiedAppInfo)
{
	testing::internal::CaptureStdout();
	print_version(0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "hwtest 9.8.7\n");
	testing::internal::CaptureStdout();
	print_version(1);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "hwtest 9.8.7\nCopyright line one\r\nline two\r\n");
}

TEST(ArgvConcat, JoinsFromShiftWithSingleBlanks)
{
	const char *argv[] = {"a", "bb", "c d", ""};
	// argc counts the words and shift is the index of the first one joined. A shift at or past
	// argc, such as 7 of 3, gives an empty string and not null.
	const struct {
		int argc, shift;
		const char *joined;
	} cases[] = {
	    {3, 0, "a bb c d"}, {3, 1, "bb c d"}, {3, 2, "c d"},  {3, 3, ""},
	    {3, 7, ""},         {0, 0, ""},       {4, 2, "c d "}, /* an empty word keeps its blank
	                                                           */
	};
	for (const auto &c : cases) {
		char *joined = argv_concat(argv, c.argc, c.shift);
		ASSERT_TRUE(joined);
		EXPECT_STREQ(joined, c.joined) << c.argc << " " << c.shift;
		// The result has no talloc parent, so nothing else frees it and the caller must.
		EXPECT_EQ(talloc_parent(joined), nullptr);
		// The block is exactly the text and its terminator: "c d " with its last blank takes 5
		// bytes.
		EXPECT_EQ(talloc_get_size(joined), strlen(c.joined) + 1);
		talloc_free(joined);
	}
}

using ShellDeathTest = ShellTest;

// The alias gives these tests a suite name ending in DeathTest, which GoogleTest runs before the
// other suites.
TEST_F(ShellDeathTest, UnparsableSyntaxPanics)
{
	const char *syntaxes[] = {
	    "",
	    "   ",     /* no token */
	    "a <5-1>", /* reversed range */
	    "a <1-x>",
	    "a <1-10", /* malformed ranges */
	    "a <1->",
	    "a <-1-10>",                  /* missing or negative bound */
	    "a <1-99999999999999999999>", /* bound beyond 64 bits */
	    "a .TEXT b",                  /* .TEXT not last */
	    "a .text",
	    "a .", /* .TEXT needs an upper-case name */
	    "a [opt]",
	    "a (x|y)", /* forms not supported */
	    "a Name",
	    "Show", /* mixed case: neither keyword nor variable */
	    "a <1-10>x",
	    "a b.c", /* stray characters */
	};
	for (const char *syntax : syntaxes) {
		struct cmd_element cmd = {syntax, record, ""};
		// The statement runs in a child process, so the shell that the tests share never receives
		// the command. The expected text names the assertion, so a panic for another reason does
		// not pass.
		EXPECT_DEATH(install_element(CONFIG_NODE, &cmd), "Assert failed syntax_valid")
		    << syntax;
	}
}

TEST_F(ShellDeathTest, CommandsThatCouldTiePanic)
{
	const char *syntaxes[] = {
	    "show exact",     /* the same command twice */
	    "name HOST",      /* a variable like WORD */
	    "slot <10-11>",   /* overlaps both ranges */
	    "echo WORD WORD", /* .TEXT takes two words as well */
	    "echo WORD .TEXT", "peer NAME .TEXT", "big <5-5>",
	};
	for (const char *syntax : syntaxes) {
		struct cmd_element cmd = {syntax, record, ""};
		EXPECT_DEATH(install_element(CONFIG_NODE, &cmd), "Assert failed !commands_can_tie")
		    << syntax;
	}
}

TEST_F(ShellDeathTest, UnknownNodesPanic)
{
	// A well-formed syntax that resembles no installed command, so the node id is the only thing
	// left to panic about.
	struct cmd_element cmd = {"fresh", record, ""};
	EXPECT_DEATH(install_element(UNINSTALLED_NODE, &cmd), "Assert failed");
	EXPECT_DEATH(install_element(-1, &cmd), "Assert failed");
	EXPECT_DEATH(install_element(VTY_NODE_MAX, &cmd), "Assert failed");

	// CONFIG_NODE is already installed and must not be installed twice; VTY_NODE_MAX is the first
	// id past the valid ones.
	struct cmd_node again = {CONFIG_NODE, "%s# ", 1}, too_big = {VTY_NODE_MAX, "%s# ", 1};
	EXPECT_DEATH(install_node(&again, nullptr), "Assert failed");
	EXPECT_DEATH(install_node(&too_big, nullptr), "Assert failed");

	// A terminal that stands in a node nobody installed is refused when it runs a line, before any
	// climb could help it.
	struct vty vty = {VTY_FILE, UNINSTALLED_NODE, nullptr, stderr, nullptr};
	EXPECT_DEATH(vty_execute_line(&vty, "show exact"), "Assert failed");
}

TEST_F(ShellDeathTest, ParentLoopPanics)
{
	// Neither loop node has the command, and each call of test_go_parent leads to the other one,
	// so the line would climb forever without the asserted limit.
	struct vty vty = {VTY_FILE, LOOP_A_NODE, nullptr, stderr, nullptr};
	EXPECT_DEATH(vty_execute_line(&vty, "bogus"), "Assert failed climbs <= VTY_NODE_MAX");
}

} // namespace
