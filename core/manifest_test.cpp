#include "core/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testkit/testkit.h"

namespace stash {
namespace {

TEST(Manifest, LoadsWithOtherLetterCaseAndKeepsRawMembers) {
  auto m = parseManifest(R"({"kit_version":2,"Name":"Field kit","profile":{"x":[1]},
    "ITEMS":[{"ID":"wiki","Kind":"zim","Size_MB":12.5,"dest":"library/w.zim",
              "files":[{"url":"u","DEST":"d"}],"minzoom":0}],
    "models":{"chat":"m"},"sync":{"kit_id":"abc"}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->name, "Field kit");
  ASSERT_EQ(m->items.size(), 1u);
  EXPECT_EQ(m->items[0].id, "wiki");
  EXPECT_EQ(m->items[0].sizeMb, 12.5);
  EXPECT_EQ(m->items[0].files[0].dest, "d");
  ASSERT_TRUE(m->items[0].minzoom);
  EXPECT_EQ(*m->items[0].minzoom, 0);
  EXPECT_EQ((*m->sync.value)["kit_id"], "abc");
  // Written back: minzoom 0 stays, maxzoom absent stays absent.
  std::string out = json::toCompact(*m);
  EXPECT_NE(out.find(R"("minzoom":0)"), std::string::npos);
  EXPECT_EQ(out.find("maxzoom"), std::string::npos);
}

TEST(Manifest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"items":[{"size_mb":"big"}]})", "kit.json: "},
      {R"({"kit_version":1.5})", "kit_version"},
      {"not json", "kit.json: "},
      {R"({"items":{}})", "items"},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().message.find(c.want), std::string::npos) << m.error().message;
    EXPECT_EQ(m.error().message.rfind("kit.json: ", 0), 0u) << m.error().message;
  }
}

TEST(Manifest, MissingFileIsTheFileSystemError) {
  testkit::TempDir d;
  auto m = loadManifest(d.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::notFound);
  EXPECT_EQ(loadManifestOrEmpty(d.path()).name, "(no kit.json)");
}

TEST(Item, AppliesTo) {
  struct Case {
    const char* kind;
    const char* platform;
    bool want;
  };
  const Case cases[] = {
      {"runtime", "darwin-arm64", false},
      {"runtime", "linux-amd64", true},
      {"runtime", "", true},
      {"zim", "darwin-arm64", true},
  };
  for (const auto& c : cases) {
    Item it;
    it.kind = c.kind;
    it.platform = c.platform;
    EXPECT_EQ(it.appliesTo("linux-amd64"), c.want) << c.kind << " " << c.platform;
  }
}

TEST(Manifest, ChatModel) {
  testkit::TempDir d;
  testkit::writeFile(d / "models/m2.gguf", "x");
  std::filesystem::create_directories(d / "models/dir.gguf");
  auto model = [](const char* id, const char* role, const char* dest) {
    Item it;
    it.id = id;
    it.kind = "model";
    it.role = role;
    it.dest = dest;
    return it;
  };
  Item notModel;
  notModel.id = "m0";
  notModel.kind = "zim";
  notModel.role = "chat";
  struct Case {
    const char* want;  // models["chat"], nullptr for no models member
    const char* chosen;
    bool present;
  };
  const Case cases[] = {
      {"m2", "m2", true},        // named
      {"missing", "m1", false},  // the role "chat" item
      {nullptr, "m1", false},    // first model item whatever its role
  };
  for (const auto& c : cases) {
    Manifest m;
    m.items = {notModel, model("m1", "chat", "models/m1.gguf"), model("m2", "", "models/m2.gguf")};
    if (c.want)
      m.models["chat"] = c.want;
    auto cm = m.chatModel(d.path());
    EXPECT_EQ(cm.item.id, c.chosen) << (c.want ? c.want : "none");
    EXPECT_EQ(cm.present, c.present) << (c.want ? c.want : "none");
  }
  Manifest m;
  m.items = {model("m1", "", "models/dir.gguf")};
  EXPECT_FALSE(m.chatModel(d.path()).present);  // a folder is not a model file
  m.items = {model("m1", "", "../outside.gguf")};
  EXPECT_EQ(m.chatModel(d.path()).item.id, "");  // refused dest: no chat model
}

}  // namespace
}  // namespace stash
