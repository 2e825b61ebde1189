package pellomire.demo.installer.util;

import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The command line of an install program: "--name value" pairs and "--flag" words; a name given
 * more than once keeps every value in order ({@link #every}), the last one for {@link #need}.
 * Whatever it cannot run, it says on standard error and ends with exit code 1 (the launcher
 * shows that text to the player).
 */
public final class Options {
  private final Map<String, List<String>> values = new HashMap<String, List<String>>();
  private final Set<String> flags = new HashSet<String>();
  private final String program;

  public Options(String program, String[] args, String... flagNames) {
    this.program = program;
    Set<String> known = new HashSet<String>();
    for (String f : flagNames) known.add(f);
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      if (!a.startsWith("--")) fail("unexpected argument " + a);
      String name = a.substring(2);
      if (known.contains(name)) {
        flags.add(name);
      } else if (i + 1 < args.length) {
        List<String> given = values.get(name);
        if (given == null) values.put(name, given = new ArrayList<String>());
        given.add(args[++i]);
      } else {
        fail("--" + name + " needs a value");
      }
    }
  }

  public String need(String name) {
    List<String> v = values.get(name);
    if (v == null) fail("--" + name + " is missing");
    return v.get(v.size() - 1);
  }

  /** Every value of a name given once or more, in order; none when it is not given. */
  public List<String> every(String name) {
    List<String> v = values.get(name);
    return v == null ? new ArrayList<String>() : v;
  }

  public File file(String name) {
    return new File(need(name));
  }

  /** A file that must be there to be read. */
  public File existing(String name) {
    File f = file(name);
    if (!f.isFile()) fail("--" + name + ": there is no file " + f);
    return f;
  }

  public boolean flag(String name) {
    return flags.contains(name);
  }

  public void fail(String message) {
    System.err.println(program + ": " + message);
    System.exit(1);
  }

  /** A program that is asked to stop half-way (for the tests of an interrupted install). */
  public static void stallForever() {
    Object never = new Object();
    synchronized (never) {
      for (;;) {
        try {
          never.wait();
        } catch (InterruptedException e) {
          // stays until it is killed
        }
      }
    }
  }
}
