/* served.hpp: what the reliability tests check of the bundled site's answers and of the daemon's processes */
#pragma once

#include "site.hpp"

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <string_view>
#include <vector>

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
