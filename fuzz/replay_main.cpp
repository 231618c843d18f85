/* replay_main.cpp: runs a fuzz target over every file of its seed corpus, for builds without libFuzzer */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

// Runs the linked fuzz target once on each file named as an argument and on the entries of each
// named directory. The whole list is gathered before the first run, so a missing argument stops
// the program before any input is tried.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++) {
		struct stat st;
		if (stat(argv[i], &st) != 0) {
			fprintf(stderr, "%s: not found\n", argv[i]);
			return 1;
		}
		if (!S_ISDIR(st.st_mode)) {
			files.push_back(argv[i]);
			continue;
		}
		if (DIR *d = opendir(argv[i])) {
			while (dirent *e = readdir(d)) {
				// This passes over "." and ".." as well as hidden files.
				if (e->d_name[0] != '.')
					files.push_back(std::string(argv[i]) + "/" + e->d_name);
			}
			closedir(d);
		}
	}
	// readdir promises no order; sorting makes each replay run alike.
	std::sort(files.begin(), files.end());
	if (files.empty()) {
		fprintf(stderr, "no inputs to replay\n");
		return 1;
	}
	for (const std::string &f : files) {
		std::ifstream in(f, std::ios::binary);
		std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
	}
	printf("replayed %zu inputs\n", files.size());
	return 0;
}
