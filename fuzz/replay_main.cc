// Replays a fuzz target's corpus without libFuzzer, so that every build can
// run the seed inputs and crash reproducers as an ordinary test.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Returns 1 only when the file can't be opened. A target reports a broken check by abort(), which
// ends the whole replay, so its return value is not used.
static int run_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char **argv)
{
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    // A missing path stops the run at once, unlike an unreadable file, which is counted and passed
    // over.
    if (stat(argv[i], &st) < 0) {
      fprintf(stderr, "replay: no such corpus %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += run_file(argv[i]);
      ++count;
      continue;
    }
    DIR *d = opendir(argv[i]);
    if (!d)
      return 1;
    while (struct dirent *e = readdir(d)) {
      // Skips "." and ".." along with hidden files.
      if (e->d_name[0] == '.')
        continue;
      failures += run_file(std::string(argv[i]) + "/" + e->d_name);
      ++count;
    }
    closedir(d);
  }
  printf("replay: %d inputs\n", count);
  return failures ? 1 : 0;
}
