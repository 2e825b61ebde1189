#include "core/foundation/url.hpp"

#include <idn2.h>

#include <fmt/format.h>

#include "core/base/build_info.hpp"
#include "platform/text.hpp"

namespace pellomire::core {

CURLUcode Url::set(CURLUPart part, const std::string& value, unsigned flags) {
  if (h_ == nullptr) return CURLUE_OUT_OF_MEMORY;
  return curl_url_set(h_, part, value.c_str(), flags);
}

std::optional<std::string> Url::get(CURLUPart part, unsigned flags) const {
  char* out = nullptr;
  if (h_ == nullptr || curl_url_get(h_, part, &out, flags) != CURLUE_OK || out == nullptr)
    return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The host in its ASCII form, in lower case. curl's own conversion of international names goes
// through the process's locale and fails under the "C" locale, so they are converted here,
// from UTF-8, whatever the locale.
std::optional<std::string> ascii_host(const std::string& host) {
  if (is_ascii(host)) return platform::ascii_lower(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    out = nullptr;
    rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string s = platform::ascii_lower(out);
  idn2_free(out);
  return s;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;                 // ASCII, lower case
  std::optional<std::string> port;  // as written, none when absent
  bool host_converted = false;      // the address held an international name
};

// Schemes curl does not speak parse too: their origin is opaque, and sending refuses them.
Result<ParsedUrl, UrlError> parse_url(std::string_view address, Url& u) {
  CURLUcode rc = u.set(CURLUPART_URL, std::string(address), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return UrlError{curl_url_strerror(rc)};
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return UrlError{"no host"};
  ParsedUrl p;
  p.scheme = platform::ascii_lower(*scheme);
  auto ascii = ascii_host(*host);
  if (!ascii) return UrlError{"invalid international domain name"};
  p.host_converted = !is_ascii(*host);
  p.host = std::move(*ascii);
  p.port = u.get(CURLUPART_PORT);
  return p;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The origin of an address with a scheme of its own (not blob).
std::optional<std::string> tuple_origin(std::string_view address) {
  Url u;
  auto p = parse_url(address, u);
  if (!p.ok()) return std::nullopt;
  auto def = default_port(p->scheme);
  if (!def) return std::nullopt;
  std::string origin = p->scheme + "://" + p->host;
  if (p->port && *p->port != std::to_string(*def)) origin += ":" + *p->port;
  return origin;
}

// The host as the URL parser gives it back: IPv4 in its dotted form, IPv6 in brackets.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8: four decimal parts of at most 255, the first 127.
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9') {
      value = value * 10 + (host[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (parts == 0) first = value;
    host.remove_prefix(digits);
    ++parts;
    if (parts < 4) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
  }
  return host.empty() && first == 127;
}

bool plain_allowed(const ParsedUrl& p, bool development) {
  return development && p.scheme == "http" && is_loopback_host(p.host);
}

}  // namespace

namespace http {

bool plain_http_allowed(std::string_view address, bool development) {
  Url u;
  auto p = parse_url(address, u);
  return p.ok() && plain_allowed(*p, development);
}

std::string service_address(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

}  // namespace http

std::optional<std::string> url_origin(std::string_view address) {
  constexpr std::string_view kBlob = "blob:";
  if (address.size() >= kBlob.size() &&
      platform::ascii_lower(address.substr(0, kBlob.size())) == kBlob) {
    // Only an http or https address inside gives a blob its origin.
    auto inner = tuple_origin(address.substr(kBlob.size()));
    if (inner && (inner->starts_with("https://") || inner->starts_with("http://"))) return inner;
    return std::nullopt;
  }
  return tuple_origin(address);
}

Result<SendTarget, UrlError> address_to_send(const std::string& address) {
  Url u;
  auto p = parse_url(address, u);
  if (!p.ok()) return std::move(p).error();
  SendTarget target;
  target.scheme = p->scheme;
  target.plain = plain_allowed(*p, build_info::kDevelopment);
  if (!p->host_converted) {
    target.url = address;
    return target;
  }
  if (u.set(CURLUPART_HOST, p->host, 0) != CURLUE_OK) return UrlError{"invalid host"};
  auto url = u.get(CURLUPART_URL);
  if (!url) return UrlError{"invalid address"};
  target.url = std::move(*url);
  return target;
}

}  // namespace pellomire::core
