package net.minecraft.client.main;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;

/**
 * The demo game's entry point, under the class name the mirrored version documents give as
 * their main class. For now it only says which version it is and ends; the demo game grows here.
 */
public final class Main {
  private Main() {}

  public static void main(String[] args) throws IOException {
    String info = "{}";
    try (InputStream in = Main.class.getResourceAsStream("/version.json")) {
      if (in != null) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) {
          out.write(buf, 0, n);
        }
        info = new String(out.toByteArray(), StandardCharsets.UTF_8).trim();
      }
    }
    System.out.println("demo game " + info.replaceAll("\\s+", " "));
    System.out.println("arguments: " + String.join(" ", args));
  }
}
