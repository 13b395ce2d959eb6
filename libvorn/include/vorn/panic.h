/* Fatal error reporting: the panic that ends the process, and the assertion built on it. */
#pragma once

/* Prints the formatted text to standard error and ends the process (abort). */
void vorn_panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* Stops the process when an impossible state is met, naming the condition, file and line. */
#define VORN_ASSERT(cond)                                                                          \
	do {                                                                                       \
		if (!(cond))                                                                       \
			vorn_panic("Assert failed %s %s:%d\n", #cond, __FILE_NAME__, __LINE__);    \
	} while (0)
