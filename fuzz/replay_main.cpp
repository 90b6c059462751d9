// Plain driver for the fuzz targets under any compiler: replays every file of the corpus
// folders given on the command line, then a fixed number of inputs from a seeded generator
// (mutations of the corpus files), so that CI covers the targets without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(argv[i], ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : inputs)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::mt19937 rng(12345);
  const int rounds = 20000;
  for (int r = 0; r < rounds; ++r) {
    std::string s = inputs.empty() ? std::string() : inputs[rng() % inputs.size()];
    const int edits = 1 + int(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      const unsigned op = rng() % 3;
      if (op == 0 || s.empty()) {
        s.insert(s.begin() + (s.empty() ? 0 : rng() % s.size()), char(rng()));
      } else if (op == 1) {
        s[rng() % s.size()] = char(rng());
      } else {
        s.erase(rng() % s.size(), 1 + rng() % 4);
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::printf("replayed %zu corpus inputs and %d mutations\n", inputs.size(), rounds);
  return 0;
}
