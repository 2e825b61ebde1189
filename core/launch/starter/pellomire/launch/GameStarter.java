package pellomire.launch;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * Starts the game on a Java that reads no argument files (before 9), so that the session's token
 * never stands on the command line, which every user of the computer can read.
 *
 * <p>The launcher runs it from the boot class path, so that the game's class path stays the
 * game's own, with one argument: a file only this user may read, of arguments one a line, each in
 * double quotes with the escapes \" \\ \n \r \t \f. The file holds the JVM's "-D" properties that
 * carry the token, then the game's main class, then the game's arguments. The starter reads the
 * file, deletes it, sets the properties and calls the main class with the arguments, as the Java
 * launcher would have.
 */
public final class GameStarter {
  private GameStarter() {}

  public static void main(String[] args) throws Throwable {
    if (args.length != 1) {
      System.err.println("usage: pellomire.launch.GameStarter ARGUMENT-FILE");
      System.exit(2);
    }
    Path file = Paths.get(args[0]);
    byte[] bytes = Files.readAllBytes(file);
    try {
      Files.delete(file);
    } catch (IOException e) {
      // The launcher removes it when the game has ended.
    }
    List<String> all = parse(new String(bytes, StandardCharsets.UTF_8));
    int i = 0;
    for (; i < all.size() && all.get(i).startsWith("-D"); i++) {
      String property = all.get(i).substring(2);
      int eq = property.indexOf('=');
      if (eq < 0) {
        System.setProperty(property, "");
      } else {
        System.setProperty(property.substring(0, eq), property.substring(eq + 1));
      }
    }
    if (i == all.size()) throw new IllegalArgumentException(file + " names no main class");
    String mainClass = all.get(i);
    String[] gameArgs = all.subList(i + 1, all.size()).toArray(new String[0]);

    Class<?> game = Class.forName(mainClass, false, ClassLoader.getSystemClassLoader());
    Method main = game.getMethod("main", String[].class);
    if (!Modifier.isStatic(main.getModifiers()) || main.getReturnType() != void.class) {
      throw new NoSuchMethodException(mainClass + " has no static void main(String[])");
    }
    // The Java launcher calls it whatever the class's own access.
    main.setAccessible(true);
    try {
      main.invoke(null, (Object) gameArgs);
    } catch (InvocationTargetException e) {
      // The game's own failure, as if it had been started directly.
      throw e.getCause();
    }
  }

  /** The arguments of the file's text; what is not in the launcher's form is refused. */
  static List<String> parse(String text) {
    List<String> out = new ArrayList<>();
    int i = 0;
    int n = text.length();
    for (; ; ) {
      while (i < n && Character.isWhitespace(text.charAt(i))) i++;
      if (i == n) return out;
      if (text.charAt(i) != '"') {
        throw new IllegalArgumentException("argument " + out.size() + " is not quoted");
      }
      i++;
      StringBuilder arg = new StringBuilder();
      for (; ; ) {
        if (i == n) throw new IllegalArgumentException("argument " + out.size() + " is not closed");
        char c = text.charAt(i++);
        if (c == '"') break;
        if (c != '\\') {
          arg.append(c);
          continue;
        }
        if (i == n) throw new IllegalArgumentException("argument " + out.size() + " is not closed");
        char escaped = text.charAt(i++);
        switch (escaped) {
          case 'n':
            arg.append('\n');
            break;
          case 'r':
            arg.append('\r');
            break;
          case 't':
            arg.append('\t');
            break;
          case 'f':
            arg.append('\f');
            break;
          case '"':
          case '\\':
            arg.append(escaped);
            break;
          default:
            throw new IllegalArgumentException(
                "argument " + out.size() + " has an unknown escape \\" + escaped);
        }
      }
      out.add(arg.toString());
    }
  }
}
