#pragma once
// The studio's own locale files in a folder of the test's, loaded as the studio loads them at
// start (English first); the folders and the language go back as they were when it ends.
#include <filesystem>

#include "core/config.h"
#include "core/i18n.h"
#include "fakes/test_support.h"

namespace calderix::testing {

class ShippedLocales {
 public:
  ShippedLocales() {
    std::filesystem::copy(source_dir() / "locales", dir_.path() / "locales", std::filesystem::copy_options::recursive);
    config::set_base_dir_for_testing(dir_.path());
    config::set_work_dir_for_testing(dir_.path());
    i18n::reset_for_testing();
    i18n::init();
  }
  ~ShippedLocales() {
    i18n::reset_for_testing();
    config::reset_dirs_for_testing();
  }
  ShippedLocales(const ShippedLocales&) = delete;
  ShippedLocales& operator=(const ShippedLocales&) = delete;

 private:
  TempDir dir_;
};

}  // namespace calderix::testing
