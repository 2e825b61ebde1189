package pellomire.demo;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;

/**
 * The game's console log in the XML event layout that the game's logging configurations give
 * its standard output: an opening {@code <log4j:Event>} tag with the logger, time, level and
 * thread, the message in a CDATA section, a throwable's stack trace in another, and the closing
 * tag, one element a line. The bytes go straight to the stream through one buffer, so that a
 * flood of events costs the game little.
 */
public final class EventLog {
  private static final byte[] EOL = System.lineSeparator().getBytes(StandardCharsets.UTF_8);

  private final OutputStream out;
  private final byte[] buf = new byte[1 << 16];
  private int pos;

  public EventLog(OutputStream out) {
    this.out = out;
  }

  public void info(String logger, String message) {
    event(logger, "INFO", message, null);
  }

  public void warn(String logger, String message) {
    event(logger, "WARN", message, null);
  }

  public void error(String logger, String message, Throwable thrown) {
    event(logger, "ERROR", message, thrown);
  }

  /** One event of the calling thread, written out at once. */
  public synchronized void event(String logger, String level, String message, Throwable thrown) {
    open(logger, System.currentTimeMillis(), level, Thread.currentThread().getName());
    put("\t<log4j:Message><![CDATA[");
    put(cdata(message));
    put("]]></log4j:Message>");
    put(EOL);
    if (thrown != null) {
      put("\t<log4j:Throwable><![CDATA[");
      put(cdata(stackTrace(thrown)));
      put("]]></log4j:Throwable>");
      put(EOL);
    }
    put("</log4j:Event>");
    put(EOL);
    flush();
  }

  /**
   * {@code count} INFO events "Demo event {i} of {count}" of the calling thread, as fast as the
   * stream takes them: the fixed parts are encoded once and only the numbers are formatted.
   */
  public synchronized void flood(String logger, long count) {
    String thread = Thread.currentThread().getName();
    byte[] head = utf8("<log4j:Event logger=\"" + attribute(logger) + "\" timestamp=\"");
    byte[] middle =
        utf8(
            "\" level=\"INFO\" thread=\""
                + attribute(thread)
                + "\">"
                + System.lineSeparator()
                + "\t<log4j:Message><![CDATA[Demo event ");
    byte[] tail =
        utf8(
            " of "
                + count
                + "]]></log4j:Message>"
                + System.lineSeparator()
                + "</log4j:Event>"
                + System.lineSeparator());
    for (long i = 1; i <= count; i++) {
      put(head);
      number(System.currentTimeMillis());
      put(middle);
      number(i);
      put(tail);
    }
    flush();
  }

  public synchronized void flush() {
    try {
      out.write(buf, 0, pos);
      out.flush();
    } catch (IOException e) {
      // A closed standard output loses the log, as it would the real game's; the game goes on.
    }
    pos = 0;
  }

  private void open(String logger, long time, String level, String thread) {
    put("<log4j:Event logger=\"");
    put(attribute(logger));
    put("\" timestamp=\"");
    number(time);
    put("\" level=\"");
    put(attribute(level));
    put("\" thread=\"");
    put(attribute(thread));
    put("\">");
    put(EOL);
  }

  /** The text of a throwable as printed, one line of the trace a line. */
  static String stackTrace(Throwable thrown) {
    StringWriter text = new StringWriter();
    PrintWriter writer = new PrintWriter(text);
    thrown.printStackTrace(writer);
    writer.flush();
    return text.toString();
  }

  /** Text for a CDATA section: an end marker inside it closes the section and opens another. */
  static String cdata(String text) {
    return text.replace("]]>", "]]>]]&gt;<![CDATA[");
  }

  static String attribute(String text) {
    StringBuilder out = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      switch (c) {
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        case '"':
          out.append("&quot;");
          break;
        case '\'':
          out.append("&apos;");
          break;
        default:
          out.append(c);
      }
    }
    return out.toString();
  }

  private static byte[] utf8(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  private void put(String s) {
    put(utf8(s));
  }

  private void put(byte[] bytes) {
    if (bytes.length > buf.length - pos) {
      flushBuffer();
      if (bytes.length > buf.length) {
        write(bytes, bytes.length);
        return;
      }
    }
    System.arraycopy(bytes, 0, buf, pos, bytes.length);
    pos += bytes.length;
  }

  private void number(long n) {
    if (buf.length - pos < 20) flushBuffer();
    if (n == 0) {
      buf[pos++] = '0';
      return;
    }
    int start = pos;
    for (long v = n; v > 0; v /= 10)
      buf[pos++] = (byte) ('0' + v % 10);
    for (int i = start, j = pos - 1; i < j; i++, j--) {
      byte t = buf[i];
      buf[i] = buf[j];
      buf[j] = t;
    }
  }

  private void flushBuffer() {
    write(buf, pos);
    pos = 0;
  }

  private void write(byte[] bytes, int n) {
    try {
      out.write(bytes, 0, n);
    } catch (IOException e) {
      // See flush.
    }
  }
}
