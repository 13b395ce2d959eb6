/* Name index: finds a record by its exact, case-sensitive name, or by a number, without walking
 * a list. */
#pragma once

#include <cstddef>
#include <cstdint>

struct name_slot;

/* An index of records by name (or by number: one index holds one kind), empty when zeroed. It keeps
 * the records' own name texts, which must live as long as their entries; the records and their
 * lists stay the caller's. Its table exists only while it holds an entry, so an emptied index
 * leaves no allocation behind. */
struct name_index {
	struct name_slot *slots; /* null while empty */
	size_t mask;             /* number of slots - 1 */
	size_t used;
};

/* The record filed under `name`, or null. */
void *name_index_find(const struct name_index *index, const char *name);
/* Files `record` under `name`, which the index must not hold yet; the table is allocated under
 * the talloc context `ctx`. */
void name_index_add(struct name_index *index, const void *ctx, const char *name, void *record);
/* Drops the entry of `name`, if there is one. */
void name_index_del(struct name_index *index, const char *name);
/* The same by a number instead of a name. */
void *name_index_find_number(const struct name_index *index, int64_t number);
void name_index_add_number(struct name_index *index, const void *ctx, int64_t number, void *record);
void name_index_del_number(struct name_index *index, int64_t number);
