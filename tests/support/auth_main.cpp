// The account tests: the auth module, the account and texture commands and the demo
// community's account service, against the community started once in process on loopback.
// The data and configuration folders point into a temporary folder for the whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "community/community.hpp"
#include "core/foundation/settings.hpp"
#include "tests/support/auth_support.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace pellomire::test {

namespace {

std::mutex g_captured_mutex;
std::vector<Captured> g_captured;

}  // namespace

void add_account_test_routes() {
  using community::Host;
  Host& api = net_community().host("eu-api");
  auto echo = [](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
    nlohmann::json body{{"errorMessage", "you sent " + req.body + " with " +
                                             req.get_header_value("Authorization")}};
    community::set_json(res, body, 403);
  };
  auto capture = [](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
    Captured c{req.method,
               req.path,
               req.get_header_value("Authorization"),
               req.get_header_value("Content-Type"),
               req.body,
               {}};
    // httplib keeps the parts by name; the body itself says in which order they came.
    std::vector<std::pair<std::size_t, CapturedPart>> parts;
    for (const auto& [name, part] : req.files) {
      std::size_t at = req.body.find("name=\"" + name + "\"");
      parts.emplace_back(at,
                         CapturedPart{part.name, part.filename, part.content_type, part.content});
    }
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, part] : parts)
      c.parts.push_back(std::move(part));
    {
      std::lock_guard lock(g_captured_mutex);
      g_captured.push_back(std::move(c));
    }
    res.status = 204;
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    api.route(method, "/echo/.*", echo);
    api.route(method, "/capture/.*", capture);
  }
}

std::string echo_auth_url() {
  return net_community().base("eu-api") + "/echo";
}
std::string capture_auth_url() {
  return net_community().base("eu-api") + "/capture";
}

std::vector<Captured> captured() {
  std::lock_guard lock(g_captured_mutex);
  return g_captured;
}

void clear_captured() {
  std::lock_guard lock(g_captured_mutex);
  g_captured.clear();
}

std::string unique_nickname(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(n.fetch_add(1) + 1);
}

std::string fake_png(std::uint32_t w, std::uint32_t h, char fill) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>((v >> shift) & 0xff);
  };
  be32(13);
  out += "IHDR";
  be32(w);
  be32(h);
  out += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // the chunk's CRC: nobody here checks it
  out += std::string(64, fill);
  return out;
}

}  // namespace pellomire::test

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv, [](pellomire::community::Community&) {
    pellomire::test::add_account_test_routes();
  });
}
