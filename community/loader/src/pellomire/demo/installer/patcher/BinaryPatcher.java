package pellomire.demo.installer.patcher;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Map;
import java.util.TreeMap;
import pellomire.demo.installer.util.Options;
import pellomire.demo.installer.util.StoredZip;

/**
 * Writes the patched client from the clean classes, as the loader's patcher does:
 * {@code --clean JAR --output JAR --apply PATCHES}.
 *
 * <p>The patch archive holds {@code checksums.txt}, one line "NAME SHA1" for every clean class
 * the patches were made against (a clean jar that differs is refused, exit code 1), and under
 * {@code files/} the classes and resources that the patched client gets in place of, or beside,
 * the clean ones.
 *
 * <p>{@code --stall-halfway} writes the first half of the output and then waits until it is
 * killed: the tests of an install that was cut short.
 */
public final class BinaryPatcher {
  private BinaryPatcher() {}

  public static void main(String[] args) throws IOException, NoSuchAlgorithmException {
    Options o = new Options("binarypatcher", args, "stall-halfway");
    TreeMap<String, byte[]> clean = StoredZip.read(o.existing("clean"));
    TreeMap<String, byte[]> patches = StoredZip.read(o.existing("apply"));
    byte[] checksums = patches.get("checksums.txt");
    if (checksums == null) o.fail("the patches have no checksums.txt");
    for (String line : new String(checksums, StandardCharsets.UTF_8).split("\n")) {
      if (line.trim().isEmpty()) continue;
      String[] parts = line.trim().split(" ");
      byte[] cls = clean.get(parts[0]);
      if (cls == null) o.fail("the clean jar has no " + parts[0]);
      if (!sha1(cls).equalsIgnoreCase(parts[1])) {
        o.fail(parts[0] + " is not the class the patches were made for");
      }
    }
    TreeMap<String, byte[]> patched = new TreeMap<String, byte[]>(clean);
    int applied = 0;
    for (Map.Entry<String, byte[]> e : patches.entrySet()) {
      if (!e.getKey().startsWith("files/")) continue;
      patched.put(e.getKey().substring("files/".length()), e.getValue());
      applied++;
    }
    byte[] out = StoredZip.make(patched);
    File target = o.file("output");
    if (o.flag("stall-halfway")) {
      StoredZip.write(target, out, out.length / 2);
      System.out.println("patched half of " + target + ", stalling");
      Options.stallForever();
    }
    StoredZip.write(target, out);
    System.out.println("patched " + applied + " files into " + target);
  }

  private static String sha1(byte[] bytes) throws NoSuchAlgorithmException {
    StringBuilder hex = new StringBuilder();
    for (byte b : MessageDigest.getInstance("SHA-1").digest(bytes)) {
      hex.append(String.format("%02x", b & 0xff));
    }
    return hex.toString();
  }
}
