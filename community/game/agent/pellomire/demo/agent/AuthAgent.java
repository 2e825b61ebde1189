package pellomire.demo.agent;

import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.net.URISyntaxException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.CodeSource;
import pellomire.demo.Records;

/**
 * The demo pack's authentication agent, loaded by the game's JVM with
 * {@code -javaagent:authlib-injector.jar=API}. It changes nothing of the game; it records what it
 * was given in {@code pellomire-demo/agent.json} of the working folder (the game folder), before
 * the game's main class runs:
 *
 * <pre>
 * {"argument": the text after "=" or null, "prefetched": the system property
 *  authlibinjector.yggdrasil.prefetched or null, "jar": the path of this jar or null,
 *  "working_dir": the working folder}
 * </pre>
 */
public final class AuthAgent {
  static final String PREFETCHED = "authlibinjector.yggdrasil.prefetched";

  private AuthAgent() {}

  public static void premain(String argument, Instrumentation instrumentation) {
    Path gameDir = Paths.get("").toAbsolutePath();
    StringBuilder out = new StringBuilder("{\n  \"argument\": ");
    Records.quote(out, argument);
    out.append(",\n  \"prefetched\": ");
    Records.quote(out, System.getProperty(PREFETCHED));
    out.append(",\n  \"jar\": ");
    Records.quote(out, ownJar());
    out.append(",\n  \"working_dir\": ");
    Records.quote(out, gameDir.toString());
    out.append("\n}\n");
    Path record = gameDir.resolve("pellomire-demo").resolve("agent.json");
    try {
      Records.writeAtomically(record, out.toString());
    } catch (IOException | RuntimeException e) {
      // The game must start whatever befalls the record; the missing file tells the test.
      System.err.println("demo authentication agent: cannot write " + record + ": " + e);
    }
  }

  private static String ownJar() {
    CodeSource source = AuthAgent.class.getProtectionDomain().getCodeSource();
    if (source == null || source.getLocation() == null) return null;
    try {
      return Paths.get(source.getLocation().toURI()).toString();
    } catch (URISyntaxException | RuntimeException e) {
      return null;
    }
  }
}
