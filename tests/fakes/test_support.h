#pragma once
// Small helpers shared by tests: a temporary folder that cleans itself up, file I/O.
#include <filesystem>
#include <string>

namespace calderix::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The checkout's top folder (locales, fixtures).
std::filesystem::path source_dir();

}  // namespace calderix::testing
