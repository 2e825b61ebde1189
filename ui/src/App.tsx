import { useCallback, useEffect, useRef, useState } from "react";
import { listen, listenRuns } from "./bridge";
import { BugReportDialog } from "./bugreport/BugReportDialog";
import { BootScreen } from "./frame/BootScreen";
import { Footer } from "./frame/Footer";
import { Navigation } from "./frame/Navigation";
import { HomeScreen } from "./home/HomeScreen";
import { LogsScreen } from "./logs/LogsScreen";
import { DefaultsDialog } from "./play/DefaultsDialog";
import { InstallOverlay } from "./play/InstallOverlay";
import { NoticeDialog } from "./play/NoticeDialog";
import { ProfileScreen } from "./profile/ProfileScreen";
import { SettingsScreen } from "./settings/SettingsScreen";
import { SignInScreen } from "./signin/SignInScreen";
import { anyPreparing, selectedPack } from "./store/derived";
import { errorText } from "./store/deps";
import { pageStore } from "./store/pageStore";
import { TitleBar } from "./TitleBar";
import { HintDialog } from "./tuning/HintDialog";
import { TuningDialog } from "./tuning/TuningDialog";
import type {
  DefaultsAnswer,
  LogEventPayload,
  PackStatePayload,
  ProgressPayload,
  RemoteNotice,
  Tier,
  TuningHint,
  UpdateInfo,
} from "./types";
import { UpdateBanner } from "./update/UpdateBanner";
import { watchUpdates } from "./update/update";

function closeNotice(notice: RemoteNotice) {
  const s = pageStore.getState();
  s.setNotice(null);
  if (notice.kind === "banned" || notice.kind === "signedOut")
    s.load().catch((e: unknown) => console.error("не удалось перечитать настройки", e));
}

function Screen() {
  const screen = pageStore((s) => s.screen);
  if (screen === "profile") return <ProfileScreen />;
  if (screen === "settings") return <SettingsScreen />;
  if (screen === "logs") return <LogsScreen />;
  return <HomeScreen />;
}

function Overlays({ onDefaults, onTuning }: {
  onDefaults: (answer: DefaultsAnswer) => void;
  onTuning: (tier: Tier | null) => Promise<void>;
}) {
  const preparing = pageStore(anyPreparing);
  const defaultsPrompt = pageStore((s) => s.defaultsPrompt);
  const tuning = pageStore((s) => s.tuning !== null && selectedPack(s) !== null);
  const hint = pageStore((s) => s.hint !== null && s.tuning === null);
  const bugReport = pageStore((s) => s.bugReport !== null);
  return (
    <>
      {preparing && <InstallOverlay />}
      {defaultsPrompt && <DefaultsDialog files={defaultsPrompt} onAnswer={onDefaults} />}
      {tuning && <TuningDialog onAnswer={onTuning} />}
      {hint && <HintDialog />}
      {bugReport && <BugReportDialog />}
    </>
  );
}

export function App() {
  const [ready, setReady] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [putOff, setPutOff] = useState<string | null>(null);
  const [tuningBusy, setTuningBusy] = useState(false);
  // Packs whose automatic offer before Play found nothing to tune, during this run of the page.
  const nothingToTune = useRef(new Set<string>());
  // Where the frame's own dialogs that are not overlays of their own (the update confirmation)
  // are drawn: in the frame's overlay stack, outside the strip that opens them, whose blur
  // would otherwise hold them in its box.
  const [dialogLayer, setDialogLayer] = useState<HTMLDivElement | null>(null);
  const signedIn = pageStore((s) => s.config?.account != null);
  const notice = pageStore((s) => s.notice);

  useEffect(() => {
    const s = pageStore.getState();
    s.boot()
      .catch((e: unknown) => console.error("не удалось прочитать настройки", e))
      .finally(() => setReady(true));
    const stopWatching = watchUpdates(setUpdate);
    const subscriptions = [
      listen<ProgressPayload>("pellomire://progress", s.setProgress),
      listen<PackStatePayload>("pellomire://state", s.setPackState),
      // A batch's records of the game log in one update of the store.
      listenRuns<LogEventPayload>("pellomire://log", s.pushLogs),
      listen<RemoteNotice>("pellomire://remote", s.setNotice),
      listen<TuningHint>("pellomire://tuning-hint", s.setHint),
    ];
    return () => {
      stopWatching();
      for (const unlisten of subscriptions) unlisten();
    };
  }, []);

  // Set at once on the click, before React has drawn the button locked.
  const offering = useRef(false);

  const play = useCallback(async () => {
    const s = pageStore.getState();
    if (s.launching || offering.current) return;
    const pack = selectedPack(s);
    if (pack && !s.config?.tuning[pack.id] && !nothingToTune.current.has(pack.id)) {
      offering.current = true;
      setTuningBusy(true);
      try {
        // An offer opens the tuning dialog, whose answer starts the game.
        if (await s.offerTuning(true)) return;
        nothingToTune.current.add(pack.id);
      } catch (e) {
        console.error("не удалось подобрать настройки под компьютер", e);
      } finally {
        offering.current = false;
        setTuningBusy(false);
      }
    }
    await pageStore.getState().startGame(null);
  }, []);

  const answerTuning = useCallback(async (tier: Tier | null) => {
    const s = pageStore.getState();
    const thenPlay = s.tuning?.thenPlay ?? false;
    try {
      await s.answerTuning(tier);
    } catch (e) {
      const now = pageStore.getState();
      now.closeTuning();
      now.setError(errorText(e));
      now.setScreen("home");
      return;
    }
    if (thenPlay) await pageStore.getState().startGame(null);
  }, []);

  if (!ready) return <BootScreen />;

  const noticeDialog = notice && <NoticeDialog notice={notice} onClose={() => closeNotice(notice)} />;
  if (!signedIn)
    return (
      <>
        <SignInScreen />
        {noticeDialog}
      </>
    );

  return (
    <div data-frame="" className="flex h-full flex-col">
      <TitleBar />
      {update && update.version !== putOff && (
        <UpdateBanner
          update={update}
          onPutOff={() => setPutOff(update.version)}
          dialogLayer={dialogLayer}
        />
      )}
      <div className="flex min-h-0 flex-1">
        <Navigation />
        <main className="dotgrid min-w-0 flex-1">
          <Screen />
        </main>
      </div>
      <Footer playBusy={tuningBusy} onPlay={() => void play()} />
      <div ref={setDialogLayer} data-dialog-layer="" className="contents" />
      <Overlays
        onDefaults={(answer) => void pageStore.getState().startGame(answer)}
        onTuning={answerTuning}
      />
      {noticeDialog}
    </div>
  );
}
