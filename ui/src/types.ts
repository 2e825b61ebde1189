// The records the page exchanges with the back end, exactly as they travel as JSON.

export type Tier = "low" | "medium" | "high";

export type ButtonSound =
  | "off"
  | "soft"
  | "click"
  | "typewriter"
  | "switch"
  | "wood"
  | "stone"
  | "pop"
  | "drop"
  | "glass"
  | "bell"
  | "drum"
  | "retro"
  | "coin"
  | "laser";

export interface Account {
  username: string;
  uuid: string;
  access_token: string;
  client_token: string;
}

export interface WindowSize {
  width: number;
  height: number;
  fullscreen: boolean;
}

export interface Tuned {
  tier: Tier | null;
  quiet: boolean;
}

/** The launcher's settings, `launcher.json`, sent whole both ways. */
export interface Config {
  schema: number;
  packs_url: string;
  pack: string | null;
  parts: Record<string, string>;
  optional: Record<string, Record<string, boolean>>;
  route: string | null;
  auth_url: string;
  account: Account | null;
  memory_mb: number;
  window: WindowSize;
  java_override: string | null;
  extra_jvm_args: string[];
  hide_on_launch: boolean;
  button_sound: ButtonSound;
  tuning: Record<string, Tuned>;
}

export interface PackLoader {
  type: string;
  version: string;
}

export interface PartInfo {
  id: string;
  name: string;
  about: string | null;
  testers: boolean;
}

export interface OptionalMod {
  id: string;
  name: string;
  about: string | null;
  default: boolean;
  requires: string[];
}

/** One pack of the community's list (members the page does not read are left out). */
export interface PackEntry {
  id: string;
  name: string;
  minecraft: string;
  loader: PackLoader;
  testers: boolean;
  parts: PartInfo[];
  optional: OptionalMod[];
}

/**
 * The pack and part the launch takes for the settings as the back end read them; null where
 * nothing of the list (or of the pack) is open to the player.
 */
export interface PackChoice {
  pack: string | null;
  part: string | null;
}

/** The answer of list_packs: every pack of the list, testers-only ones included. */
export interface PackCatalogue extends PackChoice {
  packs: PackEntry[];
}

export interface Access {
  tester: boolean;
}

export interface RegionRef {
  id: string;
  name: string;
}

export interface RegionView {
  id: string;
  name: string;
  auto: boolean;
  error: string | null;
  regions: RegionRef[];
}

/** A server list ping's answer; a failed ping is shown as offline with every number null. */
export interface ServerStatus {
  online: boolean;
  players: number | null;
  maxPlayers: number | null;
  motd: string | null;
  latencyMs: number | null;
  version?: string | null;
  error: string | null;
  route?: string | null;
}

export type PackState = "idle" | "preparing" | "running";

export interface PackStatePayload {
  pack: string;
  state: PackState;
}

export type ProgressStage = "metadata" | "java" | "minecraft" | "loader" | "content" | "launch";
export type ProgressUnit = "bytes" | "items";

export interface ProgressPayload {
  stage: ProgressStage;
  done: number;
  total: number;
  unit: ProgressUnit;
  detail: string | null;
}

export type RemoteNotice =
  | { kind: "closed"; pack: string; message: string | null }
  | { kind: "banned"; message: string }
  | { kind: "signedOut" };

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error" | "fatal" | "raw";

export interface LogRecord {
  time: number | null;
  level: LogLevel;
  logger: string | null;
  thread: string | null;
  message: string;
  throwable: string | null;
}

export interface LogEventPayload {
  pack: string;
  record: LogRecord;
}

export interface TuningHint {
  pack: string;
  slow: boolean;
  tier: Tier | null;
  median: number;
  low: number;
  shaders: boolean;
}

export interface Gpu {
  name: string;
  integrated: boolean;
  vramMb: number | null;
}

export interface Assessment {
  gpu: Gpu | null;
  memoryMb: number | null;
  threads: number | null;
  tier: Tier;
  limits: string[];
  driverWarning: string | null;
}

export interface GameSetting {
  label: string;
  value: string;
}

export interface TierPlan {
  tier: Tier;
  memoryMb: number;
  optional: Record<string, boolean>;
  game: GameSetting[];
}

export interface TuningOffer {
  assessment: Assessment;
  plans: TierPlan[];
}

export interface SentFile {
  name: string;
  size: number;
  truncated: boolean;
}

export interface Sent {
  id: string;
  url: string;
  files: SentFile[];
  images: number;
  /** The report's page is open in the player's browser. */
  opened: boolean;
}

export interface PlayerTextures {
  skinUrl: string | null;
  capeUrl: string | null;
  slim: boolean;
}

export type PlayOutcome = { kind: "started"; summary?: unknown } | { kind: "askDefaults"; files: string[] };

export type DefaultsAnswer = "replace" | "keep";

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** What the frame is told of a found update. */
export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export type Screen = "home" | "profile" | "settings" | "logs";
