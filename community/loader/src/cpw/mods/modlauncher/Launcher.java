package cpw.mods.modlauncher;

import cpw.mods.modlauncher.api.ILaunchHandlerService;
import java.util.ArrayList;
import java.util.List;
import java.util.ServiceLoader;

/**
 * The main class of the Forge-shaped demo loader's version document. It starts the game through
 * the launch handler that {@code --launchTarget} names, which the loader's own jar provides: a
 * launch whose class path lacks that jar ends here with exit code 1.
 */
public final class Launcher {
  private Launcher() {}

  public static void main(String[] args) throws Exception {
    String target = null;
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals("--launchTarget")) target = args[i + 1];
    }
    if (target == null) {
      System.err.println("modlauncher: no --launchTarget given");
      System.exit(1);
    }
    List<String> offered = new ArrayList<String>();
    for (ILaunchHandlerService handler : ServiceLoader.load(ILaunchHandlerService.class)) {
      if (handler.name().equals(target)) {
        handler.launch(args);
        return;
      }
      offered.add(handler.name());
    }
    System.err.println("modlauncher: no launch handler " + target + " on the class path " + offered);
    System.exit(1);
  }
}
