/*
 * Pins down how kit.json text turns into a Manifest and how that manifest is then used. The
 * parsing tests feed strings straight to parseManifest, while those that need files work in a
 * temporary folder of their own. The Kit test alternates writes with reads through one long-lived
 * Kit, so an answer left over from an earlier step would show up as the wrong name. The last tests
 * build Item and Manifest values by hand to check the platform rule and the choice of chat model.
 */
#include "core/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/kit.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/testkit/testkit.h"

namespace stash {
namespace {

TEST(Manifest, LoadsWithOtherLetterCaseAndKeepsRawMembers) {
  // Keys are matched without regard to case at both levels: "Name" and "ITEMS" at the top, "ID"
  // and "DEST" further down.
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
  // minzoom is an optional, so an explicit 0 can be told from a missing member. The pointer is
  // tested first because reading an empty optional is undefined.
  ASSERT_TRUE(m->items[0].minzoom);
  EXPECT_EQ(*m->items[0].minzoom, 0);
  EXPECT_EQ((*m->sync.value)["kit_id"], "abc");
  // Written back: minzoom 0 stays, maxzoom absent stays absent.
  std::string out = json::toCompact(*m);
  EXPECT_NE(out.find(R"("minzoom":0)"), std::string::npos);
  EXPECT_EQ(out.find("maxzoom"), std::string::npos);
}

// Each bad text must fail with a message that contains its own fragment and also starts with
// "kit.json: ", so the reader learns both the file and, where it is known, the member.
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
    // rfind with position 0 can match only at the start, which makes it a prefix test.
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

// The Kit keeps kit.json and state/config.json parsed, yet every answer is
// that of a fresh read: in-place edits of the same size, files renamed over,
// removed files and the settings writer's own writes are all seen at once.
TEST(KitFiles, EveryReadSeesTheFileAsItIsNow) {
  testkit::TempDir d;
  auto kit = newKit(d.path());
  kit->forceOffline = true;  // status() probes nothing
  // Opening with "r+" overwrites from the first byte without truncating or replacing the file.
  // "Alpha" and "Bravo" have the same length, so the size stays equal and cannot reveal the edit.
  auto inPlace = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  const std::string kitJson = d / "kit.json";
  testkit::writeFile(kitJson, R"({"kit_version":1,"name":"Alpha","items":[]})");
  EXPECT_EQ(loadManifestOrEmpty(*kit).name, "Alpha");
  EXPECT_EQ(status(*kit)["kit"], "Alpha");
  inPlace(kitJson, R"({"kit_version":1,"name":"Bravo","items":[]})");
  EXPECT_EQ(kitManifestOrEmpty(*kit)->name, "Bravo");
  EXPECT_EQ(status(*kit)["kit"], "Bravo");
  // The rename puts a different file under the same name, unlike the edit in place above.
  testkit::writeFile(kitJson + ".new", R"({"kit_version":1,"name":"Carol","items":[]})");
  ASSERT_EQ(std::rename((kitJson + ".new").c_str(), kitJson.c_str()), 0);
  EXPECT_EQ(loadManifest(*kit)->name, "Carol");
  std::remove(kitJson.c_str());
  EXPECT_EQ(loadManifest(*kit).error().kind, ErrorKind::notFound);
  EXPECT_EQ(status(*kit)["kit"], "(no kit.json)");

  const std::string cfgJson = d / "state/config.json";
  testkit::writeFile(cfgJson, R"({"default_model":"aaaa"})");
  EXPECT_EQ(loadConfig(*kit).defaultModel, "aaaa");
  inPlace(cfgJson, R"({"default_model":"bbbb"})");
  EXPECT_EQ(loadConfig(*kit).defaultModel, "bbbb");
  {
    // cfgMu is held across load, change and save, so no other holder can slip a write in between.
    // The block releases it before status() is called.
    std::lock_guard lock(kit->cfgMu);
    Config cfg = loadStoredConfigLocked(*kit);
    cfg.defaultModel = "cccc";
    ASSERT_TRUE(saveConfigLocked(*kit, cfg));
    EXPECT_EQ(loadStoredConfigLocked(*kit).defaultModel, "cccc");
  }
  EXPECT_EQ(status(*kit)["default_model"], "cccc");
  // Settings that do not parse give an empty default_model, not the last good value "cccc".
  inPlace(cfgJson, "{not json at all, but long enough}");
  EXPECT_EQ(loadConfig(*kit).defaultModel, "");
}

// Only a runtime item with a non-empty, different platform is turned away. A zim naming
// darwin-arm64 still applies to linux-amd64.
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
  // Only m2 gets a real file. m1 has none, so a case that chooses m1 must report present as false.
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
  // This item has role "chat" but kind "zim", and it stands first in the list. Choosing it would
  // mean that the kind was not checked.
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
    // Leaving the map empty differs from naming an unknown id: "missing" falls back to the role,
    // while no entry at all takes the first model item.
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
