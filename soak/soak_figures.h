/* Soak figures: the table of samples a soak run takes, and the verdict whether they stay flat. */
#pragma once

#include <cstdio>
#include <string>
#include <vector>

/* One measured quantity: its column title, and how far the later samples' maximum may rise above
 * the earlier ones' before that counts as growth. */
struct soak_column {
	std::string name;
	long slack;
};

/* One sample: when it was taken (a cycle count, a minute) and one value per column. */
struct soak_row {
	std::string label;
	std::vector<long> values;
};

/* Prints the table, each column's start, middle and end figures and its verdict. The first
 * `warmup` rows stay out of the verdict; the others are split into two halves, and a column is
 * growing when the second half's maximum exceeds the first half's by more than its slack. True
 * when every column is flat (false also with fewer than two rows after the warm-up). */
bool soak_judge(FILE *out, const std::vector<soak_column> &columns,
                const std::vector<soak_row> &rows, size_t warmup);
