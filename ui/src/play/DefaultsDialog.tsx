// The question about settings files that both the player and the pack have changed.
import { Button, Dialog } from "../controls";
import { pageStore } from "../store/pageStore";
import type { DefaultsAnswer } from "../types";

export function DefaultsDialog({
  files,
  onAnswer,
}: {
  files: string[];
  onAnswer: (answer: DefaultsAnswer) => void;
}) {
  const setDefaultsPrompt = pageStore((s) => s.setDefaultsPrompt);
  return (
    <Dialog
      title="Сборка обновила настройки"
      onCancel={() => setDefaultsPrompt(null)}
      actions={
        <>
          <Button onClick={() => onAnswer("keep")}>Оставить свои</Button>
          <Button variant="primary" onClick={() => onAnswer("replace")}>
            Заменить
          </Button>
        </>
      }
    >
      <p>В сборке изменились файлы, которые вы уже настраивали под себя:</p>
      <ul className="my-3 flex flex-col border-l-2 border-line-bright pl-3">
        {files.map((f) => (
          <li key={f} title={f} className="truncate font-mono text-[11px] text-ink">
            {f}
          </li>
        ))}
      </ul>
      <p>
        Заменить их новыми? Ваши копии останутся рядом с расширением{" "}
        <span className="font-mono text-ink">.bak</span>. Если оставить свои, лаунчер больше не
        спросит об этих версиях файлов.
      </p>
    </Dialog>
  );
}
