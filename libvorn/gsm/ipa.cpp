/* IPA multiplex header: prepends the extension byte and the 3-byte length-and-protocol header. */
#include "vorn/ipa.h"

#include "vorn/msgb.h"

void ipa_prepend_header_ext(struct msgb *msg, int proto)
{
	*msgb_push(msg, 1) = static_cast<unsigned char>(proto);
}

void ipa_prepend_header(struct msgb *msg, int proto)
{
	/* The length counts what follows the header: the data as it is before the push. */
	uint16_t len = msgb_length(msg);
	unsigned char *hh = msgb_push(msg, IPA_HEADER_LEN);

	hh[0] = static_cast<unsigned char>(len >> 8);
	hh[1] = static_cast<unsigned char>(len & 0xff);
	hh[2] = static_cast<unsigned char>(proto);
}
