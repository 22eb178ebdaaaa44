import type { ComponentChildren } from "preact";

/** A clickable row with a label, an optional note and a switch on the right. */
export function SwitchRow(props: {
  label: string;
  note?: ComponentChildren;
  checked: boolean;
  disabled: boolean;
  onChange: () => void;
}) {
  return (
    <label class={props.disabled ? "setting-row disabled" : "setting-row"}>
      <span class="setting-text">
        <strong class="setting-label">{props.label}</strong>
        {props.note ? <span class="setting-note">{props.note}</span> : null}
      </span>
      <span class={props.checked ? "switch-control on" : "switch-control"}>
        <input
          type="checkbox"
          role="switch"
          checked={props.checked}
          disabled={props.disabled}
          onChange={props.onChange}
        />
        <span class="switch-track" aria-hidden="true">
          <span class="switch-knob" />
        </span>
      </span>
    </label>
  );
}
