import type { ComponentChildren } from "preact";

/**
 * A clickable row with a label, an optional note and a switch on the right. `busy` holds the switch
 * still while its change runs without taking the keyboard focus from it; `liveNote` has the note
 * announced when its text changes (a failure shown in its place). `checked` null: the state is not
 * known yet, and the row shows an empty switch that takes no press; `heldNote` keeps a quiet line in the
 * room of the note that its answer will bring.
 */
export function SwitchRow(props: {
  label: string;
  note?: ComponentChildren;
  liveNote?: boolean;
  checked: boolean | null;
  heldNote?: boolean;
  disabled: boolean;
  busy?: boolean;
  onChange: () => void;
}) {
  if (props.checked === null) {
    // A switch that says neither on nor off and takes no press; WebKit reads an `aria-checked="mixed"` or
    // `aria-disabled` switch as a toggle that is off, a disabled indeterminate checkbox as neither.
    return (
      <label class="setting-row held">
        <span class="setting-text">
          <strong class="setting-label">{props.label}</strong>
          {props.heldNote ? <span class="setting-note held-line" /> : null}
        </span>
        <span class="switch-control">
          <input type="checkbox" role="switch" disabled indeterminate />
          <span class="switch-track" aria-hidden="true" />
        </span>
      </label>
    );
  }
  const held = props.busy === true && !props.disabled;
  return (
    <label class={props.disabled ? "setting-row disabled" : held ? "setting-row busy" : "setting-row"}>
      <span class="setting-text">
        <strong class="setting-label">{props.label}</strong>
        {props.liveNote ? (
          <span class="setting-note" aria-live="polite">
            {props.note}
          </span>
        ) : props.note ? (
          <span class="setting-note">{props.note}</span>
        ) : null}
      </span>
      <span class={props.checked ? "switch-control on" : "switch-control"}>
        <input
          type="checkbox"
          role="switch"
          checked={props.checked}
          disabled={props.disabled}
          aria-disabled={held ? "true" : undefined}
          // A held switch does not move: the click is taken back before it changes anything.
          onClick={held ? (event) => event.preventDefault() : undefined}
          onChange={held ? undefined : props.onChange}
        />
        <span class="switch-track" aria-hidden="true">
          <span class="switch-knob" />
        </span>
      </span>
    </label>
  );
}
