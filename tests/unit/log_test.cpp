/* log_test.cpp: the log module in standard-output mode, and its signal-safe line */
#include "log.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Each test switches the log to standard output, captures descriptor 1 and compares exact bytes.
// log_printf goes through stdio, so its output reaches the capture at fflush, while
// log_signal_line needs no flush.
TEST(LogPrintf, WritesTheFormattedTextAsItStandsToStandardOutput)
{
	// The newline is character 301 and is lost in the cut too, so the expected text is 255 x's
	// with no line end.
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
		tsup::FdCapture out(STDOUT_FILENO);
		// The case text is an argument, not the format, so its percent signs must come through
		// untouched.
		log_printf("%s", c.arg.c_str());
		fflush(stdout);
		EXPECT_EQ(out.written(), c.expected);
	}
}

TEST(LogPrintf, AppliesTheFormat)
{
	log_start(0);
	tsup::FdCapture out(STDOUT_FILENO);
	log_printf("%s/%s is missing or corrupt\n", "/tmp/conf", "tessaryd");
	log_printf("%d-%c", 42, '!');
	fflush(stdout);
	EXPECT_EQ(out.written(), "/tmp/conf/tessaryd is missing or corrupt\n42-!");
}

TEST(LogSignalLine, WritesStraightToDescriptorOneBypassingTheBuffer)
{
	log_start(0);
	tsup::FdCapture out(STDOUT_FILENO);
	log_printf("buffered ");
	log_signal_line("away we go\n");
	/* The stdio buffer has not been flushed, yet the line is there. */
	EXPECT_EQ(out.written(), "away we go\n");
	// Flushing now puts the earlier text after the line, the reverse of the call order.
	fflush(stdout);
	EXPECT_EQ(out.written(), "away we go\nbuffered ");
}

TEST(LogSignalLine, CutsTextTo255Characters)
{
	log_start(0);
	tsup::FdCapture out(STDOUT_FILENO);
	log_signal_line((std::string(300, 'z') + "\n").c_str());
	EXPECT_EQ(out.written(), std::string(255, 'z'));
}

} // namespace
