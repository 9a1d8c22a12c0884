// What every file transfer test shares: a fresh working directory inside a
// parent that must stay empty, file contents, and an interceptor base that
// lets every event but the file events through.
#ifndef TARNVEX_FILE_TEST_DIR_H
#define TARNVEX_FILE_TEST_DIR_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tarnvex/tarnvex.h"

namespace fs = std::filesystem;

inline std::vector<char> patternBytes(std::size_t n, std::uint32_t seed = 1) {
  std::vector<char> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

inline void writeFileBytes(const fs::path& p, const std::vector<char>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<char> readFileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// <temp>/<unique>/work becomes the working directory; leave() restores the
// old one, reports anything that landed beside work and removes both.
class WorkDirectory {
 public:
  void enter() {
    m_old = fs::current_path();
    std::random_device rd;
    for (int i = 0; i < 100 && m_parent.empty(); ++i) {
      fs::path p = fs::temp_directory_path() / ("tvex_files_" + std::to_string(rd()) + "_" + std::to_string(i));
      if (fs::create_directory(p)) m_parent = p;
    }
    ASSERT_FALSE(m_parent.empty());
    m_work = m_parent / "work";
    fs::create_directory(m_work);
    fs::current_path(m_work);
  }
  void leave() {
    if (m_parent.empty()) return;
    fs::current_path(m_old);
    std::vector<std::string> strays;
    for (const auto& e : fs::directory_iterator(m_parent)) {
      if (e.path().filename() != "work") strays.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(strays.empty()) << strays.size() << " files outside the working directory, first: " << strays[0];
    std::error_code ec;
    fs::remove_all(m_parent, ec);
    m_parent.clear();
  }
  const fs::path& work() const { return m_work; }

 private:
  fs::path m_old;
  fs::path m_parent;
  fs::path m_work;
};

// Keeps every event that is no file event.
class FileEventsInterceptor : public TVex_NodeEventInterceptor {
 public:
  bool onUserEvent(TVex_Node*, std::uint32_t, eTVex_NodeRole, TVex_BitStream*, std::uint32_t) override { return true; }
  bool onLinked(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool onSyncRequest(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
  bool onRemoved(TVex_Node*, std::uint32_t, eTVex_NodeRole) override { return true; }
};

#endif
