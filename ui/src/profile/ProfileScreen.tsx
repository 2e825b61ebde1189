// The profile screen: the signed-in account, and the skin and cape with a preview.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { Button, InfoRow, Panel, TechLabel } from "../controls";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { PlayerTextures } from "../types";
import { SkinPreview } from "./SkinPreview";

type Busy = "skin" | "cape" | null;

export function ProfileScreen() {
  const account = pageStore((s) => s.config?.account ?? null);
  const [textures, setTextures] = useState<PlayerTextures | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  // The error stands under the appearance panel, below the window's edge in a small window:
  // it is brought into view when it appears, so the player sees why nothing changed.
  const errorBox = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (error !== null) errorBox.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  const refresh = useCallback(async () => {
    try {
      const next = await invoke<PlayerTextures>("player_textures");
      setTextures(next);
      if (next.skinUrl !== null) setPreview(await invoke<string | null>("texture_preview", { cape: false }));
      else setPreview(null);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  // A fresh read of the settings brings a new account object for the same player.
  const uuid = account?.uuid ?? null;
  useEffect(() => {
    if (uuid !== null) void refresh();
  }, [uuid, refresh]);

  if (!account) return null;

  const upload = async (cape: boolean, slim: boolean) => {
    if (busy) return;
    setError(null);
    let path: string | null;
    try {
      path = await invoke<string | null>("pick_png");
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!path) return;
    setBusy(cape ? "cape" : "skin");
    try {
      await invoke("set_texture", { path, cape, slim });
      await refresh();
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(null);
  };

  const remove = async (cape: boolean) => {
    if (busy) return;
    setBusy(cape ? "cape" : "skin");
    setError(null);
    try {
      await invoke("clear_texture", { cape });
      await refresh();
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(null);
  };

  const skinUrl = textures?.skinUrl ?? null;
  const capeUrl = textures?.capeUrl ?? null;
  const slim = textures?.slim ?? false;
  const locked = busy !== null;

  return (
    <div className="h-full overflow-y-auto">
      <div className="rise flex flex-col gap-4 p-5">
        <Panel title="Аккаунт">
          <InfoRow label="Ник">{account.username}</InfoRow>
          <InfoRow label="UUID" mono>
            {account.uuid}
          </InfoRow>
        </Panel>
        <Panel title="Внешний вид">
          <div className="flex gap-5">
            <SkinPreview preview={preview} slim={slim} />
            <div className="flex min-w-0 flex-1 flex-col gap-4">
              <div className="flex flex-col gap-2">
                <div className="flex items-baseline justify-between gap-3">
                  <TechLabel>Скин</TechLabel>
                  <span className="text-[11px] text-ink-faint" data-testid="skin-state">
                    {skinUrl !== null ? (slim ? "тонкие руки" : "обычные руки") : "стандартный"}
                  </span>
                </div>
                <div className="flex flex-wrap gap-2">
                  <Button disabled={locked} onClick={() => void upload(false, false)}>
                    {busy === "skin" ? "Загружаю…" : "Обычный"}
                  </Button>
                  <Button disabled={locked} onClick={() => void upload(false, true)}>
                    Тонкий
                  </Button>
                  {skinUrl !== null && (
                    <Button variant="danger" disabled={locked} onClick={() => void remove(false)}>
                      Сбросить
                    </Button>
                  )}
                </div>
                <p className="text-[11px] text-ink-faint">
                  PNG 64×64 или 64×32. «Тонкий» — это модель Alex, руки в три пикселя.
                </p>
              </div>
              <div className="flex flex-col gap-2">
                <div className="flex items-baseline justify-between gap-3">
                  <TechLabel>Плащ</TechLabel>
                  <span className="text-[11px] text-ink-faint" data-testid="cape-state">
                    {capeUrl !== null ? "надет" : "нет"}
                  </span>
                </div>
                <div className="flex flex-wrap gap-2">
                  <Button disabled={locked} onClick={() => void upload(true, false)}>
                    {busy === "cape" ? "Загружаю…" : "Выбрать файл"}
                  </Button>
                  {capeUrl !== null && (
                    <Button variant="danger" disabled={locked} onClick={() => void remove(true)}>
                      Снять
                    </Button>
                  )}
                </div>
                <p className="text-[11px] text-ink-faint">PNG 64×32.</p>
              </div>
            </div>
          </div>
          {error !== null && (
            <p
              ref={errorBox}
              className="mt-4 border-l-2 border-alarm bg-alarm/10 px-3 py-2 text-[12px] text-alarm"
              data-testid="profile-error"
            >
              {error}
            </p>
          )}
        </Panel>
      </div>
    </div>
  );
}
