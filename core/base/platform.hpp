// The computer the launcher installs and starts the game for, as one value.
//
// Every constant that differs between systems and that a version document, a Java runtime or
// the community's servers see (rule names, natives classifiers, the class-path separator, the
// Java executable and its folder, the runtime service's query, the presence text) is read from
// a `Platform`. Pure functions take it as a parameter, so the Windows values are checked on any
// machine; the running program uses `host_platform()`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace pellomire::core {

// The operating system and processor names of version-document rules.
enum class OsName : std::uint8_t { Windows, Linux, Osx };
enum class Arch : std::uint8_t { X86, X86_64, Arm64 };

// The system and processor as the Java runtime service names them.
enum class RuntimeOs : std::uint8_t { Windows, Linux, Mac };
enum class RuntimeArch : std::uint8_t { X86, X64, Aarch64 };

struct RuntimePlatform {
  RuntimeOs os = RuntimeOs::Windows;
  RuntimeArch arch = RuntimeArch::X64;
};

// The query texts: "windows", "linux", "mac"; "x86", "x64", "aarch64".
std::string_view runtime_os_text(RuntimeOs os);
std::string_view runtime_arch_text(RuntimeArch arch);
// "windows-x64": the form of log lines and of the JavaUnavailable error.
std::string runtime_platform(const RuntimePlatform& p);

// How a runtime archive of the service is packed on this system.
enum class ArchiveKind : std::uint8_t { Zip, TarGz };

struct Platform {
  OsName os = OsName::Windows;
  Arch arch = Arch::X86_64;
  RuntimePlatform runtime;

  static Platform windows_x64();
  static Platform linux_x64();
  static Platform macos_arm64();

  // The key of a library's legacy `natives` table: "windows", "linux" or "osx".
  std::string_view natives_key() const;
  // The classifier a natives library must carry to apply here: "natives-windows",
  // "natives-linux-arm64", "natives-macos", ...
  std::string natives_classifier() const;
  // What "${arch}" in a legacy natives classifier stands for: "32" or "64".
  std::string_view natives_arch_bits() const;
  // Between the entries of a Java class path: ";" on Windows, ":" elsewhere.
  char classpath_separator() const;
  // The Java executable a runtime holds ("javaw.exe", "java") and its folder inside the
  // runtime ("bin", "Contents/Home/bin" with "/" between the parts).
  std::string_view java_executable() const;
  std::string_view java_folder() const;
  ArchiveKind runtime_archive() const;
  // The file name ending of a downloaded runtime archive: "zip" or "tar.gz".
  std::string_view runtime_archive_extension() const;
  // The `os` text of a presence heartbeat: "windows-x64", "linux-x64".
  std::string presence_os() const;
  // Whether the system's own file systems take two names that differ only in letter case for
  // one file: those of Windows and macOS do, those of Linux do not.
  bool names_ignore_case() const;
  // A name, or a relative path, in the form in which the system's file systems compare names:
  // two names stand for one file exactly when their keys are equal. Where case is ignored each
  // character is taken in its simple upper-case form (upper_case_simple), as NTFS does;
  // nothing is normalised anywhere.
  std::string name_key(std::string_view name) const;
};

// The platform this program was built for.
const Platform& host_platform();

}  // namespace pellomire::core

namespace pellomire::core::json {

template <>
struct EnumNames<OsName> {
  static constexpr std::string_view expecting = "enum OsName";
  static constexpr std::array<std::string_view, 3> names{"windows", "linux", "osx"};
};

template <>
struct EnumNames<Arch> {
  static constexpr std::string_view expecting = "enum Arch";
  static constexpr std::array<std::string_view, 3> names{"x86", "x86_64", "arm64"};
};

}  // namespace pellomire::core::json
