package pellomire.demo.installer.splitter;

import java.io.File;
import java.io.IOException;
import java.util.Map;
import java.util.TreeMap;
import pellomire.demo.installer.util.Options;
import pellomire.demo.installer.util.StoredZip;

/**
 * Splits the game's client jar in two, as the loader's own splitter does before patching: the
 * classes ({@code --slim}) and everything else ({@code --extra}). {@code --srg} names the
 * mappings the classes are known by; it must be there and not empty.
 */
public final class JarSplitter {
  private JarSplitter() {}

  public static void main(String[] args) throws IOException {
    Options o = new Options("jarsplitter", args);
    File mappings = o.existing("srg");
    if (mappings.length() == 0) o.fail("the mappings " + mappings + " are empty");
    TreeMap<String, byte[]> slim = new TreeMap<String, byte[]>();
    TreeMap<String, byte[]> extra = new TreeMap<String, byte[]>();
    for (Map.Entry<String, byte[]> e : StoredZip.read(o.existing("input")).entrySet()) {
      (e.getKey().endsWith(".class") ? slim : extra).put(e.getKey(), e.getValue());
    }
    if (slim.isEmpty()) o.fail("the input holds no classes");
    StoredZip.write(o.file("slim"), StoredZip.make(slim));
    StoredZip.write(o.file("extra"), StoredZip.make(extra));
    System.out.println("split: " + slim.size() + " classes, " + extra.size() + " other files");
  }
}
