/* IPA multiplex header: a 16-bit big-endian length and a protocol byte in front of each message. */
#pragma once

#include <cstdint>

struct msgb;

/* Protocol byte of the extension multiplex, and the extension byte that marks a CTRL text. */
constexpr uint8_t IPA_PROTO_EXT = 0xEE;
constexpr uint8_t IPA_EXT_CTRL = 0x00;
/* Size of the length-and-protocol header. */
constexpr unsigned int IPA_HEADER_LEN = 3;

/* Puts the extension byte `proto` in front of the data. */
void ipa_prepend_header_ext(struct msgb *msg, int proto);
/* Puts the data length (16-bit big-endian) and the protocol byte `proto` in front of the data. */
void ipa_prepend_header(struct msgb *msg, int proto);
