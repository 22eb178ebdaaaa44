// Samples the page's layout from now on, in every animation frame and after every change of the
// document, into window.__frameLog (once per document): `footerOnly` counts the frames that show the
// footer alone, `unreadable` those whose connected view says the unreadable-account sentence,
// `faceAlone` those that show a figure's face while its picture is not decoded yet, and `windows` keeps,
// for the 2 s (or window.__frameLogSpan ms, when set first) from the first frame of each code screen and
// each connected view, how far each control and each block of the connected view moved from where it was
// first drawn in that time (`moved`, by name: a block's starts with "block ", a footer control's with
// "footer "; what was first drawn below the window's bottom or, in the page, under the footer that stays
// at its foot, where nobody sees it move, is left out),
// what the screen said at its start and when one first moved by more than 4 px (`start`, `first`); a
// window is `done` once its span is over, or once `__frameLog.close` is set (a test that watches until it
// has seen what it waits for, however long its steps take: `__frameLogSpan` then set long), with
// `leftFor` when its screen gave way before. Shared by the browser tests (an init script) and the real
// window's (run through WebDriver).
(() => {
  if (window.__frameLog) return;
  const unreadable = "Этот компьютер подключён к вашему аккаунту Halvenor.";
  const span = window.__frameLogSpan || 2000;
  const log = (window.__frameLog = { frames: 0, footerOnly: 0, unreadable: 0, faceAlone: 0, windows: [] });
  // The moment each figure's picture is decoded, asked for as soon as the picture is seen.
  const decoded = new WeakSet();
  const asked = new WeakSet();
  const pictures = () => {
    for (const picture of document.querySelectorAll(".mascot img")) {
      if (asked.has(picture)) continue;
      asked.add(picture);
      picture.decode().then(() => decoded.add(picture), () => {});
    }
  };
  const faceAlone = () =>
    [...document.querySelectorAll(".mascot")].some((figure) => {
      const face = figure.querySelector("svg");
      const picture = figure.querySelector("img");
      return figure.getClientRects().length > 0 && face && getComputedStyle(face).visibility !== "hidden" && !decoded.has(picture);
    });
  // The connected view's blocks: the column's panels, the settings' rows and the panels come in late.
  const BLOCKS = ".ready-state > :not(.late-panels), .ready-settings > *, .late-panels > *";
  const blockName = (e) => `block ${e.className || e.tagName}`.trim();
  const ids = new WeakMap();
  let next = 0;
  const id = (e) => (ids.has(e) ? ids.get(e) : (ids.set(e, ++next), next));
  const view = () => document.querySelector(".ready-workspace:not([hidden])");
  // Where what the window shows ends for an element: the window's bottom, or for one of the page the
  // footer's top, which stays at the window's foot over a long page and hides what lies under it.
  const sightBottom = (e) => {
    const footer = document.querySelector(".app-shell > .app-footer");
    return footer && !footer.contains(e) ? Math.min(innerHeight, footer.getBoundingClientRect().top) : innerHeight;
  };
  const screenNow = () =>
    view() ? "connected"
      : document.querySelector(".workspace .confirmation-code") ? "code"
      : document.querySelector(".workspace") ? "onboarding"
      : document.querySelector(".app-shell") ? "footer only" : "blank";
  const text = () => (document.querySelector("main")?.innerText ?? "").slice(0, 400);
  let shown = null;
  let open = null;
  let base = null;
  // `frame`: a display frame, counted as such; otherwise a change of the document.
  const look = (t, frame) => {
    const screen = screenNow();
    pictures();
    if (frame) {
      if (faceAlone()) {
        log.faceAlone += 1;
        log.faceAloneOn ??= screen;
      }
      log.frames += 1;
      if (screen === "footer only") log.footerOnly += 1;
      const sentence = view()?.querySelector(".connected-account > p");
      if (sentence && sentence.textContent.trim() === unreadable) log.unreadable += 1;
    }
    if (screen !== shown) {
      if (open && !open.done) Object.assign(open, { done: true, leftFor: screen });
      shown = screen;
      open = null;
      if (screen === "code" || screen === "connected") {
        open = { screen, t0: t, frames: 0, samples: 0, done: false, moved: {}, start: text() };
        base = new Map();
        log.windows.push(open);
      }
    }
    if (!open || open.done) return;
    if (frame) open.frames += 1;
    open.samples += 1;
    for (const e of document.querySelectorAll("button, input, a[href], summary, [tabindex]:not([tabindex='-1'])")) {
      if (e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      if (!base.has(id(e))) {
        base.set(id(e), [r.left, r.top, r.top >= sightBottom(e)]);
        continue;
      }
      const [x, y, unseen] = base.get(id(e));
      if (unseen) continue;
      const moved = Math.round(Math.max(Math.abs(r.left - x), Math.abs(r.top - y)) * 10) / 10;
      // The footer's own follow the page's length: named apart, so that a measure of the view can leave them.
      const name = (e.closest(".app-footer") ? "footer " : "") + (e.getAttribute("aria-label") || e.textContent || e.tagName).trim();
      if (moved > (open.moved[name] || 0)) open.moved[name] = moved;
      if (moved > 4 && open.first === undefined) open.first = { after: Math.round(t - open.t0), control: name, text: text() };
    }
    for (const e of document.querySelectorAll(BLOCKS)) {
      if (e.getClientRects().length === 0) continue;
      const top = e.getBoundingClientRect().top;
      if (!base.has(id(e))) {
        base.set(id(e), [0, top, top >= sightBottom(e)]);
        continue;
      }
      if (base.get(id(e))[2]) continue;
      const moved = Math.round(Math.abs(top - base.get(id(e))[1]) * 10) / 10;
      const name = blockName(e);
      if (moved > (open.moved[name] || 0)) open.moved[name] = moved;
      if (moved > 4 && open.first === undefined) open.first = { after: Math.round(t - open.t0), control: name, text: text() };
    }
    if ((t - open.t0 >= span || log.close) && open.frames > 1) open.done = true;
  };
  const frame = (t) => {
    look(t, true);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new MutationObserver(() => look(performance.now(), false)).observe(document, {
    subtree: true,
    childList: true,
    attributes: true,
    characterData: true,
  });
})();
