/* Soak figures: prints the samples of a soak run and judges each measured quantity flat or
 * growing by comparing the later half of the run with the earlier one. */
#include "soak_figures.h"

#include <algorithm>

// The range is half-open and must hold at least one row, since the maximum starts from rows[from]
// rather than from zero, which keeps it right for negative values.
static long column_max(const std::vector<soak_row> &rows, size_t col, size_t from, size_t to)
{
	long max = rows[from].values[col];

	for (size_t i = from + 1; i < to; i++)
		max = std::max(max, rows[i].values[col]);
	return max;
}

bool soak_judge(FILE *out, const std::vector<soak_column> &columns,
                const std::vector<soak_row> &rows, size_t warmup)
{
	bool flat = true;

	fprintf(out, "%10s", "sample");
	for (const soak_column &c : columns)
		fprintf(out, " %14s", c.name.c_str());
	fputc('\n', out);
	for (const soak_row &r : rows) {
		fprintf(out, "%10s", r.label.c_str());
		for (long v : r.values)
			fprintf(out, " %14ld", v);
		fputc('\n', out);
	}

	// Two rows are the least that put one in each half, so column_max never gets an empty range.
	if (rows.size() < warmup + 2) {
		fprintf(out, "verdict: too few samples after the warm-up of %zu\n", warmup);
		return false;
	}
	// An odd count gives the later half the extra row: 10 rows with a warm-up of 3 split into 3 to
	// 5 and 6 to 9.
	const size_t mid = warmup + (rows.size() - warmup) / 2;
	// These are printed only; the middle is that of the whole run, warm-up included.
	const soak_row &start = rows.front(), &middle = rows[rows.size() / 2], &end = rows.back();

	fprintf(out,
	        "\nstart %s, middle %s, end %s; verdict over samples %s to %s (halves split "
	        "before %s)\n",
	        start.label.c_str(), middle.label.c_str(), end.label.c_str(),
	        rows[warmup].label.c_str(), end.label.c_str(), rows[mid].label.c_str());
	for (size_t col = 0; col < columns.size(); col++) {
		const long first = column_max(rows, col, warmup, mid);
		const long second = column_max(rows, col, mid, rows.size());
		// A rise equal to the slack is still flat: from 100 with slack 5, 105 passes and 106
		// grows.
		const bool grows = second > first + columns[col].slack;

		fprintf(out,
		        "%-14s start %ld middle %ld end %ld; max first half %ld, second half %ld "
		        "(slack %ld): %s\n",
		        columns[col].name.c_str(), start.values[col], middle.values[col],
		        end.values[col], first, second, columns[col].slack,
		        grows ? "GROWING" : "flat");
		flat = flat && !grows;
	}
	fprintf(out, "verdict: %s\n", flat ? "flat" : "GROWING");
	return flat;
}
