// Saves through the local API when the disk refuses to flush: the route answers a failure
// and the file keeps what it held.
#include "api_test_support.h"
#include "core/models/character_library.h"
#include "core/settings_json.h"
#include "core/util/json_store.h"
#include "core/util/whole_file.h"

#include <algorithm>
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
  const fs::path settings_path = settings::file();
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

// The workbook routes too: a list the disk will not keep is a 500 with its cause (a delete
// used to answer 404 "not found", a create to leave a workbook no list names).
TEST_F(SaveFailureTest, WorkbookRoutesAnswerAFailedSaveAndKeepTheirFiles) {
  const int port = start_server();
  ASSERT_GT(port, 0);
  const json create = {{"title", "Cast"}, {"content", json::array({json{{"name", "Ann"}}})}};
  Reply made = call(port, "POST", "/api/v1/excel/create", create.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json_body()["file_id"];
  const fs::path workbook = made.json_body()["path"].get<std::string>();
  auto listed = [&] { return call(port, "GET", "/api/v1/excel/list").json_body()["count"]; };

  whole_file::set_sync_for_testing([](int, bool) {
    errno = EIO;
    return -1;
  });
  for (const auto& [method, target, body] : {std::tuple{"DELETE", "/api/v1/excel/" + id, std::string()},
                                            std::tuple{"POST", std::string("/api/v1/excel/create"), create.dump()}}) {
    SCOPED_TRACE(target);
    const Reply got = call(port, method, target, body);
    EXPECT_EQ(got.status, 500) << got.body;
    EXPECT_NE(got.body.find(std::strerror(EIO)), std::string::npos) << got.body;
    EXPECT_TRUE(fs::exists(workbook));
    EXPECT_EQ(listed(), 1);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(workbook.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
  }
  whole_file::set_sync_for_testing({});
  EXPECT_EQ(call(port, "DELETE", "/api/v1/excel/" + id).status, 200);
  EXPECT_FALSE(fs::exists(workbook));
  EXPECT_EQ(listed(), 0);
}

// Only the folder's flush fails, after the rename: the change is on disk, so the route
// answers it saved (a 500 made a retried character a duplicate and left a deleted workbook
// unlisted with its record gone).
TEST_F(SaveFailureTest, AFolderThatWillNotFlushAfterTheRenameIsASave) {
  const int port = start_server();
  ASSERT_GT(port, 0);
  const json create = {{"title", "Cast"}, {"content", json::array({json{{"name", "Ann"}}})}};
  Reply made = call(port, "POST", "/api/v1/excel/create", create.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json_body()["file_id"];
  whole_file::set_sync_for_testing([](int fd, bool folder) {
    if (!folder) return ::fsync(fd);
    errno = EIO;
    return -1;
  });
  const Reply added = call(port, "POST", "/api/v1/script/characters", json{{"name", "Once"}}.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  const json library = json_store::read(models::character_library_file(), json::array()).value;
  EXPECT_EQ(std::count_if(library.begin(), library.end(), [](const json& c) { return c.value("name", "") == "Once"; }), 1)
      << library.dump();
  const Reply deleted = call(port, "DELETE", "/api/v1/excel/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(call(port, "GET", "/api/v1/excel/list").json_body()["count"], 0);
  whole_file::set_sync_for_testing({});
}

}  // namespace
}  // namespace calderix::api::testing
