// Protection with an authenticated cipher under a per-user key file. The key lives in the user's
// local configuration folder, outside the data folder, so a copied data folder carries tokens
// nobody else can read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include <sodium.h>

#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace pellomire::platform {

namespace {

constexpr unsigned char kVersion = 1;
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

enum class KeyFile { Read, Missing, CannotServe, Failed };

struct KeyRead {
  KeyFile state = KeyFile::Failed;
  std::string why;     // CannotServe: what is wrong with the file
  std::error_code ec;  // Failed
};

KeyRead read_key(const std::filesystem::path& path, Key& key) {
  KeyRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      r.state = KeyFile::Missing;
    } else if (e == ELOOP) {
      r.state = KeyFile::CannotServe;
      r.why = "it is a symbolic link";
    } else if (e == EACCES || e == EPERM) {
      r.state = KeyFile::CannotServe;
      r.why = "it cannot be read: " + std::system_category().message(e);
    } else {
      r.ec = {e, std::generic_category()};
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    r.state = KeyFile::CannotServe;
    r.why = "it is not a plain file";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    r.state = KeyFile::CannotServe;
    r.why = "it holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(key.size());
  } else if (::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    r.state = KeyFile::CannotServe;
    r.why = "it cannot be read whole";
  } else {
    r.state = KeyFile::Read;
  }
  ::close(fd);
  return r;
}

// A fresh key in place of whatever stands at the name, in one step: readers see the old file or
// the new key whole.
std::error_code write_fresh_key(const std::filesystem::path& path, Key& key) {
  randombytes_buf(key.data(), key.size());
  std::filesystem::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  auto failed = save_file(path, tmp, bytes, true, 0600);
  return failed ? failed->error : std::error_code();
}

// Reads the key, or makes it. Processes that find the key missing or unable to serve at the
// same time take turns (a lock on the key's folder), so they all end with the one key written.
KeyStatus load_key(const std::filesystem::path& path, Key& key) {
  KeyStatus s;
  s.path = path;
  KeyRead first = read_key(path, key);
  if (first.state == KeyFile::Read) {
    s.ready = true;
    return s;
  }
  const auto folder = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    s.path = folder;
    s.error = ec;
    return s;
  }
  ::chmod(folder.c_str(), 0700);
  int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) {
    s.path = folder;
    s.error = last_error();
    return s;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  KeyRead now = read_key(path, key);
  if (now.state == KeyFile::Read) {
    s.ready = true;
  } else if (now.state == KeyFile::Failed) {
    s.error = now.ec;
  } else if (auto written = write_fresh_key(path, key)) {
    s.error = written;
  } else {
    s.ready = true;
    if (now.state == KeyFile::CannotServe) s.replaced = now.why;
  }
  ::close(lock);
  return s;
}

struct Cache {
  std::mutex m;
  std::filesystem::path path;
  std::optional<Key> key;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The key of the configuration folder in effect; a key read once is kept for the process.
KeyStatus user_key(Key* out) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  KeyStatus s;
  if (sodium_init() < 0) {
    s.error = std::make_error_code(std::errc::not_supported);
    return s;
  }
  auto dir = local_config();
  if (!dir) {
    s.path = "PellomireLauncher";
    s.error = std::make_error_code(std::errc::no_such_file_or_directory);
    return s;
  }
  auto path = *dir / "PellomireLauncher" / "token.key";
  if (c.key && c.path == path) {
    s.ready = true;
    s.path = path;
  } else {
    Key key{};
    s = load_key(path, key);
    if (s.ready) {
      c.path = path;
      c.key = key;
    }
  }
  if (s.ready && out != nullptr) *out = *c.key;
  return s;
}

}  // namespace

KeyStatus prepare_key() {
  return user_key(nullptr);
}

std::optional<std::string> protect(std::string_view plain) {
  Key key{};
  if (!user_key(&key).ready) return std::nullopt;
  std::string out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

std::optional<std::string> unprotect(std::string_view data) {
  constexpr std::size_t head = 1 + crypto_secretbox_NONCEBYTES;
  if (data.size() < head + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (p[0] != kVersion) return std::nullopt;
  Key key{};
  if (!user_key(&key).ready) return std::nullopt;
  std::string out(data.size() - head - crypto_secretbox_MACBYTES, '\0');
  bool opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + head,
                                           data.size() - head, p + 1, key.data()) == 0;
  sodium_memzero(key.data(), key.size());
  if (!opened) return std::nullopt;
  return out;
}

}  // namespace pellomire::platform
