import { useLocale } from "../i18n/locale";
import type { ActivationScope, ProviderId } from "../bridge/types";
import { CheckIcon, ExternalLinkIcon, MonitorIcon, SpinnerIcon } from "../ui/icons";

/** The applications offered by the form, in their fixed order; names are not translated. */
export const PROVIDER_TILES: ReadonlyArray<readonly [ProviderId, string]> = [
  ["codex", "Codex"],
  ["claude", "Claude Code"],
  ["kimi", "Kimi"],
  ["opencode", "OpenCode"],
];

export const SCOPE_OPTIONS: ReadonlyArray<readonly [ActivationScope, string]> = [
  ["all_projects", "Во всех проектах"],
  ["selected_projects", "Только в выбранных"],
];

export const NAME_MAX_LENGTH = 200;

export interface SetupFormProps {
  busy: boolean;
  displayName: string;
  onDisplayName: (name: string) => void;
  providers: readonly ProviderId[];
  onToggleProvider: (id: ProviderId) => void;
  activationScope: ActivationScope;
  onActivationScope: (scope: ActivationScope) => void;
  onStart: () => void;
}

export function SetupForm(props: SetupFormProps) {
  const { t } = useLocale();
  return (
    <form
      class="setup-form"
      onSubmit={(event) => {
        event.preventDefault();
        // While busy the button only looks unavailable (it keeps its focus), so Enter still submits.
        if (!props.busy) props.onStart();
      }}
    >
      <div class="panel-heading">
        <MonitorIcon size={22} />
        <div>
          <h2 tabIndex={-1}>{t("Добавить компьютер")}</h2>
          <p>{t("Настройка займёт меньше минуты.")}</p>
        </div>
      </div>

      <label class="field">
        <span>{t("Название компьютера")}</span>
        <input
          type="text"
          name="displayName"
          value={props.displayName}
          maxLength={NAME_MAX_LENGTH}
          autoComplete="off"
          placeholder={t("Например, Рабочий ноутбук")}
          onInput={(event) => props.onDisplayName(event.currentTarget.value)}
        />
      </label>

      <fieldset class="choice-group">
        <legend>{t("Приложения для подключения")}</legend>
        <div class="provider-grid">
          {PROVIDER_TILES.map(([id, label]) => {
            const selected = props.providers.includes(id);
            return (
              <label key={id} class={selected ? "provider-option selected" : "provider-option"}>
                <input
                  type="checkbox"
                  class="visually-hidden"
                  name="providers"
                  value={id}
                  checked={selected}
                  onChange={() => props.onToggleProvider(id)}
                />
                <span class="provider-check" aria-hidden="true">
                  {selected ? <CheckIcon size={14} /> : null}
                </span>
                <span>{label}</span>
              </label>
            );
          })}
        </div>
      </fieldset>

      <fieldset class="choice-group">
        <legend>{t("Где работает Halvenor")}</legend>
        <div class="provider-grid scope-grid" role="radiogroup">
          {SCOPE_OPTIONS.map(([value, label]) => {
            const selected = props.activationScope === value;
            return (
              <label key={value} class={selected ? "provider-option selected" : "provider-option"}>
                <input
                  type="radio"
                  class="visually-hidden"
                  name="activationScope"
                  value={value}
                  checked={selected}
                  onChange={() => props.onActivationScope(value)}
                />
                <span class="provider-check" aria-hidden="true">
                  {selected ? <CheckIcon size={14} /> : null}
                </span>
                <span>{t(label)}</span>
              </label>
            );
          })}
        </div>
      </fieldset>

      <button type="submit" class="primary-button" aria-disabled={props.busy ? "true" : undefined}>
        {props.busy ? <SpinnerIcon size={17} /> : <ExternalLinkIcon size={17} />}
        {props.busy ? t("Создаём защищённый запрос") : t("Подключить через браузер")}
      </button>
      <p class="form-hint">
        {props.activationScope === "selected_projects"
          ? t("Проекты отметите в карточке компьютера после подключения.")
          : t("После подтверждения вы вернётесь в приложение.")}
      </p>
    </form>
  );
}
