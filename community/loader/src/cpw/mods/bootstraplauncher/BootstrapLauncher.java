package cpw.mods.bootstraplauncher;

/**
 * The demo loader's main class, the one its version document names: it hands the game its
 * arguments, so that a launch through the loader starts the demo game (whose classes every
 * client jar of the mirror carries).
 */
public final class BootstrapLauncher {
  private BootstrapLauncher() {}

  public static void main(String[] args) {
    net.minecraft.client.main.Main.main(args);
  }
}
