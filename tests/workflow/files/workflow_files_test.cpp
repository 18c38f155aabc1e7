// The quick-save file and exported files: secrets go to the credential store (and come
// back on quick load), never into the file; a write that cannot happen throws.
#include <gtest/gtest.h>

#include "core/util/error.h"
#include "core/util/secrets.h"
#include "fakes/test_support.h"
#include "workflow/files/workflow_files.h"

namespace calderix::workflow {
namespace {

// Each test builds a document with a single text-to-speech node, writes it under a temporary
// directory, then checks both the parsed result and the raw bytes on disk. Saving and quick
// loading share one in-memory secret store, because the key can only be put back when the loader
// sees the store the saver filled. Export is given no store, so a key in the document comes out
// blank. The sample text holds Vietnamese letters to show how each kind of file encodes them.
Json document_with_key(const std::string& key, const std::string& node_id = "node_tts00001") {
  return {{"nodes", Json::array({Json{{"id", node_id}, {"type", "tts"}, {"x", 25000.0}, {"y", 25000.0}, {"label", ""},
                                      {"config", {{"provider", "openai"}, {"api_key", key}, {"text", "Tiếng Việt"}}},
                                      {"inputs", Json::array()}, {"outputs", Json::array()}}})},
          {"connections", Json::array()}};
}

TEST(QuickSave, SecretsLiveInTheStoreAndComeBack) {
  calderix::testing::TempDir tmp;
  MemorySecretStore secrets;
  const auto path = tmp.path() / ".cache" / "workflows" / "workflow.json";
  // Nothing here creates .cache/workflows beforehand, so the save has to make the missing parent
  // directories.
  quick_save(document_with_key("sk-AAA"), secrets, *node_types(), path);
  const std::string text = calderix::testing::read_file(path);
  EXPECT_EQ(text.find("sk-AAA"), std::string::npos);
  EXPECT_NE(text.find("Ti\\u1ebfng"), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  auto loaded = quick_load(secrets, path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["nodes"][0]["config"]["api_key"], "sk-AAA");
  EXPECT_EQ((*loaded)["nodes"][0]["config"]["text"], "Tiếng Việt");

  // A later save without that node removes its entry.
  std::size_t before = secrets.size();
  quick_save(Json{{"nodes", Json::array()}, {"connections", Json::array()}}, secrets, *node_types(), path);
  EXPECT_LT(secrets.size(), before);
  // A missing quick-save file gives an empty result, whereas read_workflow_file throws for one.
  EXPECT_FALSE(quick_load(secrets, tmp.path() / "missing.json"));
}

TEST(QuickSave, FailedWritesThrowAndLeaveNoFile) {
  calderix::testing::TempDir tmp;
  MemorySecretStore secrets;
  secrets.set_fail_writes(true);
  const auto path = tmp.path() / "w" / "workflow.json";
  EXPECT_THROW(quick_save(document_with_key("sk-BBB"), secrets, *node_types(), path), Error);
  EXPECT_FALSE(std::filesystem::exists(path));  // no file without its secret kept

  // The store works again, so the remaining failures can come only from the path: a regular file
  // stands where a parent directory is needed.
  secrets.set_fail_writes(false);
  calderix::testing::write_file(tmp.path() / "blocker", "x");
  EXPECT_THROW(quick_save(document_with_key("sk-BBB"), secrets, *node_types(), tmp.path() / "blocker" / "w.json"),
               Error);
  EXPECT_THROW(export_workflow(document_with_key("k"), tmp.path() / "blocker" / "e.json", *node_types()), Error);
}

TEST(ExportImport, ExportBlanksSecretsKeepsTextAndImportReportsTheParser) {
  calderix::testing::TempDir tmp;
  const auto path = tmp.path() / "out.json";
  export_workflow(document_with_key("sk-CCC"), path, *node_types());
  Json out = read_workflow_file(path);
  // This holds only if keys keep their insertion order; sorted keys would put "connections" first.
  EXPECT_EQ(out.begin().key(), "version");
  EXPECT_EQ(out["nodes"][0]["config"]["api_key"], "");
  EXPECT_EQ(out["nodes"][0]["config"]["text"], "Tiếng Việt");
  EXPECT_NE(calderix::testing::read_file(path).find("Tiếng Việt"), std::string::npos);

  calderix::testing::write_file(tmp.path() / "bad.json", "{\"nodes\": [");
  try {
    read_workflow_file(tmp.path() / "bad.json");
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  }
  EXPECT_THROW(read_workflow_file(tmp.path() / "none.json"), Error);
}

}  // namespace
}  // namespace calderix::workflow
