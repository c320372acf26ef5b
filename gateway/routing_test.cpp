/*
 * Checks how names become routes and how failures are classified, against a temporary kit whose
 * settings, online state and model server each test sets up. The Resolve tests go through the
 * whole path from settings to route, while the others call localRoute, isNetErr and
 * localUnavailable directly. The kit has to be prepared before the call, since the routing reads
 * its state at that moment.
 */
#include "gateway/routing.h"

#include <gtest/gtest.h>

#include "children/child.h"
#include "core/settings.h"
#include "gateway/gateway_fixture.h"

namespace stash::gateway {
namespace {

using fixture::TestKit;

const std::string kLocal = defaultBaseURL("local");
// The part of the message after the quoted name, which differs from case to case.
const std::string kUnknownTail =
    ": use local, local:<id>, auto, anthropic/<model>, openrouter/<model> or tinfoil/<model>";

TEST(Resolve, Cases) {
  struct Case {
    const char* name;
    const char* config;  // state/config.json
    bool online;
    route want;
  };
  const char* none = "{}";
  const char* orKey = R"({"providers":{"openrouter":{"api_key":"or-key"}}})";
  const char* autoOr =
      R"({"cloud_model":"openrouter/M","providers":{"openrouter":{"api_key":"or-key"}}})";
  const char* antKey = R"({"providers":{"anthropic":{"api_key":"ant-key"}}})";
  // What "auto" gives whenever it ends locally: the display name shows the model that answers, and
  // there is no fallback note.
  const route localAuto{"local", "tiny-chat", "local:tiny-chat", kLocal, "", ""};
  // Rows with a key and an online machine isolate the name rules: "localish/M" has a key for its
  // provider, so only the "local" prefix keeps it off the cloud. Compare the two offline rows:
  // "auto" falls back silently, while "anthropic/claude-x", asked for by name, carries the note
  // "offline". The last row shows a stored base URL replacing the default and losing both of its
  // trailing slashes.
  const Case cases[] = {
      {"", none, true, localAuto},
      {"  \t", none, true, localAuto},
      {"auto", none, true, localAuto},
      {"",
       R"({"default_model":"local:mine"})",
       true,
       {"local", "tiny-chat", "local:mine", kLocal, "", ""}},
      {"",
       R"({"default_model":"openrouter/m1","providers":{"openrouter":{"api_key":"k"}}})",
       true,
       {"openrouter", "m1", "openrouter/m1", "https://openrouter.ai/api/v1", "k", ""}},
      {"auto",
       autoOr,
       true,
       {"openrouter", "M", "openrouter/M", "https://openrouter.ai/api/v1", "or-key", ""}},
      {"auto", autoOr, false, localAuto},
      {"auto", R"({"cloud_model":"openrouter/M"})", true, localAuto},
      {"auto", R"({"cloud_model":"local:x","providers":{"local:x":{"api_key":"k"}}})", true,
       localAuto},
      {"auto", R"({"cloud_model":"localish/M","providers":{"localish":{"api_key":"k"}}})", true,
       localAuto},
      // A cloud_model that leads back to "auto" ends at the local model.
      {"auto", R"({"cloud_model":" auto ","providers":{" auto ":{"api_key":"k"}}})", true,
       localAuto},
      {"local", none, true, {"local", "tiny-chat", "local", kLocal, "", ""}},
      {"local:any text", none, true, {"local", "tiny-chat", "local:any text", kLocal, "", ""}},
      {"claude-sonnet-4",
       antKey,
       true,
       {"anthropic", "claude-sonnet-4", "claude-sonnet-4", "https://api.anthropic.com", "ant-key",
        ""}},
      {"claude-sonnet-4",
       none,
       true,
       {"local", "tiny-chat", "local:tiny-chat", kLocal, "", "no anthropic API key configured"}},
      {"anthropic/claude-x",
       antKey,
       false,
       {"local", "tiny-chat", "local:tiny-chat", kLocal, "", "offline"}},
      {" tinfoil/m ",
       R"({"providers":{"tinfoil":{"api_key":"t"}}})",
       true,
       {"tinfoil", "m", "tinfoil/m", "https://inference.tinfoil.sh/v1", "t", ""}},
      {"openrouter/a/b",
       orKey,
       true,
       {"openrouter", "a/b", "openrouter/a/b", "https://openrouter.ai/api/v1", "or-key", ""}},
      {"openrouter/m",
       R"({"providers":{"openrouter":{"api_key":"k","base_url":"http://h/v1//"}}})",
       true,
       {"openrouter", "m", "openrouter/m", "http://h/v1", "k", ""}},
  };
  for (const auto& c : cases) {
    // A new kit for each row keeps the settings and online state of one row out of the next.
    TestKit t;
    t.config(c.config);
    t.setOnline(c.online);
    auto got = resolve(*t.kit, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().msg;
    // The fields are compared one by one, so a failure shows which of them is wrong.
    EXPECT_EQ(got->Provider, c.want.Provider) << c.name << " " << c.config;
    EXPECT_EQ(got->Model, c.want.Model) << c.name << " " << c.config;
    EXPECT_EQ(got->Display, c.want.Display) << c.name << " " << c.config;
    EXPECT_EQ(got->BaseURL, c.want.BaseURL) << c.name << " " << c.config;
    EXPECT_EQ(got->Key, c.want.Key) << c.name << " " << c.config;
    EXPECT_EQ(got->Fallback, c.want.Fallback) << c.name << " " << c.config;
  }
}

TEST(Resolve, NamesThatFitNoForm) {
  TestKit t;
  // Both keys are present and the machine is online, so no name can slip into a local fallback
  // before its form is judged.
  t.config(R"({"providers":{"openrouter":{"api_key":"k"},"anthropic":{"api_key":"k"}}})");
  t.setOnline(true);
  // These fail for different reasons: "openrouter/" has no model, "/m" no provider, "nobody/m" an
  // unknown one, "local/x" a provider that is not a cloud, and "gpt-4o" neither a slash nor a
  // known prefix. "claude-x/y" is split at its slash before the prefix counts.
  for (const char* name : {"openrouter/", "local/x", "gpt-4o", "claude-x/y", "nobody/m", "/m",
                           "local-ish", "tab\there"}) {
    auto got = resolve(*t.kit, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().status, 400) << name;
    EXPECT_EQ(got.error().typ, "invalid_request_error") << name;
    EXPECT_EQ(got.error().msg, "unknown model " + quote(name) + kUnknownTail) << name;
  }
}

TEST(Resolve, ProbesOnlyWhenAKeyIsPresent) {
  TestKit t;
  // Clears the cached online state, so that a value found later proves that a probe ran.
  t.kit->onlineAt.reset();
  // The cloud_model names a provider without a key, so even "auto" must settle on the local model
  // without asking whether the machine is online.
  t.config(R"({"cloud_model":"tinfoil/m"})");
  for (const char* name : {"auto", "local", "openrouter/m", "claude-x", ""})
    ASSERT_TRUE(resolve(*t.kit, name)) << name;
  EXPECT_FALSE(t.kit->onlineAt) << "a key-less or local request waited for the probe";

  t.config(R"({"providers":{"openrouter":{"api_key":"k"}}})");
  auto got = resolve(*t.kit, "openrouter/m");
  ASSERT_TRUE(got);
  // A probe that fails is recorded as well, so the time is set although the answer is offline.
  EXPECT_TRUE(t.kit->onlineAt);
  // No probe target answers, so the machine counts as offline.
  EXPECT_EQ(got->Fallback, "offline");
}

TEST(Resolve, EnvironmentKeyFillsAnEmptyStoredKey) {
  TestKit t;
  // Only the base URL is stored. The key must come from the environment and be combined with it in
  // one provider.
  t.config(R"({"providers":{"tinfoil":{"base_url":"http://127.0.0.1:9/v1/"}}})");
  t.setOnline(true);
  ::setenv("STASHD_TINFOIL_API_KEY", "env-key", 1);
  // The variable is removed right after this call and before the assertions, so a failed one
  // cannot leave the key behind for later tests.
  auto got = resolve(*t.kit, "tinfoil/m");
  ::unsetenv("STASHD_TINFOIL_API_KEY");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "env-key");
  EXPECT_EQ(got->BaseURL, "http://127.0.0.1:9/v1");
}

TEST(LocalRoute, ModelAndDisplay) {
  struct Case {
    bool chatModel;
    const char* requested;
    const char* model;
    const char* display;
  };
  // The display name changes only for an empty, "auto" or cloud name, where repeating the request
  // would hide that the local model answers. "local:other" is kept as sent although "tiny-chat"
  // serves it. Without a chat model the id falls back to "local", which turns "auto" into
  // "local:local".
  const Case cases[] = {
      {true, "", "tiny-chat", "local:tiny-chat"},
      {true, "auto", "tiny-chat", "local:tiny-chat"},
      {true, "openrouter/x", "tiny-chat", "local:tiny-chat"},
      {true, "anthropic/x", "tiny-chat", "local:tiny-chat"},
      {true, "tinfoil/x", "tiny-chat", "local:tiny-chat"},
      {true, "claude-x", "tiny-chat", "local:tiny-chat"},
      {true, "local", "tiny-chat", "local"},
      {true, "local:other", "tiny-chat", "local:other"},
      {false, "auto", "local", "local:local"},
      {false, "local:x", "local", "local:x"},
  };
  for (const auto& c : cases) {
    TestKit t(c.chatModel);
    route rt = localRoute(*t.kit, c.requested, "why");
    // The note "why" must come through unchanged for every name. The parentheses around the route
    // keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(rt, (route{"local", c.model, c.display, kLocal, "", "why"})) << c.requested;
  }
  // The model file need not be present; an unreadable manifest has no model.
  TestKit absent(true, false);
  EXPECT_EQ(localRoute(*absent.kit, "auto", "").Model, "tiny-chat");
  // The same kit has already given a model above, so this also checks that the damaged manifest is
  // noticed and the earlier id is not reused.
  testkit::writeFile(absent.dir / "kit.json", "{not json");
  EXPECT_EQ(localRoute(*absent.kit, "auto", "").Display, "local:local");
}

TEST(IsNetErr, Cases) {
  struct Case {
    gwFault fault;
    bool want;
  };
  // The first three are decided by kind alone. The next three have kind other and count only
  // because of their text, whatever its case. The last two are gwErrors and never count, even with
  // "connection refused" in the message.
  const Case cases[] = {
      {Error{ErrorKind::network, "POST http://x: Couldn't connect to server"}, true},
      {Error{ErrorKind::timeout, "POST http://x: context deadline exceeded"}, true},
      {Error{ErrorKind::canceled, "POST http://x: context canceled"}, true},
      {Error{ErrorKind::other, "dial tcp: connection refused"}, true},
      {Error{ErrorKind::other, "Failed to connect: Connection refused"}, true},
      {Error{ErrorKind::other, "lookup api.example: no such host"}, true},
      {Error{ErrorKind::other, "HTTP 500"}, false},
      {Error{ErrorKind::badInput, "response body too large"}, false},
      {gwError{502, "api_error", "connection refused"}, false},
      {gwError{503, "api_error", "bad upstream response: network"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNetErr(c.fault), c.want) << faultMessage(c.fault);
}

TEST(LocalUnavailable, DependsOnTheSupervisor) {
  TestKit t;
  const std::string none =
      "no local model is running (download a chat model with `stashd fetch`, or set a cloud "
      "provider key)";
  auto e = localUnavailable(*t.kit);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.typ, "api_error");
  EXPECT_EQ(e.msg, none);

  // A stub without an executable must not be reported as loading, since waiting would not bring it
  // up.
  t.kit->llama.store(child::stub("llama-server", "no executable"));
  EXPECT_EQ(localUnavailable(*t.kit).typ, "api_error");

  // This child is never started. A path in bin, with the child neither ready nor given up, is
  // enough to count as loading, so the executable need not exist.
  auto loading = std::make_shared<child>();
  loading->name = "llama-server";
  loading->bin = "/opt/kit/llama-server";
  t.kit->llama.store(loading);
  e = localUnavailable(*t.kit);
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.typ, "overloaded_error");
  EXPECT_EQ(e.msg, "the local model is still loading; try again in a moment");

  // One that crashed until its supervisor gave up will not come up by waiting.
  auto crashed = std::make_shared<child>();
  crashed->name = "llama-server";
  crashed->bin = "/bin/false";
  crashed->logPath = t.dir / "state/logs/llama.log";
  // With the limit at zero, the immediate failure of /bin/false is enough to make the supervisor
  // give up within the wait below.
  crashed->timing.giveUpAbove = 0;
  crashed->log = [](std::string_view) {};
  crashed->start();
  // Waiting for the end first keeps the gaveUp check from racing with the supervisor.
  ASSERT_TRUE(crashed->waitEnded(std::chrono::seconds(10)));
  ASSERT_TRUE(crashed->gaveUp());
  t.kit->llama.store(crashed);
  // This child has a bin and is not ready, just like the loading one, so only gaveUp can account
  // for the different answer.
  e = localUnavailable(*t.kit);
  EXPECT_EQ(e.typ, "api_error");
  EXPECT_EQ(e.msg, none);
}

}  // namespace
}  // namespace stash::gateway
