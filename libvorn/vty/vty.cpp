/* Configuration shell terminal: the application information, terminal output, the version text,
 * and the execution of configuration files line by line. */
#include "vty/vty.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <talloc.h>

#include "vorn/escape.h"
#include "vorn/panic.h"
#include "vty/command.h"
#include "vty_private.h"

struct vty_app_info vty_app;
void *tall_vty_ctx;

static struct cmd_node config_node = {CONFIG_NODE, "%s(config)# ", 1};

void vty_init(const struct vty_app_info *app_info)
{
	vty_app = *app_info;
	tall_vty_ctx = talloc_named_const(vty_app.tall_ctx, 0, "vty");
	VORN_ASSERT(tall_vty_ctx);
	install_node(&config_node, nullptr);
}

int vty_out(struct vty *vty, const char *fmt, ...)
{
	va_list args;
	int written;

	va_start(args, fmt);
	/* Standard error is the log: what a command says there quotes words of the configuration
	 * file and texts of the libraries, and stays one escaped line. */
	if (vty->out == stderr)
		written = vorn_log_vprintf(vty->out, fmt, args);
	else
		written = vfprintf(vty->out, fmt, args);
	va_end(args);
	return written;
}

void print_version(int print_copyright)
{
	printf("%s %s\n", vty_app.name, vty_app.version);
	if (print_copyright && vty_app.copyright)
		fputs(vty_app.copyright, stdout);
	fflush(stdout);
}

/* One line on standard error for a failed line of a configuration file, which it quotes escaped.
 */
static void report_failed_line(const char *file_name, unsigned int line_no, const char *line,
                               enum cmd_status status, const struct cmd_bad_argument *bad)
{
	if (status == CMD_STATUS_BAD_ARGUMENT) {
		vorn_log_printf(stderr, "%s:%u: invalid argument '%.*s' for %s: %s\n", file_name,
		                line_no, (int)bad->length, line + bad->offset, bad->token, line);
		return;
	}
	const char *what = status == CMD_STATUS_NO_MATCH     ? "unknown command"
	                   : status == CMD_STATUS_INCOMPLETE ? "incomplete command"
	                                                     : "command failed";
	vorn_log_printf(stderr, "%s:%u: %s: %s\n", file_name, line_no, what, line);
}

/* Runs one line read from a configuration file (its line end still on); 0 or -1 after the report.
 */
static int run_config_line(struct vty *vty, const char *file_name, unsigned int line_no, char *line,
                           size_t length)
{
	if (memchr(line, '\0', length)) {
		fprintf(stderr, "%s:%u: NUL byte in line\n", file_name, line_no);
		return -1;
	}
	/* Cut the line end, so that a report shows the line as written. */
	if (length > 0 && line[length - 1] == '\n')
		line[--length] = '\0';
	if (length > 0 && line[length - 1] == '\r')
		line[--length] = '\0';

	struct cmd_bad_argument bad;
	enum cmd_status status = cmd_execute(vty, line, &bad);
	if (status == CMD_STATUS_OK)
		return 0;
	report_failed_line(file_name, line_no, line, status, &bad);
	return -1;
}

int vty_read_config_file(const char *file_name, void *priv)
{
	FILE *file = fopen(file_name, "r");
	if (!file) {
		fprintf(stderr, "%s: cannot open: %s\n", file_name, strerror(errno));
		return -1;
	}

	struct vty vty = {VTY_FILE, CONFIG_NODE, nullptr, stderr, priv};
	char *line = nullptr;
	size_t size = 0;
	ssize_t length;
	unsigned int line_no = 0;
	int result = 0;
	while (result == 0 && (length = getline(&line, &size, file)) >= 0)
		result = run_config_line(&vty, file_name, ++line_no, line, length);
	if (result == 0 && !feof(file)) {
		fprintf(stderr, "%s: cannot read: %s\n", file_name, strerror(errno));
		result = -1;
	}
	free(line);
	fclose(file);
	return result;
}
