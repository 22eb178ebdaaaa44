// What the sync status panel shows: pure decisions over the overview and the
// connection check, and the texts that explain a failure.
import type { AppCheck, ConnectionCheck, SyncOverview } from "../bridge/types";
import { compareRfc3339, formatDateTime } from "../i18n/datetime";
import { appCount } from "../i18n/plural";
import type { Locale, Translate } from "../i18n/translate";
import { appName } from "./appNames";

/** The part of the connection check state that the panel's display reads. */
export interface CheckView {
  check: ConnectionCheck | null;
  checking: boolean;
  supported: boolean;
  error: string | null;
}

export interface SyncFacts {
  running: boolean;
  broken: boolean;
  notInstalled: boolean;
  stale: boolean;
}

/** Whether `check` predates the last successful sync, or either date cannot be read. */
export function isStale(sync: SyncOverview, check: ConnectionCheck | null): boolean {
  if (!check || sync.state !== "succeeded" || typeof sync.completedAt !== "string") return false;
  const order = typeof check.checkedAt === "string" ? compareRfc3339(check.checkedAt, sync.completedAt) : null;
  return order === null || order < 0;
}

export function syncFacts(sync: SyncOverview, check: ConnectionCheck | null): SyncFacts {
  const running = sync.state === "running";
  return {
    running,
    broken: !running && (sync.state === "failed" || sync.state === "interrupted"),
    notInstalled: !running && sync.installed === false && sync.state !== "failed",
    stale: isStale(sync, check),
  };
}

const isOk = (status: unknown) => status === "ok";

export function failingApps(check: ConnectionCheck | null): AppCheck[] {
  return check ? check.apps.filter((app) => !isOk(app.status)) : [];
}

export function workingApps(check: ConnectionCheck | null): AppCheck[] {
  return check ? check.apps.filter((app) => isOk(app.status)) : [];
}

/** Whether the check's details stand under the first row. */
export function detailsShown(facts: SyncFacts, view: CheckView): boolean {
  return view.check !== null && !view.checking && !facts.running && view.error === null && !facts.stale;
}

export type StatusRow = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10;

/** The first row of the panel's table that applies. */
export function chooseRow(facts: SyncFacts, view: CheckView): StatusRow {
  if (facts.running) return 1;
  if (facts.broken) return 2;
  if (facts.notInstalled) return 3;
  if (view.checking || (facts.stale && view.error === null)) return 4;
  if (view.error !== null) return 5;
  if (view.check) {
    if (failingApps(view.check).length > 0) return 6;
    return view.check.apps.length > 0 ? 7 : 8;
  }
  return view.supported ? 9 : 10;
}

export type Tone = "neutral" | "problem" | "ok";

export interface RowText {
  tone: Tone;
  title: string;
  explanation: string | null;
}

export function rowText(t: Translate, locale: Locale, row: StatusRow, sync: SyncOverview, view: CheckView): RowText {
  const date = (time: string | null | undefined) => formatDateTime(locale, time);
  switch (row) {
    case 1:
      return {
        tone: "neutral",
        title: sync.installed ? t("Синхронизируем навыки и подключения…") : t("Устанавливаем синхронизацию…"),
        explanation: null,
      };
    case 2:
      return sync.state === "failed"
        ? {
            tone: "problem",
            title: t("Синхронизация не удалась {0}", date(sync.completedAt)),
            explanation: t(
              "{0}. Повторите синхронизацию: она доведёт настройку до конца.",
              syncFailureText(t, sync.stage, sync.reason),
            ),
          }
        : {
            tone: "problem",
            title: t("Прошлая синхронизация прервалась"),
            explanation: t("Запустите синхронизацию ещё раз: она доведёт настройку до конца."),
          };
    case 3:
      return {
        tone: "neutral",
        title: t("Синхронизация ещё не установлена"),
        explanation: t("Приложение скачает синхронизацию и настроит навыки и подключения на этом компьютере."),
      };
    case 4:
      return {
        tone: "neutral",
        title: t("Проверяем ИИ-приложения…"),
        explanation: t("Запускаем их подключения так же, как это делают агенты. Обычно это меньше минуты."),
      };
    case 5:
      return { tone: "problem", title: t("Не удалось проверить подключения"), explanation: null };
    case 6: {
      const all = view.check?.apps.length ?? 0;
      return {
        tone: "problem",
        title: t(
          "Не всё работает: {0} из {1} {2}",
          failingApps(view.check).length,
          all,
          all === 1 ? t("приложения") : t("приложений"),
        ),
        explanation: null,
      };
    }
    case 7:
      return {
        tone: "ok",
        title: [t("Всё работает"), appCount(t, view.check?.apps.length ?? 0)].join(" · "),
        explanation: null,
      };
    case 8:
      return {
        tone: "neutral",
        title: t("ИИ-приложения ещё не подключены"),
        explanation: t("Нажмите «Синхронизировать сейчас»: приложение подключит их и проверит."),
      };
    case 9:
      return {
        tone: "neutral",
        title:
          sync.state === "succeeded"
            ? t("Синхронизировано {0}", date(sync.completedAt))
            : t("Синхронизация ещё не запускалась"),
        explanation: null,
      };
    case 10:
      return {
        tone: "neutral",
        title: t("Проверка придёт с обновлением синхронизации"),
        explanation: t("Обновление установится само. После него нажмите «Синхронизировать сейчас»."),
      };
  }
}

/** The facts line under the title, or null when no part applies. */
export function factsLine(t: Translate, locale: Locale, sync: SyncOverview, facts: SyncFacts, title: string): string | null {
  const date = (time: string | null | undefined) => formatDateTime(locale, time);
  const parts: string[] = [];
  if (!facts.running && !facts.broken && sync.state === "succeeded" && !title.startsWith(t("Синхронизировано"))) {
    parts.push(t("Синхронизировано {0}", date(sync.completedAt)));
  }
  if (facts.broken && sync.lastSuccessAt) parts.push(t("Последний успех {0}", date(sync.lastSuccessAt)));
  if (!facts.running && sync.owner === "companion" && sync.nextRunAt) {
    parts.push(t("Следующая синхронизация {0}", date(sync.nextRunAt)));
  }
  if (sync.owner === "legacy") {
    parts.push(t("Сейчас синхронизацию запускает прежняя фоновая задача — приложение заберёт её само"));
  }
  return parts.length > 0 ? parts.join(" · ") : null;
}

export interface StatusButton {
  label: string;
  action: "sync" | "restore";
  disabled: boolean;
}

export function statusButton(t: Translate, facts: SyncFacts, checking: boolean): StatusButton {
  if (facts.broken) return { label: t("Восстановить синхронизацию"), action: "restore", disabled: false };
  return {
    label: facts.notInstalled ? t("Настроить синхронизацию") : t("Синхронизировать сейчас"),
    action: "sync",
    disabled: facts.running || checking,
  };
}

// Failure texts of a failed sync.

export const COMPANION_FAILURE_TEXTS: Readonly<Record<string, string>> = {
  runtime_connection_unavailable:
    "Не удалось связаться с сервером синхронизации. Проверьте интернет, VPN и фаервол: приложению нужен доступ в интернет",
  runtime_server_error: "Сервер синхронизации ответил ошибкой. Если ошибка не проходит больше часа, напишите в поддержку",
  runtime_verification_failed: "Проверка обновления синхронизации не пройдена. Установите свежую версию приложения с сайта",
  runtime_installation_failed:
    "Не удалось установить синхронизацию на этом компьютере. Если ошибка повторится, установите свежую версию приложения с сайта",
  credential_unavailable: "Не удалось прочитать сохранённое подключение компьютера",
  trust_changed:
    "Проверка безопасности обновления не пройдена: ключ подписи изменился. Установите свежую версию приложения с сайта",
  trust_unknown:
    "Проверка безопасности обновления не пройдена: приложение не знает новый ключ подписи. Установите свежую версию приложения с сайта",
  install_failed:
    "Первая установка синхронизации не завершилась. Если ошибка повторится, установите свежую версию приложения с сайта",
  sync_start_failed: "Не удалось запустить синхронизацию",
  apps_need_update:
    "Для выбранных приложений нужна новая версия синхронизации. Она придёт с обновлением; пока выберите Codex или Claude Code",
};

export const STAGE_TEXTS: Readonly<Record<string, string>> = {
  mcp_preflight: "не удалось получить подключения памяти и контекста",
  signed_release: "не удалось скачать или проверить обновление синхронизации",
  client_runtime: "не удалось обновить синхронизацию на этом компьютере",
  command_claim: "не удалось получить команду от Halvenor",
  provider_installation: "установка приложений не завершилась",
  mcp_configuration: "не удалось настроить память и контекст для приложений",
  managed_mcp_configuration: "не удалось настроить внешние инструменты",
  collaboration_channel: "не удалось подключить канал задач к ИИ-приложениям",
  app_agent_channels: "не удалось подключить ИИ-приложения к задачам, памяти и контексту",
  scheduled_task: "не удалось настроить фоновую проверку",
  project_activation: "не удалось включить Halvenor в выбранных проектах",
  report: "сервер не подтвердил результат синхронизации",
};

export const COMPOSITE_SERVICES: Readonly<Record<string, string>> = {
  agentMemory: "Сервис памяти",
  projectContext: "Сервис контекста проектов",
};

export const COMPOSITE_STEPS: Readonly<Record<string, string>> = {
  credential: "при получении ключа доступа",
  initialize: "при подключении",
};

// The outcome itself holds "_", so the whole reason is matched at once.
const COMPOSITE = /^(agentMemory|projectContext)_(credential|initialize)_(?:http_(\d{3})|(timeout|network|invalid))$/;

const own = (table: Readonly<Record<string, string>>, key: unknown): key is string =>
  typeof key === "string" && Object.hasOwn(table, key);

function upperFirst(text: string): string {
  const [first = "", ...rest] = [...text];
  return first.toUpperCase() + rest.join("");
}

export function syncFailureText(t: Translate, stage: string | null | undefined, reason: string | null | undefined): string {
  if (stage === "companion" && own(COMPANION_FAILURE_TEXTS, reason)) return t(COMPANION_FAILURE_TEXTS[reason]);
  if (reason === "client_runtime_probe_failed") return t("Новая версия синхронизации не запустилась, работает прежняя");
  const composite = typeof reason === "string" ? COMPOSITE.exec(reason) : null;
  if (composite) {
    const [, service, step, digits, outcome] = composite;
    const name = t(COMPOSITE_SERVICES[service]);
    const phrase = t(COMPOSITE_STEPS[step]);
    if (digits !== undefined) return t("{0} не принял запрос {1} (код {2})", name, phrase, digits);
    if (outcome === "timeout") return t("{0} не ответил вовремя {1}", name, phrase);
    if (outcome === "network") return t("{0} недоступен по сети {1}", name, phrase);
    return t("{0} вернул некорректный ответ {1}", name, phrase);
  }
  if (own(STAGE_TEXTS, stage)) return upperFirst(t(STAGE_TEXTS[stage]));
  return t("Синхронизация завершилась ошибкой");
}

// Reason texts of a connection check.

export const CHECK_REASON_TEXTS: Readonly<Record<string, string>> = {
  entry_missing: "Подключение не записано в настройки приложения. Нажмите «Синхронизировать сейчас».",
  entry_not_bridge: "Подключено по старой схеме. Нажмите «Синхронизировать сейчас» — подключение обновится.",
  config_missing:
    "Настройки приложения не найдены: похоже, оно ещё ни разу не запускалось на этом компьютере. Откройте его и нажмите «Синхронизировать сейчас».",
  config_unreadable:
    "Не удалось прочитать настройки приложения. Проверьте, что файл настроек не повреждён, и нажмите «Синхронизировать сейчас».",
  timeout: "Сервис не ответил вовремя. Проверьте интернет и нажмите «Синхронизировать сейчас».",
  bridge_not_started: "Программа подключения не запустилась. Нажмите «Синхронизировать сейчас» — она установится заново.",
  bridge_stopped: "Программа подключения остановилась без ответа. Нажмите «Синхронизировать сейчас».",
  mcp_endpoint_unreachable: "Нет связи с Halvenor. Проверьте интернет и нажмите «Синхронизировать сейчас».",
  control_plane_unreachable: "Нет связи с Halvenor. Проверьте интернет и нажмите «Синхронизировать сейчас».",
  app_agent_paused:
    "Владелец пространства приостановил доступ для этого приложения. Возобновить его можно в карточке компьютера на сайте.",
  app_agent_revoked: "Владелец пространства отозвал доступ для этого приложения.",
  app_agent_other_connection: "Приложение подключено под другой учётной записью. Нажмите «Синхронизировать сейчас».",
  app_agent_not_registered: "Приложение ещё не подключено к пространству. Нажмите «Синхронизировать сейчас».",
  app_agent_key_changed:
    "Ключ приложения на этом компьютере изменился. Нажмите «Синхронизировать сейчас» — он зарегистрируется заново.",
  selected_projects_only:
    "У чата нет папок проектов, а Halvenor на этом компьютере работает только в выбранных проектах. Чтобы подключить чат, выберите «Во всех проектах» в карточке компьютера на сайте.",
  no_project_folder:
    "Halvenor пока не работает ни в одной папке проекта. Отметьте проекты в карточке компьютера на сайте и нажмите «Синхронизировать сейчас».",
  work_sessions_not_sent:
    "Последнюю попытку передать сведения о чате не удалось завершить. Нажмите «Синхронизировать сейчас»; если ошибка повторится, напишите в поддержку.",
};

export const FOLDER_REASON_TEXTS: Readonly<Record<string, string>> = {
  config_missing: "в папке проекта нет подключений Halvenor. Нажмите «Синхронизировать сейчас».",
  entry_missing: "в папке проекта нет подключений Halvenor. Нажмите «Синхронизировать сейчас».",
  config_unreadable: "не удалось прочитать настройки приложения в папке проекта. Проверьте, что файл не повреждён.",
  untrusted:
    "Codex читает подключения проекта, только когда вы доверяете проекту: откройте папку в Codex и подтвердите доверие.",
};

const HTTP_REASON = /http_(\d{3})$/;

function codeSuffix(t: Translate, reason: string | null | undefined): string {
  return typeof reason === "string" && reason !== "" ? t(" (код {0})", reason) : "";
}

export function checkReasonText(t: Translate, reason: string | null | undefined, message: unknown): string {
  if (own(CHECK_REASON_TEXTS, reason)) return t(CHECK_REASON_TEXTS[reason]);
  const http = typeof reason === "string" ? HTTP_REASON.exec(reason) : null;
  if (http) {
    return t(
      "Сервис ответил ошибкой (код {0}). Нажмите «Синхронизировать сейчас»; если не пройдёт — напишите в поддержку.",
      http[1],
    );
  }
  if (typeof message === "string" && message !== "") return message;
  return t("Не удалось проверить{0}. Нажмите «Синхронизировать сейчас».", codeSuffix(t, reason));
}

export function folderReasonText(t: Translate, reason: string | null | undefined): string {
  if (own(FOLDER_REASON_TEXTS, reason)) return t(FOLDER_REASON_TEXTS[reason]);
  return t("не удалось проверить{0}. Нажмите «Синхронизировать сейчас».", codeSuffix(t, reason));
}

export const SERVICE_LABELS: Readonly<Record<string, string>> = {
  collaboration: "Задачи",
  agentMemory: "Память",
  projectContext: "Контекст проектов",
};

export function serviceLabel(t: Translate, service: string): string {
  return own(SERVICE_LABELS, service) ? t(SERVICE_LABELS[service]) : service;
}

/** The project's name from the services of every app, else its id, else "проект". */
export function projectName(check: ConnectionCheck, projectId: string | null | undefined): string {
  if (typeof projectId !== "string") return "проект";
  for (const app of check.apps) {
    for (const service of app.services) {
      const found = (service.projects ?? []).find((project) => project.id === projectId);
      if (found) return typeof found.name === "string" ? found.name : projectId;
    }
  }
  return projectId;
}

/** The lines under a failing app's name. */
export function failingAppLines(t: Translate, app: AppCheck, check: ConnectionCheck): string[] {
  const services = app.services.filter((service) => !isOk(service.status));
  const folders = (app.projects ?? []).filter((folder) => !isOk(folder.status));
  const chat = app.workSessions?.status === "failed";
  if (services.length === 0 && folders.length === 0 && !chat) return [checkReasonText(t, app.reason, null)];
  const lines = services.map((service) => {
    const label = typeof service.service === "string" && service.service !== "" ? `${serviceLabel(t, service.service)}: ` : "";
    return label + checkReasonText(t, service.reason, service.message);
  });
  if (chat) {
    lines.push(
      app.workSessions?.code === "network_unreachable"
        ? t(
            "Последняя попытка передать сведения о чате не удалась из-за сети. Проверьте интернет; следующая отправка повторится при работе в чате.",
          )
        : t(CHECK_REASON_TEXTS.work_sessions_not_sent),
    );
  }
  for (const folder of folders) {
    lines.push(`«${projectName(check, folder.projectId)}»: ${folderReasonText(t, folder.reason)}`);
  }
  return lines;
}

/** The working apps' names joined by ", ". */
export function workingNames(t: Translate, check: ConnectionCheck | null): string {
  return workingApps(check)
    .map((app) => appName(t, app.provider))
    .join(", ");
}
