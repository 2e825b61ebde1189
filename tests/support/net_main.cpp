// The network tests: the HTTP client, downloads and regions against the demo community, started
// once in process on loopback with its own CA. The data and configuration folders point into a
// temporary folder for the whole run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/foundation/settings.hpp"
#include "tests/support/net_support.hpp"
#include "tests/support/support.hpp"

namespace {

// Routes the tests need beyond what the community serves.
void add_test_routes(pellomire::community::Community& c) {
  using pellomire::community::Host;
  std::string api = c.base("eu-api");
  std::string files = c.base("eu-files");
  c.host("eu-files")
      .get("/hop-away",
           [api](const httplib::Request&, httplib::Response& res, const Host::Params&) {
             res.status = 302;
             res.set_header("Location", api + "/landing");
           });
  c.host("eu-files")
      .get("/hop-home",
           [files](const httplib::Request&, httplib::Response& res, const Host::Params&) {
             res.status = 302;
             res.set_header("Location", files + "/landing-home");
           });
  c.host("eu-files")
      .get("/hop-file", [](const httplib::Request&, httplib::Response& res, const Host::Params&) {
        res.status = 302;
        res.set_header("Location", "file:///etc/hostname");
      });
  auto landing = [](const httplib::Request&, httplib::Response& res, const Host::Params&) {
    res.set_content("landed", "text/plain");
  };
  c.host("eu-api").get("/landing", landing);
  c.host("eu-files").get("/landing-home", landing);
  // Answers what it was sent: the content type, a line break and the body.
  c.host("eu-api").route(
      "POST", "/echo",
      [](const httplib::Request& req, httplib::Response& res, const Host::Params&) {
        std::string out = req.get_header_value("Content-Type") + "\n" + req.body;
        // The server takes a form apart itself: each part as name, file name, type and content.
        for (const auto& [name, part] : req.files) {
          out += "\n[" + part.name + "|" + part.filename + "|" + part.content_type + "|" +
                 part.content + "]";
        }
        res.set_content(out, "text/plain");
      });
}

}  // namespace

int main(int argc, char** argv) {
  return pellomire::test::run_with_community(argc, argv, add_test_routes);
}
