import { useEffect, useState } from "react";
import { getVersion } from "./bridge";
import { TitleBar } from "./TitleBar";

export function App() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    getVersion().then(setVersion, () => setVersion(null));
  }, []);
  return (
    <div className="frame">
      <TitleBar version={version} />
      <main className="body dotgrid" />
    </div>
  );
}
