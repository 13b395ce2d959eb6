/* The HTTP endpoint of -L: the latest cycle's Prometheus exposition at /metrics, served from the
 * main loop by a listening socket and at most 16 connections, none of which can hold the loop or
 * keep its slot for long. */
#pragma once

/* Opens a listening TCP socket on `address` ("A.B.C.D:PORT" or "[IPv6]:PORT", PORT 1 to 65535)
 * and serves from the main loop. 0, or -1 after "Cannot listen on ADDRESS: REASON" on standard
 * error. */
int report_http_listen(const char *address);
