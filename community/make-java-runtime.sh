#!/usr/bin/env bash
# make-java-runtime.sh JLINK OUT_DIR
# Makes the demo Java runtime from the JDK that JLINK belongs to: OUT_DIR/runtime.tar.gz (one
# top folder jdk-{version}+{build}-jre, deterministic bytes) and OUT_DIR/runtime.release (the
# JDK's version lines, which the runtime service answers with).
set -euo pipefail
jlink=$1
out=$2
jdk=$(dirname "$(dirname "$(readlink -f "$jlink")")")
release="$jdk/release"
value() { sed -n "s/^$1=\"\(.*\)\"\$/\1/p" "$release"; }
version=$(value JAVA_VERSION)
runtime_version=$(value JAVA_RUNTIME_VERSION)
build=${runtime_version#*+}
build=${build%%[!0-9]*}
[ -n "$version" ] && [ -n "$build" ] || { echo "no version in $release" >&2; exit 1; }
top="jdk-$version+$build-jre"

work="$out/work"
rm -rf "$work"
mkdir -p "$work"
# What a small game, a Java agent and programs that read jars need; no debug data, manuals or
# headers, so that the archive stays small.
"$jlink" --add-modules java.base,java.logging,java.xml,java.instrument,jdk.zipfs,java.management,java.naming,java.net.http,java.scripting,java.sql,jdk.crypto.ec,jdk.unsupported,jdk.charsets \
  --strip-debug --no-man-pages --no-header-files --compress=2 --output "$work/$top"
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$work" -cf - "$top" | gzip -n -6 > "$out/runtime.tar.gz.part"
grep -E '^(JAVA_VERSION|JAVA_RUNTIME_VERSION|JAVA_VERSION_DATE)=' "$release" > "$out/runtime.release.part"
mv "$out/runtime.tar.gz.part" "$out/runtime.tar.gz"
mv "$out/runtime.release.part" "$out/runtime.release"
rm -rf "$work"
