package net.minecraft.client.main;

import pellomire.demo.DemoGame;

/**
 * The demo game: what the mirror's client jars run under the main class their version documents
 * name, so that the launcher's real road (command line, process, output, session) has a game to
 * start. It behaves as a client does where the launcher can see it, and is steered by tests
 * through channels that a real launch carries as they are.
 *
 * <p>At start, in this order:
 *
 * <ol>
 *   <li>it records its launch in {@code pellomire-demo/launch.json} of its working folder (the
 *       game folder): {@code argv} (its arguments), {@code working_dir}, {@code command_line}
 *       (the process's arguments as /proc/self/cmdline shows them to every user, or null),
 *       {@code properties} (every system property), {@code env} (its whole environment), and
 *       {@code files}: for {@code options.txt} and {@code config/DistantHorizons.toml}, the
 *       settings files it would read at start, {"size", "sha1", "text"} (text null above 64
 *       KiB) or null when missing. The file is readable by the user alone and appears whole;
 *   <li>it prints a start-up much like a client's as log4j XML events on standard output (the
 *       console layout of the game's logging configurations): INFO, WARN and ERROR events, one
 *       with a throwable and its cause, a message of several lines, Cyrillic text, and the
 *       characters {@code < & ]]>} inside CDATA;
 *   <li>it prints the INFO event "Demo game ready" (logger {@code pellomire.demo}) once all three
 *       ways of giving commands below are listened to.
 * </ol>
 *
 * <p>Then it runs commands until told to exit, and otherwise stays until it is killed. Commands
 * come, in the order they arrive, from
 *
 * <ul>
 *   <li>the system property {@code pellomire.demo.commands}: commands separated by ";", run first
 *       (pass it as {@code -Dpellomire.demo.commands=...} among the pack's or the player's extra
 *       JVM arguments);
 *   <li>files put into {@code pellomire-demo/commands/} of the game folder: one command a line;
 *       each file is taken in the order of the names, read and removed. Write it under a name
 *       beginning with "." and rename it into place, so that it is taken whole. Files there before
 *       the start are taken too;
 *   <li>lines on standard input.
 * </ul>
 *
 * <p>The commands (words separated by blanks; empty lines and lines starting with "#" are
 * skipped):
 *
 * <ul>
 *   <li>{@code exit CODE}: prints "Exiting with code CODE" and ends the process with CODE (0 to
 *       255);
 *   <li>{@code events N}: prints N INFO events "Demo event I of N" as fast as the output takes
 *       them, then "Printed N events";
 *   <li>{@code performance [NAME=VALUE]... [omit=NAME,...]}: writes the frame-rate measurement
 *       {@code pellomire/performance.json} of the game folder, an object of {@code seconds},
 *       {@code median}, {@code low}, {@code frameLimit}, {@code vsync}, {@code renderDistance},
 *       {@code distantHorizons} and {@code iris} in that order (numbers unsigned 32-bit, the rest
 *       true or false), then prints "Wrote pellomire/performance.json". Members not given are 600
 *       seconds, median 60, low 45, frame limit, vsync and render distance from the game's
 *       options.txt (maxFps, enableVsync, renderDistance; else 120, true and 12), and no Distant
 *       Horizons or Iris; omitted members are left out of the file.
 * </ul>
 *
 * <p>A command it cannot run is answered by a WARN event "Unknown demo command: ..." or "Bad demo
 * command: ... (why)", and the game goes on.
 */
public final class Main {
  private Main() {}

  public static void main(String[] args) {
    DemoGame.run(args);
  }
}
