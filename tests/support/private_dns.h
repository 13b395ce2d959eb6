/* Test helper: the fixture of the name-resolution tests. Each test runs in a private network
 * namespace that has only lo, under a private /etc whose resolver asks only the local name server
 * `dns`, which the fixture starts. A derived fixture does the rest of its set-up in prepare(),
 * which runs inside the namespace once the name server is up. */
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "dns_peer.h"
#include "netns.h"
#include "private_etc.h"

class private_dns_test : public testing::Test
{
      protected:
	void SetUp() override
	{
		REQUIRE_NETNS();
		ASSERT_EQ(enter_private_netns(), "");
		ASSERT_EQ(enter_private_etc_with_local_dns(), "");
		/* Made only now, in the private namespace. */
		dns = std::make_unique<dns_peer>();
		ASSERT_TRUE(dns->bound());
		prepare();
	}
	virtual void prepare() {}

	std::unique_ptr<dns_peer> dns;
};
