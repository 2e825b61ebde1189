#include "core/foundation/url.hpp"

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

}  // namespace pellomire::core
