import { act, render, screen } from "@testing-library/preact";
import { render as draw } from "preact";
import { describe, expect, it, vi } from "vitest";
import { lazyPart } from "../../src/app/lazy";
import { deferred } from "./fakeHost";
import { settle } from "./mountApp";

function Part(props: { text: string }) {
  return <p>{props.text}</p>;
}

describe("a part in a chunk of its own", () => {
  it("renders nothing until its chunk is in, then the part with its props, and at once from then on", async () => {
    const chunk = deferred<typeof Part>();
    let loads = 0;
    const part = lazyPart(() => {
      loads += 1;
      return chunk.promise;
    });
    const { container, unmount } = render(<part.Component text="первый" />);
    expect(container.innerHTML).toBe("");
    chunk.resolve(Part);
    await settle();
    expect(screen.getByText("первый")).toBeTruthy();
    unmount();
    render(<part.Component text="второй" />);
    expect(screen.getByText("второй")).toBeTruthy();
    expect(loads).toBe(1);
  });

  it("shows the part whose chunk comes in between its first drawing and the effects that follow it", async () => {
    const chunk = deferred<typeof Part>();
    const part = lazyPart(() => chunk.promise);
    // Drawn as the page draws, its effects after the next frame (on a busy machine, long after).
    const root = document.body.appendChild(document.createElement("div"));
    draw(<part.Component text="в своё время" />, root);
    chunk.resolve(Part);
    await part.preload();
    await act(async () => {
      await vi.runAllTimersAsync();
    });
    await settle();
    expect(root.textContent).toBe("в своё время");
    draw(null, root);
    root.remove();
  });

  it("loads again at a later showing when a load failed", async () => {
    const answers = [() => Promise.reject(new Error("gone")), () => Promise.resolve(Part)];
    const part = lazyPart(() => answers.shift()!());
    const first = render(<part.Component text="x" />);
    await settle();
    expect(first.container.innerHTML).toBe("");
    first.unmount();
    render(<part.Component text="снова" />);
    await act(() => part.preload());
    await settle();
    expect(screen.getByText("снова")).toBeTruthy();
  });
});
