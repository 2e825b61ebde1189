// OpenSSL's objects held by std::unique_ptr, each freed by its own function, and the error that
// stops a step OpenSSL refused.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace pellomire::community {

template <auto Free>
struct OpensslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO_free_all>>;

// Throws std::runtime_error "{what}: {OpenSSL's first queued error}" and clears the queue.
[[noreturn]] inline void openssl_failure(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(fmt::format("{}: {}", what, buf));
}

}  // namespace pellomire::community
