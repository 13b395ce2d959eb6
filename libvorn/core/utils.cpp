/* Small talloc helpers. */
#include "vorn/utils.h"

#include <talloc.h>

void vorn_talloc_replace_string(void *ctx, char **dst, const char *newstr)
{
	/* Copy before freeing, so that `newstr` may be the old text itself or hang under it. */
	char *copy = newstr ? talloc_strdup(ctx, newstr) : nullptr;

	talloc_free(*dst);
	*dst = copy;
}
