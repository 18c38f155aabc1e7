// Saves through the local API when the disk refuses to flush: the route answers a failure
// and the file keeps what it held.
#include "api_test_support.h"
#include "core/models/character_library.h"
#include "core/settings_json.h"
#include "core/util/json_store.h"
#include "core/util/whole_file.h"

#include <cerrno>
#include <cstring>

namespace calderix::api::testing {
namespace {

namespace fs = std::filesystem;
using calderix::testing::read_file;
using calderix::testing::write_file;

class SaveFailureTest : public ApiServerTest {
 protected:
  void TearDown() override {
    whole_file::set_sync_for_testing({});
    ApiServerTest::TearDown();
  }
};

TEST_F(SaveFailureTest, AFailedFlushIsAFailedSaveAndTheOldFileStays) {
  const int port = start_server();
  ASSERT_GT(port, 0);
  const fs::path settings_path = settings::work_file();
  const fs::path library_path = models::character_library_file();
  write_file(settings_path, "{\n  \"overall_context\": \"kept\"\n}");
  write_file(library_path, "[\n  {\n    \"id\": \"old\",\n    \"name\": \"Old\"\n  }\n]");
  const std::string settings_before = read_file(settings_path);
  const std::string library_before = read_file(library_path);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"script config", "PUT", "/api/v1/script/config", json{{"overall_context", "new"}}.dump()},
      {"add a character", "POST", "/api/v1/script/characters", json{{"name", "New"}}.dump()},
      {"delete a character", "DELETE", "/api/v1/script/characters/old", ""},
  };
  whole_file::set_sync_for_testing([](int, bool) {
    errno = EIO;
    return -1;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = call(port, c.method, c.target, c.body);
    EXPECT_EQ(got.status, 500) << got.body;
    EXPECT_NE(got.body.find(std::strerror(EIO)), std::string::npos) << got.body;
    EXPECT_EQ(read_file(settings_path), settings_before);
    EXPECT_EQ(read_file(library_path), library_before);
  }
  for (const auto& e : fs::directory_iterator(settings_path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Once the disk flushes again, the same calls save.
  whole_file::set_sync_for_testing({});
  for (const auto& c : cases) EXPECT_EQ(call(port, c.method, c.target, c.body).status, 200) << c.name;
  EXPECT_EQ(json_store::load_object(settings_path)["overall_context"], "new");
}

}  // namespace
}  // namespace calderix::api::testing
