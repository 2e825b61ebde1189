// SHA-1 and SHA-256 for the community's own use (digests of generated and stored files), and
// base64.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellomire::community {

// A running SHA-1; `hex` ends it and gives 40 lowercase hex digits.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::string_view bytes);
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha1_hex(std::string_view bytes);

// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);
// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace pellomire::community
