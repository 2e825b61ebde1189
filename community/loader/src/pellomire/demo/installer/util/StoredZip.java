package pellomire.demo.installer.util;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * The archives the demo loader's install programs read and write.
 *
 * <p>What they write is laid out byte for byte the way the demo community lays out its own jars
 * (community/zip.cpp): stored entries in name order, one fixed time (1980-01-01 00:00), fixed
 * permissions, no extra fields. Equal entries therefore always make equal bytes, which is what
 * lets the community list the SHA-1 of every output in the signed loader profile before any
 * player has run a program.
 */
public final class StoredZip {
  private StoredZip() {}

  /** The files of an archive (folders left out), by name in name order. */
  public static TreeMap<String, byte[]> read(File file) throws IOException {
    TreeMap<String, byte[]> out = new TreeMap<String, byte[]>();
    ZipFile zip = new ZipFile(file);
    try {
      Enumeration<? extends ZipEntry> entries = zip.entries();
      while (entries.hasMoreElements()) {
        ZipEntry e = entries.nextElement();
        if (e.isDirectory()) continue;
        InputStream in = zip.getInputStream(e);
        try {
          out.put(e.getName(), readAll(in));
        } finally {
          in.close();
        }
      }
    } finally {
      zip.close();
    }
    return out;
  }

  public static byte[] readAll(InputStream in) throws IOException {
    ByteArrayOutputStream buffer = new ByteArrayOutputStream();
    byte[] chunk = new byte[65536];
    for (int n; (n = in.read(chunk)) > 0; ) buffer.write(chunk, 0, n);
    return buffer.toByteArray();
  }

  /** The archive of these entries, in name order. */
  public static byte[] make(Map<String, byte[]> entries) throws IOException {
    List<String> names = new ArrayList<String>(entries.keySet());
    Collections.sort(names);
    ByteArrayOutputStream zip = new ByteArrayOutputStream();
    ByteArrayOutputStream central = new ByteArrayOutputStream();
    for (String name : names) {
      byte[] content = entries.get(name);
      byte[] nameBytes = name.getBytes(StandardCharsets.UTF_8);
      CRC32 crc = new CRC32();
      crc.update(content);
      int flags = 0;
      for (byte b : nameBytes) {
        if ((b & 0x80) != 0) flags = 1 << 11;
      }
      long offset = zip.size();
      put32(zip, 0x04034b50);
      describe(zip, flags, crc.getValue(), content.length, nameBytes.length);
      zip.write(nameBytes);
      zip.write(content);

      put32(central, 0x02014b50);
      put16(central, (3 << 8) | 20);
      describe(central, flags, crc.getValue(), content.length, nameBytes.length);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, 0100644L << 16);
      put32(central, offset);
      central.write(nameBytes);
    }
    long centralAt = zip.size();
    byte[] centralBytes = central.toByteArray();
    zip.write(centralBytes);
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, names.size());
    put16(zip, names.size());
    put32(zip, centralBytes.length);
    put32(zip, centralAt);
    put16(zip, 0);
    return zip.toByteArray();
  }

  /**
   * Writes the bytes as the file, making its folders first. Like the real tools, straight into
   * place: a program stopped half-way leaves half a file.
   */
  public static void write(File file, byte[] bytes) throws IOException {
    write(file, bytes, bytes.length);
  }

  /** Only the first {@code count} bytes. */
  public static void write(File file, byte[] bytes, int count) throws IOException {
    File parent = file.getAbsoluteFile().getParentFile();
    if (parent != null && !parent.isDirectory() && !parent.mkdirs()) {
      throw new IOException("cannot make the folder " + parent);
    }
    OutputStream out = new FileOutputStream(file);
    try {
      out.write(bytes, 0, count);
      out.flush();
    } finally {
      out.close();
    }
  }

  /**
   * What the local and the central header of an entry share, from the version needed on: stored,
   * at 00:00 on 1980-01-01, no extra field.
   */
  private static void describe(
      ByteArrayOutputStream out, int flags, long crc, int size, int nameLength) {
    put16(out, 10);
    put16(out, flags);
    put16(out, 0);
    put16(out, 0);
    put16(out, (1 << 5) | 1);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, nameLength);
    put16(out, 0);
  }

  private static void put16(ByteArrayOutputStream out, int v) {
    out.write(v & 0xff);
    out.write((v >>> 8) & 0xff);
  }

  private static void put32(ByteArrayOutputStream out, long v) {
    put16(out, (int) (v & 0xffff));
    put16(out, (int) ((v >>> 16) & 0xffff));
  }
}
