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
  }
}
