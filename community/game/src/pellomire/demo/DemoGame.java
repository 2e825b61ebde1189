package pellomire.demo;

import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The demo game itself; {@code net.minecraft.client.main.Main} describes what it does and how
 * it is steered.
 */
public final class DemoGame {
  static final String OWN_FOLDER = "pellomire-demo";
  static final String LOGGER = "pellomire.demo";
  static final String COMMANDS_PROPERTY = "pellomire.demo.commands";
  /** The game settings files that the launcher may rewrite before a start, as recorded. */
  static final String[] SETTINGS_FILES = {"options.txt", "config/DistantHorizons.toml"};
  /** A settings file's text is recorded up to this size; its digest always. */
  static final int MAX_RECORDED_TEXT = 64 * 1024;

  private final String[] args;
  private final Path gameDir;
  private final Path ownDir;
  private final EventLog log;
  private final BlockingQueue<String> commands = new LinkedBlockingQueue<>();
  private final Map<String, String> options = new LinkedHashMap<>();

  private DemoGame(String[] args) {
    this.args = args;
    this.gameDir = Paths.get("").toAbsolutePath();
    this.ownDir = gameDir.resolve(OWN_FOLDER);
    this.log = new EventLog(new FileOutputStream(FileDescriptor.out));
  }

  public static void run(String[] args) {
    new DemoGame(args).play();
  }

  private void play() {
    Thread.currentThread().setName("main");
    log.info("net.minecraft.client.main.Main", "Setting user: " + argument("--username", "Player"));
    recordLaunch();
    Thread.currentThread().setName("Render thread");
    startUp();

    String given = System.getProperty(COMMANDS_PROPERTY);
    if (given != null) {
      for (String line : given.split("[;\n]"))
        commands.add(line);
    }
    Path inbox = ownDir.resolve("commands");
    try {
      Files.createDirectories(inbox);
      WatchService watch = FileSystems.getDefault().newWatchService();
      inbox.register(watch, StandardWatchEventKinds.ENTRY_CREATE);
      daemon("Demo commands", () -> watchInbox(inbox, watch));
    } catch (IOException e) {
      log.error(LOGGER, "Cannot watch " + inbox + " for commands", e);
    }
    daemon("Demo console", this::readStandardInput);
    log.info(LOGGER, "Demo game ready");

    while (true) {
      String line;
      try {
        line = commands.take();
      } catch (InterruptedException e) {
        continue;
      }
      execute(line);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // What a real client prints while it starts

  private void startUp() {
    log.info("net.minecraft.client.Minecraft", "Backend library: LWJGL version 3.3.1 build 7");
    log.info(
        "net.minecraft.server.packs.resources.ReloadableResourceManager",
        "Reloading ResourceManager: vanilla, mod_resources, file/Мягкие тени 1.0.zip");
    log.warn(
        "net.minecraft.client.sounds.SoundEngine",
        "Missing sound for event: minecraft:item.goat_horn.play");
    log.error(
        "net.minecraft.client.sounds.SoundEngine",
        "Error starting SoundSystem. Turning off sounds & music",
        openSoundDevice());
    log.info(
        "net.minecraft.client.gui.components.ChatComponent",
        "[CHAT] <Сервер> Добро пожаловать, "
            + argument("--username", "Player")
            + "!\nПравила сервера: /rules & /help\nЗнаки ]]> и <тег> в чате журнал не ломают");
  }

  private static Throwable openSoundDevice() {
    try {
      throw new UnsupportedOperationException("this computer has no audio device");
    } catch (UnsupportedOperationException e) {
      return new IllegalStateException("Failed to open OpenAL device", e);
    }
  }

  /** The value after {@code name} in the game's arguments. */
  private String argument(String name, String otherwise) {
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals(name)) return args[i + 1];
    }
    return otherwise;
  }

  // ---------------------------------------------------------------------------------------------
  // The launch record

  private void recordLaunch() {
    StringBuilder out = new StringBuilder(8192);
    out.append("{\n  \"argv\": ");
    Records.array(out, Arrays.asList(args));
    out.append(",\n  \"working_dir\": ");
    Records.quote(out, gameDir.toString());
    out.append(",\n  \"command_line\": ");
    List<String> commandLine = commandLine();
    if (commandLine == null) {
      out.append("null");
    } else {
      Records.array(out, commandLine);
    }
    out.append(",\n  \"properties\": ");
    Map<String, String> properties = new TreeMap<>();
    Properties system = System.getProperties();
    for (String name : system.stringPropertyNames())
      properties.put(name, system.getProperty(name));
    Records.object(out, properties, "  ");
    out.append(",\n  \"env\": ");
    Records.object(out, new TreeMap<>(System.getenv()), "  ");
    out.append(",\n  \"files\": {");
    for (int i = 0; i < SETTINGS_FILES.length; i++) {
      out.append(i == 0 ? "\n    " : ",\n    ");
      Records.quote(out, SETTINGS_FILES[i]);
      out.append(": ");
      recordSettingsFile(out, SETTINGS_FILES[i]);
    }
    out.append("\n  }\n}\n");
    Path record = ownDir.resolve("launch.json");
    try {
      Records.writeAtomically(record, out.toString());
    } catch (IOException e) {
      log.error(LOGGER, "Cannot write " + record, e);
    }
  }

  /** The process's arguments as the system lists them to everyone, where it does. */
  private static List<String> commandLine() {
    byte[] bytes;
    try {
      bytes = Files.readAllBytes(Paths.get("/proc/self/cmdline"));
    } catch (IOException | RuntimeException e) {
      return null;
    }
    List<String> out = new ArrayList<>();
    int start = 0;
    for (int i = 0; i < bytes.length; i++) {
      if (bytes[i] == 0) {
        out.add(new String(bytes, start, i - start, StandardCharsets.UTF_8));
        start = i + 1;
      }
    }
    if (start < bytes.length) {
      out.add(new String(bytes, start, bytes.length - start, StandardCharsets.UTF_8));
    }
    return out;
  }

  private void recordSettingsFile(StringBuilder out, String relative) {
    byte[] bytes;
    try {
      bytes = Files.readAllBytes(gameDir.resolve(relative));
    } catch (IOException e) {
      out.append("null");
      return;
    }
    String text = new String(bytes, StandardCharsets.UTF_8);
    if (relative.equals("options.txt")) readOptions(text);
    out.append("{\"size\": ").append(bytes.length).append(", \"sha1\": ");
    Records.quote(out, sha1(bytes));
    out.append(", \"text\": ");
    Records.quote(out, bytes.length <= MAX_RECORDED_TEXT ? text : null);
    out.append('}');
  }

  private void readOptions(String text) {
    for (String line : text.split("\r?\n")) {
      int colon = line.indexOf(':');
      if (colon > 0) options.put(line.substring(0, colon), line.substring(colon + 1));
    }
  }

  private static String sha1(byte[] bytes) {
    try {
      StringBuilder hex = new StringBuilder(40);
      for (byte b : MessageDigest.getInstance("SHA-1").digest(bytes))
        hex.append(String.format("%02x", b & 0xff));
      return hex.toString();
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException(e);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Where commands come from

  private static void daemon(String name, Runnable body) {
    Thread t = new Thread(body, name);
    t.setDaemon(true);
    t.start();
  }

  private void readStandardInput() {
    try (BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
      for (String line; (line = in.readLine()) != null; )
        commands.add(line);
    } catch (IOException e) {
      // No console to read: the other ways still steer the game.
    }
  }

  /**
   * Takes the command files put into the folder: each one is read, removed and its lines queued,
   * in the order of their names. A file is taken whole, so it must appear by a rename; names
   * that begin with a dot are someone's file still being written.
   */
  private void watchInbox(Path inbox, WatchService watch) {
    Set<String> unremovable = new HashSet<>();
    while (true) {
      takeCommandFiles(inbox, unremovable);
      WatchKey key;
      try {
        // The watch wakes this at once; the timeout only covers events the system dropped.
        key = watch.poll(2, TimeUnit.SECONDS);
      } catch (InterruptedException | ClosedWatchServiceException e) {
        return;
      }
      for (; key != null; key = watch.poll()) {
        key.pollEvents();
        key.reset();
      }
    }
  }

  private void takeCommandFiles(Path inbox, Set<String> unremovable) {
    List<Path> files = new ArrayList<>();
    try (DirectoryStream<Path> listing = Files.newDirectoryStream(inbox)) {
      for (Path p : listing) {
        String name = p.getFileName().toString();
        if (!name.startsWith(".") && !unremovable.contains(name) && Files.isRegularFile(p)) {
          files.add(p);
        }
      }
    } catch (IOException e) {
      return;
    }
    files.sort(null);
    for (Path p : files) {
      String text;
      try {
        text = new String(Files.readAllBytes(p), StandardCharsets.UTF_8);
        Files.delete(p);
      } catch (NoSuchFileException e) {
        continue;
      } catch (IOException e) {
        unremovable.add(p.getFileName().toString());
        log.error(LOGGER, "Cannot take the command file " + p, e);
        continue;
      }
      commands.addAll(Arrays.asList(text.split("\r?\n")));
    }
  }

  // ---------------------------------------------------------------------------------------------
  // The commands

  private void execute(String line) {
    String[] words = line.trim().split("\\s+");
    if (words[0].isEmpty() || words[0].startsWith("#")) return;
    try {
      switch (words[0]) {
        case "exit":
          exit(words);
          break;
        case "events":
          if (words.length != 2) throw new IllegalArgumentException("give the number of events");
          long count = Long.parseLong(words[1]);
          if (count < 0) throw new IllegalArgumentException("a negative number of events");
          log.flood(LOGGER, count);
          log.info(LOGGER, "Printed " + count + " events");
          break;
        case "performance":
          measure(words);
          break;
        default:
          log.warn(LOGGER, "Unknown demo command: " + line.trim());
      }
    } catch (IllegalArgumentException e) {
      log.warn(LOGGER, "Bad demo command: " + line.trim() + " (" + e.getMessage() + ")");
    }
  }

  private void exit(String[] words) {
    if (words.length != 2) throw new IllegalArgumentException("give the exit code");
    int code = Integer.parseInt(words[1]);
    if (code < 0 || code > 255) throw new IllegalArgumentException("an exit code is 0 to 255");
    log.info(LOGGER, "Exiting with code " + code);
    System.out.flush();
    System.exit(code);
  }

  /** The measurement members in their order; the numbers are unsigned 32-bit. */
  private static final String[] MEASURED = {
    "seconds", "median", "low", "frameLimit", "vsync", "renderDistance", "distantHorizons", "iris"
  };

  private static boolean isFlag(String member) {
    return member.equals("vsync") || member.equals("distantHorizons") || member.equals("iris");
  }

  /**
   * Writes the frame-rate measurement as the pack's measuring mod would: the members given as
   * name=value, the others from the game's settings where they have one, else the defaults of a
   * middling run; {@code omit=a,b} leaves members out.
   */
  private void measure(String[] words) {
    Map<String, String> values = new LinkedHashMap<>();
    values.put("seconds", "600");
    values.put("median", "60");
    values.put("low", "45");
    values.put("frameLimit", option("maxFps", "120", false));
    values.put("vsync", option("enableVsync", "true", true));
    values.put("renderDistance", option("renderDistance", "12", false));
    values.put("distantHorizons", "false");
    values.put("iris", "false");
    Set<String> omitted = new HashSet<>();
    for (int i = 1; i < words.length; i++) {
      int eq = words[i].indexOf('=');
      if (eq <= 0) throw new IllegalArgumentException("expected name=value, got " + words[i]);
      String name = words[i].substring(0, eq);
      String value = words[i].substring(eq + 1);
      if (name.equals("omit")) {
        for (String member : value.split(",")) {
          if (!values.containsKey(member)) {
            throw new IllegalArgumentException("no member " + member + " to omit");
          }
          omitted.add(member);
        }
        continue;
      }
      if (!values.containsKey(name)) throw new IllegalArgumentException("no member " + name);
      if (!(isFlag(name) ? isBoolean(value) : isUnsigned32(value))) {
        throw new IllegalArgumentException(name + "=" + value + " is out of its range");
      }
      values.put(name, value);
    }
    StringBuilder out = new StringBuilder("{");
    for (String member : MEASURED) {
      if (omitted.contains(member)) continue;
      out.append(out.length() == 1 ? "\n  " : ",\n  ");
      Records.quote(out, member);
      out.append(": ").append(values.get(member));
    }
    out.append("\n}\n");
    Path file = gameDir.resolve("pellomire").resolve("performance.json");
    try {
      Records.writeAtomically(file, out.toString());
      log.info(LOGGER, "Wrote pellomire/performance.json");
    } catch (IOException e) {
      log.error(LOGGER, "Cannot write " + file, e);
    }
  }

  /** A setting of options.txt as the measurement's value, when it is a valid one. */
  private String option(String key, String otherwise, boolean flag) {
    String v = options.get(key);
    if (v == null) return otherwise;
    v = v.trim();
    return (flag ? isBoolean(v) : isUnsigned32(v)) ? v : otherwise;
  }

  private static boolean isBoolean(String v) {
    return v.equals("true") || v.equals("false");
  }

  private static boolean isUnsigned32(String v) {
    if (v.isEmpty() || v.length() > 10) return false;
    for (int i = 0; i < v.length(); i++) {
      if (v.charAt(i) < '0' || v.charAt(i) > '9') return false;
    }
    return Long.parseLong(v) <= 0xFFFFFFFFL && (v.length() == 1 || v.charAt(0) != '0');
  }
}
