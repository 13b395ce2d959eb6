/* The settings of the command line, in one record: main fills it before the configuration is
 * read, and the report writers take the format and the files from it. It lives beside them so
 * that they reach it without depending on the monitor. */
#pragma once

enum hwatch_report_format {
	REPORT_TEXT,
	REPORT_JSON,
	REPORT_NONE,
};

struct hwatch_options {
	const char *config_file;          /* -c */
	bool daemonize;                   /* -D */
	bool oneshot;                     /* -o: one cycle, then the exit */
	bool check;                       /* -t: the configuration is read, and no peer touched */
	enum hwatch_report_format format; /* -F */
	const char *output_file;          /* -O: the reports are appended there; null: stdout */
	const char *metrics_file;         /* -P; null: no metrics file */
	const char *listen_address;       /* -L: ADDR:PORT of the HTTP endpoint; null: none */
};

inline struct hwatch_options hwatch_options = {
    "hostwatch.cfg", false, false, false, REPORT_TEXT, nullptr, nullptr, nullptr,
};
