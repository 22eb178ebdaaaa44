// The application's version, the update banner and the footer's update check (the updater plug-in).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { appVersion, checkForUpdate, installUpdate } from "../bridge/updater";
import type { UpdateCheckState } from "../screens/Footer";
import type { UpdateBannerState } from "../screens/UpdateBanner";

export const UPDATE_CHECK_MS = 21_600_000;

export interface Updates {
  version: string | null;
  banner: UpdateBannerState;
  check: UpdateCheckState;
  /** Shows a found update in the banner, unless one is being installed. */
  offer(found: { version: string }): void;
  checkNow(): void;
  install(): void;
  /** How many times the footer's check, which the user asked for, has answered. */
  answeredOnRequest: number;
}

export function useUpdates(): Updates {
  const [version, setVersion] = useState<string | null>(null);
  const [banner, setBanner] = useState<UpdateBannerState>({ phase: "hidden", version: "" });
  const [check, setCheck] = useState<UpdateCheckState>("idle");
  const [answeredOnRequest, setAnsweredOnRequest] = useState(0);

  // Asked for as the page first renders, with the first snapshot, so that the first screen has it.
  useLayoutEffect(() => {
    let alive = true;
    appVersion().then(
      (value) => alive && setVersion(value),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  // A found update is offered again after a failed installation, the same one too; one being installed
  // is left to end. The footer's last answer, that this version is the latest or that the check failed,
  // is no longer so: it gives way to the offer.
  const offer = (found: { version: string }) => {
    setBanner((current) => (current.phase === "installing" ? current : { phase: "available", version: found.version }));
    setCheck((current) => (current === "current" || current === "failed" ? "idle" : current));
  };

  const checkRunning = useRef(false);
  const checkNow = () => {
    if (checkRunning.current) return;
    checkRunning.current = true;
    setCheck("checking");
    const answered = (state: UpdateCheckState) => {
      checkRunning.current = false;
      setCheck(state);
      setAnsweredOnRequest((count) => count + 1);
    };
    checkForUpdate().then(
      (found) => {
        if (found) offer(found);
        answered(found ? "available" : "current");
      },
      () => answered("failed"),
    );
  };

  const installing = useRef(false);
  const install = () => {
    if (banner.phase === "hidden" || installing.current) return;
    const target = banner.version;
    installing.current = true;
    setBanner({ phase: "installing", version: target });
    installUpdate()
      .catch(() => setBanner({ phase: "failed", version: target }))
      .finally(() => {
        installing.current = false;
      });
  };

  // Its line tells what to do with the offer only while the offer asks for it: not over an installation
  // under way, nor over «Повторить».
  const told = check === "available" && banner.phase !== "available" ? "idle" : check;
  return { version, banner, check: told, offer, checkNow, install, answeredOnRequest };
}

/**
 * Where the update banner stands: at the window's top, above everything, or in the footer's line at the
 * window's foot. One that comes in while a screen is shown would push that whole screen down under the
 * user's eyes (a slow network makes it come seconds after the screen), and at the page's foot it would lie
 * below the fold of a long page: it stands in the footer's line, which stays at the window's foot and
 * keeps its height, and takes its place at the top when that moves nothing the user is on: with the next
 * screen (`screen` changes, from one step of the onboarding to the next too), once the window has been
 * hidden (it is shown again with the banner at the top), or at once when the footer's check, which the
 * user asked for, has answered: its line then tells that answer.
 */
export function useBannerPlace(updates: Pick<Updates, "banner" | "answeredOnRequest">, screen: string): "top" | "foot" {
  const [hidings, setHidings] = useState(0);
  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState === "hidden") setHidings((count) => count + 1);
    };
    document.addEventListener("visibilitychange", hidden);
    return () => document.removeEventListener("visibilitychange", hidden);
  }, []);
  const shown = updates.banner.phase !== "hidden";
  const last = useRef({ place: "top" as "top" | "foot", shown: false, screen, asked: updates.answeredOnRequest, hidings });
  const now = last.current;
  if (updates.answeredOnRequest !== now.asked || hidings !== now.hidings || (now.shown && screen !== now.screen)) now.place = "top";
  // Found while the window is hidden, it moves nothing in sight: the window is shown with it at the top.
  else if (shown && !now.shown) now.place = screen === "blank" || document.visibilityState === "hidden" ? "top" : "foot";
  Object.assign(now, { shown, screen, asked: updates.answeredOnRequest, hidings });
  return now.place;
}

/**
 * The automatic update check, at once and every six hours, silent on failure and when nothing is found.
 * It shapes no part of the first screen, so it starts once that screen is in (`firstScreenIn`): an
 * effect runs after the frame that shows it has been painted.
 */
export function useAutomaticUpdateCheck(firstScreenIn: boolean, offer: Updates["offer"]): void {
  useEffect(() => {
    if (!firstScreenIn) return;
    const check = () =>
      checkForUpdate().then(
        (found) => {
          if (found) offer(found);
        },
        () => {},
      );
    check();
    const timer = window.setInterval(check, UPDATE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, [firstScreenIn]);
}
