// The page benchmark's eyes inside the page, the same script in the launcher's window and in
// Chromium: each line it posts is "<kind> <realtime ms> <rest>", with the time on the clock the
// benchmark reads too. It watches, once an animation frame:
//   gap MS            a gap of at least 20 ms since the frame before (the line's time is its end);
//   screen NAME       the screen shown changed (home, logs or other);
//   last TEXT         the last record of the log list now says "Printed N events";
//   rect ID X Y W H   where an element the benchmark clicks is, in the page's pixels, when it moves;
//   play STATE        the Play button's label or state changed (STATE: enabled or disabled, label).
// It touches nothing in the page and reads it only through its test ids.
(() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellomireProbe;
  const post = (line) => {
    if (handler) handler.postMessage(line);
    else if (typeof window.__pellomireProbe === "function") window.__pellomireProbe(line);
  };
  const now = () => performance.timeOrigin + performance.now();
  const say = (kind, rest) => post(kind + " " + now().toFixed(1) + (rest === undefined ? "" : " " + rest));
  const byId = (id) => document.querySelector('[data-testid="' + id + '"]');
  const clicked = ["nav-home", "nav-logs", "play"];

  let previous = 0;
  let screen = "";
  let last = "";
  let play = "";
  const rects = new Map();
  let frames = 0;

  const frame = (t) => {
    const at = now();
    if (previous !== 0 && at - previous >= 20) post("gap " + at.toFixed(1) + " " + (at - previous).toFixed(1));
    previous = at;

    const shown = byId("home-screen") ? "home" : byId("log-list") ? "logs" : "other";
    if (shown !== screen) {
      screen = shown;
      say("screen", shown);
    }

    const list = byId("log-list");
    if (!list) last = "";
    else {
      const rows = list.querySelectorAll('[data-testid="log-record"]');
      const text = rows.length > 0 ? rows[rows.length - 1].textContent || "" : "";
      const printed = /Printed \d+ events/.exec(text);
      const seen = printed ? printed[0] : "";
      if (seen !== last) {
        last = seen;
        if (seen) say("last", seen);
      }
    }

    const button = byId("play");
    const state = button ? (button.disabled ? "disabled " : "enabled ") + button.textContent.trim() : "";
    if (state !== play) {
      play = state;
      if (state) say("play", state);
    }

    // Layout reads are not free: the places of the buttons are looked at now and then.
    if (frames++ % 15 === 0) {
      for (const id of clicked) {
        const e = byId(id);
        if (!e) continue;
        const r = e.getBoundingClientRect();
        const place = [r.x, r.y, r.width, r.height].map((v) => Math.round(v)).join(" ");
        if (rects.get(id) !== place) {
          rects.set(id, place);
          say("rect", id + " " + place);
        }
      }
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();
