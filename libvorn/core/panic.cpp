/* The panic that ends the process after an impossible state; VORN_ASSERT reports through it. */
#include "vorn/panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void vorn_panic(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fflush(stderr);
	abort();
}
