/*
 * Builds every path below the launcher's data root and vets text from outside before it becomes
 * part of one. The path helpers only join strings: they touch no disk and check nothing, so an id
 * or name has to pass one of the predicates at the end first. Only the trust check and the folder
 * creation look at the file system, and both report failure through the returned Status.
 */
#include "core/foundation/dirs.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace pellomire::core {

Result<path> find_data_root() {
  auto base = platform::roaming_app_data();
  if (!base) return CoreError::other("не удалось определить папку данных пользователя");
  return *base / "PellomireLauncher";
}

Status check_data_root(const path& root) {
  switch (platform::folder_trust(root)) {
    case platform::FolderTrust::OtherOwner:
      return CoreError::other(fmt::format(
          "папка данных {} принадлежит другому пользователю компьютера, лаунчер не может ей "
          "доверять. Удалите или переименуйте её и запустите лаунчер снова",
          path_text(root)));
    case platform::FolderTrust::WritableByOthers:
      return CoreError::other(fmt::format(
          "в папку данных {} может писать любой пользователь компьютера, лаунчер не может ей "
          "доверять. Снимите право записи для остальных (chmod o-w) и запустите лаунчер снова",
          path_text(root)));
    case platform::FolderTrust::Missing:
    case platform::FolderTrust::Own:
      break;
  }
  return Status{};
}

// The id is used twice: "1.20" gives versions/1.20/1.20.jar. An absolute id would replace the root
// in the join, hence the need to check it beforehand.
path version_jar_path(const path& root, std::string_view id) {
  return root / "versions" / utf8_path(id) / utf8_path(fmt::format("{}.jar", id));
}

// Objects are spread over folders named by the first two characters: "ab12cd" goes to
// assets/objects/ab/ab12cd. A shorter hash does not throw, it just serves as both parts.
path asset_object_path(const path& root, std::string_view hash) {
  return root / "assets" / "objects" / path(std::string(hash.substr(0, 2))) /
         path(std::string(hash));
}

path asset_indexes_dir(const path& root) {
  return root / "assets" / "indexes";
}
path tuning_file(const path& root, std::string_view pack) {
  return root / "tuning" / path(fmt::format("{}.json", pack));
}
path ledger_file(const path& root, std::string_view pack) {
  return root / "sync" / path(fmt::format("{}.json", pack));
}
path logs_dir(const path& root) {
  return root / "logs";
}
path meta_dir(const path& root) {
  return root / "meta";
}
path prepare_lock_file(const path& root) {
  return root / "prepare.lock";
}
path tmp_dir(const path& root) {
  return root / "tmp";
}
path natives_dir(const path& root, std::string_view id) {
  return root / "natives" / utf8_path(id);
}
path instance_dir(const path& root, std::string_view pack) {
  return root / "instances" / path(std::string(pack));
}
path libraries_dir(const path& root) {
  return root / "libraries";
}
path game_log_file(const path& root, std::string_view pack) {
  return root / "logs" / path(fmt::format("game-{}.log", pack));
}

// The root is taken by value so that the coroutine owns it across its suspensions, whatever the
// caller does with its own.
runtime::Task<Status> ensure_data_dirs(path root) {
  const path folders[] = {
      root,
      meta_dir(root),
      root / "java",
      libraries_dir(root),
      asset_indexes_dir(root),
      root / "assets" / "objects",
      root / "versions",
      root / "instances",
      root / "sync",
      logs_dir(root),
      root / "log_configs",
      tmp_dir(root),
  };
  for (const path& dir : folders) {
    auto make = [dir] {
      std::error_code e;
      // A folder that already exists leaves the error code clear, so a repeated run succeeds.
      std::filesystem::create_directories(dir, e);
      return e;
    };
    std::error_code ec = co_await runtime::blocking(std::move(make));
    // The first failure ends the run; folders made before it stay.
    if (ec) co_return CoreError::io(dir, ec);
  }
  co_return Status{};
}

bool is_safe_id(std::string_view id) {
  if (id.empty()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    // The stricter first character also keeps out ".", ".." and names that start with "-".
    if (i == 0) {
      if (!lower && !digit) return false;
    } else if (!lower && !digit && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return id.size() <= 64;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

Status require_file_name(std::string_view value, std::string_view member) {
  if (is_plain_component(value)) return {};
  return CoreError::other(fmt::format("Поле {} «{}» не годится как имя файла", member, value));
}

// The parts are views into the caller's text, which must outlive them. "a//b\.\c" gives a, b, c; a
// ".." part is kept for the caller to judge.
std::vector<std::string_view> path_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t cut = text.find_first_of("/\\");
    std::string_view part = text.substr(0, cut);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (cut == std::string_view::npos) return parts;
    // After a trailing separator the text is empty, and the next round finds no cut and returns.
    text.remove_prefix(cut + 1);
  }
}

std::optional<path> safe_relative_path(std::string_view text) {
  // Tested on the whole text, because splitting drops the empty first part and would turn "/a/b"
  // into "a/b".
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  // "C:" or "C:name" would carry a drive on Windows, "x.jar:s" a stream beside the file.
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  path out;
  for (std::string_view part : path_parts(text)) {
    // Refused rather than resolved, so even "a/../b" gives none.
    if (part == "..") return std::nullopt;
    out /= utf8_path(part);
  }
  // Text such as "./" has no parts left and would otherwise name the folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pellomire::core
