package pellomire.demo.installer.tools;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import pellomire.demo.installer.util.Options;
import pellomire.demo.installer.util.StoredZip;

/**
 * The demo loader's general install program, one task per run ({@code --task}):
 *
 * <ul>
 *   <li>{@code MCP_DATA --input ZIP --output FILE --key KEY}: the game data archive's
 *       {@code config.json} names, under {@code data}, a file of the archive for each key; that
 *       file is written to FILE.
 *   <li>{@code EXTRACT_FILES --archive ZIP (--from NAME --to FILE)...}: each named file of the
 *       archive (the loader's installer, which carries the loader's own jars) is written to its
 *       FILE.
 * </ul>
 *
 * <p>The server's tasks of the real profile are not needed by a client and end with exit code 1.
 */
public final class InstallerTools {
  private InstallerTools() {}

  public static void main(String[] args) throws IOException {
    Options o = new Options("installertools", args);
    String task = o.need("task");
    if (task.equals("EXTRACT_FILES")) {
      extractFiles(o);
      return;
    }
    if (!task.equals("MCP_DATA")) o.fail("the task " + task + " is not one a client runs");
    Map<String, byte[]> archive = StoredZip.read(o.existing("input"));
    byte[] config = archive.get("config.json");
    if (config == null) o.fail("the archive has no config.json");
    String key = o.need("key");
    Matcher m =
        Pattern.compile("\"" + Pattern.quote(key) + "\"\\s*:\\s*\"([^\"]+)\"")
            .matcher(new String(config, StandardCharsets.UTF_8));
    if (!m.find()) o.fail("config.json names no file for " + key);
    byte[] data = archive.get(m.group(1));
    if (data == null) o.fail("the archive has no " + m.group(1));
    File out = o.file("output");
    StoredZip.write(out, data);
    System.out.println("MCP_DATA: " + m.group(1) + " -> " + out);
  }

  private static void extractFiles(Options o) throws IOException {
    Map<String, byte[]> archive = StoredZip.read(o.existing("archive"));
    List<String> from = o.every("from");
    List<String> to = o.every("to");
    if (from.isEmpty() || from.size() != to.size()) o.fail("every --from needs its --to");
    for (int i = 0; i < from.size(); i++) {
      byte[] data = archive.get(from.get(i));
      if (data == null) o.fail("the archive has no " + from.get(i));
      StoredZip.write(new File(to.get(i)), data);
      System.out.println("EXTRACT_FILES: " + from.get(i) + " -> " + to.get(i));
    }
  }
}
