// The address rules: the origin of an address and where plain http may go.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/foundation/url.hpp"

namespace pellomire::core {
namespace {

TEST(HttpOrigin, NormalisedOriginsAndNone) {
  struct Case {
    const char* address;
    // Empty for an address without an origin: text that does not parse, a missing scheme, or a
    // scheme such as file, data, mailto or custom.
    std::optional<std::string> origin;
  };
  // A port is dropped only when it is the default of its own scheme: http loses 80, also when
  // written 0080, but keeps 443. A non-ASCII host comes out lower-cased in Punycode. A blob
  // address takes the origin of the https address inside it; with ftp or another blob inside it
  // has none.
  const Case cases[] = {
      {"https://Example.COM:443/a/b?q#f", "https://example.com"},
      {"HTTPS://example.com", "https://example.com"},
      {"https://user:pw@example.com:8443/x", "https://example.com:8443"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"ws://example.com:80/s", "ws://example.com"},
      {"wss://example.com:443/s", "wss://example.com"},
      {"ftp://example.com:21/f", "ftp://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example/x", "https://xn--bcher-kva.example"},
      {"blob:https://example.com:443/1234-abcd", "https://example.com"},
      {"blob:ftp://example.com/x", std::nullopt},
      {"blob:blob:https://example.com/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/plain,hello", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"custom://example.com/x", std::nullopt},
      {"example.com/no-scheme", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_origin(c.address), c.origin) << c.address;
  }
}

TEST(HttpPlain, OnlyToLoopbackAndOnlyInDevelopmentBuilds) {
  struct Case {
    const char* address;
    bool development;  // allowed in a development build
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:1/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:8080/", true},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://example.com/", false},
      {"http://localhost.example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://[::2]/", false},
      {"https://127.0.0.1/", false},  // not plain at all
      {"ftp://127.0.0.1/", false},
      {"not an address", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(http::plain_http_allowed(k.address, true), k.development) << k.address;
    // Without the development flag no row passes, loopback included.
    EXPECT_FALSE(http::plain_http_allowed(k.address, false)) << k.address;
  }
}

}  // namespace
}  // namespace pellomire::core
