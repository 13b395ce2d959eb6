/* Tests of the name index against a std::map fed the same random additions and removals: every
 * name is found exactly while filed, and an emptied index holds no memory. */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <talloc.h>

#include "name_index.h"

namespace
{

TEST(NameIndex, FollowsAMapThroughRandomAddsAndDropsAndEmptiesCompletely)
{
	void *ctx = talloc_new(nullptr);
	struct name_index index = {};
	/* The names live in the map's nodes, which stay put while their entries exist. */
	std::map<std::string, int> filed;
	int records[64];
	std::mt19937 gen(7);

	for (unsigned step = 0; step < 20000; step++) {
		/* Few names, so that adds and drops meet the same runs of slots again and again. */
		const std::string name = "v" + std::to_string(gen() % 3000);
		auto at = filed.find(name);
		if (at == filed.end()) {
			at = filed.emplace(name, (int)(gen() % 64)).first;
			name_index_add(&index, ctx, at->first.c_str(), &records[at->second]);
		} else if (gen() % 2) {
			name_index_del(&index, name.c_str());
			filed.erase(at);
		}
		if (step % 1000 == 0) {
			for (unsigned n = 0; n < 3000; n++) {
				const std::string probe = "v" + std::to_string(n);
				const auto f = filed.find(probe);
				ASSERT_EQ(name_index_find(&index, probe.c_str()),
				          f == filed.end() ? nullptr : &records[f->second])
				    << probe << " at step " << step;
			}
		}
	}
	EXPECT_EQ(name_index_find(&index, "V1"), nullptr) << "names compare exactly";
	name_index_del(&index, "never filed");

	while (!filed.empty()) {
		name_index_del(&index, filed.begin()->first.c_str());
		filed.erase(filed.begin());
	}
	EXPECT_EQ(index.slots, nullptr);
	EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "the emptied table is freed";
	talloc_free(ctx);
}

} // namespace
