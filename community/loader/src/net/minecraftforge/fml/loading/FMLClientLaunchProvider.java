package net.minecraftforge.fml.loading;

import cpw.mods.modlauncher.api.ILaunchHandlerService;
import java.io.File;

/**
 * The client's launch handler of the Forge-shaped demo loader, in the loader's own jar (the one
 * its install makes). As the real loader does, it takes the jars the install put beside it, the
 * loader's classes ({@code -universal}) and the patched client ({@code -client}), and refuses to
 * start without them; then it starts the demo game with the arguments it is given.
 */
public final class FMLClientLaunchProvider implements ILaunchHandlerService {
  @Override
  public String name() {
    return "fmlclient";
  }

  @Override
  public void launch(String[] arguments) throws Exception {
    File self = new File(getClass().getProtectionDomain().getCodeSource().getLocation().toURI());
    String base = self.getName().replaceFirst("\\.jar$", "");
    for (String part : new String[] {"universal", "client"}) {
      File jar = new File(self.getParentFile(), base + "-" + part + ".jar");
      if (!jar.isFile()) {
        System.err.println("fml: the loader's install left no " + jar);
        System.exit(1);
      }
    }
    net.minecraft.client.main.Main.main(arguments);
  }
}
