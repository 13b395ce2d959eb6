/* Test helper: the real consumers of the metrics, from Debian's packages, on 127.0.0.1: a
 * Prometheus server that scrapes one target every second into temporary storage and answers
 * PromQL through its query API, and node_exporter serving a textfile directory. */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"

#include "process.h"
#include "tempdir.h"

/* Skips the test when the program `path` is not installed; with HOSTWATCH_REQUIRE_PRIVILEGED=1
 * in the environment (CI), fails it instead, so that the test cannot pass by skipping. */
#define REQUIRE_PROGRAM(path, package)                                                             \
	do {                                                                                       \
		if (access(path, X_OK) != 0) {                                                     \
			if (getenv("HOSTWATCH_REQUIRE_PRIVILEGED"))                                \
				FAIL() << path << " not found (Debian package " package ")";       \
			GTEST_SKIP() << path << " not found (Debian package " package ")";         \
		}                                                                                  \
	} while (0)

constexpr char prometheus_bin[] = "/usr/bin/prometheus";
constexpr char node_exporter_bin[] = "/usr/bin/prometheus-node-exporter";

/* A Prometheus server on 127.0.0.1:9090 (so only in a private network namespace) whose job `job`
 * scrapes `target` (HOST:PORT) every second; its configuration and storage are in `dir`,
 * which must outlive it. */
class prometheus_server
{
      public:
	prometheus_server(const temp_dir &dir, const std::string &job, const std::string &target);
	/* Sends SIGTERM and waits for its end (then SIGKILL). */
	~prometheus_server();
	prometheus_server(const prometheus_server &) = delete;
	prometheus_server &operator=(const prometheus_server &) = delete;

	/* True once it answers ready, within `timeout`. */
	[[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
	/* The values of an instant query of `expr`, one per series in the API's order, as the API
	 * writes them; the metric names of the series are added to `names`. A failed query fails
	 * the test. */
	std::vector<std::string> query(const std::string &expr,
	                               std::set<std::string> *names = nullptr);
	/* Queries `expr` until its values satisfy `done` or `timeout` has passed; the values it
	 * gave last, which the caller checks: a wait that timed out must fail the test. Only the
	 * last query must succeed. */
	std::vector<std::string>
	query_until(const std::string &expr,
	            const std::function<bool(const std::vector<std::string> &)> &done,
	            std::chrono::milliseconds timeout);
	/* The same until they are exactly `want`. */
	std::vector<std::string> query_until(const std::string &expr,
	                                     const std::vector<std::string> &want,
	                                     std::chrono::milliseconds timeout);
	child_process &process() { return server_; }

      private:
	/* One query, whatever its response's status. */
	std::vector<std::string> query_once(const std::string &expr, std::set<std::string> *names,
	                                    struct http_response *r);
	child_process server_;
};

/* node_exporter with only its textfile collector, reading `dir`, on a free port of 127.0.0.1. */
class textfile_exporter
{
      public:
	explicit textfile_exporter(const std::string &dir);
	/* What it serves once that holds `text` (up to 10 s), or the last it served. */
	std::string wait_for(const std::string &text);
	uint16_t port() const { return port_; }
	child_process &process() { return exporter_; }

      private:
	uint16_t port_;
	child_process exporter_;
};
