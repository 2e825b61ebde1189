package cpw.mods.modlauncher.api;

/**
 * A way of starting the game that a jar on the class path offers, found by the launcher through
 * {@code META-INF/services} and chosen by the name {@code --launchTarget} gives.
 */
public interface ILaunchHandlerService {
  String name();

  /** Starts the game with the launcher's whole command line. */
  void launch(String[] arguments) throws Exception;
}
