/* Name index: a hash table with linear probing over a power-of-two number of slots, kept at most
 * half full, so that finding, adding and dropping a name take constant time on average. */
#include "name_index.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <talloc.h>

#include "vorn/panic.h"

struct name_slot {
	const char *name; /* null for a free slot */
	void *record;
	uint64_t hash;
};

static constexpr size_t NAME_INDEX_FIRST_SLOTS = 16;

/* FNV-1a over the name's bytes. */
static uint64_t name_hash(const char *name)
{
	uint64_t hash = 0xcbf29ce484222325u;

	for (const unsigned char *p = (const unsigned char *)name; *p; p++)
		hash = (hash ^ *p) * 0x100000001b3u;
	return hash;
}

/* The slot that holds `name`, or the free slot where the probe for it ends. */
static size_t name_index_probe(const struct name_index *index, const char *name, uint64_t hash)
{
	size_t i = hash & index->mask;

	while (index->slots[i].name &&
	       (index->slots[i].hash != hash || strcmp(index->slots[i].name, name) != 0))
		i = (i + 1) & index->mask;
	return i;
}

static void name_index_grow(struct name_index *index, const void *ctx)
{
	struct name_slot *old = index->slots;
	const size_t old_slots = old ? index->mask + 1 : 0;
	const size_t slots = old ? old_slots * 2 : NAME_INDEX_FIRST_SLOTS;

	index->slots = talloc_zero_array(ctx, struct name_slot, slots);
	VORN_ASSERT(index->slots);
	index->mask = slots - 1;
	for (size_t i = 0; i < old_slots; i++) {
		if (old[i].name)
			index->slots[name_index_probe(index, old[i].name, old[i].hash)] = old[i];
	}
	talloc_free(old);
}

void *name_index_find(const struct name_index *index, const char *name)
{
	if (!index->slots)
		return nullptr;
	return index->slots[name_index_probe(index, name, name_hash(name))].record;
}

void name_index_add(struct name_index *index, const void *ctx, const char *name, void *record)
{
	const uint64_t hash = name_hash(name);

	if (!index->slots || (index->used + 1) * 2 > index->mask + 1)
		name_index_grow(index, ctx);
	struct name_slot *slot = &index->slots[name_index_probe(index, name, hash)];
	VORN_ASSERT(!slot->name);
	*slot = {name, record, hash};
	index->used++;
}

/* Empties the slot and moves back every later entry of the same run that its probe would no
 * longer reach, so that no probe stops early at the hole. */
void name_index_del(struct name_index *index, const char *name)
{
	if (!index->slots)
		return;
	size_t hole = name_index_probe(index, name, name_hash(name));
	if (!index->slots[hole].name)
		return;
	index->slots[hole] = {};
	if (--index->used == 0) {
		talloc_free(index->slots);
		*index = {};
		return;
	}
	for (size_t i = (hole + 1) & index->mask; index->slots[i].name; i = (i + 1) & index->mask) {
		const size_t home = index->slots[i].hash & index->mask;
		/* The entry stays when its home lies cyclically after the hole, up to its slot. */
		const bool stays =
		    hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
		if (stays)
			continue;
		index->slots[hole] = index->slots[i];
		index->slots[i] = {};
		hole = i;
	}
}
