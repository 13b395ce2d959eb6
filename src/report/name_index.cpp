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

	for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		hash = (hash ^ *p) * 0x100000001b3u;
	return hash;
}

/* The key of every number entry. A number's hash is the number times an odd constant, which maps
 * numbers to hashes one to one: equal hashes are equal numbers. */
static const char number_key[] = "";

static uint64_t number_hash(int64_t number)
{
	return (uint64_t)number * 0x9e3779b97f4a7c15u;
}

/* The slot that holds `key`, or the free slot where the probe for it ends. */
static size_t name_index_probe(const struct name_index *index, const char *key, uint64_t hash)
{
	size_t i = hash & index->mask;

	while (index->slots[i].name &&
	       (index->slots[i].hash != hash ||
	        (key != number_key && strcmp(index->slots[i].name, key) != 0)))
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

static void *name_index_find_key(const struct name_index *index, const char *key, uint64_t hash)
{
	if (!index->slots)
		return nullptr;
	return index->slots[name_index_probe(index, key, hash)].record;
}

static void name_index_add_key(struct name_index *index, const void *ctx, const char *key,
                               uint64_t hash, void *record)
{
	if (!index->slots || (index->used + 1) * 2 > index->mask + 1)
		name_index_grow(index, ctx);
	struct name_slot *slot = &index->slots[name_index_probe(index, key, hash)];
	VORN_ASSERT(!slot->name);
	*slot = {key, record, hash};
	index->used++;
}

/* Empties the slot and moves back every later entry of the same run that its probe would no
 * longer reach, so that no probe stops early at the hole. */
static void name_index_del_key(struct name_index *index, const char *key, uint64_t hash)
{
	if (!index->slots)
		return;
	size_t hole = name_index_probe(index, key, hash);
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

void *name_index_find(const struct name_index *index, const char *name)
{
	return name_index_find_key(index, name, name_hash(name));
}

void name_index_add(struct name_index *index, const void *ctx, const char *name, void *record)
{
	name_index_add_key(index, ctx, name, name_hash(name), record);
}

void name_index_del(struct name_index *index, const char *name)
{
	name_index_del_key(index, name, name_hash(name));
}

void *name_index_find_number(const struct name_index *index, int64_t number)
{
	return name_index_find_key(index, number_key, number_hash(number));
}

void name_index_add_number(struct name_index *index, const void *ctx, int64_t number, void *record)
{
	name_index_add_key(index, ctx, number_key, number_hash(number), record);
}

void name_index_del_number(struct name_index *index, int64_t number)
{
	name_index_del_key(index, number_key, number_hash(number));
}
