import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import html from "../../index.html?raw";
import { BootScreen } from "./BootScreen";

// index.html carries the start screen as it is drawn, so the window paints it before the script
// has run, and the script takes it over in place: the two must not differ by a single node.
describe("the document's first frame", () => {
  it("is the start screen the page draws", () => {
    const root = html.match(/<div id="root">(.*)<\/div>\s*<script /s);
    expect(root?.[1]).toBe(renderToString(<BootScreen />));
  });
});
