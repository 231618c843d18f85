/* site.hpp: one test's daemon with its own directory, configuration, plugins, syslog and trace */
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string_view>
#include <unistd.h>
#include <vector>

/*
 * The one way the GoogleTest suites run the daemon: a Site starts it on a
 * free port with its own plugin directory, the syslog and trace captured.
 *
 * Layout of a site's temporary directory:
 *   conf/tessaryd   the configuration package (UCI_CONFDIR is conf)
 *   plugins/        the plugin directory: empty, or links to the bundled
 *                   plugins and their www/ (or an empty www/ the test fills)
 *   notes           lines that plugins append with note() (see lua_prelude)
 *   syslog.sock, trace.sock   the capture sockets
 */

/* What a Site's plugin directory starts with besides the test's own plugins. */
enum class Bundled {
	plugins,          /* the bundled plugins and their www/ */
	plugins_own_www,  /* the bundled plugins and an empty www/ */
};

struct Site {
	tsup::TempDir dir;
	std::string conf = dir / "conf";
	std::string plugins = dir / "plugins";
	std::string notes_path = dir / "notes";
	tsup::DatagramSink syslog_sink{ dir / "syslog.sock" };
	tsup::DatagramSink trace_sink{ dir / "trace.sock" };
	tsup::Daemon daemon;
	/* The port serve() found the daemon listening on, -1 before. */
	int port = -1;

	Site()
	{
		EXPECT_FALSE(dir.path().empty());
		EXPECT_TRUE(tsup::make_dirs(conf));
		EXPECT_TRUE(tsup::make_dirs(plugins));
		EXPECT_TRUE(syslog_sink.ok());
		EXPECT_TRUE(trace_sink.ok());
	}

	/* A site serving the bundled web plugins from the source tree. */
	explicit Site(Bundled what) : Site()
	{
		/* Readable by every user, for the test that runs the daemon as another. */
		chmod(dir.path().c_str(), 0755);
		for (const char *f : { "httpd.lua", "site.lua", "headers.lua" })
			link_bundled(f);
		if (what == Bundled::plugins_own_www)
			EXPECT_TRUE(tsup::make_dirs(plugins + "/www"));
		else
			link_bundled("www");
	}

	void link_bundled(const std::string &name) const
	{
		std::string from = std::string(TESSARYD_PLUGINS) + "/" + name;
		EXPECT_EQ(symlink(from.c_str(), (plugins + "/" + name).c_str()), 0) << name;
	}

	/* Lua text that defines note(text): appends one line to the notes file. */
	std::string lua_prelude() const
	{
		return "local function note(s) local f = assert(io.open([[" + notes_path +
		       "]], 'a')) f:write(s, '\\n') f:close() end\n";
	}

	/* Writes plugins/<name> as the prelude followed by body. */
	void plugin(const std::string &name, std::string_view body) const
	{
		EXPECT_TRUE(tsup::write_file(plugins + "/" + name, lua_prelude() + std::string(body)));
	}

	void package(std::string_view text) const
	{
		EXPECT_TRUE(tsup::write_file(conf + "/tessaryd", text));
	}

	/* The package with the port as given, the plugin directory and extra
	   option lines. */
	void package_on(std::string_view port, std::string_view options = "") const
	{
		package("config tessaryd 'tessaryd'\n"
		        "\toption port '" + std::string(port) + "'\n"
		        "\toption path '" + plugins + "'\n" + std::string(options));
	}

	std::vector<std::string> notes() const
	{
		return tsup::split_lines(tsup::read_file(notes_path));
	}

	bool start(std::vector<std::string> args = {}, std::vector<std::string> preload = {})
	{
		tsup::DaemonConfig cfg;
		cfg.args = std::move(args);
		cfg.workdir = dir.path();
		cfg.confdir = conf;
		cfg.preload = std::move(preload);
		tsup::capture_syslog(&cfg, syslog_sink);
		tsup::capture_trace(&cfg, trace_sink);
		return daemon.start(cfg);
	}

	/* Configures a free port, the plugin directory and extra option lines,
	   starts the daemon and waits until it listens. Tries a second port once
	   if another process took the first in between. The port, or -1. */
	int serve(std::string_view options = "")
	{
		for (int attempt = 0; attempt < 2; attempt++) {
			package_on(std::to_string(tsup::free_port()), options);
			tsup::write_file(notes_path, "");
			if (!start())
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

	/* Every syslog line received so far. */
	std::vector<tsup::SyslogLine> syslog_lines()
	{
		std::vector<tsup::SyslogLine> lines;
		for (const std::string &d : syslog_sink.drain()) {
			tsup::SyslogLine l;
			EXPECT_TRUE(tsup::parse_syslog(d, &l)) << "not a syslog line: " << d;
			lines.push_back(l);
		}
		return lines;
	}

	/* Waits for a trace line from a process other than the parent that
	   starts with prefix; every trace line read on the way is kept in seen. */
	bool worker_trace(std::string_view prefix, std::vector<tsup::TraceLine> *seen)
	{
		for (const tsup::TraceLine &t : *seen)
			if (t.pid != daemon.pid() && t.what.compare(0, prefix.size(), prefix) == 0)
				return true;
		std::string d;
		while (trace_sink.next(&d)) {
			tsup::TraceLine t;
			if (!tsup::parse_trace(d, &t))
				continue;
			seen->push_back(t);
			if (t.pid != daemon.pid() && t.what.compare(0, prefix.size(), prefix) == 0)
				return true;
		}
		return false;
	}
};

/* A daemon's standard error without the web server's start-up line (the
   port, the document root, the plugins with routes): what was reported. */
inline std::string reports(const tsup::Daemon &daemon)
{
	static const std::string_view startup = "httpd: tessaryd will listen on port ";
	std::string text = daemon.stderr_text();
	size_t at = text.find(startup);
	if (at != std::string::npos) {
		size_t end = text.find('\n', at);
		text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
	}
	return text;
}

/* The option line of the configuration package for a connection time-out. */
inline std::string timeout_option(int seconds)
{
	return "\toption timeout '" + std::to_string(seconds) + "'\n";
}

inline bool exited_with(int status, int code)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}
