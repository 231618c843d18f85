/* uci_parse_bench.cpp: loading packages of 100 and 10,000 sections; time per section should not grow */
#include <uci.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Writes two generated packages, of 100 and 10,000 sections, into a temporary directory and times
// how long the library takes to load and unload them. The main function creates the directory and
// both files before the benchmarks run; the benchmark finds them again through the shared
// directory name. The reporter then turns the two per-section figures into one ratio, and the
// files are removed last.
std::string g_dir;

/* A device-like package: named and anonymous sections, quoting, lists. */
std::string make_package(int sections)
{
	std::string text = "# generated for the benchmark\n";
	char line[160];
	for (int i = 0; i < sections; i++) {
		// Odd numbers give a named interface and even ones an anonymous rule, so 100 sections hold
		// 50 of each.
		if (i % 2)
			snprintf(line, sizeof line, "\nconfig interface 'if%d'\n", i);
		else
			snprintf(line, sizeof line, "\nconfig rule\n\toption name \"Rule %d\"\n", i);
		text += line;
		// The number is split over two octets to keep the address valid: section 300 gets
		// 10.1.44.1.
		snprintf(line, sizeof line,
			 "\toption proto 'static'\n\toption ipaddr 10.%d.%d.1 # address\n"
			 "\tlist dns '10.0.0.1'\n\tlist dns \"10.0.0.2\"\n\toption note 'it'\\''s %d'\n",
			 (i >> 8) & 255, i & 255, i);
		text += line;
	}
	return text;
}

std::string package_path(int sections)
{
	return g_dir + "/bench" + std::to_string(sections);
}

void BM_LoadPackage(benchmark::State &state)
{
	const int sections = static_cast<int>(state.range(0));
	std::string path = package_path(sections);
	uci_context *ctx = uci_alloc_context();
	uci_set_confdir(ctx, g_dir.c_str());
	uci_set_savedir(ctx, (g_dir + "/save").c_str());
	for (auto _ : state) {
		uci_package *p = nullptr;
		if (uci_load(ctx, path.c_str(), &p) != UCI_OK) {
			state.SkipWithError("load failed");
			break;
		}
		uci_unload(ctx, p);
	}
	uci_free_context(ctx);
	// The rate is sections times iterations over time, and kInvert turns it into seconds per
	// section: 100 sections in 200 microseconds give 2 microseconds.
	state.counters["per_section"] = benchmark::Counter(
		static_cast<double>(sections), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadPackage)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

/* Prints the per-section time of the large package over that of the small
   one, the figure to watch: near 1 means the parser stays linear. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			auto it = run.counters.find("per_section");
			// Aggregates such as means are passed over; a later run of the same name replaces the
			// earlier figure.
			if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
				per_section_[run.benchmark_name()] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		auto small = per_section_.find("BM_LoadPackage/100");
		auto large = per_section_.find("BM_LoadPackage/10000");
		if (small != per_section_.end() && large != per_section_.end() && small->second > 0)
			printf("per-section time, 10000 over 100 sections: %.2f\n", large->second / small->second);
	}

private:
	std::map<std::string, double> per_section_;
};

void remove_dir()
{
	// The order matters, as rmdir takes only empty directories. Results are ignored because
	// nothing here creates the save directory.
	for (int n : {100, 10000})
		unlink(package_path(n).c_str());
	rmdir((g_dir + "/save").c_str());
	rmdir(g_dir.c_str());
}

} /* namespace */

int main(int argc, char **argv)
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/uci-bench-XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable string, and the name is final only
	// afterwards.
	if (!mkdtemp(tmpl.data())) {
		perror("mkdtemp");
		return 1;
	}
	g_dir = tmpl;
	for (int n : {100, 10000}) {
		FILE *f = fopen(package_path(n).c_str(), "w");
		if (!f) {
			perror("fopen");
			return 1;
		}
		std::string text = make_package(n);
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	}

	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	remove_dir();
	return 0;
}
