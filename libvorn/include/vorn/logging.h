/* Logging to standard error by category and level, with the settings the command line tunes. */
#pragma once

#include <cstdint>

/* Levels, lowest to highest. */
enum vorn_log_level {
	LOGL_DEBUG = 1,
	LOGL_INFO = 3,
	LOGL_NOTICE = 5,
	LOGL_ERROR = 7,
	LOGL_FATAL = 8,
};

/* One log category of the application. */
struct log_info_cat {
	const char *name;        /* as in the category mask, e.g. "DRLL" */
	const char *description; /* for help texts */
	uint8_t loglevel;        /* initial level */
	bool enabled;            /* initially on */
};

/* The application's categories; all zero means none. */
struct log_info {
	const struct log_info_cat *cat;
	unsigned int num_cat;
};

struct log_target;
/* The standard-error target, made by vorn_init_logging2. */
extern struct log_target *vorn_stderr_target;

/* Sets up logging with the application's categories (kept by pointer; null or all zero: none)
 * and makes the standard-error target under `ctx`, colour on, timestamp off, global level 0.
 * Returns 0, or -ENOMEM. */
int vorn_init_logging2(void *ctx, const struct log_info *info);
void log_set_print_timestamp(struct log_target *target, int on);
/* Global level: messages below it are dropped whatever their category says. */
void log_set_log_level(struct log_target *target, int level);
void log_set_use_color(struct log_target *target, int on);
/* Parses "CAT[,LEVEL]:CAT[,LEVEL]:..." and enables each named category (at LEVEL when given),
 * disabling every category not named; unknown names are ignored. */
void log_parse_category_mask(struct log_target *target, const char *mask);
/* True when a message of this category and level would be written; a subsystem that is not one
 * of the application's categories is checked against the global level only. */
bool log_check_level(int subsys, int level);
/* Writes one message when its category and level are enabled. */
void vorn_log(int subsys, int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define LOGP(subsys, level, fmt, ...)                                                              \
	vorn_log(subsys, level, __FILE_NAME__, __LINE__, fmt, ##__VA_ARGS__)
