import { render } from "preact";
import "./fonts";
import "./styles/index.css";
import { App } from "./app/App";
import { Fixture } from "./fixture/Fixture";
import { LocaleProvider } from "./i18n/locale";

const root = document.getElementById("root");
if (root) {
  // The fixture page (every control in both themes, for screenshots) lives in
  // the same bundle behind its own hash; the program never navigates there.
  render(<LocaleProvider>{location.hash === "#fixture" ? <Fixture /> : <App />}</LocaleProvider>, root);
}
