// What the account tests share beyond the network tests' support: services that misbehave on
// purpose under their own auth_url, and small fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellomire::test {

// One request as the capturing service received it.
struct CapturedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};
struct Captured {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::vector<CapturedPart> parts;  // a multipart body taken apart, in the order sent
};

// Adds the services below to the in-process community (called once by main).
void add_account_test_routes();

// An auth_url whose service answers every request 403 with the request's body and its
// authorization header repeated in `errorMessage`: a server that echoes what it was sent.
std::string echo_auth_url();
// An auth_url whose service records every request and answers 204 without a body.
std::string capture_auth_url();
std::vector<Captured> captured();
void clear_captured();
// An auth_url where nothing listens.
inline std::string dead_auth_url() {
  return "https://127.0.0.1:1";
}

// A nickname no other test of the run has used: `prefix` followed by a number.
std::string unique_nickname(const std::string& prefix = "Player");

// The bytes of a PNG's signature and header chunk for a w x h image, followed by a little
// filler: enough for the demo service, which reads the size only.
std::string fake_png(std::uint32_t w, std::uint32_t h, char fill = 'x');

}  // namespace pellomire::test
