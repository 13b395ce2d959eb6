/* Intrusive circular doubly linked list: the head and each entry's first field `list`. */
#pragma once

#include <cstddef>

struct llist_head {
	struct llist_head *next, *prev;
};

/* Links an unlinked entry is left with, so that a stale walk faults at a recognisable address. */
#define LLIST_POISON1 ((struct llist_head *)0x100100)
#define LLIST_POISON2 ((struct llist_head *)0x200200)

/* Makes `head` an empty list: it points to itself both ways. */
static inline void INIT_LLIST_HEAD(struct llist_head *head)
{
	head->next = head;
	head->prev = head;
}

/* Appends `entry` at the tail of the list `head`. */
static inline void llist_add_tail(struct llist_head *entry, struct llist_head *head)
{
	struct llist_head *last = head->prev;

	entry->next = head;
	entry->prev = last;
	last->next = entry;
	head->prev = entry;
}

/* Unlinks `entry` from its list and poisons its links. */
static inline void llist_del(struct llist_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	entry->next = LLIST_POISON1;
	entry->prev = LLIST_POISON2;
}

/* True when the list holds no entry. */
static inline bool llist_empty(const struct llist_head *head)
{
	return head->next == head;
}

/* Number of entries, by a walk from the head's next pointer back to the head. */
static inline unsigned int llist_count(const struct llist_head *head)
{
	unsigned int n = 0;

	for (const struct llist_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

/* The record that embeds the list entry `ptr` as its field `member`. */
#define llist_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Walks the records of a list in order; the body must not unlink `pos`. */
#define llist_for_each_entry(pos, head, member)                                                    \
	for (pos = llist_entry((head)->next, __typeof__(*pos), member); &pos->member != (head);    \
	     pos = llist_entry(pos->member.next, __typeof__(*pos), member))

/* Walks the records of a list in order; the body may unlink and free `pos`. */
#define llist_for_each_entry_safe(pos, n, head, member)                                            \
	for (pos = llist_entry((head)->next, __typeof__(*pos), member),                            \
	    n = llist_entry(pos->member.next, __typeof__(*pos), member);                           \
	     &pos->member != (head);                                                               \
	     pos = n, n = llist_entry(n->member.next, __typeof__(*n), member))
