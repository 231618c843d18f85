/* test_files.hpp: temporary directories, whole files, modification times and captured descriptors for the tests */
#pragma once

/*
 * Needs nothing but the C library, so any test program can link it: the
 * UCI library's tests, the modules' unit tests and the daemon's helpers.
 * Framework-neutral like the rest of tests/support: failures show in
 * return values.
 */

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

namespace tsup {

/* A fresh directory made by mkdtemp under $TMPDIR (or /tmp), removed with
   all it holds when the object goes. path() is empty if mkdtemp failed. */
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	/* path() + "/" + rel */
	std::string operator/(std::string_view rel) const;

private:
	std::string path_;
};

/* Removes path and everything below it, symbolic links as links. Works
   through directory descriptors, so trees deeper than PATH_MAX go too, and
   gives each directory back its owner's permissions before emptying it. */
void remove_tree(const std::string &path);

/* Creates a directory and any missing parents; true when it exists afterwards. */
bool make_dirs(const std::string &path);
/* Writes content to path (parents created), replacing what was there. */
bool write_file(const std::string &path, std::string_view content);
/* Writes content to name relative to the directory dirfd, replacing what
   was there; for paths too long to be named whole. */
bool write_file_at(int dirfd, const std::string &name, std::string_view content);
/* The whole file, or "" when it cannot be read. */
std::string read_file(const std::string &path);
/* True when something, a dangling symbolic link included, is at path. */
bool exists(const std::string &path);
/* Splits text into lines without their '\n'; a last line without one counts. */
std::vector<std::string> split_lines(std::string_view text);

/* Sets both times of path (relative to dirfd) to mtime; flags as for
   utimensat, AT_SYMLINK_NOFOLLOW to change a link itself. */
bool set_mtime(const std::string &path, time_t mtime, int flags = 0, int dirfd = AT_FDCWD);

/* Points the descriptor fd (1 or 2, say) at a fresh temporary file until
   restore() or the end of the object. stdio's buffers are flushed before
   each switch, so what the process printed earlier stays out and what it
   printed meanwhile goes in. */
class FdCapture {
public:
	explicit FdCapture(int fd);
	~FdCapture();
	FdCapture(const FdCapture &) = delete;
	FdCapture &operator=(const FdCapture &) = delete;

	bool ok() const { return file_ != nullptr; }
	/* What has reached the file so far, without flushing stdio. */
	std::string written() const;
	/* Restores the descriptor and returns all that was written to it. */
	std::string text();
	/* Puts the original descriptor back; later calls do nothing. */
	void restore();

private:
	int fd_;
	int saved_ = -1;
	FILE *file_ = nullptr;
};

} // namespace tsup
