// One parsed address, through curl's URL parser: the one parser for every address the launcher
// sends or opens, so that what is checked is what is sent.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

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

}  // namespace pellomire::core
