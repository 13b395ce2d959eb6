/* Judges the figures of a soak run given as text: a header line "LABEL NAME:SLACK ...", then one
 * line per sample "LABEL VALUE ..."; the argument is the number of warm-up samples. Exits 0 when
 * every column is flat, 1 when one grows, 2 on bad input. */
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "soak_figures.h"

int main(int argc, char **argv)
{
	std::vector<soak_column> columns;
	std::vector<soak_row> rows;
	std::string line, word;

	if (argc != 2) {
		std::cerr << "Usage: soak_judge WARMUP_SAMPLES < figures\n";
		return 2;
	}
	if (!std::getline(std::cin, line))
		return 2;
	std::istringstream header(line);
	header >> word; /* the label column's title */
	while (header >> word) {
		const size_t colon = word.find(':');
		if (colon == std::string::npos)
			return 2;
		columns.push_back({word.substr(0, colon), atol(word.c_str() + colon + 1)});
	}
	while (std::getline(std::cin, line)) {
		std::istringstream in(line);
		soak_row row;
		long v;

		if (!(in >> row.label))
			continue;
		while (in >> v)
			row.values.push_back(v);
		if (row.values.size() != columns.size()) {
			std::cerr << "soak_judge: sample '" << line << "' has " << row.values.size()
			          << " values, not " << columns.size() << "\n";
			return 2;
		}
		rows.push_back(row);
	}
	return soak_judge(stdout, columns, rows, strtoul(argv[1], nullptr, 10)) ? 0 : 1;
}
