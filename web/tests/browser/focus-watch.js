// Records in window.__bodyFocus every moment the keyboard focus rests on the page itself from the first
// Tab on (once a control first takes the focus): after each change of the document, after each focus
// leaving, and on each frame. Once per document. Shared by the browser tests (an init script) and the
// real window's (run through WebDriver).
(() => {
  if (window.__bodyFocus) return;
  window.__bodyFocus = [];
  let watching = false;
  const fromNextFocus = () => {
    watching = false;
    document.addEventListener("focusin", () => { watching = true; }, { once: true });
  };
  fromNextFocus();
  // For a test that takes the focus away on purpose, which the page may have moved into a new screen
  // already: what it records starts again from the next control that takes the focus.
  window.__watchFocusAfresh = () => {
    window.__bodyFocus.length = 0;
    fromNextFocus();
  };
  const watch = (why) => {
    const e = document.activeElement;
    if (watching && (e === null || e === document.body)) window.__bodyFocus.push(why);
  };
  new MutationObserver(() => queueMicrotask(() => watch("change"))).observe(document, {
    subtree: true,
    childList: true,
    attributes: true,
  });
  document.addEventListener("focusout", () => setTimeout(() => watch("focusout"), 0), true);
  const frame = () => {
    watch("frame");
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
})();
