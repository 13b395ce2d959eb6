/* Small talloc helpers. */
#pragma once

/* Frees the text in *dst and stores a copy of `newstr` made under `ctx` (null leaves it unset). */
void vorn_talloc_replace_string(void *ctx, char **dst, const char *newstr);
