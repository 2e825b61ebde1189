// The demo community over real loopback: a libcurl client (what the launcher uses) that trusts
// only the community's generated CA talks to the hosts and to the control endpoint.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
#include "community/mirror.hpp"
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

// OpenSSL digests the bytes in one call and reports the length in `len`: 20 bytes for SHA-1, 32
// for SHA-256. Each byte becomes two lower-case digits, zero-padded, so 0x0a gives "0a" and the
// text is 40 or 64 characters long, the form the documents' own sums are compared in.
std::string hex_digest(const std::string& bytes, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string sha1_of(const std::string& bytes) {
  return hex_digest(bytes, EVP_sha1());
}

std::string sha256_of(const std::string& bytes) {
  return hex_digest(bytes, EVP_sha256());
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it chose over the six X in place, so the pattern has to be a string
    // of its own that can be changed.
    std::string pattern = (fs::temp_directory_path() / "community-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A default Call is a bare GET. `body` tells none from empty: an empty string still makes curl
// send a request with a body of length 0.
struct Call {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

// `code` is the outcome of the transfer and `status` the HTTP answer, and the two are independent:
// a body cut short gives CURLE_PARTIAL_FILE along with the status already received, and a 503 that
// arrives whole gives CURLE_OK.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Clock::duration elapsed{};
  // Names must be asked for in lower case, as `on_header` stores them. An absent header and an
  // empty one both give "", so comparing with "" is how the tests check that a header is missing.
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
    // Drops the options of the call before but keeps the open connections, so no method, body or
    // header leaks into this call while the connection can still be reused.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Replaces the default CA bundle, so the system's own authorities do not count and a host
    // without the community's certificate fails the call.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    // The option function is variadic and reads a long here, hence the L: a plain int could be
    // read wrongly.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    // Keeps libcurl from using signals for its timeouts, which matters because one test calls from
    // a second thread.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers)
      headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // HEAD needs NOBODY. Given merely as a custom method name, curl would go on to wait for the
    // body that Content-Length announces and that never comes.
    if (c.method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (c.method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    // POSTFIELDS turns the request into a POST with this body; a custom method set above still
    // replaces the name, which is how PUT works. curl keeps the pointer and does not copy, so the
    // Call has to live until the transfer ends, as it does here. The explicit size lets a body
    // contain zero bytes.
    if (c.body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
    auto start = Clock::now();
    r.code = curl_easy_perform(curl_);
    // Includes connecting and the TLS handshake when there is no connection to reuse, so the tests
    // compare it with lower bounds.
    r.elapsed = Clock::now() - start;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    // curl uses the list without copying it, so it may be freed only once the transfer is over.
    curl_slist_free_all(headers);
    return r;
  }

 private:
  // libcurl passes 1 as the unnamed size, so `n` is the number of bytes. Returning anything else
  // than `n` would abort the transfer.
  static size_t on_body(char* data, size_t, size_t n, void* user) {
    static_cast<Reply*>(user)->body.append(data, n);
    return n;
  }
  static size_t on_header(char* data, size_t, size_t n, void* user) {
    auto* r = static_cast<Reply*>(user);
    std::string line(data, n);
    // A status line opens each response, interim ones included. Clearing here leaves just the
    // headers of the last response in the map.
    if (line.rfind("HTTP/", 0) == 0) r->headers.clear();
    // Splits at the first colon, so a value with colons of its own, such as a date or an address,
    // stays whole. The status line and the closing blank line have none and are passed over.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      // The line still ends in CR LF, so there is a character to stop at even when the value is
      // empty: from " \r\n" the space goes first, then the search for a last other character finds
      // nothing, npos + 1 wraps to 0 and everything is erased, leaving "".
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      r->headers[name] = value;
    }
    return n;
  }

  fs::path ca_;
  CURL* curl_;
};

// The client lives for this one call, so the request opens a connection of its own. Tests that
// want one connection kept across calls hold a Client.
Reply fetch(const fs::path& ca, const std::string& url, const Call& c = {}) {
  return Client(ca).call(url, c);
}

// One community for the suite; every test starts with no rules and an empty log.
class CommunityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The suite's pointer takes over ownership from the unique_ptr, so the community lives until
    // TearDownTestSuite deletes it.
    community_ = Community::start({dir_->path() / "state"}).release();
  }
  static void TearDownTestSuite() {
    // The community goes before the folder that holds its state.
    delete community_;
    delete dir_;
  }
  void SetUp() override {
    // Just the rules and the log are reset between tests. Files put on the hosts, routes and the
    // size of the mirror's assets outlast a test, so the tests that change them use paths of their
    // own or set them back.
    c().faults().clear();
    c().requests().clear();
  }

  static Community& c() { return *community_; }
  static Reply get(const std::string& host, const std::string& path, const Call& call = {}) {
    return fetch(c().ca_file(), c().base(host) + path, call);
  }
  // Talks to the control endpoint as a script would, over plain HTTP; the CA file that `fetch`
  // hands to curl plays no part there.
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
    for (const std::string& origin : {c().base(host), "https://localhost:" + port}) {
      SCOPED_TRACE(origin);
      // The compression is offered in a raw header and not through curl's own option, so curl
      // would not undo it: a compressed answer would show in the size and in its Content-Encoding.
      Reply r = fetch(c().ca_file(), origin + "/api/launcher/probe",
                      {"GET", {"Accept-Encoding: gzip, br"}, {}});
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), pellomire::community::kProbeSize);
      EXPECT_EQ(r.header("content-length"), "65536");
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
      EXPECT_EQ(r.header("content-encoding"), "");
    }
  }
  // The probe is an API route, not a file.
  EXPECT_EQ(get("eu-files", "/api/launcher/probe").status, 404);
}

// The backlog a listening socket of this process was given (the kernel tells it in TCP_INFO
// for a listening socket), found by its port; none when no such socket is open here.
std::optional<unsigned> listen_backlog(int port) {
  // Each name in this folder is the number of an open descriptor of this process, whatever kind it
  // is; the checks below drop those that are no listening IPv4 socket on the port.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // getsockname fails for files and pipes. SO_ACCEPTCONN is needed because connections accepted
    // by a host share its local port and would otherwise be taken for the listening socket. `port`
    // is in host order, hence the ntohs.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening)
      continue;
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) continue;
    // For a listening socket the kernel puts the size of its accept queue in this field, which
    // otherwise counts selectively acknowledged segments.
    return info.tcpi_sacked;
  }
  return std::nullopt;
}

// A client that opens sixteen connections at once must not meet a queue of five: every host
// listens with the system's largest backlog, as a real server does.
TEST_F(CommunityTest, EveryHostListensWithTheSystemsLargestBacklog) {
  // SOMAXCONN is the fallback: when the file cannot be opened, the read below leaves `most`
  // untouched. The kernel caps the number given to listen() at this limit.
  unsigned most = SOMAXCONN;
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  limit >> most;
  for (const char* host : {pellomire::community::kSiteHost, pellomire::community::kEuFilesHost,
                           pellomire::community::kEuApiHost, pellomire::community::kRuFilesHost,
                           pellomire::community::kRuApiHost, pellomire::community::kGameMirrorHost,
                           pellomire::community::kJavaHost}) {
    EXPECT_EQ(listen_backlog(c().host(host).port()), most) << host;
  }
  // The port is whatever follows the last colon, as the base ends with it and has no path.
  const std::string control = c().control_base();
  EXPECT_EQ(listen_backlog(std::stoi(control.substr(control.rfind(':') + 1))), most);
}

TEST_F(CommunityTest, GeneratedFilesMatchGenBytesAndTheirSha1OnBothFileHosts) {
  struct Case {
    std::string seed;
    std::uint64_t size;
  };
  // Sizes around the 64 KiB pieces the body is sent in and past the 1 MiB block it repeats.
  const std::vector<Case> cases = {
      {"a", 0}, {"a", 1}, {"lib-17", 65536 * 3 + 7}, {"big.jar", (3u << 20) + 5}};
  // The third size, 65536 * 3 + 7 = 196615, ends 7 bytes into a fourth piece; the last, 3145733,
  // ends 5 bytes past the third repeat of the 1 MiB block. A size of 0 must give an empty body
  // with a length of 0.
  for (const auto& [seed, size] : cases) {
    SCOPED_TRACE(seed + "/" + std::to_string(size));
    const std::string expected = gen_bytes(seed, 0, size);
    for (const char* host : {"eu-files", "ru-files"}) {
      Reply r = get(host, gen_path(seed, size));
      ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-length"), std::to_string(size));
      EXPECT_EQ(r.header("transfer-encoding"), "");
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
      EXPECT_TRUE(r.body == expected);
    }
    Reply digest = get("eu-files", gen_path(seed, size) + ".sha1");
    EXPECT_EQ(digest.body, sha1_of(expected));
    // The digest served and the one computed in process are both held against a SHA-1 taken here
    // from the bytes themselves.
    EXPECT_EQ(gen_sha1(seed, size), sha1_of(expected));
  }
}

TEST(GenBytes, ReadAtAnyOffsetIsTheSameContentAndSeedsDiffer) {
  // 300 bytes past 1 MiB, so that reads cross the point where the content repeats. The largest
  // offset starts 3 bytes before that point, the others on odd positions within the block.
  const std::size_t whole = (1u << 20) + 300;
  const std::string all = gen_bytes("x", 0, whole);
  for (std::size_t offset :
       {std::size_t{1}, std::size_t{7}, std::size_t{65535}, (std::size_t{1} << 20) - 3}) {
    EXPECT_TRUE(gen_bytes("x", offset, whole - offset) == all.substr(offset)) << offset;
  }
  // A shorter file is a prefix of a longer one; other seeds give other content.
  EXPECT_EQ(gen_sha1("x", 1000), sha1_of(all.substr(0, 1000)));
  // "1", "01" and "10" are here because a seed read as a number, or stripped of its zeros, would
  // make some of them the same. The first 64 bytes must already differ.
  std::set<std::string> distinct;
  for (const char* seed : {"x", "y", "1", "2", "10", "01"})
    distinct.insert(gen_bytes(seed, 0, 64));
  EXPECT_EQ(distinct.size(), 6u);
}

TEST_F(CommunityTest, GenRefusesSizesItCannotMake) {
  // Too many digits for 64 bits, refused like the size just over the limit. A minus sign is
  // another matter: it does not match the route at all, hence the 404 below.
  EXPECT_EQ(get("eu-files", "/gen/a/99999999999999999999999").status, 400);
  EXPECT_EQ(get("eu-files", "/gen/a/1099511627777").status, 400);  // 2^40 + 1
  EXPECT_EQ(get("eu-files", "/gen/a/-1").status, 404);
}

TEST_F(CommunityTest, PutFilesAreServedAsTheyAreByBothFileHosts) {
  // The long run of one letter would shrink under compression, so a host that compressed would
  // show it in the length.
  const std::string doc =
      R"({"packs": [], "text": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  Reply put = fetch(c().ca_file(), c().control_base() + "/control/files/eu-files/packs/index.json",
                    {"PUT", {"Content-Type: application/json"}, doc});
  EXPECT_EQ(put.status, 204);
  // Put on ru-files, while the document above was put on eu-files: the loop finds both on either
  // host, so the two share one store.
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
    Reply head = get(host, "/bin/tool.zip", {"HEAD", {}, {}});
    EXPECT_EQ(head.status, 200);
    // The length of the stored bytes, as a GET would announce: "PK", two control characters and "
    // bytes" make 2 + 2 + 6 = 10.
    EXPECT_EQ(head.header("content-length"), "10");
  }
  // A file put again replaces the first.
  c().put_file("eu-files", "bin/tool.zip", "v2");
  EXPECT_EQ(get("ru-files", "/bin/tool.zip").body, "v2");

  EXPECT_EQ(get("eu-files", "/missing.json").status, 404);
  // An unknown host and a host that keeps no files are refused alike with 404 over the control
  // endpoint; in process the second is an exception.
  EXPECT_EQ(control("PUT", "/control/files/nowhere/x", "1").status, 404);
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
    // No `times` is given, so the rule serves for one request. That is what lets the second
    // request at the end of each round get the ordinary answer, and lets the next case start with
    // no rule left.
    c().faults().add(t.rule);
    Reply r = get("eu-files", t.rule.path);
    // curl counts any status it receives as a completed transfer, as no option here makes it fail
    // on errors.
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
  // The cuts fall before the first byte, inside the first 64 KiB piece, exactly at its end (65536)
  // and inside the third piece, which runs from 131072 to 196608.
  for (std::uint64_t cut :
       {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{65536}, std::uint64_t{150000}}) {
    SCOPED_TRACE(cut);
    c().faults().add({.path = path, .cut_after = cut});
    Reply r = get("eu-files", path);
    // curl reports a partial file because the connection ends before the 200000 bytes announced in
    // the header have come.
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(r.header("content-length"), "200000");
    EXPECT_EQ(r.body.size(), cut);
    EXPECT_TRUE(r.body == whole.substr(0, cut));
  }
  // A cut at or past the end changes nothing; a stored file is cut the same way.
  c().faults().add({.path = path, .cut_after = 200000});
  // The cut equals the length, so nothing is missing and curl sees a whole transfer.
  EXPECT_EQ(get("eu-files", path).code, CURLE_OK);
  c().put_file("eu-files", "/doc.txt", std::string(5000, 'd'));
  // The file was put on eu-files and is fetched from ru-files: a rule that names no host applies
  // there too.
  c().faults().add({.path = "/doc.txt", .cut_after = 10});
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
  ASSERT_EQ(r.body.size(), right.size());
  std::size_t changed = 0;
  // The comparison adds 1 for each position that differs, so `changed` counts wrong bytes wherever
  // the rule put them. The sizes were asserted equal above, which keeps the index in range.
  for (std::size_t i = 0; i < right.size(); ++i)
    changed += r.body[i] != right[i];
  EXPECT_EQ(changed, 3u);
  EXPECT_NE(sha1_of(r.body), gen_sha1("wrong", 100000));
}

TEST_F(CommunityTest, SlowBodiesArriveWholeAfterTheirPauses) {
  const std::string path = gen_path("slow", 5000);
  // Pieces of 1000 bytes split the 5000 into five, with four pauses of 40 ms between them, so the
  // answer takes at least 160 ms. There is no upper bound, since a busy computer can only make it
  // later.
  c().faults().add({.path = path, .slow = pellomire::community::SlowBody{1000, 40ms}});
  Reply r = get("eu-files", path);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_TRUE(r.body == gen_bytes("slow", 0, 5000));
  EXPECT_GE(r.elapsed, 4 * 40ms);  // a pause before each of the four pieces after the first
}

TEST_F(CommunityTest, RulesApplyInOrderAndExpireByTimes) {
  const std::string path = gen_path("t", 10);
  c().faults().add({.path = path, .times = 2, .status = 500});
  c().faults().add({.path = "/gen/*", .status = 502});
  // The first rule that matches answers: the exact path serves twice with 500, then the pattern
  // takes the third request with 502, and the fourth finds no rule and gets the file.
  EXPECT_EQ(get("eu-files", path).status, 500);
  EXPECT_EQ(get("eu-files", path).status, 500);
  EXPECT_EQ(get("eu-files", path).status, 502);
  EXPECT_EQ(get("eu-files", path).status, 200);
  EXPECT_EQ(c().faults().to_json().size(), 0u);

  c().faults().add({.path = path, .times = -1, .status = 503});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(get("eu-files", path).status, 503);
  // A count of -1 is never used up, so after three answers the rule is still listed.
  EXPECT_EQ(c().faults().to_json().size(), 1u);
}

TEST_F(CommunityTest, RulesMatchOnlyTheirHostPathAndMethod) {
  c().put_file("eu-files", "/a/b.bin", "x");
  c().faults().add({.host = "ru-files", .path = "/a/*", .times = -1, .status = 500});
  c().faults().add({.path = "/a/b", .times = -1, .status = 501});  // exact: not /a/b.bin
  c().faults().add({.path = "/a/b.bin", .method = "HEAD", .times = -1, .status = 502});
  // None of the three rules fits: the first names another host, the second another path, the third
  // another method.
  EXPECT_EQ(get("eu-files", "/a/b.bin").status, 200);
  EXPECT_EQ(get("eu-files", "/a/b.bin", {"HEAD", {}, {}}).status, 502);
  EXPECT_EQ(get("ru-files", "/a/b.bin").status, 500);
  // This host has no such file, yet the answer is 501 and not 404: a rule is looked up before the
  // route.
  EXPECT_EQ(get("eu-api", "/a/b").status, 501);
  // The query is not part of the path a rule names.
  EXPECT_EQ(get("eu-api", "/a/b?x=1").status, 501);
}

TEST_F(CommunityTest, DelaySetThroughTheControlEndpointHoldsTheAnswerBack) {
  Reply added = control("POST", "/control/faults",
                        R"({"host": "ru-api", "path": "/api/launcher/probe", "delay_ms": 300})");
  ASSERT_EQ(added.status, 200);
  EXPECT_TRUE(json::parse(added.body)["id"].is_number_unsigned());
  // The rule gives only a delay, so after the wait the usual answer follows, status and full body
  // included.
  Reply r = get("ru-api", "/api/launcher/probe");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 65536u);
  EXPECT_GE(r.elapsed, 300ms);

  // Rules can be listed and removed one by one or all at once.
  json id = json::parse(
      control("POST", "/control/faults", R"({"path": "/x", "status": 500})").body)["id"];
  control("POST", "/control/faults", R"({"path": "/y", "status": 500})");
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 2u);
  EXPECT_EQ(control("DELETE", "/control/faults/" + id.dump()).status, 204);
  // The rule is already gone, and a second removal says so instead of passing silently.
  EXPECT_EQ(control("DELETE", "/control/faults/" + id.dump()).status, 404);
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 1u);
  EXPECT_EQ(control("DELETE", "/control/faults").status, 204);
  EXPECT_EQ(json::parse(control("GET", "/control/faults").body).size(), 0u);
}

TEST_F(CommunityTest, GeneratedBodiesAreBlanksOfTheAskedLength) {
  Reply added = control("POST", "/control/faults",
                        R"({"path": "/big.json", "status": 200, "generated_bytes": 300000})");
  // Streaming the body shows why the control endpoint refused the rule, should it do so.
  ASSERT_EQ(added.status, 200) << added.body;
  Reply r = get("eu-files", "/big.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "300000");
  EXPECT_EQ(r.body, std::string(300000, ' '));

  // The same blanks in chunks, their length told nowhere.
  added = control("POST", "/control/faults",
                  R"({"path": "/big.json", "status": 200, "generated_bytes": 300001,
                      "hide_length": true})");
  ASSERT_EQ(added.status, 200) << added.body;
  r = get("eu-files", "/big.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  // curl strips the chunk framing, so the body can be compared as it is. One byte more than before
  // tells this answer from that of the first rule.
  EXPECT_EQ(r.body, std::string(300001, ' '));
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
      R"({"path": "/x", "generated_bytes": 5})",  // a generated body needs a status too
      R"({"path": "/x", "status": 200, "endless": "yes"})",
      R"({"path": "/x", "status": 200, "endless": true, "generated_bytes": 5})",
      R"({"path": "/x", "status": 200, "body": "b", "generated_bytes": 5})",
      R"({"path": "/x", "status": 200, "endless": true, "hide_length": true})",
      R"({"path": "/x", "status": 200, "generated_bytes": 5, "hide_length": 1})",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    Reply r = control("POST", "/control/faults", body);
    EXPECT_EQ(r.status, 400);
    // A refusal explains itself in an `error` text, also when the body was not JSON at all.
    EXPECT_TRUE(json::parse(r.body)["error"].is_string());
  }
  // A rejected rule leaves nothing behind in the table, not even the members of it that were
  // valid.
  EXPECT_EQ(c().faults().to_json().size(), 0u);
}

TEST_F(CommunityTest, RequestLogKeepsWhatEachRequestCarried) {
  // Applies to the probe alone, so the first request below gets its file and the second this 500.
  c().faults().add({.path = "/api/launcher/probe", .status = 500});
  get("eu-files", "/gen/a/10?x=1&y=%20",
      {"GET", {"Authorization: Bearer tok-123", "User-Agent: PellomireLauncher/0.1.0"}, {}});
  get("eu-api", "/api/launcher/probe");

  auto entries = c().requests().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].host, "eu-files");
  EXPECT_EQ(entries[0].method, "GET");
  // The path is kept as it was sent, query included, with %20 not decoded.
  EXPECT_EQ(entries[0].path, "/gen/a/10?x=1&y=%20");
  EXPECT_EQ(entries[0].authorization, "Bearer tok-123");
  // Requests answered by a fault are logged too.
  EXPECT_EQ(entries[1].host, "eu-api");
  // A request without the header is told apart from one with an empty value: none here, null in
  // the JSON below.
  EXPECT_EQ(entries[1].authorization, std::nullopt);

  json log = json::parse(control("GET", "/control/requests").body);
  // Still two after a request to the control endpoint, so its own calls do not enter the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["authorization"], "Bearer tok-123");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "PellomireLauncher/0.1.0");
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));  // httplib's, not the client's
  EXPECT_TRUE(log[1]["authorization"].is_null());
  // The entries come in order of arrival, with rising numbers.
  EXPECT_LT(log[0]["seq"], log[1]["seq"]);

  EXPECT_EQ(control("DELETE", "/control/requests").status, 204);
  EXPECT_TRUE(json::parse(control("GET", "/control/requests").body).empty());
}

TEST_F(CommunityTest, GameServersAndTheRoutesLeadingToThemThroughTheControlEndpoint) {
  // Every route of the served index, "pack/route" to its port.
  auto routes = [] {
    // Reads the index afresh over HTTP at each call, so it shows what a launcher would get at that
    // moment. A pack without `routes` adds nothing to the map.
    std::map<std::string, int> out;
    const json index = json::parse(get("eu-files", "/packs.json").body);
    for (const auto& pack : index["packs"]) {
      for (const auto& route : pack.value("routes", json::array())) {
        EXPECT_EQ(route["host"], "127.0.0.1");
        out[pack["id"].get<std::string>() + "/" + route["id"].get<std::string>()] = route["port"];
      }
    }
    return out;
  };
  // The port that all routes of the index name until one is pointed elsewhere.
  const int closed = pellomire::community::game_servers(c()).closed_port();
  const std::map<std::string, int> all_closed = {{"main/eu", closed},
                                                 {"main/ru", closed},
                                                 {"test/eu", closed},
                                                 {"horizon/eu", closed},
                                                 {"forge/eu", closed}};
  EXPECT_EQ(routes(), all_closed);
  // The pack's manifest names the same port as its routes.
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
  // A body that cannot be used gives 400, and a pack, route or server that does not exist gives
  // 404. The body of the two unknown routes is valid, so their 404 is about the address alone.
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
  // After all the refusals the index is unchanged: none of them was carried out in part.
  EXPECT_EQ(routes(), all_closed);

  // A route pointed at the server is in the index at once, signed anew.
  EXPECT_EQ(
      control("PUT", "/control/routes/main/ru", fmt::format(R"({{"port": {}}})", port)).status,
      204);
  // A copy with one entry changed, so the comparison also proves that the other routes were left
  // alone.
  auto pointed = all_closed;
  pointed["main/ru"] = port;
  EXPECT_EQ(routes(), pointed);
  EXPECT_EQ(get("eu-files", "/packs.json.sig").body,
            pellomire::community::sign_with_demo_key(get("eu-files", "/packs.json").body));
  EXPECT_EQ(control("DELETE", "/control/routes").status, 204);
  EXPECT_EQ(routes(), all_closed);

  json listed = json::parse(control("GET", "/control/game-servers").body);
  // Exactly one server runs, so the refused requests above started none.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["port"], port);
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
  // The control endpoint and the call in process must describe the same settings. Compared as
  // parsed JSON, so spacing and the order of members do not matter.
  EXPECT_EQ(settings, json::parse(c().settings_json()));
  EXPECT_EQ(settings["eu_api_base"], c().base("eu-api"));
  EXPECT_EQ(settings["game_meta_base"], c().base("mirror"));
  EXPECT_EQ(settings["game_assets_base"], c().base("mirror"));
  EXPECT_EQ(settings["java_base"], c().base("java"));
  EXPECT_EQ(health["hosts"]["java"], c().base("java"));
  EXPECT_EQ(settings["control_base"], c().control_base());
}

TEST(CommunityStop, EndsDelayedAnswersAndIdleConnectionsAtOnce) {
  TempDir dir;
  // Stops a community of its own: stopping the suite's shared one would leave the other tests
  // without hosts.
  auto community = Community::start({dir.path()});
  const auto ca = community->ca_file();
  const auto base = community->base("eu-files");

  // A kept-alive connection waiting for its next request...
  Client idle(ca);
  ASSERT_EQ(idle.call(base + gen_path("k", 10)).status, 200);
  // ...and a request held back by a long delay.
  community->faults().add({.path = "/slow", .delay = 60s, .status = 200});
  // Written by the second thread and read only after `join`, which makes the access orderly
  // without a lock.
  Reply delayed;
  std::thread waiting([&] { delayed = fetch(ca, base + "/slow"); });
  // Waits until both requests are in the log, so `stop` finds the slow one already being held
  // back. It works because a request is logged on arrival and not after its answer.
  while (community->requests().entries().size() < 2)
    std::this_thread::yield();

  auto start = Clock::now();
  community->stop();
  waiting.join();
  // The keep-alive wait alone would take 5 s, the delay a minute.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NE(delayed.status, 200);
}

TEST(Tls, CertificatesAreReusedWhileGoodAndRenewedWhenNot) {
  using pellomire::community::ensure_tls;
  using pellomire::community::read_file;
  TempDir dir;
  // `ensure_tls` takes the time as an argument, so the test moves the clock by days and years
  // without waiting.
  const auto now = std::chrono::system_clock::now();
  const auto ca = dir.path() / "ca.pem";
  const auto server = dir.path() / "server.pem";

  auto first = ensure_tls(dir.path(), now);
  EXPECT_EQ(first.ca_file, ca);
  const auto ca_pem = read_file(ca).value();
  const auto server_pem = read_file(server).value();
  EXPECT_EQ(first.cert_pem, server_pem);
  // The private keys may be read and written by their owner alone, mode 0600.
  for (const char* key : {"ca-key.pem", "server-key.pem"})
    EXPECT_EQ(fs::status(dir.path() / key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << key;

  ensure_tls(dir.path(), now + std::chrono::hours(24 * 30));
  // After 30 days both files are the same byte for byte: a further call issues nothing while the
  // certificates are good.
  EXPECT_EQ(read_file(ca), ca_pem);
  EXPECT_EQ(read_file(server), server_pem);

  // The server certificate expires first and is renewed under the same CA.
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  // 400 days on, the CA is unchanged, so a client that trusts it accepts the renewed server
  // certificate with no new file.
  EXPECT_EQ(read_file(ca), ca_pem);
  const auto renewed = read_file(server).value();
  EXPECT_NE(renewed, server_pem);

  // Unreadable files are replaced: the server certificate alone, or the CA and with it both.
  pellomire::community::write_file_atomic(server, "garbage");
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  EXPECT_EQ(read_file(ca), ca_pem);
  EXPECT_NE(read_file(server), "garbage");
  pellomire::community::write_file_atomic(dir.path() / "ca-key.pem", "garbage");
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 400));
  // With its key unreadable the old CA can sign nothing more, so a new one has to take its place,
  // and clients need the new ca.pem.
  EXPECT_NE(read_file(ca), ca_pem);

  // An expired CA is replaced too.
  const auto second_ca = read_file(ca).value();
  ensure_tls(dir.path(), now + std::chrono::hours(24 * 365 * 12));
  EXPECT_NE(read_file(ca), second_ca);
}

TEST(Tls, SecondStartServesUnderTheCaOfTheFirst) {
  TempDir dir;
  const auto ca_copy = dir.path() / "trusted-ca.pem";
  {
    auto first = Community::start({dir.path() / "state"});
    // Copied while the first community runs, so the request below trusts what the first start
    // wrote, even if the second were to replace the file. The inner block ends the first community
    // before the second takes over its state.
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
  // `argv` points into the strings of `args`, so that vector must not change or go away before the
  // program is started. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes stdout, and the read end, which it has no use for,
  // is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string errors = (dir.path() / "stderr.txt").string();
  // Errors go to a file and not to a second pipe, which could fill up and block the program with
  // nobody reading it. The file is also quoted when the start fails.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  // Next the parent gives up its copy of the write end. While that stays open, reading would never
  // report the end of the pipe, and a program that died early would be noticed only when the poll
  // times out.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  // Read stdout up to the end of the first line; the poll's limit only guards a broken start.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // 0 means that 30 seconds passed in silence and a negative value an error; both leave the line
    // incomplete, and the match below then fails with the program's errors shown.
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // A read may bring part of a line, so the pieces are joined until a newline shows. 0 is the
    // end of the pipe: the program closed its output or ended.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  std::smatch m;
  // The whole text must match, so stdout holds this one line and nothing else so far. `m` refers
  // into `line`, which therefore has to stay unchanged while `m[1]`, the control address, is used
  // further down.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(ready (http://127\.0\.0\.1:\d+)\n)")))
      << line << pellomire::community::read_file(errors).value_or("");

  // The file is complete once "ready" is printed.
  json settings = json::parse(pellomire::community::read_file(settings_path).value());
  json demo = json::parse(pellomire::community::read_file(PELLOMIRE_DEMO_SETTINGS).value());
  // Sorted lists of names are compared, so a setting that is missing or surplus on either side
  // fails, whatever the order. `control_base` is the one name that the demo settings file lacks.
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
  EXPECT_EQ(settings["update_max_bytes"], demo["update_max_bytes"]);
  // 256 << 20 is 268435456 bytes, 256 MiB.
  EXPECT_EQ(demo["update_max_bytes"], 256u << 20);
  EXPECT_EQ(settings["download_max_bytes"], demo["download_max_bytes"]);
  EXPECT_EQ(settings["pack_pubkey"], demo["pack_pubkey"]);
  EXPECT_EQ(settings["control_base"], m[1].str());
  std::set<std::string> ports;
  for (const char* key : {"site_url", "eu_files_base", "eu_api_base", "ru_files_base",
                          "ru_api_base", "game_meta_base", "game_assets_base", "java_base"}) {
    std::string base = settings[key];
    EXPECT_TRUE(std::regex_match(base, std::regex(R"(https://127\.0\.0\.1:\d+)"))) << key;
    ports.insert(base);
  }
  EXPECT_EQ(ports.size(), 7u);  // the game mirror serves the documents and the assets
  // The path must be absolute, because whoever reads the settings may have another working folder.
  const fs::path ca = settings["ca_file"].get<std::string>();
  EXPECT_TRUE(ca.is_absolute());

  Reply probe = fetch(ca, settings["ru_api_base"].get<std::string>() + "/api/launcher/probe");
  EXPECT_EQ(probe.code, CURLE_OK) << curl_easy_strerror(probe.code);
  EXPECT_EQ(probe.body.size(), 65536u);
  EXPECT_EQ(fetch(ca, m[1].str() + "/control/health").status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED with status 0 means that the program handled the signal and returned by itself; a
  // program killed by SIGTERM would fail the first half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- the game mirror and the Java runtime service -------------------------------------------

struct ArchiveEntry {
  std::string name;
  mode_t type = 0;
  std::string symlink, hardlink, data;
  mode_t perm = 0;
};

// Every entry of a ZIP or tar archive read by libarchive, the launcher's reader, with the
// content of each (which checks a ZIP entry's CRC-32); none when it cannot be read whole.
std::optional<std::vector<ArchiveEntry>> read_archive(const std::string& bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  // ZIP, tar and gzip are the formats switched on, so an archive in another one does not open and
  // gives none.
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::nullopt;
  std::vector<ArchiveEntry> out;
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    ArchiveEntry entry;
    entry.name = archive_entry_pathname(e);
    entry.type = archive_entry_filetype(e);
    if (const char* t = archive_entry_symlink(e)) entry.symlink = t;
    if (const char* t = archive_entry_hardlink(e)) entry.hardlink = t;
    entry.perm = archive_entry_perm(e);
    char buf[65536];
    la_ssize_t n = 0;
    // Reads to the end of the entry: 0 is the end and a negative value an error, which includes
    // data that does not match its CRC-32.
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
      entry.data.append(buf, static_cast<std::size_t>(n));
    if (n < 0) return std::nullopt;
    out.push_back(std::move(entry));
  }
  // The loop also ends on a warning or an error in a header. Only a regular end of the archive
  // counts, so a truncated one gives none and not a shorter list.
  if (rc != ARCHIVE_EOF) return std::nullopt;
  return out;
}

// The pointer leads into the vector passed in and is valid as long as that is neither changed nor
// destroyed. Of entries with the same name the first is returned, and null when there is none.
const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A client of the mirror that fetches every address once and checks what the document that
// named it says of it.
class MirrorWalk {
 public:
  explicit MirrorWalk(const Community& c) : client_(c.ca_file()), base_(c.base("mirror")) {}

  // Does not remember its answers, so asking for the manifest again shows a change made in
  // between. A failed request is recorded and its body returned all the same.
  std::string get(const std::string& url) {
    Reply r = client_.call(url);
    EXPECT_EQ(r.code, CURLE_OK) << url;
    EXPECT_EQ(r.status, 200) << url;
    return r.body;
  }

  // The file a record (`url`, `sha1`, `size`) names, checked against it; fetched once per
  // address, so a file shared by two versions costs one request.
  std::string checked(const json& record) {
    const std::string url = record.at("url");
    EXPECT_TRUE(url.starts_with(base_ + "/")) << url;
    // try_emplace adds an empty string for a new address and reports it, and the fetch fills it.
    // The check of the sum runs at every call, since two documents may name the same address with
    // different sums. Remembering by address is sound where the address contains the sum, as
    // changed content then has a new address.
    auto [it, added] = seen_.try_emplace(url);
    if (added) it->second = get(url);
    EXPECT_EQ(sha1_of(it->second), record.at("sha1")) << url;
    if (record.contains("size")) {
      EXPECT_EQ(it->second.size(), record.at("size")) << url;
    }
    return it->second;
  }

  json manifest() { return json::parse(get(base_ + "/mc/game/version_manifest_v2.json")); }
  const std::string& base() const { return base_; }

 private:
  Client client_;
  std::string base_;
  std::map<std::string, std::string> seen_;
};

TEST(MirrorDocuments, ArePublishedInTheGameMakersOwnForm) {
  // Writing a published document back as the mirror writes its rewritten ones gives its bytes.
  for (const char* id : pellomire::community::kMirroredVersions) {
    const auto bytes = pellomire::community::read_file(fs::path(PELLOMIRE_SOURCE_DIR) /
                                                       "community/game-data/versions" /
                                                       (std::string(id) + ".json"));
    // Parsed as ordered_json because the plain type sorts the members by name, and the bytes could
    // then not come out the same.
    ASSERT_TRUE(bytes) << id;
    EXPECT_EQ(pellomire::community::json_as_published(nlohmann::ordered_json::parse(*bytes)),
              *bytes)
        << id;
  }
}

TEST_F(CommunityTest, MirrorChainOfSha1HoldsFromTheManifestDownForEveryServedVersion) {
  MirrorWalk walk(c());
  const json manifest = walk.manifest();
  // What each version's client jar says of its data version.
  const std::map<std::string, std::optional<int>> world_versions = {
      {"1.5.2", std::nullopt}, {"1.7.10", std::nullopt}, {"1.12.2", 1343},
      {"1.20.1", 3465},        {"1.21.4", 4189},         {"26.1", 4786}};
  std::size_t others = 0;
  for (const json& entry : manifest.at("versions")) {
    const std::string id = entry.at("id");
    // Versions that the mirror lists but does not serve are merely counted, after a look at the
    // form of their address.
    if (world_versions.count(id) == 0) {
      EXPECT_TRUE(entry.at("url").get<std::string>().starts_with(walk.base() + "/v1/packages/"));
      ++others;
      continue;
    }
    SCOPED_TRACE(id);
    const json doc = json::parse(walk.checked(entry));
    // The document's address contains its own SHA-1, so an altered document gets another address.
    EXPECT_EQ(entry.at("url"), fmt::format("{}/v1/packages/{}/{}.json", walk.base(),
                                           entry.at("sha1").get<std::string>(), id));

    std::size_t natives = 0;
    for (const json& lib : doc.at("libraries")) {
      if (!lib.contains("downloads")) continue;
      // A library may have a main artifact, classifier jars, or both. They are gathered in one
      // list, the main one under an empty name, so that all pass the same checks.
      std::vector<std::pair<std::string, json>> artifacts;
      if (lib["downloads"].contains("artifact"))
        artifacts.emplace_back("", lib["downloads"]["artifact"]);
      const json classifiers = lib["downloads"].value("classifiers", json::object());
      for (const auto& [name, a] : classifiers.items())
        artifacts.emplace_back(name, a);
      for (const auto& [classifier, a] : artifacts) {
        EXPECT_EQ(a.at("url"), walk.base() + "/libraries/" + a.at("path").get<std::string>());
        auto entries = read_archive(walk.checked(a));
        ASSERT_TRUE(entries) << a.at("path");
        // The old natives jars: native libraries at the top beside META-INF, which the
        // document's extract rule leaves out.
        if (classifier == "natives-linux") {
          ++natives;
          EXPECT_EQ(lib.at("extract").at("exclude"), json::array({"META-INF/"}));
          EXPECT_TRUE(find_entry(*entries, "META-INF/MANIFEST.MF"));
          EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const ArchiveEntry& e) {
            return e.name.find('/') == std::string::npos && e.name.ends_with(".so") &&
                   !e.data.empty();
          })) << a.at("path");
        }
      }
    }
    // Only the three old versions have jars of native libraries for Linux; the later ones must
    // show none.
    EXPECT_EQ(natives > 0, id == "1.5.2" || id == "1.7.10" || id == "1.12.2");
    // The version of the new numbering is made for the Java these machines have.
    if (id == "26.1") {
      EXPECT_EQ(doc.at("javaVersion").at("majorVersion"), 17);
      EXPECT_EQ(doc.at("releaseTime"), entry.at("releaseTime"));
    }

    const json& client = doc.at("downloads").at("client");
    EXPECT_EQ(client.at("url"), fmt::format("{}/v1/objects/{}/client.jar", walk.base(),
                                            client.at("sha1").get<std::string>()));
    auto jar = read_archive(walk.checked(client));
    ASSERT_TRUE(jar);
    // The client jar carries its version in a file of its own, which has to agree with the
    // document that led here.
    const ArchiveEntry* info = find_entry(*jar, "version.json");
    ASSERT_TRUE(info);
    const json version = json::parse(info->data);
    EXPECT_EQ(version.at("id"), id);
    const auto expected = world_versions.at(id);
    // The two oldest versions must not have the member at all, and the others must have it with
    // the number listed.
    EXPECT_EQ(version.contains("world_version"), expected.has_value());
    if (expected) {
      EXPECT_EQ(version["world_version"], *expected);
    }
    const std::string main_class = doc.at("mainClass");
    // A class name becomes its path in the jar: the dots turn to slashes and ".class" is added, so
    // a.b.Main is looked for as a/b/Main.class. For 1.5.2 the entry is expected to be missing.
    std::string class_file = main_class;
    std::replace(class_file.begin(), class_file.end(), '.', '/');
    EXPECT_EQ(find_entry(*jar, class_file + ".class") != nullptr, id != "1.5.2") << main_class;
    for (const auto& [name, download] : doc.at("downloads").items())
      EXPECT_TRUE(download.at("url").get<std::string>().starts_with(walk.base())) << name;

    if (doc.contains("logging")) {
      const json& file = doc["logging"]["client"]["file"];
      EXPECT_TRUE(walk.checked(file).starts_with("<?xml")) << file.at("id");
    }

    const json& ref = doc.at("assetIndex");
    const json index = json::parse(walk.checked(ref));
    std::uint64_t total = 0;
    std::set<std::string> hashes;
    for (const auto& [name, object] : index.at("objects").items()) {
      // Added before duplicates are skipped, because `totalSize` counts names and not objects: two
      // names for one object of 100 bytes add 200.
      total += object.at("size").get<std::uint64_t>();
      const std::string hash = object.at("hash");
      if (!hashes.insert(hash).second) continue;
      // An object's address is its hash under a folder named by the first two digits, so abcd...
      // lies at /ab/abcd.... It is fetched once, through the first name that has it.
      walk.checked({{"url", fmt::format("{}/{}/{}", walk.base(), hash.substr(0, 2), hash)},
                    {"sha1", hash},
                    {"size", object.at("size")}});
    }
    EXPECT_EQ(ref.at("totalSize"), total);
    EXPECT_GT(index.at("objects").size(), 20u);
    // Names that share content share one object, as in the published indexes.
    EXPECT_LT(hashes.size(), index.at("objects").size());
  }
  EXPECT_GT(others, 800u);
  // A version the mirror does not serve is listed but not there.
  Reply missing = Client(c().ca_file()).call(manifest["versions"][0]["url"]);
  // The manifest's first entry has to be one of the versions not served, as it is here.
  EXPECT_EQ(missing.status, 404);
}

TEST_F(CommunityTest, MirrorFullAssetsAreThousandsOfObjectsOfHundredsOfMegabytes) {
  auto status = [](const Reply& r) { return json::parse(r.body); };
  const json small = status(control("GET", "/control/mirror"));
  EXPECT_EQ(small["assets"], "small");
  // 4 << 20 is 4 MiB, so that the ordinary tests can fetch every object quickly.
  EXPECT_LT(small["versions"]["1.20.1"]["bytes"], 4 << 20);
  // An unknown size is refused, and the small assets stay in force for the request that follows.
  EXPECT_EQ(control("PUT", "/control/mirror?assets=huge", "").status, 400);

  MirrorWalk walk(c());
  // Fetches the manifest anew each time, as switching the assets changes the version's document
  // and thereby its address and SHA-1. Returns null JSON for an id that is not listed.
  auto index_of = [&](const std::string& id) {
    const json manifest = walk.manifest();
    for (const json& entry : manifest.at("versions")) {
      if (entry.at("id") == id) return json::parse(walk.checked(entry)).at("assetIndex");
    }
    return json();
  };
  const json small_index = index_of("1.20.1");

  const json full = status(control("PUT", "/control/mirror?assets=full", ""));
  EXPECT_EQ(full["assets"], "full");
  const json& modern = full["versions"]["1.20.1"];
  EXPECT_EQ(modern["asset_index"], "5");
  EXPECT_GT(modern["objects"], 3500);
  EXPECT_LT(modern["objects"], 4500);
  EXPECT_GT(modern["bytes"], 300 << 20);
  EXPECT_GT(full["versions"]["1.21.4"]["objects"], modern["objects"]);

  const json ref = index_of("1.20.1");
  // The switch has to reach the documents: the index has another sum, and its total equals what
  // the control endpoint reported.
  EXPECT_NE(ref.at("sha1"), small_index.at("sha1"));
  EXPECT_EQ(ref.at("totalSize"), modern["bytes"]);
  const json index = json::parse(walk.checked(ref));
  EXPECT_EQ(index.at("objects").size(), modern["objects"]);
  // Most objects are a few KB; the largest, a piece of music, several MB: fetch it.
  std::vector<std::uint64_t> sizes;
  json largest;
  for (const auto& [name, object] : index.at("objects").items()) {
    sizes.push_back(object.at("size"));
    // The first object is taken whatever its size, after that only a larger one, so `largest`
    // cannot be null unless the index is empty.
    if (largest.is_null() || object.at("size") > largest.at("size")) largest = object;
  }
  std::sort(sizes.begin(), sizes.end());
  // The middle of the sorted sizes is the median: at least half of the objects are smaller than 64
  // KiB or close to it, while the largest has more than 2 MiB.
  EXPECT_LT(sizes[sizes.size() / 2], 64u << 10);
  EXPECT_GT(sizes.back(), 2u << 20);
  const std::string hash = largest.at("hash");
  walk.checked({{"url", fmt::format("{}/{}/{}", walk.base(), hash.substr(0, 2), hash)},
                {"sha1", hash},
                {"size", largest.at("size")}});

  // Back to small: the same documents as before.
  EXPECT_EQ(status(control("PUT", "/control/mirror?assets=small", ""))["assets"], "small");
  // Going to full and back gives the same reference, SHA-1 included, so the small assets are
  // reproduced and not merely similar.
  EXPECT_EQ(index_of("1.20.1"), small_index);
}

TEST(MirrorCache, ACommunityTakingTheDigestsOfAnEarlierOneServesTheSameBytes) {
  TempDir dir;
  // The version documents as served, less the addresses' ports: with their SHA-1 of every jar
  // and of the asset index (which holds no address), they stand for all the content.
  auto documents = [](const Community& c) {
    MirrorWalk walk(c);
    std::map<std::string, std::string> out;
    const json manifest = walk.manifest();
    for (const json& entry : manifest.at("versions")) {
      // One version with natives jars and one of the later kind are enough to compare.
      if (entry.at("id") != "1.7.10" && entry.at("id") != "1.20.1") continue;
      out[entry.at("id")] =
          std::regex_replace(walk.checked(entry), std::regex(R"(https://127\.0\.0\.1:\d+)"), "");
    }
    return out;
  };
  // Declared outside the block so that the texts outlive the community they came from; its end
  // lets the second start on the same state folder.
  std::map<std::string, std::string> first;
  {
    auto community = Community::start({dir.path() / "state"});
    first = documents(*community);
  }
  ASSERT_TRUE(fs::exists(dir.path() / "state/mirror/digests.json"));
  auto second = Community::start({dir.path() / "state"});
  EXPECT_EQ(documents(*second), first);
  // Without this, two empty maps would also have passed as equal.
  ASSERT_EQ(first.size(), 2u);

  // And what the cached digests promise is what is served: the natives jars of 1.7.10 (CRC-32
  // and SHA-1 both cached) and every object of its index.
  MirrorWalk walk(*second);
  const json manifest = walk.manifest();
  for (const json& entry : manifest.at("versions")) {
    if (entry.at("id") != "1.7.10") continue;
    const json doc = json::parse(walk.checked(entry));
    for (const json& lib : doc.at("libraries")) {
      // Falls back to an empty object at both steps, so a library without downloads or classifiers
      // simply adds nothing to the loop.
      const json classifiers =
          lib.value("downloads", json::object()).value("classifiers", json::object());
      for (const auto& [name, artifact] : classifiers.items())
        EXPECT_TRUE(read_archive(walk.checked(artifact))) << name;
    }
    const json index = json::parse(walk.checked(doc.at("assetIndex")));
    for (const auto& [name, object] : index.at("objects").items()) {
      const std::string hash = object.at("hash");
      walk.checked({{"url", fmt::format("{}/{}/{}", walk.base(), hash.substr(0, 2), hash)},
                    {"sha1", hash},
                    {"size", object.at("size")}});
    }
  }
}

// The one combination of system, architecture, image and vendor for which the service has a
// runtime.
const std::string kJavaQuery = "os=linux&architecture=x64&image_type=jre&vendor=eclipse";

TEST_F(CommunityTest, JavaServiceAnswersItsRuntimeWithTheArchivesSha256) {
  Client client(c().ca_file());
  const std::string base = c().base("java");
  Reply r = client.call(base + "/v3/assets/latest/17/hotspot?" + kJavaQuery);
  ASSERT_EQ(r.status, 200);
  const json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 1u);
  const json& asset = list[0];
  const std::string release = asset.at("release_name");
  EXPECT_TRUE(std::regex_match(release, std::regex(R"(jdk-17\.\d+\.\d+\+\d+)"))) << release;
  // The version is the release name less its first four characters, "jdk-": jdk-17.0.9+9 would
  // give 17.0.9+9.
  EXPECT_EQ(asset.at("version").at("semver"), release.substr(4));
  EXPECT_EQ(asset.at("version").at("major"), 17);
  const json& package = asset.at("binary").at("package");
  EXPECT_EQ(asset.at("binary").at("image_type"), "jre");
  EXPECT_TRUE(package.at("link").get<std::string>().starts_with(base + "/"));

  Reply archive_reply = client.call(package.at("link"));
  ASSERT_EQ(archive_reply.status, 200);
  const std::string& bytes = archive_reply.body;
  EXPECT_EQ(bytes.size(), package.at("size"));
  EXPECT_EQ(sha256_of(bytes), package.at("checksum"));
  // The checksum file has the form of sha256sum's output: the digest, two spaces, the file name
  // and a newline.
  EXPECT_EQ(client.call(package.at("checksum_link")).body,
            fmt::format("{}  {}\n", package.at("checksum").get<std::string>(),
                        package.at("name").get<std::string>()));

  // A runtime made by jlink, under one top folder, as the real archives are.
  auto entries = read_archive(bytes);
  ASSERT_TRUE(entries);
  // All entries must lie under this folder, whose name follows from the release.
  const std::string top = release + "-jre/";
  std::size_t links = 0;
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.name.starts_with(top)) << e.name;
    EXPECT_TRUE(e.hardlink.empty()) << e.name;
    if (!e.symlink.empty()) {
      ++links;
      // A link may not begin at the root of the file system, so its target stays relative to the
      // place where the archive is unpacked.
      EXPECT_FALSE(e.symlink.starts_with("/")) << e.name;
    }
  }
  // Makes sure the archive has symbolic links at all, as otherwise the check above would have
  // tested nothing.
  EXPECT_GT(links, 0u);
  const ArchiveEntry* java = find_entry(*entries, top + "bin/java");
  ASSERT_TRUE(java);
  // 0111 are the execute bits of owner, group and others; all three must be set for the program to
  // run after unpacking.
  EXPECT_EQ(java->perm & 0111, 0111);
  const ArchiveEntry* release_file = find_entry(*entries, top + "release");
  ASSERT_TRUE(release_file);
  // The `release` file of a runtime lists its modules, so the two are looked for there without
  // starting Java.
  EXPECT_NE(release_file->data.find("java.instrument"), std::string::npos);
  EXPECT_NE(release_file->data.find("jdk.zipfs"), std::string::npos);
}

TEST_F(CommunityTest, JavaServiceHasNoRuntimeButItsOwn) {
  Client client(c().ca_file());
  const std::string latest = c().base("java") + "/v3/assets/latest/";
  for (const std::string& query :
       {"8/hotspot?" + kJavaQuery, "21/hotspot?" + kJavaQuery, "17/openj9?" + kJavaQuery,
        std::string("17/hotspot?os=windows&architecture=x64&image_type=jre&vendor=eclipse"),
        std::string("17/hotspot?os=mac&architecture=aarch64&image_type=jre&vendor=eclipse"),
        std::string("17/hotspot?os=linux&architecture=x86&image_type=jre&vendor=eclipse"),
        std::string("17/hotspot?os=linux&architecture=x64&image_type=jdk&vendor=eclipse")}) {
    Reply r = client.call(latest + query);
    EXPECT_EQ(r.status, 200) << query;
    // Having no runtime for a request is an ordinary answer, 200 with an empty list. A version
    // that is no number is an error instead, 400.
    EXPECT_EQ(json::parse(r.body), json::array()) << query;
  }
  EXPECT_EQ(client.call(latest + "seventeen/hotspot?" + kJavaQuery).status, 400);
}

TEST_F(CommunityTest, JavaFaultsAnswerWrongChecksumsAndHostileArchives) {
  Client client(c().ca_file());
  const std::string query = c().base("java") + "/v3/assets/latest/17/hotspot?" + kJavaQuery;
  // Taken before any rule is set, as the measure for the faulty answers and for the real one at
  // the end.
  const json real = json::parse(client.call(query).body)[0]["binary"]["package"];
  struct Case {
    const char* variant;
    const char* entry;  // the entry the archive must hold; none: the real archive is served
    const char* symlink;
    const char* hardlink;
  };
  for (const Case& t : {
           Case{"wrong-checksum", nullptr, "", ""},
           Case{"parent-entry", "jdk/../../x", "", ""},
           Case{"absolute-symlink", "jdk/lib/outside", "/tmp", ""},
           Case{"hard-link", "jdk/bin/java-link", "", "jdk/bin/java"},
       }) {
    SCOPED_TRACE(t.variant);
    // The rule names the path without the query, which plays no part in matching.
    Reply added = control(
        "POST", "/control/faults",
        json{{"host", "java"}, {"path", "/v3/assets/latest/17/hotspot"}, {"variant", t.variant}}
            .dump());
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(json::parse(control("GET", "/control/faults").body)[0]["variant"], t.variant);
    // This request uses the rule up, so the archive is then fetched from the link in this very
    // answer.
    const json asset = json::parse(client.call(query).body).at(0);
    const json& package = asset["binary"]["package"];
    const std::string bytes = client.call(package.at("link")).body;
    EXPECT_EQ(bytes.size(), package.at("size"));
    // Here the archive is the real one and only the sum is false, though still 64 digits long, so
    // nothing but a comparison with the content can tell.
    if (!t.entry) {
      EXPECT_EQ(package.at("link"), real.at("link"));
      EXPECT_EQ(sha256_of(bytes), real.at("checksum"));
      EXPECT_NE(package.at("checksum"), real.at("checksum"));
      EXPECT_EQ(package.at("checksum").get<std::string>().size(), 64u);
      continue;
    }
    // For the other variants the sum is right, so checking it does not reveal them: what is wrong
    // lies in an entry's name or its link.
    EXPECT_EQ(sha256_of(bytes), package.at("checksum"));
    auto entries = read_archive(bytes);
    ASSERT_TRUE(entries);
    const ArchiveEntry* e = find_entry(*entries, t.entry);
    ASSERT_TRUE(e);
    // Both targets are compared in each case, so an entry is also shown not to be a link of the
    // other kind.
    EXPECT_EQ(e->symlink, t.symlink);
    EXPECT_EQ(e->hardlink, t.hardlink);
  }
  // Each rule was used once: the next answer is the real runtime again.
  EXPECT_EQ(json::parse(client.call(query).body)[0]["binary"]["package"], real);

  c().faults().add({.host = "java", .path = "/v3/assets/latest/17/hotspot", .variant = "other"});
  // A variant that the service does not know is accepted when set in process and shows as a 500
  // once the request comes.
  EXPECT_EQ(client.call(query).status, 500);
}

// The launcher's device reports are kept for the control endpoint, which forgets them on
// request; the fault table refuses them like any route's answers.
TEST_F(CommunityTest, DeviceReportsShownAndForgottenThroughTheControlEndpoint) {
  Reply auth = get("eu-api", "/api/yggdrasil/authserver/authenticate",
                   {"POST",
                    {"Content-Type: application/json"},
                    R"({"username":"Steve","password":"demo","clientToken":"c"})"});
  ASSERT_EQ(auth.status, 200) << auth.body;
  // Reporting needs a signed-in player; the nickname shown later belongs to this token, as the
  // report itself names no player.
  const std::string token = json::parse(auth.body)["accessToken"];
  const std::string report = R"({"device":"0123456789abcdef0123456789abcdef","version":"0.1.0",)"
                             R"("specs":{"arch":"x86_64","gpus":[],"displays":[]}})";
  const Call post{
      "POST", {"Content-Type: application/json", "Authorization: Bearer " + token}, report};
  EXPECT_EQ(
      control("POST", "/control/faults", R"({"path":"/api/launcher/device","status":503})").status,
      200);
  // The rule answers in the route's place, so the report is not kept and the list stays empty.
  EXPECT_EQ(get("eu-api", "/api/launcher/device", post).status, 503);
  EXPECT_TRUE(json::parse(control("GET", "/control/devices").body).empty());
  EXPECT_EQ(get("eu-api", "/api/launcher/device", post).status, 204);
  json shown = json::parse(control("GET", "/control/devices").body);
  // One report after two attempts: only the one accepted with 204 was stored.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["nickname"], "Steve");
  EXPECT_EQ(shown[0]["host"], "eu-api");
  EXPECT_EQ(shown[0]["report"], json::parse(report));
  EXPECT_EQ(control("DELETE", "/control/devices").status, 204);
  EXPECT_TRUE(json::parse(control("GET", "/control/devices").body).empty());
}

}  // namespace
