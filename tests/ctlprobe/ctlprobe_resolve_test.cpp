/* End-to-end tests of ctlprobe with host names, in a private network namespace with only lo, a
 * private /etc and a name server of the test's own: the look-up is bounded like every other wait,
 * and a dotted address asks no name server. */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ctrl_peer.h"
#include "private_dns.h"
#include "process.h"

namespace
{

class ctlprobe_resolve : public private_dns_test
{
      protected:
	void prepare() override
	{
		dns->add("gw.example", "127.0.0.1");
		peer = std::make_unique<ctrl_peer>();
		peer->set("uptime", "42");
	}

	std::unique_ptr<ctrl_peer> peer;
};

TEST_F(ctlprobe_resolve, LookUpIsBoundedAndItsFailureNamed)
{
	struct resolve_case {
		const char *why;
		const char *host;
		const char *out;
		const char *err; /* after "CTRL HOST:PORT error: " */
		dns_peer::mode_type mode;
		int status;
		bool asks; /* the name server gets a query */
	};
	const resolve_case cases[] = {
	    {"the name resolves", "gw.example", "42\n", nullptr, dns_peer::ANSWER, 0, true},
	    {"a silent name server: ends at the time-out", "gw.example", "",
	     "resolving host: Timeout while contacting DNS servers\n", dns_peer::SILENT, 1, true},
	    {"no such name", "nosuch.example", "", "resolving host: Domain name not found\n",
	     dns_peer::ANSWER, 1, true},
	    {"a dotted address needs no name server", "127.0.0.1", "42\n", nullptr,
	     dns_peer::SILENT, 0, false},
	};

	for (const resolve_case &c : cases) {
		SCOPED_TRACE(c.why);
		const std::string port = std::to_string(peer->port());
		const unsigned queries = dns->queries();
		dns->set_mode(c.mode);

		/* Far more than the one-second time-out, far less than the resolver's defaults. */
		const run_result r = run_program({CTLPROBE_BIN, c.host, port, "get", "uptime"}, 4s);
		EXPECT_FALSE(r.timed_out);
		EXPECT_TRUE(r.exited && r.status == c.status) << r.status << " " << r.err;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err,
		          c.err ? "CTRL " + std::string(c.host) + ":" + port + " error: " + c.err
		                : "");
		EXPECT_EQ(dns->queries() > queries, c.asks);
	}
}

} // namespace
