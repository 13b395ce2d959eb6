/* Test helper: the children of a report's "netdev" node as text, one device per line. */
#pragma once

#include <string>

#include "value_node.h"

/* "name#idx leaf=value ..." for each device node, in order. */
inline std::string render_devices(const struct value_node *devices)
{
	const struct value_node *dev, *leaf;
	std::string s;

	llist_for_each_entry(dev, &devices->children, list) {
		s += std::string(dev->name) + "#" + std::to_string(dev->idx);
		llist_for_each_entry(leaf, &dev->children, list) {
			s += std::string(" ") + leaf->name + "=" +
			     (leaf->value ? leaf->value : "(null)");
		}
		s += "\n";
	}
	return s;
}
