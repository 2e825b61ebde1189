/*
 * Registers the generated files and one shared FileStore on both file hosts; serve_gen takes the
 * seed, the size and an optional suffix from the path and answers with the content or its hash.
 */
#include "community/files.hpp"

#include <charconv>
#include <memory>

#include "community/community.hpp"
#include "community/gen.hpp"

namespace pellomire::community {

namespace {

void serve_gen(const httplib::Request&, httplib::Response& res, const Host::Params& p) {
  const std::string& seed = p[0];
  const std::string& size_text = p[1];
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // Twenty nines pass the route's pattern but overflow 64 bits, so ec catches them; smaller values
  // still have to pass the limit.
  if (ec != std::errc() || size > kGenMaxSize) {
    res.status = 400;
    res.set_content("the size must be a decimal number of bytes up to 2^40", "text/plain");
    return;
  }
  res.status = 200;
  if (!p[2].empty()) {
    res.set_content(gen_sha1(seed, size), "text/plain");
    return;
  }
  // The seed is captured by copy, so the filler does not depend on the request's parameters
  // staying alive.
  set_generated_body(res, size, "application/octet-stream",
                     [seed](std::uint64_t offset, char* out, std::size_t len) {
                       gen_fill(seed, offset, out, len);
                     });
}

}  // namespace

void register_files(Community& community) {
  auto store = std::make_shared<FileStore>();
  for (const char* name : {kEuFilesHost, kRuFilesHost}) {
    Host& host = community.host(name);
    host.attach_files(store);
    host.get(R"(/gen/([^/]+)/([0-9]+)(\.sha1)?)", serve_gen);
  }
}

}  // namespace pellomire::community
