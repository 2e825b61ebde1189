/*
 * Derives the texts and choices that differ between systems from a Platform value. The factories
 * describe one machine twice: os and arch drive natives, the class path and name comparison, while
 * runtime drives the Java archive, folder, executable and presence text. Code that fills a
 * Platform by hand must keep the two in step, or these answers disagree.
 */
#include "core/base/platform.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace pellomire::core {

std::string_view runtime_os_text(RuntimeOs os) {
  switch (os) {
    case RuntimeOs::Windows:
      return "windows";
    case RuntimeOs::Linux:
      return "linux";
    case RuntimeOs::Mac:
      return "mac";
  }
  // Reached only by a value outside the enumerators; the fallback matches the default in
  // RuntimePlatform.
  return "windows";
}

std::string_view runtime_arch_text(RuntimeArch arch) {
  switch (arch) {
    case RuntimeArch::X86:
      return "x86";
    case RuntimeArch::X64:
      return "x64";
    case RuntimeArch::Aarch64:
      return "aarch64";
  }
  return "x64";
}

std::string runtime_platform(const RuntimePlatform& p) {
  return fmt::format("{}-{}", runtime_os_text(p.os), runtime_arch_text(p.arch));
}

Platform Platform::windows_x64() {
  return {OsName::Windows, Arch::X86_64, {RuntimeOs::Windows, RuntimeArch::X64}};
}

Platform Platform::linux_x64() {
  return {OsName::Linux, Arch::X86_64, {RuntimeOs::Linux, RuntimeArch::X64}};
}

Platform Platform::macos_arm64() {
  return {OsName::Osx, Arch::Arm64, {RuntimeOs::Mac, RuntimeArch::Aarch64}};
}

std::string_view Platform::natives_key() const {
  return json::enum_name(os);
}

std::string Platform::natives_classifier() const {
  std::string_view base = os == OsName::Windows ? "natives-windows"
                          : os == OsName::Linux ? "natives-linux"
                                                : "natives-macos";
  // X86 and X86_64 share the plain name; natives_arch_bits() is what separates them.
  if (arch == Arch::Arm64) return fmt::format("{}-arm64", base);
  return std::string(base);
}

std::string_view Platform::natives_arch_bits() const {
  return arch == Arch::X86 ? "32" : "64";
}

char Platform::classpath_separator() const {
  return os == OsName::Windows ? ';' : ':';
}

std::string_view Platform::java_executable() const {
  return runtime.os == RuntimeOs::Windows ? "javaw.exe" : "java";
}

std::string_view Platform::java_folder() const {
  return runtime.os == RuntimeOs::Mac ? "Contents/Home/bin" : "bin";
}

ArchiveKind Platform::runtime_archive() const {
  return runtime.os == RuntimeOs::Windows ? ArchiveKind::Zip : ArchiveKind::TarGz;
}

std::string_view Platform::runtime_archive_extension() const {
  // Derived from runtime_archive(), so the ending and the archive kind cannot drift apart.
  return runtime_archive() == ArchiveKind::Zip ? "zip" : "tar.gz";
}

std::string Platform::presence_os() const {
  return runtime_platform(runtime);
}

// The choice is made at compile time, and every call returns the same object.
const Platform& host_platform() {
#if defined(_WIN32)
  static const Platform p = Platform::windows_x64();
#else
  static const Platform p = Platform::linux_x64();
#endif
  return p;
}

bool Platform::names_ignore_case() const {
  return os != OsName::Linux;
}

// With Windows rules "Mods/a.jar" and "mods/A.jar" both become "MODS/A.JAR"; with Linux rules they
// stay two keys. Compare only keys made under the same os.
std::string Platform::name_key(std::string_view name) const {
  if (!names_ignore_case()) return std::string(name);
  return platform::upper_case_simple(name);
}

}  // namespace pellomire::core
