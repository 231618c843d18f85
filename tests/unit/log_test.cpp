/* log_test.cpp: the log module in standard-output mode, and its signal-safe line */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

/* Points descriptor 1 at a fresh temporary file for the life of the object. */
class CapturedStdout {
public:
	CapturedStdout()
	{
		fflush(stdout);
		file_ = tmpfile();
		saved_ = dup(STDOUT_FILENO);
		dup2(fileno(file_), STDOUT_FILENO);
	}
	~CapturedStdout()
	{
		fflush(stdout);
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
		fclose(file_);
	}
	/* What has reached the file so far, without flushing stdout. */
	std::string written() const
	{
		std::string out;
		char buf[1024];
		ssize_t n;
		for (off_t at = 0; (n = pread(fileno(file_), buf, sizeof(buf), at)) > 0; at += n)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}

private:
	FILE *file_;
	int saved_;
};

TEST(LogPrintf, WritesTheFormattedTextAsItStandsToStandardOutput)
{
	const std::string long_line = std::string(300, 'x') + "\n";
	struct Case {
		const char *name;
		std::string arg;
		std::string expected;
	} cases[] = {
		{ "plain line", "hello\n", "hello\n" },
		{ "no newline is added", "no newline", "no newline" },
		{ "percent signs unchanged", "100% %s %n %%\n", "100% %s %n %%\n" },
		{ "cut to 255 characters", long_line, std::string(255, 'x') },
		{ "exactly 255 kept whole", std::string(255, 'y'), std::string(255, 'y') },
	};
	log_start(0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CapturedStdout out;
		log_printf("%s", c.arg.c_str());
		fflush(stdout);
		EXPECT_EQ(out.written(), c.expected);
	}
}

TEST(LogPrintf, AppliesTheFormat)
{
	log_start(0);
	CapturedStdout out;
	log_printf("%s/%s is missing or corrupt\n", "/tmp/conf", "tessaryd");
	log_printf("%d-%c", 42, '!');
	fflush(stdout);
	EXPECT_EQ(out.written(), "/tmp/conf/tessaryd is missing or corrupt\n42-!");
}

TEST(LogSignalLine, WritesStraightToDescriptorOneBypassingTheBuffer)
{
	log_start(0);
	CapturedStdout out;
	log_printf("buffered ");
	log_signal_line("away we go\n");
	/* The stdio buffer has not been flushed, yet the line is there. */
	EXPECT_EQ(out.written(), "away we go\n");
	fflush(stdout);
	EXPECT_EQ(out.written(), "away we go\nbuffered ");
}

TEST(LogSignalLine, CutsTextTo255Characters)
{
	log_start(0);
	CapturedStdout out;
	log_signal_line((std::string(300, 'z') + "\n").c_str());
	EXPECT_EQ(out.written(), std::string(255, 'z'));
}

} // namespace
