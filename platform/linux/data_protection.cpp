// Protection with an authenticated cipher under a per-user key file. The key lives in the user's
// local configuration folder, outside the data folder, so a copied data folder carries tokens
// nobody else can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include <sodium.h>

#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"

namespace pellomire::platform {

namespace {

constexpr unsigned char kVersion = 1;
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

bool read_key(const std::filesystem::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, key.data(), key.size());
  unsigned char extra;
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  return n == static_cast<ssize_t>(key.size()) && more == 0;
}

// Creates the key file once; two processes racing here end up with the same key, because the
// file appears only whole, by link(), and the loser reads the winner's.
bool create_key(const std::filesystem::path& path, Key& key) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  randombytes_buf(key.data(), key.size());
  std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return read_key(path, key);
  return false;
}

const Key* user_key() {
  static std::mutex m;
  static std::optional<Key> cached;
  std::lock_guard lock(m);
  if (cached) return &*cached;
  if (sodium_init() < 0) return nullptr;
  auto dir = local_config();
  if (!dir) return nullptr;
  auto path = *dir / "PellomireLauncher" / "token.key";
  Key key{};
  if (!read_key(path, key) && !create_key(path, key)) return nullptr;
  cached = key;
  return &*cached;
}

}  // namespace

std::optional<std::string> protect(std::string_view plain) {
  const Key* key = user_key();
  if (key == nullptr) return std::nullopt;
  std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  return out;
}

std::optional<std::string> unprotect(std::string_view data) {
  constexpr std::size_t head = 1 + crypto_secretbox_NONCEBYTES;
  if (data.size() < head + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (p[0] != kVersion) return std::nullopt;
  const Key* key = user_key();
  if (key == nullptr) return std::nullopt;
  std::string out(data.size() - head - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + head,
                                 data.size() - head, p + 1, key->data()) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pellomire::platform
