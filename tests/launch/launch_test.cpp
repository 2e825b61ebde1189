// The game's command line over the game maker's real version documents (1.20.1 in the modern
// style, 1.7.10 and 1.12.2 in the legacy one) and small documents that show one rule each, on
// the Linux and the Windows platform values; the logged form of a command; the argument file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/version.hpp"
#include "core/installation/meta.hpp"
#include "core/launch/command_line.hpp"
#include "core/launch/game_process.hpp"
#include "tests/support/support.hpp"

namespace pellomire::core {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks how a version document, file paths and player settings become a Java command line, and
// how that command is then logged and started. The helpers below feed one fixed set of paths and
// settings into build_command_line, so a test changes just the setting it is about and compares
// whole argument lists, order included. The platform is passed in as a value, which lets Windows
// and macOS results be checked on any machine. Later tests take a finished command further:
// masked_command_line hides the token, and game_process_setup moves it into an argument file.
const fs::path kGame = PELLOMIRE_GAME_DATA;
const fs::path kRoot = "/data";
const fs::path kGameDir = "/data/instances/main";
const fs::path kJava = "/data/java/17/bin/java";
// Long and unlike any other argument, so a search for it finds the token alone. Tests that need a
// short token use "0" instead.
constexpr const char* kToken = "tok-3f2a9c0d1e5b4a7c";

// A failed read is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The test then goes on with an empty document and fails again at its own comparisons.
VersionInfo document(const std::string& id) {
  auto v = json::from_text<VersionInfo>(test::read_file(kGame / "versions" / (id + ".json")));
  EXPECT_TRUE(v.ok()) << id;
  return v.ok() ? *v : VersionInfo{};
}

// The message reads v.error() only when the check fails, since gtest evaluates streamed text on
// failure alone.
VersionInfo inline_document(const std::string& text) {
  auto v = json::from_text<VersionInfo>(text);
  EXPECT_TRUE(v.ok()) << v.error().text();
  return v.ok() ? *v : VersionInfo{};
}

// The directory "v" and asset index "5" deliberately match no tested version id. Expected lists
// that contain them prove that these values come from GameFiles and not from the document.
GameFiles files() {
  GameFiles f;
  f.classpath = {"/data/libraries/a.jar", "/data/libraries/b.jar"};
  f.client_jar = "/data/versions/v/v.jar";
  f.natives = "/data/natives/v";
  f.asset_index = "5";
  f.log_config = "/data/log_configs/client-1.12.xml";
  return f;
}

// Offline settings carry the token "0", which also occurs inside ordinary arguments such as
// -Xmx4096M. Replacing it makes the token's place in a command unmistakable.
LaunchSettings settings() {
  LaunchSettings s = offline_settings("Steve");
  s.access_token = kToken;
  return s;
}

// Returns everything after the program: JVM arguments, main class and game arguments. A failed
// build gives an empty list, which then differs from what the caller expects.
Args command_args(const VersionInfo& v, const LaunchSettings& s,
                  const Platform& p = Platform::linux_x64()) {
  auto c = build_command_line(kRoot, kGameDir, v, files(), kJava, s, p);
  EXPECT_TRUE(c.ok()) << c.error().display();
  return c.ok() ? c->args : Args{};
}

// The arguments after the main class.
Args game_args(const VersionInfo& v, const LaunchSettings& s,
               const Platform& p = Platform::linux_x64()) {
  // The result must be checked before it is dereferenced, hence the early return on failure.
  auto c = build_command_line(kRoot, kGameDir, v, files(), kJava, s, p);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  EXPECT_EQ(c->args[c->main_class], v.main_class);
  // main_class is an index into args, confirmed by the check above, so one past it is the first
  // game argument. An index that pointed elsewhere would shift the whole slice.
  return Args(c->args.begin() + c->main_class + 1, c->args.end());
}

TEST(CommandLineTest, ModernDocumentOnEachPlatform) {
  // This value must come out as -Dminecraft.launcher.version=1.4.0 below. The legacy test asks
  // launcher_version() instead of repeating the number, so it does not depend on this test having
  // run first.
  set_launcher_version("1.4.0");
  VersionInfo v = document("1.20.1");
  LaunchSettings s = settings();
  s.auth_agent =
      AuthAgent{"/data/instances/main/authlib-injector.jar", "https://auth.example/api/yggdrasil"};
  s.prefetched = "eyJtZXRhIjp7fX0=";
  // One ordinary option and one with a placeholder that has no value. Both are expected after the
  // classpath and before the main class, unchanged.
  s.extra_jvm_args = {"-XX:+UseG1GC", "-Dpack=${nope}"};
  s.server = "play.example:25566";
  // The client jar follows the libraries. Only the separator depends on the platform: a colon on
  // Linux and macOS, a semicolon on Windows, while the paths themselves stay as given.
  const std::string cp_linux = "/data/libraries/a.jar:/data/libraries/b.jar:/data/versions/v/v.jar";
  const std::string cp_windows =
      "/data/libraries/a.jar;/data/libraries/b.jar;/data/versions/v/v.jar";
  // What the launcher puts ahead of the document's own JVM arguments: the agent with its address
  // after "=", the prefetched metadata, the heap limits and the logging configuration. With 4096
  // MB the starting heap is 1024 MB.
  const Args head = {
      "-javaagent:/data/instances/main/authlib-injector.jar="
      "https://auth.example/api/yggdrasil",
      "-Dauthlibinjector.yggdrasil.prefetched=eyJtZXRhIjp7fX0=", "-Xmx4096M", "-Xms1024M",
      "-Dlog4j.configurationFile=/data/log_configs/client-1.12.xml"};
  // Ends with "-cp" because the next argument, the classpath, differs by platform and is added in
  // the loop.
  const Args natives = {"-Djava.library.path=/data/natives/v",
                        "-Djna.tmpdir=/data/natives/v",
                        "-Dorg.lwjgl.system.SharedLibraryExtractPath=/data/natives/v",
                        "-Dio.netty.native.workdir=/data/natives/v",
                        "-Dminecraft.launcher.brand=Pellomire",
                        "-Dminecraft.launcher.version=1.4.0",
                        "-cp"};
  // The empty strings after --clientId and --xuid are real arguments. Dropping one would make the
  // game take the next option's name as the value. The server stays one text here, host and port
  // together.
  const Args game = {"net.minecraft.client.main.Main",
                     "--username",
                     "Steve",
                     "--version",
                     "1.20.1",
                     "--gameDir",
                     "/data/instances/main",
                     "--assetsDir",
                     "/data/assets",
                     "--assetIndex",
                     "5",
                     "--uuid",
                     "5641298d75e465879e665c2dbb7aba44",
                     "--accessToken",
                     kToken,
                     "--clientId",
                     "",
                     "--xuid",
                     "",
                     "--userType",
                     "mojang",
                     "--versionType",
                     "release",
                     "--width",
                     "1280",
                     "--height",
                     "720",
                     "--quickPlayMultiplayer",
                     "play.example:25566"};
  struct Case {
    Platform platform;
    Args os_args;
    std::string classpath;
  };
  // The platform's own arguments stand between the launcher's head and the native library paths:
  // none on Linux, the heap dump path on Windows, -XstartOnFirstThread on macOS.
  for (const Case& c : {
           Case{Platform::linux_x64(), {}, cp_linux},
           Case{Platform::windows_x64(),
                {"-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe"
                 ".heapdump"},
                cp_windows},
           Case{Platform::macos_arm64(), {"-XstartOnFirstThread"}, cp_linux},
       }) {
    Args want = head;
    want.insert(want.end(), c.os_args.begin(), c.os_args.end());
    want.insert(want.end(), natives.begin(), natives.end());
    want.push_back(c.classpath);
    want.insert(want.end(), s.extra_jvm_args.begin(), s.extra_jvm_args.end());
    want.insert(want.end(), game.begin(), game.end());
    EXPECT_EQ(command_args(v, s, c.platform), want) << json::enum_name(c.platform.os);
  }
  auto c = build_command_line(kRoot, kGameDir, v, files(), kJava, s, Platform::linux_x64());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->program, kJava);
  EXPECT_EQ(c->working_dir, kGameDir);
  // The player's own argument is passed as written and stops the launch.
  EXPECT_EQ(unresolved_placeholders(c->args), Args{"-Dpack=${nope}"});
}

TEST(CommandLineTest, LegacyDocuments) {
  LaunchSettings s = settings();
  s.width = 1600;
  s.height = 900;
  // Below 1024 MB the starting heap equals the maximum, so both become 768. A fixed 1024 would
  // exceed the maximum, and the JVM refuses to start that way.
  s.memory_mb = 768;
  struct Case {
    std::string id;
    Args words;
  };
  const Args identity = {"--username", "Steve", "--version"};
  for (const Case& c : {
           Case{"1.12.2",
                {"--username", "Steve", "--version", "1.12.2", "--gameDir", "/data/instances/main",
                 "--assetsDir", "/data/assets", "--assetIndex", "5", "--uuid",
                 "5641298d75e465879e665c2dbb7aba44", "--accessToken", kToken, "--userType",
                 "mojang", "--versionType", "release"}},
           Case{"1.7.10",
                {"--username", "Steve", "--version", "1.7.10", "--gameDir", "/data/instances/main",
                 "--assetsDir", "/data/assets", "--assetIndex", "5", "--uuid",
                 "5641298d75e465879e665c2dbb7aba44", "--accessToken", kToken, "--userProperties",
                 "{}", "--userType", "mojang"}},
       }) {
    VersionInfo v = document(c.id);
    // In the legacy style the native path, brand, version and classpath arguments are expected as
    // well, in this order. The heap dump path appears here on Linux too, whereas the modern
    // document gives it on Windows alone.
    Args want = {"-Xmx768M",
                 "-Xms768M",
                 "-Dlog4j.configurationFile=/data/log_configs/client-1.12.xml",
                 "-Djava.library.path=/data/natives/v",
                 "-Dminecraft.launcher.brand=Pellomire",
                 "-Dminecraft.launcher.version=" + launcher_version(),
                 "-Dlog4j2.formatMsgNoLookups=true",
                 "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe."
                 "heapdump",
                 "-cp",
                 "/data/libraries/a.jar:/data/libraries/b.jar:/data/versions/v/v.jar",
                 "net.minecraft.client.main.Main"};
    want.insert(want.end(), c.words.begin(), c.words.end());
    // The window size follows the document's own words, as in 1.12.2, where it comes right after
    // "--versionType release".
    want.insert(want.end(), {"--width", "1600", "--height", "900"});
    Args got = command_args(v, s);
    EXPECT_EQ(got, want) << c.id;
    EXPECT_TRUE(unresolved_placeholders(got).empty()) << c.id;
  }
  // With two colons the last one separates the port, so the host is "a:b". The legacy style passes
  // host and port as two options, and they close the command, after the window size.
  s.server = "a:b:25566";
  Args with_server = game_args(document("1.12.2"), s);
  EXPECT_EQ(Args(with_server.end() - 4, with_server.end()),
            (Args{"--server", "a:b", "--port", "25566"}));
}

TEST(CommandLineTest, LegacyServerTextsSplitAtTheirLastColon) {
  struct Case {
    std::string server, host, port;
  };
  // The text after the last colon counts as a port only if it is a number in range: 65535 is
  // taken, 65536 is not. Otherwise the whole text, colon included, becomes the host and the port
  // is 25565, as "h:" and "h:-1" show. A leading plus is accepted and kept in the port, and the
  // brackets of an IPv6 address stay in the host.
  for (const Case& c : {Case{"h:25566", "h", "25566"}, Case{"h", "h", "25565"},
                        Case{"h:", "h:", "25565"}, Case{"h:70000", "h:70000", "25565"},
                        Case{"h:+25566", "h", "+25566"}, Case{"a:b:25566", "a:b", "25566"},
                        Case{"h:65535", "h", "65535"}, Case{"h:65536", "h:65536", "25565"},
                        Case{"h:-1", "h:-1", "25565"}, Case{"[::1]:25570", "[::1]", "25570"}}) {
    LegacyServer s = split_legacy_server(c.server);
    EXPECT_EQ(s.host, c.host) << c.server;
    EXPECT_EQ(s.port, c.port) << c.server;
  }
}

TEST(CommandLineTest, LegacyWordsSplitAtEveryUnicodeWhiteSpace) {
  Placeholders values{{"a", "x y"}};
  // Separators here include the no-break space, the ideographic space, the line separator and the
  // next-line character. Leading, trailing and repeated ones yield no empty words.
  LegacyArguments words("  one\ttwo\u00a0three\u3000${a}\u2028\n four\u0085", values);
  Args got;
  // Each call moves words forward and gives one argument; an empty result ends the loop. Splitting
  // has to come before filling in, or the value "x y" would fall apart into two arguments.
  while (auto w = next_legacy_argument(words))
    got.push_back(*w);
  // The inserted value keeps its space: it is one argument.
  EXPECT_EQ(got, (Args{"one", "two", "three", "x y", "four"}));
}

TEST(CommandLineTest, PlaceholdersAreFilledInOnePass) {
  // Some values look like placeholders themselves. They must reach the result as plain text, so
  // inserted text is not searched again.
  Placeholders values{{"auth_player_name", "${auth_access_token}"},
                      {"auth_access_token", kToken},
                      {"game_directory", "/home/${classpath}/game"},
                      {"classpath", "a.jar"},
                      {"empty", ""}};
  struct Case {
    std::string text, want;
  };
  // Unknown and unclosed placeholders stay as written, and a known name with an empty value
  // disappears. In "${a${classpath}}" the inner one is filled, giving "${aa.jar}", and that new
  // outer name is not looked up.
  for (const Case& c : {
           Case{"--username=${auth_player_name}", "--username=${auth_access_token}"},
           Case{"${game_directory}", "/home/${classpath}/game"},
           Case{"${unknown} ${classpath}", "${unknown} a.jar"},
           Case{"${a${classpath}}", "${aa.jar}"},
           Case{"${classpath", "${classpath"},
           // An unclosed "${" ends the text as it stands, what comes before it once.
           Case{"abc${def", "abc${def"},
           Case{"${classpath}-${classpath", "a.jar-${classpath"},
           Case{"x${unknown}y${z", "x${unknown}y${z"},
           Case{"$classpath {classpath}", "$classpath {classpath}"},
           Case{"[${empty}]", "[]"},
           Case{"${classpath}${classpath}", "a.jara.jar"},
       })
    EXPECT_EQ(substitute_placeholders(c.text, values), c.want) << c.text;

  // A nickname that names the token is the nickname, never the token.
  LaunchSettings s = settings();
  s.username = "${auth_access_token}";
  Args got = game_args(document("1.20.1"), s);
  // The arguments start with --username, so index 1 is the nickname.
  EXPECT_EQ(got[1], "${auth_access_token}");
  // The single occurrence is the value of --accessToken. A second pass over the nickname would
  // make it two.
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string(kToken)), 1);
}

TEST(CommandLineTest, ConditionalEntriesFollowTheirRules) {
  // An empty rule list lets an entry in, but a non-empty one needs a matching allow:
  // "only-disallow" is left out on Linux although its rule names osx. The last matching rule
  // decides, so allow followed by disallow for linux keeps "not-on-linux" on Windows only. The OS
  // version pattern does not keep the Windows entry out. A feature value other than true counts as
  // false: "yes" therefore matches the demo feature, which is off, and misses the resolution
  // feature, which is on.
  VersionInfo v = inline_document(R"({
    "id": "rules", "mainClass": "M",
    "arguments": {"jvm": [], "game": [
      {"rules": [], "value": "empty-rules"},
      {"rules": [{"action": "allow", "os": {"name": "windows", "version": "^10\\."}}],
       "value": "windows-any-version"},
      {"rules": [{"action": "disallow", "os": {"name": "osx"}}], "value": "only-disallow"},
      {"rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "linux"}}],
       "value": "not-on-linux"},
      {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "x86"},
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--w", "${resolution_width}"]},
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "demo"},
      {"rules": [{"action": "allow", "features": {"is_demo_user": false}}], "value": "not-demo"},
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": "yes"}}],
       "value": "resolution-not-literally-true"},
      {"rules": [{"action": "allow", "features": {"is_demo_user": "yes"}}],
       "value": "demo-not-literally-true"}
    ]}})");
  struct Case {
    Platform platform;
    Args want;
  };
  // The array value adds two arguments, "--w" and the filled-in width 1280. The x86 entry is
  // absent from both lists because both platforms are x64.
  for (const Case& c : {
           Case{Platform::linux_x64(),
                {"empty-rules", "--w", "1280", "not-demo", "demo-not-literally-true"}},
           Case{Platform::windows_x64(),
                {"empty-rules", "windows-any-version", "not-on-linux", "--w", "1280", "not-demo",
                 "demo-not-literally-true"}},
       })
    EXPECT_EQ(game_args(v, settings(), c.platform), c.want) << json::enum_name(c.platform.os);
}

TEST(CommandLineTest, StylesAndTheLaunchersOwnArguments) {
  // Both styles in one document: the modern one, and nothing of the legacy one's additions.
  VersionInfo both = inline_document(R"({"id": "both", "mainClass": "M",
    "minecraftArguments": "--legacy ${auth_player_name}",
    "arguments": {"jvm": ["-Dj"], "game": ["--modern"]}})");
  LaunchSettings s = settings();
  s.server = "h:1";
  // The modern style adds no --server, --port, --width or --height, and "h:1" is not split.
  EXPECT_EQ(game_args(both, s), (Args{"--modern", "--quickPlayMultiplayer", "h:1"}));

  // A document without either kind of arguments is an error that names its id, not a command with
  // an empty argument list.
  VersionInfo neither = inline_document(R"({"id": "bare", "mainClass": "M"})");
  auto c = build_command_line(kRoot, kGameDir, neither, files(), kJava, s, Platform::linux_x64());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(), "в манифесте bare нет ни arguments, ни minecraftArguments");

  struct Heap {
    std::uint32_t memory;
    Args want;
  };
  // The starting heap is the smaller of the maximum and 1024 MB. The values lie below, above and
  // exactly at that limit.
  for (const Heap& h : {Heap{768, {"-Xmx768M", "-Xms768M"}}, Heap{4096, {"-Xmx4096M", "-Xms1024M"}},
                        Heap{1024, {"-Xmx1024M", "-Xms1024M"}}}) {
    s.memory_mb = h.memory;
    Args got = command_args(both, s);
    // The heap limits come first here because these settings have no agent.
    EXPECT_EQ(Args(got.begin(), got.begin() + 2), h.want) << h.memory;
  }

  // The prefetched metadata rides only with an agent; no logging argument without its file.
  s = settings();
  s.prefetched = "meta";
  GameFiles no_log = files();
  no_log.log_config.reset();
  auto bare = build_command_line(kRoot, kGameDir, document("1.20.1"), no_log, kJava, s,
                                 Platform::linux_x64());
  ASSERT_TRUE(bare.ok());
  // Directly after the heap limits comes the document's first JVM argument. An agent, prefetched
  // metadata or logging argument would have stood before it and shown up in these three.
  EXPECT_EQ(Args(bare->args.begin(), bare->args.begin() + 3),
            (Args{"-Xmx4096M", "-Xms1024M", "-Djava.library.path=/data/natives/v"}));

  // The window's full-screen setting is no argument.
  EXPECT_TRUE(std::find(bare->args.begin(), bare->args.end(), "--fullscreen") == bare->args.end());
}

TEST(CommandLineTest, UnresolvedPlaceholdersAreListedInOrder) {
  // An argument is listed whole as soon as it contains "${", closed or not. A lone "$" or "{" does
  // not count.
  EXPECT_EQ(unresolved_placeholders({"${", "$", "{", "a${b}", "}${", "${x"}),
            (Args{"${", "a${b}", "}${", "${x"}));
  // "{}" has to pass, since it is the genuine value of --userProperties in the 1.7.10 command.
  EXPECT_TRUE(unresolved_placeholders({"-Xmx1M", "$HOME", "{}"}).empty());
}

TEST(CommandLineTest, OfflineSettings) {
  LaunchSettings s = offline_settings("Alex");
  // The id follows from the name alone and is written without dashes. It must stay the same
  // between releases, because worlds store a player's data under it.
  EXPECT_EQ(s.uuid, "36532b5ec4423dbba24cc7e55d0f979a");
  EXPECT_EQ(s.access_token, "0");
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.memory_mb, 4096u);
  // These three are optional, and when unset they add no arguments.
  EXPECT_FALSE(s.server || s.auth_agent || s.prefetched);
  EXPECT_EQ(offline_uuid("Steve"), "5641298d75e465879e665c2dbb7aba44");
}

TEST(CommandLineTest, AuthenticationBaseOfTheManifest) {
  struct Case {
    std::optional<std::string> api;
    std::string want;
  };
  for (const Case& c : {
           Case{std::nullopt, ""},
           Case{"https://a.example/api/yggdrasil/", "https://a.example"},
           Case{"https://a.example///", "https://a.example"},
           Case{"https://a.example/api/yggdrasil/api/yggdrasil", "https://a.example"},
           Case{"https://a.example//api/yggdrasil", "https://a.example/"},
           Case{"https://a.example/auth", "https://a.example/auth"},
       }) {
    Manifest m;
    // Without an address auth stays unset, which is the case that must give an empty base.
    if (c.api) m.auth = AuthRef{*c.api};
    EXPECT_EQ(authlib_api_base(m), c.want) << c.api.value_or("none");
  }
}

TEST(CommandLineTest, TheLoggedCommandHidesTheToken) {
  struct Case {
    Args args;
    std::string secret;
    std::string want;
  };
  const std::string token = kToken;
  // Two rules hide text: the argument after --accessToken is replaced whatever it contains, and
  // the secret is replaced inside other arguments. A secret as short as "0" is exempt from the
  // second rule, or -Xmx4096M would be mangled. A closing --accessToken without a value is left as
  // it is. Arguments with a space get quotes, but inner quotes are not escaped, so the result is
  // for reading and not for pasting into a shell.
  for (const Case& c : {
           Case{{"--accessToken", "0"}, "0", "/opt/my java/bin/java --accessToken <скрыто>"},
           Case{{"--accessToken", "a b", "x y"},
                "",
                R"(/opt/my java/bin/java --accessToken <скрыто> "x y")"},
           Case{{"-Xmx4096M", "", "--accessToken"},
                "0",
                "/opt/my java/bin/java -Xmx4096M  --accessToken"},
           // The token wherever it stands, however it is spelled around.
           Case{{"--session=" + token, "--name", token, "--accessToken", token},
                token,
                "/opt/my java/bin/java --session=<скрыто> --name <скрыто> --accessToken <скрыто>"},
           Case{{"q\"uote d"}, "", "/opt/my java/bin/java \"q\"uote d\""},
       }) {
    LaunchCommand cmd{"/opt/my java/bin/java", c.args, "/g", 0};
    EXPECT_EQ(masked_command_line(cmd, c.secret), c.want);
  }
}

TEST(CommandLineTest, TheArgumentFileQuotesEveryArgument) {
  // Quotes and backslashes are escaped and control characters become letter escapes, because a raw
  // line break would end the line. Quoting keeps the empty argument in existence and stops "#x"
  // from being read as a comment.
  EXPECT_EQ(argument_file_text({"M", "", "a b", "q\"\\", "l\nr\rt\tf\f", "#x", "@y"}),
            "\"M\"\n\"\"\n\"a b\"\n\"q\\\"\\\\\"\n\"l\\nr\\rt\\tf\\f\"\n\"#x\"\n\"@y\"\n");
}

// The token stays off the command line on every Java; the rest stays where it was.
TEST(CommandLineTest, TheTokenGoesToTheArgumentFile) {
  // The token inside a JVM property, ahead of the main class, which calls for an earlier cut than
  // the game's own --accessToken.
  const std::string leak = std::string("-Dleak=") + kToken;
  const Args game = {"Main", "--accessToken", kToken};
  const std::string starter = "-Xbootclasspath/a:/d/starter.jar";
  struct Case {
    std::string name;
    Args args;
    // Index of "Main" in args: 3 in plain, 4 in leaking, where the extra property shifts it.
    std::size_t main_class;
    std::string secret;
    std::uint32_t major;
    Args command;
    // The file's arguments; none: no file.
    std::optional<Args> file;
  };
  const Args plain = {"-Xmx1M", "-cp", "c.jar", "Main", "--accessToken", kToken};
  const Args leaking = {"-Xmx1M", leak, "-cp", "c.jar", "Main", "--accessToken", kToken};
  // From Java 9 on, the java program reads "@file" itself, but only before the main class. The
  // file therefore starts at Main, or at an earlier JVM argument that holds the token, and takes
  // everything after it. Java 8 has no such files: a starter class is put on the boot class path
  // and receives the file's path. JVM options then stay on the command line, except the property
  // with the token, which opens the file ahead of Main. Without a token nothing changes and no
  // file is made.
  for (const Case& c : {
           Case{"game's token, 17",
                plain,
                3,
                kToken,
                17,
                {"-Xmx1M", "-cp", "c.jar", "@/t/a.args"},
                game},
           Case{"game's token, 9",
                plain,
                3,
                kToken,
                9,
                {"-Xmx1M", "-cp", "c.jar", "@/t/a.args"},
                game},
           Case{"JVM's token, 17",
                leaking,
                4,
                kToken,
                17,
                {"-Xmx1M", "@/t/a.args"},
                Args{leak, "-cp", "c.jar", "Main", "--accessToken", kToken}},
           Case{"game's token, 8",
                plain,
                3,
                kToken,
                8,
                {"-Xmx1M", "-cp", "c.jar", starter, "pellomire.launch.GameStarter", "/t/a.args"},
                game},
           Case{"JVM's token, 8",
                leaking,
                4,
                kToken,
                8,
                {"-Xmx1M", "-cp", "c.jar", starter, "pellomire.launch.GameStarter", "/t/a.args"},
                Args{leak, "Main", "--accessToken", kToken}},
           // A short token is no secret, but the one after --accessToken is hidden all the same.
           Case{"short token",
                {"-Xmx10M", "Main", "--accessToken", "0", "--w", "0"},
                1,
                "0",
                17,
                {"-Xmx10M", "@/t/a.args"},
                Args{"Main", "--accessToken", "0", "--w", "0"}},
           Case{"no token",
                {"-Xmx1M", "Main", "--demo"},
                1,
                kToken,
                17,
                {"-Xmx1M", "Main", "--demo"},
                std::nullopt},
           Case{"no token, 8",
                {"-Xmx1M", "Main", "--demo"},
                1,
                "",
                8,
                {"-Xmx1M", "Main", "--demo"},
                std::nullopt},
       }) {
    LaunchCommand cmd{kJava, c.args, "/g", c.main_class};
    auto setup = game_process_setup(cmd, c.major, "/t/a.args", c.secret, "/d/starter.jar");
    ASSERT_TRUE(setup.ok()) << c.name << ": " << setup.error().display();
    EXPECT_EQ(setup->setup.args, c.command) << c.name;
    EXPECT_EQ(setup->setup.program, kJava);
    EXPECT_EQ(setup->setup.working_dir, "/g");
    // The game outlives the launcher and keeps JAVA_TOOL_OPTIONS.
    EXPECT_FALSE(setup->setup.ends_with_launcher);
    // The JVM lets _JAVA_OPTIONS override the command line, so an inherited value could replace
    // the heap size chosen here.
    EXPECT_EQ(setup->setup.dropped_env, Args{"_JAVA_OPTIONS"});
    // The expected text is built with argument_file_text, so this checks which arguments go into
    // the file; their quoting has its own test.
    EXPECT_EQ(setup->argument_file_text,
              c.file ? std::optional(argument_file_text(*c.file)) : std::nullopt)
        << c.name;
  }

  // Java 8 can hide a property, nothing else.
  LaunchCommand agent{kJava, {std::string("-javaagent:a.jar=") + kToken, "Main"}, "/g", 1};
  // An agent must be loaded by the JVM as it starts, so the starter class would come too late to
  // apply it. Setup fails instead of showing the token, and the message itself carries the
  // argument in masked form.
  auto refused = game_process_setup(agent, 8, "/t/a.args", kToken, "/d/starter.jar");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Java 8 не читает аргументы из файла, а аргумент JVM «-javaagent:a.jar=<скрыто>» несёт "
            "токен входа: его увидели бы все пользователи компьютера");
}

}  // namespace
}  // namespace pellomire::core
