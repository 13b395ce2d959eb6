/* Logging to standard error: per-category switches and levels, a global level, and optional
 * timestamp and colour, all tuned from the command line. */
#include "vorn/logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <talloc.h>

#include "vorn/escape.h"

/* One category's setting on the target. */
struct log_category {
	uint8_t loglevel;
	bool enabled;
};

struct log_target {
	bool print_timestamp;
	bool use_color;
	int loglevel;                    /* global: lower levels are dropped */
	struct log_category *categories; /* one per category of log_info, under the target */
};

struct log_target *vorn_stderr_target;
static const struct log_info *app_info;

int vorn_init_logging2(void *ctx, const struct log_info *info)
{
	struct log_target *target = talloc_zero(ctx, struct log_target);

	if (!target)
		return -ENOMEM;
	unsigned int num_cat = info && info->cat ? info->num_cat : 0;
	target->categories = talloc_zero_array(target, struct log_category, num_cat);
	if (num_cat && !target->categories) {
		talloc_free(target);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < num_cat; i++) {
		target->categories[i].loglevel = info->cat[i].loglevel;
		target->categories[i].enabled = info->cat[i].enabled;
	}
	target->use_color = true;

	talloc_free(vorn_stderr_target);
	vorn_stderr_target = target;
	app_info = num_cat ? info : nullptr;
	return 0;
}

void log_set_print_timestamp(struct log_target *target, int on)
{
	if (target)
		target->print_timestamp = on;
}

void log_set_log_level(struct log_target *target, int level)
{
	if (target)
		target->loglevel = level;
}

void log_set_use_color(struct log_target *target, int on)
{
	if (target)
		target->use_color = on;
}

static int category_index(std::string_view name)
{
	for (unsigned int i = 0; app_info && i < app_info->num_cat; i++)
		if (app_info->cat[i].name && name == app_info->cat[i].name)
			return static_cast<int>(i);
	return -1;
}

void log_parse_category_mask(struct log_target *target, const char *mask)
{
	if (!target || !mask || !app_info)
		return;

	for (unsigned int i = 0; i < app_info->num_cat; i++)
		target->categories[i].enabled = false;

	std::string_view rest(mask);
	while (!rest.empty()) {
		size_t end = rest.find(':');
		std::string_view item = rest.substr(0, end);
		rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

		size_t comma = item.find(',');
		int idx = category_index(item.substr(0, comma));
		if (idx < 0)
			continue;
		target->categories[idx].enabled = true;
		if (comma != std::string_view::npos)
			/* atoi stops at the ':' that follows the level in the mask. */
			target->categories[idx].loglevel = atoi(item.data() + comma + 1);
	}
}

bool log_check_level(int subsys, int level)
{
	const struct log_target *target = vorn_stderr_target;

	if (!target || level < target->loglevel)
		return false;
	/* A subsystem that is not one of the application's categories has only the global level. */
	if (!app_info || subsys < 0 || static_cast<unsigned int>(subsys) >= app_info->num_cat)
		return true;
	const struct log_category &cat = target->categories[subsys];
	return cat.enabled && level >= cat.loglevel;
}

static const char *level_color(int level)
{
	if (level >= LOGL_ERROR)
		return "\033[1;31m";
	if (level >= LOGL_NOTICE)
		return "\033[1;33m";
	if (level >= LOGL_INFO)
		return "\033[1;32m";
	return "\033[1;34m";
}

void vorn_log(int subsys, int level, const char *file, int line, const char *fmt, ...)
{
	if (!log_check_level(subsys, level))
		return;
	const struct log_target *target = vorn_stderr_target;

	char stamp[32] = "";
	if (target->print_timestamp) {
		struct timespec ts;
		struct tm tm;
		clock_gettime(CLOCK_REALTIME, &ts);
		localtime_r(&ts.tv_sec, &tm);
		size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
		snprintf(stamp + n, sizeof(stamp) - n, ".%03ld ", ts.tv_nsec / 1000000);
	}

	const char *cat_name = "";
	if (app_info && subsys >= 0 && static_cast<unsigned int>(subsys) < app_info->num_cat &&
	    app_info->cat[subsys].name)
		cat_name = app_info->cat[subsys].name;

	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);

	/* The colour is switched off before the line end, so that it does not spill over. The text
	 * may quote a peer: it is escaped, and only its own final line feed ends the line. */
	size_t len = strlen(text);
	bool newline = len && text[len - 1] == '\n';
	if (newline)
		len--;
	std::string escaped;
	vorn_log_escape_append(escaped, text, len);
	fprintf(stderr, "%s%s%s%s%s:%d %s%s%s", stamp, target->use_color ? level_color(level) : "",
	        cat_name, *cat_name ? " " : "", file, line, escaped.c_str(),
	        target->use_color ? "\033[0m" : "", newline ? "\n" : "");
}
