// The demo community's real game server for the server list ping: the minecraft-protocol
// package's own server, on 127.0.0.1 and a port the system picks.
//
//   node status-server.mjs [--motd TEXT] [--motd-json JSON] [--players N] [--max-players N]
//                          [--version 1.20.1]
//
// Prints "listening PORT" on stdout once it accepts connections. It runs until its standard
// input ends, so it never outlives the process that started it, or until SIGTERM.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const mc = require("minecraft-protocol");

function options(argv) {
  const out = { motd: "Демо-сервер", players: 0, maxPlayers: 20, version: "1.20.1" };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === "--motd") out.motd = value;
    else if (key === "--motd-json") out.motdMsg = JSON.parse(value);
    else if (key === "--players") out.players = Number(value);
    else if (key === "--max-players") out.maxPlayers = Number(value);
    else if (key === "--version") out.version = value;
    else throw new Error(`unknown option ${key}`);
  }
  return out;
}

const o = options(process.argv.slice(2));
const server = mc.createServer({
  host: "127.0.0.1",
  port: 0,
  "online-mode": false,
  motd: o.motd,
  motdMsg: o.motdMsg,
  maxPlayers: o.maxPlayers,
  version: o.version,
  hideErrors: true,
});
server.playerCount = o.players;
server.on("error", (e) => {
  process.stderr.write(`status server: ${e.message}\n`);
  process.exit(1);
});
server.on("listening", () => {
  process.stdout.write(`listening ${server.socketServer.address().port}\n`);
});

const stop = () => {
  server.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
