package pellomire.demo;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.List;
import java.util.Map;

/**
 * What the demo game and its authentication agent write for the tests to read: JSON built by
 * hand (the game carries no library), and files that appear whole or not at all.
 */
public final class Records {
  private Records() {}

  /** Appends {@code s} as a JSON string, or null. */
  public static void quote(StringBuilder out, String s) {
    if (s == null) {
      out.append("null");
      return;
    }
    out.append('"');
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20 || Character.isSurrogate(c) && !pairedSurrogate(s, i)) {
            // A lone surrogate has no UTF-8 form; written escaped it keeps the record valid.
            out.append(String.format("\\u%04x", (int) c));
          } else {
            out.append(c);
          }
      }
    }
    out.append('"');
  }

  private static boolean pairedSurrogate(String s, int i) {
    char c = s.charAt(i);
    if (Character.isHighSurrogate(c)) {
      return i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1));
    }
    return i > 0 && Character.isHighSurrogate(s.charAt(i - 1));
  }

  /** Appends a JSON array of strings. */
  public static void array(StringBuilder out, List<String> items) {
    out.append('[');
    for (int i = 0; i < items.size(); i++) {
      if (i > 0) out.append(", ");
      quote(out, items.get(i));
    }
    out.append(']');
  }

  /** Appends a JSON object of strings, in the map's order, one member a line. */
  public static void object(StringBuilder out, Map<String, String> members, String indent) {
    if (members.isEmpty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    int n = 0;
    for (Map.Entry<String, String> e : members.entrySet()) {
      out.append(indent).append("  ");
      quote(out, e.getKey());
      out.append(": ");
      quote(out, e.getValue());
      out.append(++n < members.size() ? ",\n" : "\n");
    }
    out.append(indent).append('}');
  }

  /**
   * Writes {@code text} as UTF-8 to {@code file}: into a temporary file beside it (readable by
   * the user alone, as the records hold the game's arguments and environment), then renamed over
   * it, so that a reader never sees half a record.
   */
  public static void writeAtomically(Path file, String text) throws IOException {
    Path dir = file.toAbsolutePath().getParent();
    Files.createDirectories(dir);
    Path temp = Files.createTempFile(dir, "." + file.getFileName() + ".", ".tmp");
    try {
      try (OutputStream out = Files.newOutputStream(temp)) {
        out.write(text.getBytes(StandardCharsets.UTF_8));
      }
      try {
        Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
      } catch (AtomicMoveNotSupportedException e) {
        Files.move(temp, file, StandardCopyOption.REPLACE_EXISTING);
      }
    } finally {
      Files.deleteIfExists(temp);
    }
  }
}
