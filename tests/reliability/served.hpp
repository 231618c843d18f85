/* served.hpp: one reliability test's daemon serving the bundled web plugins from a temporary directory */
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

/*
 * Layout of the temporary directory:
 *   conf/tessaryd   the configuration package (UCI_CONFDIR is conf)
 *   plugins/        links to the bundled plugins and their www/, or a www/
 *                   of the test's own, plus any plugin the test adds
 */
struct Served {
	tsup::TempDir dir;
	std::string conf = dir / "conf";
	std::string plugins = dir / "plugins";
	/* Keeps the daemon's syslog lines off the machine's log. */
	tsup::DatagramSink syslog_sink{ dir / "syslog.sock" };
	tsup::Daemon daemon;
	int port = -1;

	/* With own_www the plugins get an empty www/ that the test fills. */
	explicit Served(bool own_www = false)
	{
		EXPECT_FALSE(dir.path().empty());
		EXPECT_TRUE(tsup::make_dirs(conf));
		EXPECT_TRUE(tsup::make_dirs(plugins));
		/* Readable by every user, for the test that runs the daemon as another. */
		chmod(dir.path().c_str(), 0755);
		for (const char *f : { "httpd.lua", "site.lua", "headers.lua" })
			link_bundled(f);
		if (own_www)
			EXPECT_TRUE(tsup::make_dirs(plugins + "/www"));
		else
			link_bundled("www");
	}

	void link_bundled(const std::string &name) const
	{
		std::string from = std::string(TESSARYD_PLUGINS) + "/" + name;
		EXPECT_EQ(symlink(from.c_str(), (plugins + "/" + name).c_str()), 0) << name;
	}

	void plugin(const std::string &name, std::string_view body) const
	{
		EXPECT_TRUE(tsup::write_file(plugins + "/" + name, body));
	}

	/* The package for port p with the given "timeout", the bundled plugins'
	   directory as "path". */
	void package(int p, int timeout) const
	{
		EXPECT_TRUE(tsup::write_file(conf + "/tessaryd",
			"config tessaryd 'tessaryd'\n"
			"\toption port '" + std::to_string(p) + "'\n"
			"\toption path '" + plugins + "'\n"
			"\toption timeout '" + std::to_string(timeout) + "'\n"));
	}

	/* Starts the daemon on a free port and waits until it listens; a second
	   port is tried once if another process took the first. The port, or -1. */
	int serve(int timeout = 5)
	{
		for (int attempt = 0; attempt < 2; attempt++) {
			package(tsup::free_port(), timeout);
			tsup::DaemonConfig cfg;
			cfg.workdir = dir.path();
			cfg.confdir = conf;
			tsup::capture_syslog(&cfg, syslog_sink);
			if (!daemon.start(cfg))
				return -1;
			port = daemon.wait_listening();
			if (port >= 0)
				return port;
			daemon.stop();
			if (daemon.stderr_text().find("Address already in use") == std::string::npos)
				break;
		}
		return -1;
	}
};

inline const char hello_request[] = "GET /hello HTTP/1.1\r\nHost: reliability\r\nConnection: close\r\n\r\n";

/* A whole, well-formed answer of the demo site to /hello. */
inline bool is_hello_reply(std::string_view r)
{
	return r.substr(0, 17) == "HTTP/1.1 200 OK\r\n" &&
	       r.find("\r\nContent-Length: 14\r\n") != std::string_view::npos &&
	       r.size() >= 18 && r.substr(r.size() - 18) == "\r\n\r\nHello, world!\n";
}

/* The status code of an HTTP answer, 0 when it has none. */
inline int status_of(std::string_view r)
{
	if (r.size() < 12 || r.substr(0, 9) != "HTTP/1.1 ")
		return 0;
	int code = 0;
	for (char c : r.substr(9, 3)) {
		if (c < '0' || c > '9')
			return 0;
		code = code * 10 + (c - '0');
	}
	return code;
}

/* The daemon's ended-but-unreaped children. */
inline int zombies_of(pid_t pid)
{
	int n = 0;
	for (const tsup::ChildProcess &c : tsup::children_of(pid))
		n += c.state == 'Z';
	return n;
}

/* VmRSS of a process in kB, -1 when /proc cannot tell. */
inline long rss_kb(pid_t pid)
{
	for (const std::string &l : tsup::split_lines(tsup::read_file("/proc/" + std::to_string(pid) + "/status")))
		if (l.rfind("VmRSS:", 0) == 0)
			return atol(l.c_str() + 6);
	return -1;
}

/* Tasks, threads included, whose real user is uid: what RLIMIT_NPROC counts. */
inline int tasks_of(uid_t uid)
{
	int n = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return -1;
	while (struct dirent *de = readdir(d)) {
		if (de->d_name[0] < '0' || de->d_name[0] > '9')
			continue;
		std::string proc = std::string("/proc/") + de->d_name;
		int threads = 0;
		bool mine = false;
		for (const std::string &l : tsup::split_lines(tsup::read_file(proc + "/status"))) {
			if (l.rfind("Uid:", 0) == 0)
				mine = static_cast<uid_t>(atol(l.c_str() + 4)) == uid;
			else if (l.rfind("Threads:", 0) == 0)
				threads = atoi(l.c_str() + 8);
		}
		if (mine)
			n += threads;
	}
	closedir(d);
	return n;
}
