/* test_files.cpp: temporary directories, whole files, modification times and captured descriptors for the tests */
#include "test_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsup {

// mkdtemp() fills in the X's inside pattern itself. When it fails, path_ stays empty, and the
// destructor then removes nothing.
TempDir::TempDir()
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessaryd-test.XXXXXX";
	if (mkdtemp(pattern.data()))
		path_ = pattern;
}

TempDir::~TempDir()
{
	if (!path_.empty())
		remove_tree(path_);
}

std::string TempDir::operator/(std::string_view rel) const
{
	std::string out = path_;
	out += '/';
	out += rel;
	return out;
}

/* Removes name in the directory dirfd, emptying it first if it is one. */
static void remove_at(int dirfd, const char *name)
{
	struct stat st;
	// A symlink is unlinked itself, never followed: a site's www/ may be a link into the source
	// tree, whose files must survive.
	if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (!S_ISDIR(st.st_mode)) {
		unlinkat(dirfd, name, 0);
		return;
	}
	// A directory that a test left without permissions could not be opened and emptied otherwise.
	fchmodat(dirfd, name, 0700, 0);
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd >= 0) {
		// From here the stream owns fd, so closedir() closes it; close() is only for a failed
		// fdopendir().
		if (DIR *d = fdopendir(fd)) {
			while (dirent *de = readdir(d)) {
				if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
					remove_at(fd, de->d_name);
			}
			closedir(d);
		} else {
			close(fd);
		}
	}
	unlinkat(dirfd, name, AT_REMOVEDIR);
}

void remove_tree(const std::string &path)
{
	remove_at(AT_FDCWD, path.c_str());
}

bool make_dirs(const std::string &path)
{
	// Creates each prefix that ends before a slash, then the whole: "/a/b" gives "/a" at i = 2 and
	// "/a/b" at i = 4.
	for (size_t i = 1; i <= path.size(); i++) {
		if (i < path.size() && path[i] != '/')
			continue;
		std::string part = path.substr(0, i);
		if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
	}
	// EEXIST also comes from a plain file of that name, so the end result is checked.
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file_at(int dirfd, const std::string &name, std::string_view content)
{
	int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = true;
	while (ok && !content.empty()) {
		ssize_t n = write(fd, content.data(), content.size());
		if (n < 0 && errno == EINTR)
			continue;
		ok = n > 0;
		if (ok)
			content.remove_prefix(static_cast<size_t>(n));
	}
	// close() comes first so that the descriptor is released after a failed write too.
	return close(fd) == 0 && ok;
}

bool write_file(const std::string &path, std::string_view content)
{
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash)))
		return false;
	return write_file_at(AT_FDCWD, path, content);
}

// Reads to the end without asking for the size, which /proc files give as 0. A file that cannot be
// opened reads as "".
std::string read_file(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(std::string_view text)
{
	std::vector<std::string> lines;
	while (!text.empty()) {
		// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and
		// "b".
		size_t nl = text.find('\n');
		if (nl == std::string_view::npos) {
			lines.emplace_back(text);
			break;
		}
		lines.emplace_back(text.substr(0, nl));
		text.remove_prefix(nl + 1);
	}
	return lines;
}

bool set_mtime(const std::string &path, time_t mtime, int flags, int dirfd)
{
	struct timespec times[2] = { { mtime, 0 }, { mtime, 0 } };
	return utimensat(dirfd, path.c_str(), times, flags) == 0;
}

FdCapture::FdCapture(int fd) : fd_(fd)
{
	// Output buffered before the capture still goes to the old destination.
	fflush(nullptr);
	file_ = tmpfile();
	if (!file_)
		return;
	saved_ = dup(fd_);
	if (saved_ < 0 || dup2(fileno(file_), fd_) != fd_) {
		if (saved_ >= 0)
			close(saved_);
		saved_ = -1;
		fclose(file_);
		file_ = nullptr;
	}
}

FdCapture::~FdCapture()
{
	restore();
	if (file_)
		fclose(file_);
}

void FdCapture::restore()
{
	if (saved_ < 0)
		return;
	// Flushed while fd_ still points at the file, or buffered output would miss the capture.
	fflush(nullptr);
	dup2(saved_, fd_);
	close(saved_);
	saved_ = -1;
}

std::string FdCapture::written() const
{
	std::string out;
	if (!file_)
		return out;
	char buf[4096];
	ssize_t n;
	// pread() leaves alone the offset that fd_ shares with the file, so a running capture keeps
	// appending at its end.
	for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof(buf), at)) > 0; at += n)
		out.append(buf, static_cast<size_t>(n));
	return out;
}

std::string FdCapture::text()
{
	restore();
	return written();
}

} // namespace tsup
