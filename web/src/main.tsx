import { render } from "preact";
// The faces' declarations, ahead of the styles that use them.
import "./fonts";
import "./styles/index.css";
import { App } from "./app/App";
import { LocaleProvider } from "./i18n/locale";

const root = document.getElementById("root");
if (root) {
  // The fixture page (every control in both themes, for screenshots) is a
  // chunk of its own behind its own hash; the program never navigates there.
  if (location.hash === "#fixture") {
    void import("./fixture/Fixture").then(({ Fixture }) =>
      render(
        <LocaleProvider>
          <Fixture />
        </LocaleProvider>,
        root,
      ),
    );
  } else {
    render(
      <LocaleProvider>
        <App />
      </LocaleProvider>,
      root,
    );
    // A page that is left takes its interface down first, so that every view's effects end with it: the
    // figure's frame loop and observers, the subscriptions, timers and listeners. Left standing, a moving
    // figure kept the replaced document alive in the web process, with a thread and a descriptor of its
    // own, reload after reload. A page kept for going back (persisted) stays as it is.
    addEventListener("pagehide", (event) => {
      if (!event.persisted) render(null, root);
    });
  }
}
