import { act, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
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
