// The demo community over real loopback: a libcurl client (what the launcher uses) that trusts
// only the community's generated CA talks to the hosts and to the control endpoint.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "community/atomic_file.hpp"
#include "community/catalogue.hpp"
#include "community/community.hpp"
#include "community/game_servers.hpp"
#include "community/gen.hpp"
#include "community/probe.hpp"
#include "community/tls.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pellomire::community::Community;
using pellomire::community::FaultRule;
using pellomire::community::gen_bytes;
using pellomire::community::gen_path;
using pellomire::community::gen_sha1;

namespace {

using Clock = std::chrono::steady_clock;

// Calls OpenSSL directly rather than the community's own helpers, so the tests can hold gen_sha1
// and the served .sha1 bodies against an independent result. The hex is lower case, two digits a
// byte.
std::string sha1_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer has room for the longest digest OpenSSL knows; len comes back as 20 for SHA-1, and
  // the loop must stop there, because the bytes after it are never set.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Owns a fresh directory for one scope and removes it with its contents at the end. Declare it
// before whatever keeps files in it, so that the user of the files is destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "community-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string, and returns a pointer into
    // that same buffer. The path takes its own copy before the buffer goes away.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An aggregate, so tests can write a request in place as {"GET", {headers}, {}}; the order of the
// members is therefore part of its use. No body and an empty body differ: only the second sends a
// request with a length of zero.
struct Call {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

// The transfer result and the HTTP status are separate and tests often need both: a 503 that
// arrives whole has code CURLE_OK, while a body that breaks off has an error code whatever its
// status. The status stays 0 when no response came.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Clock::duration elapsed{};
  // A missing header and one with an empty value both give "", so comparing with "" is how the
  // tests ask for absence.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One curl handle; successive calls reuse its connection, as the launcher's client does.
class Client {
 public:
  explicit Client(fs::path ca) : ca_(std::move(ca)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Reply call(const std::string& url, const Call& c = {}) {
    Reply r;
    // Drops the options of the previous call, so that a HEAD or a custom method does not leak into
    // the next one, but keeps the open connections. It has to come before every other option.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    // Limits the whole transfer, so a host that never answers shows up as a timeout code after 30
    // s instead of hanging the suite.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    // Keeps libcurl from using signals for its timeouts, which matters because one test runs a
    // transfer on a second thread.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps only the pointer to this list, so it may be freed only after the transfer.
    // With no headers it stays null, which means no extra headers.
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers)
      headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // HEAD needs its own option. Sent merely as a custom method, libcurl would wait for the body
    // that Content-Length announces and that never comes.
    if (c.method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (c.method != "GET") {
      // This changes just the word in the request line. A PUT with a body is thus libcurl's POST
      // under another name, and a DELETE without one is its GET.
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    if (c.body) {
      // The bytes are not copied, so the caller's Call must outlive the transfer, which it does
      // here. The explicit size lets a body contain zero bytes; without it libcurl would measure
      // the data with strlen.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
    // The time includes connecting and the TLS handshake when the connection is new, so a test can
    // rely on it as a lower bound for a pause but not as its exact length.
    auto start = Clock::now();
    r.code = curl_easy_perform(curl_);
    r.elapsed = Clock::now() - start;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    return r;
  }

 private:
  // libcurl calls this as often as data arrives, so the pieces are appended. The size argument it
  // skips is always 1, and returning anything but n would abort the transfer.
  static size_t on_body(char* data, size_t, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, n);
    return n;
  }
  // Gets one complete header line per call, line ending included and without a terminating zero,
  // hence the copy built from pointer and length.
  static size_t on_header(char* data, size_t, size_t n, void* user) {
    auto* r = static_cast<Reply*>(user);
    std::string line(data, n);
    // A status line starts a new response, for instance the final one after an interim 100
    // Continue. Clearing here leaves only the headers of the last response.
    if (line.rfind("HTTP/", 0) == 0) r->headers.clear();
    // Splits at the first colon, so a date such as "Wed, 21 Oct 2015 07:28:00 GMT" stays whole as
    // a value. The status line and the blank line that ends the headers have no colon and are
    // passed over.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Turns "120\r\n" into "120". For an empty value find_last_not_of gives npos, and npos + 1
      // wraps to 0, so the erase leaves an empty string.
      value.erase(value.find_last_not_of("\r\n") + 1);
      // If a header is repeated, the last value wins.
      r->headers[name] = value;
    }
    return n;
  }

  fs::path ca_;
  CURL* curl_;
};

// Makes a new client for each request, so nothing carries over from one fetch to the next, neither
// a connection nor options, and a fetch can run on another thread.
Reply fetch(const fs::path& ca, const std::string& url, const Call& c = {}) {
  return Client(ca).call(url, c);
}

// One community for the suite; every test starts with no rules and an empty log.
class CommunityTest : public ::testing::Test {
 protected:
  // The directory must exist before the community starts in it. release() hands ownership to the
  // static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    community_ = Community::start({dir_->path() / "state"}).release();
  }
  static void TearDownTestSuite() {
    // The community goes first, while the directory holding its state still exists.
    delete community_;
    delete dir_;
  }
  // Only rules and the log are reset. Stored files, routes and game servers stay for the tests
  // that follow, so a test should use paths of its own and undo its changes to routes and servers.
  void SetUp() override {
    c().faults().clear();
    c().requests().clear();
  }

  static Community& c() { return *community_; }
  static Reply get(const std::string& host, const std::string& path, const Call& call = {}) {
    return fetch(c().ca_file(), c().base(host) + path, call);
  }
  // Without a body argument the request carries none. The control endpoint speaks plain http, so
  // the CA passed along plays no part in these calls.
  static Reply control(const std::string& method, const std::string& path,
                       std::optional<std::string> body = std::nullopt) {
    return fetch(c().ca_file(), c().control_base() + path, {method, {}, std::move(body)});
  }

  static inline TempDir* dir_ = nullptr;
  static inline Community* community_ = nullptr;
};

TEST_F(CommunityTest, ProbeAnswersExactly64KiBOnBothApiHostsByAddressAndByName) {
  for (const char* host : {"eu-api", "ru-api"}) {
    const auto port = std::to_string(c().host(host).port());
    // libcurl checks the host part of the URL against the certificate, so these two origins pass
    // only if the certificate covers both the address and the name localhost.
    for (const std::string& origin : {c().base(host), "https://localhost:" + port}) {
      SCOPED_TRACE(origin);
      Reply r = fetch(c().ca_file(), origin + "/api/launcher/probe",
                      {"GET", {"Accept-Encoding: gzip, br"}, {}});
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), pellomire::community::kProbeSize);
      // The literal pins the size itself, 64 * 1024; the comparison with kProbeSize alone would
      // still pass if the constant changed.
      EXPECT_EQ(r.header("content-length"), "65536");
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
      // The request offers gzip and br, so an absent header shows that the probe went out
      // uncompressed and its size on the wire is the real one.
      EXPECT_EQ(r.header("content-encoding"), "");
    }
  }
  // The probe is an API route, not a file.
  EXPECT_EQ(get("eu-files", "/api/launcher/probe").status, 404);
}

TEST_F(CommunityTest, GeneratedFilesMatchGenBytesAndTheirSha1OnBothFileHosts) {
  // The last two sizes work out as 196615, three pieces and 7 bytes, and 3145733, three blocks and
  // 5 bytes. Sizes 0 and 1 cover the empty and the smallest body.
  struct Case {
    std::string seed;
    std::uint64_t size;
  };
  // Sizes around the 64 KiB pieces the body is sent in and past the 1 MiB block it repeats.
  const std::vector<Case> cases = {
      {"a", 0}, {"a", 1}, {"lib-17", 65536 * 3 + 7}, {"big.jar", (3u << 20) + 5}};
  for (const auto& [seed, size] : cases) {
    SCOPED_TRACE(seed + "/" + std::to_string(size));
    const std::string expected = gen_bytes(seed, 0, size);
    for (const char* host : {"eu-files", "ru-files"}) {
      Reply r = get(host, gen_path(seed, size));
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-length"), std::to_string(size));
      // No transfer encoding means the body is not chunked, so a client can know the length before
      // the first byte.
      EXPECT_EQ(r.header("transfer-encoding"), "");
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of generated data.
      EXPECT_TRUE(r.body == expected);
    }
    // The digest is served beside the file under the same path with .sha1 added. Both it and
    // gen_sha1 are held against a hash of the expected bytes computed here.
    Reply digest = get("eu-files", gen_path(seed, size) + ".sha1");
    EXPECT_EQ(digest.body, sha1_of(expected));
    EXPECT_EQ(gen_sha1(seed, size), sha1_of(expected));
  }
}

TEST(GenBytes, ReadAtAnyOffsetIsTheSameContentAndSeedsDiffer) {
  // This is 1048876 bytes, so the content runs 300 bytes past the 1 MiB block.
  const std::size_t whole = (1u << 20) + 300;
  const std::string all = gen_bytes("x", 0, whole);
  // The offsets are unaligned or just before a boundary. The last, 1048573, leaves 303 bytes to
  // read: 3 up to the end of the block and 300 after it.
  for (std::size_t offset :
       {std::size_t{1}, std::size_t{7}, std::size_t{65535}, (std::size_t{1} << 20) - 3}) {
    EXPECT_TRUE(gen_bytes("x", offset, whole - offset) == all.substr(offset)) << offset;
  }
  // A shorter file is a prefix of a longer one; other seeds give other content.
  EXPECT_EQ(gen_sha1("x", 1000), sha1_of(all.substr(0, 1000)));
  // Each seed adds one entry only if its content is new, so six entries mean six different
  // contents. "1", "01" and "10" would collapse if seeds were read as numbers or as sets of
  // digits.
  std::set<std::string> distinct;
  for (const char* seed : {"x", "y", "1", "2", "10", "01"})
    distinct.insert(gen_bytes(seed, 0, 64));
  EXPECT_EQ(distinct.size(), 6u);
}

TEST_F(CommunityTest, GenRefusesSizesItCannotMake) {
  // This size does not fit in 64 bits, so it must be refused as a bad request rather than wrap to
  // some smaller number. The negative one below is expected to be an unknown path instead.
  EXPECT_EQ(get("eu-files", "/gen/a/99999999999999999999999").status, 400);
  EXPECT_EQ(get("eu-files", "/gen/a/1099511627777").status, 400);  // 2^40 + 1
  EXPECT_EQ(get("eu-files", "/gen/a/-1").status, 404);
}

TEST_F(CommunityTest, PutFilesAreServedAsTheyAreByBothFileHosts) {
  // The long run of one letter compresses well, so a compressed answer would show in the length as
  // well as in the header.
  const std::string doc =
      R"({"packs": [], "text": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  // One file is stored through the control endpoint under eu-files and the other directly under
  // ru-files; reading each from both hosts shows that the two share one store.
  Reply put = fetch(c().ca_file(), c().control_base() + "/control/files/eu-files/packs/index.json",
                    {"PUT", {"Content-Type: application/json"}, doc});
  EXPECT_EQ(put.status, 204);
  c().put_file("ru-files", "/bin/tool.zip", "PK\x03\x04 bytes");

  for (const char* host : {"eu-files", "ru-files"}) {
    SCOPED_TRACE(host);
    // httplib can compress JSON for a client that offers it; the hosts must not.
    Reply r = get(host, "/packs/index.json", {"GET", {"Accept-Encoding: gzip, deflate, br"}, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.header("content-length"), std::to_string(doc.size()));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-encoding"), "");
    EXPECT_EQ(get(host, "/bin/tool.zip").body, "PK\x03\x04 bytes");
    // libcurl finishes a HEAD without waiting for a body. The expected length of 10 is two
    // letters, two control bytes and the six characters of " bytes".
    Reply head = get(host, "/bin/tool.zip", {"HEAD", {}, {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
  }
  // A file put again replaces the first.
  c().put_file("eu-files", "bin/tool.zip", "v2");
  // The second put names the other file host and leaves out the leading slash, yet it replaces the
  // same file.
  EXPECT_EQ(get("ru-files", "/bin/tool.zip").body, "v2");

  EXPECT_EQ(get("eu-files", "/missing.json").status, 404);
  EXPECT_EQ(control("PUT", "/control/files/nowhere/x", "1").status, 404);
  // eu-api is a real host but stores no files, so it is refused just like an unknown name. The
  // direct call reports the same refusal as an exception.
  EXPECT_EQ(control("PUT", "/control/files/eu-api/x", "1").status, 404);
  EXPECT_THROW(c().put_file("eu-api", "/x", "1"), std::invalid_argument);
}

TEST_F(CommunityTest, StatusFaultsAnswerTheirStatusBodyAndHeaders) {
  struct Case {
    FaultRule rule;
    long status;
    std::string body;
    std::map<std::string, std::string> headers;  // expected; "" means absent
  };
  const std::string path = gen_path("s", 100);
  // Retry-After values go out exactly as given, even ones like "+5" or "soon-ish!" that are not
  // valid, so a client's parser can be tried on them.
  const std::vector<Case> cases = {
      {{.path = path, .status = 503, .body = "down", .headers = {{"X-Why", "maintenance"}}},
       503,
       "down",
       {{"x-why", "maintenance"}, {"retry-after", ""}}},
      {{.path = path, .status = 429, .retry_after = "120"}, 429, "", {{"retry-after", "120"}}},
      {{.path = path, .status = 429, .retry_after = "+5"}, 429, "", {{"retry-after", "+5"}}},
      {{.path = path, .status = 429, .retry_after = "Wed, 21 Oct 2015 07:28:00 GMT"},
       429,
       "",
       {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
      {{.path = path, .status = 429, .retry_after = "soon-ish!"},
       429,
       "",
       {{"retry-after", "soon-ish!"}}},
      {{.path = path, .status = 429}, 429, "", {{"retry-after", ""}}},
      {{.path = path, .status = 204}, 204, "", {}},
      // A status past 599, for clients that must count it as success.
      {{.path = path, .status = 600}, 600, "", {}},
      // Also on a path no route serves.
      {{.path = "/nothing-here.json", .status = 403, .body = "no"}, 403, "no", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.status);
    // Rules here leave times at its default, which is one use, so each case starts with no rule
    // left over from the one before.
    c().faults().add(t.rule);
    Reply r = get("eu-files", t.rule.path);
    // libcurl counts an error status as a completed transfer unless told otherwise, so even a 503
    // gives CURLE_OK.
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.body, t.body);
    for (const auto& [name, value] : t.headers)
      EXPECT_EQ(r.header(name), value) << name;
    // The rule is used up: the next request gets the normal answer.
    EXPECT_EQ(get("eu-files", t.rule.path).status, t.rule.path == path ? 200 : 404);
  }
}

TEST_F(CommunityTest, CutBodiesAnnounceTheWholeLengthAndEndEarly) {
  const std::string path = gen_path("cut", 200000);
  const std::string whole = gen_bytes("cut", 0, 200000);
  // The cuts fall before the first byte, inside the first 64 KiB piece, exactly at its end, and
  // inside the third piece, since 150000 is 2 * 65536 + 18928.
  for (std::uint64_t cut :
       {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{65536}, std::uint64_t{150000}}) {
    SCOPED_TRACE(cut);
    c().faults().add({.path = path, .cut_after = cut});
    Reply r = get("eu-files", path);
    // The connection closes while bytes promised by Content-Length are still due, and libcurl
    // reports exactly that with this code.
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(r.header("content-length"), "200000");
    EXPECT_EQ(r.body.size(), cut);
    EXPECT_TRUE(r.body == whole.substr(0, cut));
  }
  // A cut at or past the end changes nothing; a stored file is cut the same way.
  c().faults().add({.path = path, .cut_after = 200000});
  EXPECT_EQ(get("eu-files", path).code, CURLE_OK);
  c().put_file("eu-files", "/doc.txt", std::string(5000, 'd'));
  c().faults().add({.path = "/doc.txt", .cut_after = 10});
  // The rule names no host, so it also applies to ru-files, although the document was stored
  // through eu-files.
  Reply r = get("ru-files", "/doc.txt");
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body, std::string(10, 'd'));
}

TEST_F(CommunityTest, WrongBytesKeepTheLengthAndChangeExactlyThatManyBytes) {
  const std::string path = gen_path("wrong", 100000);
  const std::string right = gen_bytes("wrong", 0, 100000);
  c().faults().add({.path = path, .wrong_bytes = 3});
  Reply r = get("eu-files", path);
  ASSERT_EQ(r.code, CURLE_OK);
  // Must stop the test on a mismatch, because the loop below indexes both strings by the length of
  // the right one.
  ASSERT_EQ(r.body.size(), right.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < right.size(); ++i)
    changed += r.body[i] != right[i];
  EXPECT_EQ(changed, 3u);
  EXPECT_NE(sha1_of(r.body), gen_sha1("wrong", 100000));
}

TEST_F(CommunityTest, SlowBodiesArriveWholeAfterTheirPauses) {
  const std::string path = gen_path("slow", 5000);
  // 5000 bytes in pieces of 1000 make five pieces and four pauses, so at least 160 ms. There is no
  // upper limit to check, so a loaded machine does not fail the test.
  c().faults().add({.path = path, .slow = pellomire::community::SlowBody{1000, 40ms}});
  Reply r = get("eu-files", path);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_TRUE(r.body == gen_bytes("slow", 0, 5000));
  EXPECT_GE(r.elapsed, 4 * 40ms);  // a pause before each of the four pieces after the first
}

TEST_F(CommunityTest, RulesApplyInOrderAndExpireByTimes) {
  const std::string path = gen_path("t", 10);
  // The first matching rule answers and only that one is used up. Requests one and two take the
  // 500, the third falls through to the wildcard's 502 with its single use intact, and the fourth
  // gets the file.
  c().faults().add({.path = path, .times = 2, .status = 500});
  c().faults().add({.path = "/gen/*", .status = 502});
  EXPECT_EQ(get("eu-files", path).status, 500);
  EXPECT_EQ(get("eu-files", path).status, 500);
  EXPECT_EQ(get("eu-files", path).status, 502);
  EXPECT_EQ(get("eu-files", path).status, 200);
  // Used-up rules leave the list, while the rule with times -1 below never runs out and is still
  // listed after three answers.
  EXPECT_EQ(c().faults().to_json().size(), 0u);

  c().faults().add({.path = path, .times = -1, .status = 503});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(get("eu-files", path).status, 503);
  EXPECT_EQ(c().faults().to_json().size(), 1u);
}

TEST_F(CommunityTest, RulesMatchOnlyTheirHostPathAndMethod) {
  c().put_file("eu-files", "/a/b.bin", "x");
  c().faults().add({.host = "ru-files", .path = "/a/*", .times = -1, .status = 500});
  c().faults().add({.path = "/a/b", .times = -1, .status = 501});  // exact: not /a/b.bin
  c().faults().add({.path = "/a/b.bin", .method = "HEAD", .times = -1, .status = 502});
  // None of the three rules fits: the first is for another host, the second names a shorter path
  // exactly, and the third is for HEAD.
  EXPECT_EQ(get("eu-files", "/a/b.bin").status, 200);
  EXPECT_EQ(get("eu-files", "/a/b.bin", {"HEAD", {}, {}}).status, 502);
  EXPECT_EQ(get("ru-files", "/a/b.bin").status, 500);
  // Rules are looked at before routes, so a host that serves nothing under this path still gives
  // the rule's 501.
  EXPECT_EQ(get("eu-api", "/a/b").status, 501);
  // The query is not part of the path a rule names.
  EXPECT_EQ(get("eu-api", "/a/b?x=1").status, 501);
}

TEST_F(CommunityTest, DelaySetThroughTheControlEndpointHoldsTheAnswerBack) {
  Reply added = control("POST", "/control/faults",
                        R"({"host": "ru-api", "path": "/api/launcher/probe", "delay_ms": 300})");
  ASSERT_EQ(added.status, 200);
  EXPECT_TRUE(json::parse(added.body)["id"].is_number_unsigned());
  // The rule sets a delay and no status, so the normal answer follows in full once the delay is
  // over.
  Reply r = get("ru-api", "/api/launcher/probe");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 65536u);
  EXPECT_GE(r.elapsed, 300ms);

  // Rules can be listed and removed one by one or all at once.
  json id = json::parse(
      control("POST", "/control/faults", R"({"path": "/x", "status": 500})").body)["id"];
  control("POST", "/control/faults", R"({"path": "/y", "status": 500})");
  // Two, not three: the delay rule was used up by the probe request above.
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 2u);
  EXPECT_EQ(control("DELETE", "/control/faults/" + id.dump()).status, 204);
  // The id is gone after the first removal, so asking again finds nothing.
  EXPECT_EQ(control("DELETE", "/control/faults/" + id.dump()).status, 404);
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 1u);
  EXPECT_EQ(control("DELETE", "/control/faults").status, 204);
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 0u);
}

TEST_F(CommunityTest, ControlRefusesRulesItWouldMisread) {
  const std::vector<std::string> bad = {
      "not json",
      R"([1, 2])",
      R"({"status": 500})",                // no path
      R"({"path": "/x", "stauts": 500})",  // a typo must not pass silently
      R"({"path": "/x"})",                 // does nothing
      R"({"path": "/x", "status": 500, "times": 0})",
      R"({"path": "/x", "status": "500"})",
      R"({"path": "/x", "body": "b"})",  // a body needs a status
      R"({"path": "/x", "host": "eu-filez", "status": 500})",
      R"({"path": "/x", "wrong_bytes": 0})",
      R"({"path": "/x", "slow": {"chunk_bytes": 0}})",
      R"({"path": "/x", "delay_ms": -5})",
      R"({"path": "/x", "retry_after": "1\r\nX-Evil: 1"})",
      R"({"path": "/x", "headers": {"Bad Name": "v"}})",
  };
  // In the Retry-After case the backslashes are JSON escapes inside a raw string, so the parser
  // turns them into a real line break, which would end the header and begin another if it were
  // sent.
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    Reply r = control("POST", "/control/faults", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body)["error"].is_string());
  }
  // A refused body must not leave a partly read rule behind.
  EXPECT_EQ(c().faults().to_json().size(), 0u);
}

TEST_F(CommunityTest, RequestLogKeepsWhatEachRequestCarried) {
  c().faults().add({.path = "/api/launcher/probe", .status = 500});
  get("eu-files", "/gen/a/10?x=1&y=%20",
      {"GET", {"Authorization: Bearer tok-123", "User-Agent: PellomireLauncher/0.1.0"}, {}});
  get("eu-api", "/api/launcher/probe");

  auto entries = c().requests().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].host, "eu-files");
  EXPECT_EQ(entries[0].method, "GET");
  // The log keeps the query, and keeps it undecoded, so %20 is still there. Rule matching, by
  // contrast, ignores the query.
  EXPECT_EQ(entries[0].path, "/gen/a/10?x=1&y=%20");
  EXPECT_EQ(entries[0].authorization, "Bearer tok-123");
  // Requests answered by a fault are logged too.
  EXPECT_EQ(entries[1].host, "eu-api");
  EXPECT_EQ(entries[1].authorization, std::nullopt);

  json log = json::parse(control("GET", "/control/requests").body);
  // Still two entries: requests to the control endpoint are not logged, so reading the log does
  // not change it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["authorization"], "Bearer tok-123");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "PellomireLauncher/0.1.0");
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));  // httplib's, not the client's
  // A request without the header gives null here and an empty optional in the direct call, which
  // keeps it apart from an empty value.
  EXPECT_TRUE(log[1]["authorization"].is_null());
  EXPECT_LT(log[0]["seq"], log[1]["seq"]);

  EXPECT_EQ(control("DELETE", "/control/requests").status, 204);
  EXPECT_TRUE(json::parse(control("GET", "/control/requests").body).empty());
}

TEST_F(CommunityTest, GameServersAndTheRoutesLeadingToThemThroughTheControlEndpoint) {
  // Every route of the served index, "pack/route" to its port.
  auto routes = [] {
    std::map<std::string, int> out;
    // The index is fetched anew at each call, so comparing the result shows what is being served
    // at that moment.
    const json index = json::parse(get("eu-files", "/packs.json").body);
    for (const auto& pack : index["packs"]) {
      // A pack without routes adds nothing instead of failing the lookup.
      for (const auto& route : pack.value("routes", json::array())) {
        EXPECT_EQ(route["host"], "127.0.0.1");
        out[pack["id"].get<std::string>() + "/" + route["id"].get<std::string>()] = route["port"];
      }
    }
    return out;
  };
  // Routes lead to this port until they are pointed elsewhere, so it is the expected starting
  // value for all of them and for the manifest.
  const int closed = pellomire::community::game_servers(c()).closed_port();
  const std::map<std::string, int> all_closed = {
      {"main/eu", closed}, {"main/ru", closed}, {"test/eu", closed}};
  EXPECT_EQ(routes(), all_closed);
  EXPECT_EQ(json::parse(get("eu-files", "/packs/main/manifest.json").body)["server"]["port"],
            closed);

  Reply started = control("POST", "/control/game-servers", R"({"kind": "silence"})");
  ASSERT_EQ(started.status, 200) << started.body;
  json server = json::parse(started.body);
  EXPECT_EQ(server["kind"], "silence");
  EXPECT_EQ(server["host"], "127.0.0.1");
  const int port = server["port"];
  EXPECT_GT(port, 0);

  struct Refused {
    std::string method, path, body;
    long status;
  };
  // A body that is malformed or out of range gives 400; a well-formed request for a route or
  // server that does not exist gives 404. Ports must lie within 1 to 65535, so 0 and 70000 are
  // both refused.
  const std::vector<Refused> refused = {
      {"POST", "/control/game-servers", "not json", 400},
      {"POST", "/control/game-servers", "{}", 400},
      {"POST", "/control/game-servers", R"({"kind": "friendly"})", 400},
      {"POST", "/control/game-servers", R"({"kind": "peer", "players": -1})", 400},
      {"POST", "/control/game-servers", R"({"status": 5})", 400},
      {"POST", "/control/game-servers", R"({"status": "{}", "pong": "maybe"})", 400},
      {"PUT", "/control/routes/main/eu", R"({"port": 0})", 400},
      {"PUT", "/control/routes/main/eu", R"({"port": 70000})", 400},
      {"PUT", "/control/routes/main/eu", R"({"host": "", "port": 1})", 400},
      {"PUT", "/control/routes/main/asia", R"({"port": 1})", 404},
      {"PUT", "/control/routes/season1/eu", R"({"port": 1})", 404},
      {"DELETE", "/control/game-servers/999999", "", 404},
  };
  for (const auto& r : refused) {
    Reply reply = control(r.method, r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path << " " << r.body;
    EXPECT_TRUE(json::parse(reply.body).contains("error")) << reply.body;
  }
  // None of the refused requests may have changed a route.
  EXPECT_EQ(routes(), all_closed);

  // A route pointed at the server is in the index at once, signed anew.
  EXPECT_EQ(
      control("PUT", "/control/routes/main/ru", fmt::format(R"({{"port": {}}})", port)).status,
      204);
  auto pointed = all_closed;
  pointed["main/ru"] = port;
  EXPECT_EQ(routes(), pointed);
  // Both documents are fetched after the change, so a signature left from the old index would not
  // match.
  EXPECT_EQ(get("eu-files", "/packs.json.sig").body,
            pellomire::community::sign_with_demo_key(get("eu-files", "/packs.json").body));
  // Puts every route back to the closed port; the community is shared, so later tests depend on
  // this.
  EXPECT_EQ(control("DELETE", "/control/routes").status, 204);
  EXPECT_EQ(routes(), all_closed);

  json listed = json::parse(control("GET", "/control/game-servers").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["port"], port);
  // SetUp does not stop game servers, so the test removes each one it started.
  EXPECT_EQ(control("DELETE", "/control/game-servers/" + server["id"].dump()).status, 204);
  EXPECT_TRUE(json::parse(control("GET", "/control/game-servers").body).empty());

  // The real game server starts the same way.
  Reply peer = control("POST", "/control/game-servers", R"({"kind": "peer", "players": 7})");
  ASSERT_EQ(peer.status, 200) << peer.body;
  EXPECT_EQ(json::parse(peer.body)["kind"], "peer");
  EXPECT_EQ(
      control("DELETE", "/control/game-servers/" + json::parse(peer.body)["id"].dump()).status,
      204);
}

TEST_F(CommunityTest, HealthAndSettingsNameEveryHost) {
  json health = json::parse(control("GET", "/control/health").body);
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["hosts"]["ru-files"], c().base("ru-files"));
  json settings = json::parse(control("GET", "/control/settings").body);
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(settings, json::parse(c().settings_json()));
  EXPECT_EQ(settings["eu_api_base"], c().base("eu-api"));
  EXPECT_EQ(settings["game_meta_base"], c().base("eu-files"));
  EXPECT_EQ(settings["control_base"], c().control_base());
}

TEST(CommunityStop, EndsDelayedAnswersAndIdleConnectionsAtOnce) {
  TempDir dir;
  auto community = Community::start({dir.path()});
  const auto ca = community->ca_file();
  const auto base = community->base("eu-files");

  // A kept-alive connection waiting for its next request...
  Client idle(ca);
  // The client stays in scope to the end of the test, which keeps its connection open and idle
  // while the community stops.
  ASSERT_EQ(idle.call(base + gen_path("k", 10)).status, 200);
  // ...and a request held back by a long delay.
  community->faults().add({.path = "/slow", .delay = 60s, .status = 200});
  Reply delayed;
  std::thread waiting([&] { delayed = fetch(ca, base + "/slow"); });
  // Both requests must be in the log before stop is called. A request is logged before its delay
  // ends, so the second one is then known to be waiting.
  while (community->requests().entries().size() < 2)
    std::this_thread::yield();

  auto start = Clock::now();
  community->stop();
  // The join comes before delayed is read, since the other thread writes it.
  waiting.join();
  // The keep-alive wait alone would take 5 s, the delay a minute.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NE(delayed.status, 200);
}

TEST(Tls, CertificatesAreReusedWhileGoodAndRenewedWhenNot) {
  using pellomire::community::ensure_tls;
  using pellomire::community::read_file;
  TempDir dir;
  // ensure_tls takes the current time as an argument, so the test can move through years of
  // validity without waiting.
  const auto now = std::chrono::system_clock::now();
  const auto ca = dir.path() / "ca.pem";
  const auto server = dir.path() / "server.pem";

  auto first = ensure_tls(dir.path(), now);
  EXPECT_EQ(first.ca_file, ca);
  const auto ca_pem = read_file(ca).value();
  const auto server_pem = read_file(server).value();
  EXPECT_EQ(first.cert_pem, server_pem);
  // Both private keys must be readable and writable by their owner and closed to everyone else,
  // mode 0600 exactly.
  for (const char* key : {"ca-key.pem", "server-key.pem"})
    EXPECT_EQ(fs::status(dir.path() / key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << key;

  ensure_tls(dir.path(), now + std::chrono::hours(24 * 30));
  // Equal bytes show that 30 days later neither certificate was issued again.
  EXPECT_EQ(read_file(ca), ca_pem);
  EXPECT_EQ(read_file(server), server_pem);

  // The server certificate expires first and is renewed under the same CA.
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  EXPECT_EQ(read_file(ca), ca_pem);
  const auto renewed = read_file(server).value();
  EXPECT_NE(renewed, server_pem);

  // Unreadable files are replaced: the server certificate alone, or the CA and with it both.
  pellomire::community::write_file_atomic(server, "garbage");
  // Uses the same moment as the renewal above, so expiry cannot be the reason for a replacement,
  // only the damaged file.
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  EXPECT_EQ(read_file(ca), ca_pem);
  EXPECT_NE(read_file(server), "garbage");
  pellomire::community::write_file_atomic(dir.path() / "ca-key.pem", "garbage");
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  EXPECT_NE(read_file(ca), ca_pem);

  // An expired CA is replaced too.
  const auto second_ca = read_file(ca).value();
  // Twelve years on, the CA itself has run out, and a new one is made although its files are
  // intact.
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 365 * 12));
  EXPECT_NE(read_file(ca), second_ca);
}

TEST(Tls, SecondStartServesUnderTheCaOfTheFirst) {
  TempDir dir;
  const auto ca_copy = dir.path() / "trusted-ca.pem";
  {
    // The inner scope ends the first community before the second starts on the same state
    // directory.
    auto first = Community::start({dir.path() / "state"});
    // A copy is what the client trusts later, so a CA replaced by the second start would make the
    // request fail instead of going unnoticed.
    fs::copy_file(first->ca_file(), ca_copy);
  }
  auto second = Community::start({dir.path() / "state"});
  Reply r = fetch(ca_copy, second->base("eu-api") + "/api/launcher/probe");
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body.size(), 65536u);
}

// The executable as scripts use it: started with --settings-out, ready on stdout, SIGTERM.
TEST(CommunityProgram, WritesTheSettingsFileAndStopsOnSigterm) {
  TempDir dir;
  const auto settings_path = dir.path() / "settings.json";
  const std::string state = (dir.path() / "state").string();
  const std::string out = settings_path.string();
  std::vector<std::string> args = {PELLOMIRE_COMMUNITY_EXE, "--state", state, "--settings-out",
                                   out};
  // The pointers lead into the strings of args, so args must not change from here until the
  // program is spawned.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added: its stdout becomes the pipe,
  // then it drops the read end.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string errors = (dir.path() / "stderr.txt").string();
  // Errors go to a file, so the assertion on the first line can print them if the program does not
  // start properly.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  // The parent's own write end is closed next. While it stayed open, read would never report the
  // end of the stream if the child died early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  // Read stdout up to the end of the first line; the poll's limit only guards a broken start.
  std::string line;
  // A read may return only part of the line, so the pieces are joined until a newline appears. A
  // timeout or an early end leaves the loop with an incomplete line, which the match below turns
  // into a failure.
  while (line.find('\n') == std::string::npos) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  std::smatch m;
  // The whole text must match, newline included, so any other output before or after it fails.
  // Group 1 is the control address and points into line, which must therefore stay unchanged while
  // m is in use.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(ready (http://127\.0\.0\.1:\d+)\n)")))
      << line << pellomire::community::read_file(errors).value_or("");

  // The file is complete once "ready" is printed.
  json settings = json::parse(pellomire::community::read_file(settings_path).value());
  json demo = json::parse(pellomire::community::read_file(PELLOMIRE_DEMO_SETTINGS).value());
  // The file must have the keys of the demo settings plus control_base, no more and no fewer.
  // Appending that key breaks the order, so both lists are sorted before comparing.
  std::vector<std::string> keys, demo_keys;
  for (const auto& [k, v] : settings.items())
    keys.push_back(k);
  for (const auto& [k, v] : demo.items())
    demo_keys.push_back(k);
  demo_keys.push_back("control_base");
  std::sort(keys.begin(), keys.end());
  std::sort(demo_keys.begin(), demo_keys.end());
  EXPECT_EQ(keys, demo_keys);
  EXPECT_EQ(settings["app_id"], demo["app_id"]);
  EXPECT_EQ(settings["device_salt"], demo["device_salt"]);
  EXPECT_EQ(settings["update_pubkey"], demo["update_pubkey"]);
  EXPECT_EQ(settings["pack_pubkey"], demo["pack_pubkey"]);
  EXPECT_EQ(settings["control_base"], m[1].str());
  // A set, so addresses that occur twice count once: eight keys give five different hosts.
  std::set<std::string> ports;
  for (const char* key : {"site_url", "eu_files_base", "eu_api_base", "ru_files_base",
                          "ru_api_base", "game_meta_base", "game_assets_base", "java_base"}) {
    std::string base = settings[key];
    EXPECT_TRUE(std::regex_match(base, std::regex(R"(https://127\.0\.0\.1:\d+)"))) << key;
    ports.insert(base);
  }
  EXPECT_EQ(ports.size(), 5u);  // the game and Java bases are the eu file host for now
  const fs::path ca = settings["ca_file"].get<std::string>();
  // An absolute path works for a reader started in any directory.
  EXPECT_TRUE(ca.is_absolute());

  Reply probe = fetch(ca, settings["ru_api_base"].get<std::string>() + "/api/launcher/probe");
  EXPECT_EQ(probe.code, CURLE_OK) << curl_easy_strerror(probe.code);
  EXPECT_EQ(probe.body.size(), 65536u);
  EXPECT_EQ(fetch(ca, m[1].str() + "/control/health").status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The program must handle SIGTERM and exit by itself with 0; being killed by the signal would
  // make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
