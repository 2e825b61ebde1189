// How much of a server's answer the launcher reads, by kind of answer. Every request names one
// of these (or a file's own size) where it is built: a server that sends more is refused at the
// first byte past it, so no answer can exhaust memory or disk. Each bound sits well above the
// largest real document of its kind, so a community that grows never meets it.
#pragma once

#include <cstdint>

namespace pellomire::core::bounds {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// A detached signature is the base64 of 64 bytes: 88 characters and perhaps a line break.
inline constexpr std::uint64_t kSignature = 4 * kKiB;

// The account service's answers (sign-in, session, profile, the game agent's metadata), the
// access check, heartbeats, the device and bug reports: tokens and a few short texts, a few KiB.
inline constexpr std::uint64_t kServiceAnswer = 1 * kMiB;

// The region probe is only counted, never kept; 64 KiB is what it must bring.
inline constexpr std::uint64_t kProbe = 1 * kMiB;

// The launcher's own update manifest, `latest.json`: a version, notes and a signature per
// platform, a few KiB. (The package itself has the build's `update_max_bytes`.)
inline constexpr std::uint64_t kUpdateManifest = 1 * kMiB;

// A skin or cape is a small PNG: a few KiB at 64x64, rarely above 1 MiB in high definition.
inline constexpr std::uint64_t kTexture = 4 * kMiB;

// The game maker's version manifest: 321 KB with 907 versions, growing by some KB a year.
inline constexpr std::uint64_t kVersionManifest = 8 * kMiB;

// One version document: 59 KB for 1.21.4, the largest.
inline constexpr std::uint64_t kVersionDocument = 4 * kMiB;

// An asset index: 143 KB for 1.12, some 450 KB for the newest with about 4,000 objects. A
// version document gives its size too, and then that is the bound.
inline constexpr std::uint64_t kAssetIndex = 16 * kMiB;

// The community's pack index: a few entries of a few hundred bytes per pack.
inline constexpr std::uint64_t kPackIndex = 4 * kMiB;

// A pack manifest: some 200 bytes per file; 16 MiB holds tens of thousands of files.
inline constexpr std::uint64_t kPackManifest = 16 * kMiB;

// A loader's install profile: 157 KB for NeoForge 20.4, its base64 icon included.
inline constexpr std::uint64_t kLoaderProfile = 8 * kMiB;

// The Java runtime service's answer: 165 KB for twelve releases with every binary; the query
// for the latest one of a platform brings one or two.
inline constexpr std::uint64_t kJavaService = 4 * kMiB;

// What a downloaded archive may unpack to, and how many entries it may hold. An archive is as
// good as the server it came from: a few MB of one may inflate to terabytes, or to a million
// files, so every entry is counted as it is written out.

// A legacy natives jar: a few native libraries of at most some MB each (LWJGL's largest, a
// 64-bit build with its debug symbols stripped, is under 2 MB; a jar of them all under 10 MB).
inline constexpr std::uint64_t kNativesEntry = 64 * kMiB;
inline constexpr std::uint64_t kNativesJar = 256 * kMiB;
// Such a jar holds some ten entries, its manifest and signatures among them.
inline constexpr std::uint64_t kNativesEntries = 10'000;

// A Java runtime: the largest file, lib/modules, is some 130 MB in a full JDK 21; the whole of
// a JDK unpacks to some 330 MB, a JRE to less.
inline constexpr std::uint64_t kRuntimeEntry = 512 * kMiB;
inline constexpr std::uint64_t kRuntimeArchive = 2 * kGiB;
// A full JDK 25 holds under 500 files and folders, a JRE fewer. Every entry becomes a file of the
// disk, and an archive of empty ones weighs next to nothing: 300,000 of them in 2 MB.
inline constexpr std::uint64_t kRuntimeEntries = 20'000;

// A small document read whole out of a jar: a client jar's version.json (a few hundred bytes),
// a jar's META-INF/MANIFEST.MF (a few KB, some hundred KB with a digest per class).
inline constexpr std::uint64_t kJarDocument = 16 * kMiB;

}  // namespace pellomire::core::bounds
