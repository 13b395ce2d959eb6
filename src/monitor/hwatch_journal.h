/* Syslog priorities on standard error when it is the journal. */
#pragma once

/* When $JOURNAL_STREAM names the device and inode of standard error, replaces stderr with a
 * stream that starts each line with its priority ("<3>" error, the default, or "<6>" info), so
 * every module's messages, perror's and the configuration shell's included, are logged at their
 * level. With any other standard error nothing changes. Call before anything is written to
 * stderr. */
void hwatch_journal_init(void);
/* Lines begun on stderr from now on are informational (`info`) or errors. */
void hwatch_journal_info(bool info);
