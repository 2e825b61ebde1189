// The column of screens at the left of the main frame.
import { Bug, Pickaxe, ScrollText, SlidersHorizontal, User, type LucideIcon } from "lucide-react";
import { cx } from "../controls";
import { pageStore } from "../store/pageStore";
import type { Screen } from "../types";

const entries: Array<{ screen: Screen; title: string; icon: LucideIcon }> = [
  { screen: "home", title: "Главная", icon: Pickaxe },
  { screen: "profile", title: "Профиль", icon: User },
  { screen: "settings", title: "Настройки", icon: SlidersHorizontal },
  { screen: "logs", title: "Логи", icon: ScrollText },
];

export function Navigation() {
  const screen = pageStore((s) => s.screen);
  const setScreen = pageStore((s) => s.setScreen);
  const setBugReport = pageStore((s) => s.setBugReport);
  return (
    <nav className="flex w-[152px] flex-none flex-col border-r border-line bg-panel py-3">
      {entries.map(({ screen: id, title, icon: Icon }) => (
        <button
          key={id}
          data-testid={`nav-${id}`}
          aria-current={screen === id ? "page" : undefined}
          onClick={() => setScreen(id)}
          className={cx(
            "relative flex items-center gap-3 px-4 py-2.5 text-left text-[13px] transition-colors duration-150",
            screen === id ? "text-ember" : "text-ink-dim hover:text-ink",
          )}
        >
          {screen === id && <span className="absolute inset-y-1 left-0 w-0.5 bg-ember" />}
          <Icon size={16} strokeWidth={1.75} aria-hidden="true" className="shrink-0" />
          {title}
        </button>
      ))}
      <div className="flex-1" />
      <button
        onClick={() => setBugReport({ pack: null })}
        className="flex items-center gap-2 px-3 py-2.5 text-left text-[11px] whitespace-nowrap text-ink-faint transition-colors duration-150 hover:text-ink-dim"
      >
        <Bug size={14} strokeWidth={1.75} aria-hidden="true" className="shrink-0" />
        Сообщить об ошибке
      </button>
    </nav>
  );
}
