// Stand-in for libFuzzer where the compiler has none: runs every file of the
// corpus directories given on the command line, then a fixed set of
// mutations of them, through LLVMFuzzerTestOneInput. Deterministic, so a
// failure reproduces with the same corpus.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

// Mutations per seed file, and the largest input a mutation may build.
constexpr int kMutationsPerSeed = 25000;
constexpr std::size_t kMaxInput = 4200;

struct Rng {  // xorshift64: same sequence on every platform
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

void run(const Input& in) {
  // A copy of exactly the input's size: reads past it are sanitizer reports.
  std::vector<std::uint8_t> exact(in);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

Input mutate(const Input& seed, const std::vector<Input>& all, Rng& rng) {
  Input m = seed;
  int edits = 1 + static_cast<int>(rng.below(4));
  for (int e = 0; e < edits; ++e) {
    switch (rng.below(7)) {
      case 0:  // flip a bit
        if (!m.empty()) m[rng.below(m.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1: {  // an interesting byte
        static const std::uint8_t values[] = {0x00, 0x01, 0x07, 0x08, 0x0f, 0x10, 0x7f, 0x80, 0xf7, 0xff};
        if (!m.empty()) m[rng.below(m.size())] = values[rng.below(sizeof(values))];
        break;
      }
      case 2:  // a random byte
        if (!m.empty()) m[rng.below(m.size())] = static_cast<std::uint8_t>(rng.next());
        break;
      case 3:  // insert bytes
        if (m.size() < kMaxInput) {
          std::size_t at = rng.below(m.size() + 1);
          std::size_t n = 1 + rng.below(8);
          for (std::size_t k = 0; k < n; ++k) m.insert(m.begin() + at, static_cast<std::uint8_t>(rng.next()));
        }
        break;
      case 4:  // erase bytes
        if (!m.empty()) {
          std::size_t at = rng.below(m.size());
          std::size_t n = std::min(m.size() - at, 1 + rng.below(8));
          m.erase(m.begin() + at, m.begin() + at + n);
        }
        break;
      case 5:  // truncate
        m.resize(rng.below(m.size() + 1));
        break;
      default: {  // splice in the tail of another input
        const Input& other = all[rng.below(all.size())];
        std::size_t at = rng.below(m.size() + 1);
        std::size_t from = rng.below(other.size() + 1);
        m.resize(at);
        m.insert(m.end(), other.begin() + from, other.end());
        break;
      }
    }
  }
  if (m.size() > kMaxInput) m.resize(kMaxInput);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path().string());
    } else {
      files.push_back(p.string());
    }
  }
  std::sort(files.begin(), files.end());  // directory order is not stable
  std::vector<Input> seeds;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz_driver: no corpus files given\n");
    return 1;
  }
  run(Input());
  for (const Input& s : seeds) run(s);
  Rng rng{0x9E3779B97F4A7C15ull};
  long runs = 1 + static_cast<long>(seeds.size());
  for (const Input& s : seeds) {
    for (int k = 0; k < kMutationsPerSeed; ++k) {
      run(mutate(s, seeds, rng));
      ++runs;
    }
  }
  std::printf("fuzz_driver: %zu seeds, %ld inputs run\n", seeds.size(), runs);
  return 0;
}
