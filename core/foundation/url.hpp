// Addresses: one parsed address, through curl's URL parser, and the rules read from it. It is the
// one parser for every address the launcher sends or opens, so that what is checked is what is
// sent: the origin that decides where a token may go, whether plain http may go to an address,
// and the address the client hands to curl. International host names are converted here, from
// UTF-8, because curl's own conversion goes through the process's locale and fails under "C".
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace pellomire::core {

class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  CURLUcode set(CURLUPart part, const std::string& value, unsigned flags = 0);
  // The part, or none when the address has none or the parser refuses.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

 private:
  CURLU* h_;
};

// The origin of an address ("https://host" or "https://host:port", scheme and host in lower
// case, international names in their ASCII form, a default port left out); none for an address
// that does not parse and for every scheme without an origin (file, data, mailto, ...). A blob
// address has the origin of the address inside it.
std::optional<std::string> url_origin(std::string_view address);

// Why an address cannot be sent, in the parser's words.
struct UrlError {
  std::string text;
};

struct SendTarget {
  std::string url;
  std::string scheme;  // in lower case
  bool plain = false;  // plain http, which only a development build sends, and only to loopback
};

// The address curl is given: the same, with an international host in its ASCII form. Schemes
// curl does not speak parse too; the caller refuses what it does not send.
Result<SendTarget, UrlError> address_to_send(const std::string& address);

namespace http {

// Whether a request may start at this plain http address: only in a development build, and only
// to loopback (127.0.0.0/8, ::1, localhost).
bool plain_http_allowed(std::string_view address, bool development);

// The address of a service's path: `base` without its trailing "/" characters, then `path`.
std::string service_address(std::string_view base, std::string_view path);

}  // namespace http

}  // namespace pellomire::core
