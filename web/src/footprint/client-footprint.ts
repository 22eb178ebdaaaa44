// Everything that connecting this computer adds to it, as data compiled into
// the interface: the places in each AI application's folders, on the computer
// and in project folders, with their texts in both languages, and the facts on
// what is read, what is sent and how it all goes away. Nothing here is read
// from the computer; the side rail and the footprint sheet only show it.
import type { ActivationScope, ProviderId } from "../bridge/types";
import type { Locale } from "../i18n/translate";

export interface TextPair {
  readonly ru: string;
  readonly en: string;
}

export type FootprintSystem = "windows" | "macos";
export type PlaceKind =
  | "rules"
  | "skills"
  | "hooks"
  | "connections"
  | "settings"
  | "program"
  | "record"
  | "schedule"
  | "keys";
export type PlaceCondition = "terminal_connection" | "agent_work" | "project_folder" | "project_profiles";
export type PerSystem<T> = Readonly<Record<FootprintSystem, T>>;

interface RawPlace {
  readonly id: string;
  readonly kind: PlaceKind;
  readonly ownership: "part" | "whole";
  readonly path: PerSystem<string>;
  readonly scope?: ActivationScope;
  readonly condition?: PlaceCondition;
}

export interface FootprintPlace extends RawPlace {
  readonly what: TextPair;
  readonly when?: TextPair;
  readonly inScope?: TextPair;
}

interface RawApp {
  readonly id: ProviderId;
  readonly name: TextPair;
  readonly folders: PerSystem<readonly string[]>;
  readonly places: readonly RawPlace[];
}

export interface FootprintApp extends Omit<RawApp, "places"> {
  readonly places: readonly FootprintPlace[];
}

interface Facts {
  readonly codeFolders: readonly string[];
  readonly reads: readonly TextPair[];
  readonly notRead: readonly TextPair[];
  readonly sends: readonly TextPair[];
  readonly neverSends: readonly TextPair[];
  readonly removal: readonly TextPair[];
  readonly dataInService: TextPair;
}

export interface RawFootprintCatalog extends Facts {
  readonly version: 1;
  readonly apps: readonly RawApp[];
  readonly computer: readonly RawPlace[];
  readonly projects: readonly RawPlace[];
}

export interface FootprintCatalog extends Facts {
  readonly version: 1;
  readonly apps: readonly FootprintApp[];
  readonly computer: readonly FootprintPlace[];
  readonly projects: readonly FootprintPlace[];
}

/** The side of a pair for the interface language. */
export function pick(pair: TextPair, locale: Locale): string {
  return locale === "ru" ? pair.ru : pair.en;
}

const HOME = "%USERPROFILE%\\";

/** One place with the same path under the Windows profile folder and the macOS home. */
function home(
  id: string,
  kind: PlaceKind,
  ownership: "part" | "whole",
  relative: string,
  limit: { scope?: ActivationScope; condition?: PlaceCondition } = {},
): RawPlace {
  return {
    id,
    kind,
    ownership,
    path: { windows: HOME + relative.replaceAll("/", "\\"), macos: `~/${relative}` },
    ...limit,
  };
}

const ALL: { scope: ActivationScope } = { scope: "all_projects" };
const SELECTED: { scope: ActivationScope } = { scope: "selected_projects" };

function homeFolders(...relative: string[]): PerSystem<readonly string[]> {
  return {
    windows: relative.map((r) => HOME + r.replaceAll("/", "\\")),
    macos: relative.map((r) => `~/${r}`),
  };
}

const RAW: RawFootprintCatalog = {
  version: 1,
  apps: [
    {
      id: "claude",
      name: { ru: "Claude Code", en: "Claude Code" },
      folders: homeFolders(".claude/", ".claude.json", ".local/bin/"),
      places: [
        home("claude-rules", "rules", "part", ".claude/CLAUDE.md", ALL),
        home("claude-skills", "skills", "part", ".claude/skills/", ALL),
        home("claude-hooks", "hooks", "part", ".claude/settings.json", ALL),
        home("claude-connections", "connections", "part", ".claude.json"),
        home("claude-program", "program", "whole", ".claude/zentrik/", ALL),
        home("claude-record", "record", "whole", ".claude/zentrik-install.json", ALL),
        home("claude-mode", "program", "whole", ".local/bin/claude-mode"),
      ],
    },
    {
      id: "codex",
      name: { ru: "Codex", en: "Codex" },
      folders: homeFolders(".codex/"),
      places: [
        home("codex-rules", "rules", "part", ".codex/AGENTS.md", ALL),
        home("codex-skills", "skills", "part", ".codex/skills/", ALL),
        home("codex-hooks", "hooks", "part", ".codex/hooks.json", ALL),
        home("codex-connections", "connections", "part", ".codex/config.toml", ALL),
        home("codex-profiles", "settings", "whole", ".codex/{economy,balanced-economy,optimal}.config.toml", ALL),
        home("codex-program", "program", "whole", ".codex/zentrik/", ALL),
        home("codex-record", "record", "whole", ".codex/zentrik-install.json", ALL),
      ],
    },
    {
      id: "kimi",
      name: { ru: "Kimi Code", en: "Kimi Code" },
      folders: homeFolders(".kimi-code/", ".local/bin/"),
      places: [
        home("kimi-rules", "rules", "part", ".kimi-code/AGENTS.md", ALL),
        home("kimi-skills", "skills", "part", ".kimi-code/skills/", ALL),
        home("kimi-hooks", "hooks", "part", ".kimi-code/config.toml", ALL),
        home("kimi-connections", "connections", "part", ".kimi-code/mcp.json", ALL),
        home("kimi-program", "program", "whole", ".kimi-code/zentrik/", ALL),
        home("kimi-record", "record", "whole", ".kimi-code/zentrik-skills.json", ALL),
        home("kimi-mode", "program", "whole", ".local/bin/kimi-mode"),
      ],
    },
    {
      id: "opencode",
      name: { ru: "OpenCode", en: "OpenCode" },
      folders: homeFolders(".config/opencode/", ".local/bin/"),
      places: [
        home("opencode-program", "rules", "whole", ".config/opencode/zentrik/", ALL),
        home("opencode-skills", "skills", "part", ".config/opencode/skills/", ALL),
        home("opencode-plugin", "hooks", "whole", ".config/opencode/plugins/zentrik.js", ALL),
        home("opencode-connections", "connections", "part", ".config/opencode/opencode.json", ALL),
        home("opencode-record", "record", "whole", ".config/opencode/zentrik-skills.json", ALL),
        {
          id: "opencode-mode",
          kind: "program",
          ownership: "whole",
          path: { windows: `${HOME}.local\\bin\\opencode-mode.cmd`, macos: "~/.local/bin/opencode-mode" },
        },
      ],
    },
  ],
  computer: [
    home("computer-client", "program", "whole", ".zentrik/client/"),
    home("computer-keys", "keys", "whole", ".zentrik/agents/"),
    home("computer-releases", "program", "whole", ".zentrik/releases/"),
    {
      id: "computer-space",
      kind: "record",
      ownership: "whole",
      path: {
        windows: `${HOME}.zentrik\\organization-skills\\, projects\\, context-passports\\`,
        macos: "~/.zentrik/organization-skills/, projects/, context-passports/",
      },
    },
    {
      id: "computer-schedule",
      kind: "schedule",
      ownership: "whole",
      condition: "terminal_connection",
      path: {
        windows: "Task Scheduler: Halvenor Sync (<id>)",
        macos: "~/Library/LaunchAgents/com.halvenor.sync.<id>.plist",
      },
    },
    home("computer-agent-work", "schedule", "whole", ".zentrik/client/agent-work/", { condition: "agent_work" }),
    home("computer-activation", "program", "whole", ".zentrik/activation/", SELECTED),
  ],
  projects: [
    {
      id: "project-skills",
      kind: "skills",
      ownership: "part",
      condition: "project_folder",
      path: {
        windows: "<project>\\.claude\\skills\\, <project>\\.agents\\skills\\",
        macos: "<project>/.claude/skills/, <project>/.agents/skills/",
      },
    },
    {
      id: "project-grants",
      kind: "settings",
      ownership: "whole",
      condition: "project_profiles",
      path: { windows: "<project>\\.zentrik\\profile-grants\\", macos: "<project>/.zentrik/profile-grants/" },
    },
    {
      id: "project-activation",
      kind: "rules",
      ownership: "part",
      ...SELECTED,
      path: {
        windows:
          "<project>\\.claude\\, <project>\\.codex\\, <project>\\.agents\\skills\\, <project>\\.cursor\\, " +
          "<project>\\.opencode\\, <project>\\.kimi-code\\, <project>\\.agents\\plugins\\halvenor\\",
        macos:
          "<project>/.claude/, <project>/.codex/, <project>/.agents/skills/, <project>/.cursor/, " +
          "<project>/.opencode/, <project>/.kimi-code/, <project>/.agents/plugins/halvenor/",
      },
    },
  ],
  codeFolders: [
    "~/Desktop",
    "~/Documents",
    "~/Developer",
    "~/projects",
    "~/Projects",
    "~/src",
    "~/code",
    "~/Code",
    "~/dev",
    "~/repos",
    "~/work",
    "~/git",
    "~/GitHub",
    "~/source",
  ],
  reads: [
    {
      ru: "Файлы настроек ИИ-приложений из списка выше — чтобы добавить свои записи и не тронуть ваши.",
      en: "The AI apps' settings files listed above, to add its entries and leave yours alone.",
    },
    {
      ru: "Названия ваших навыков, подключений и хуков в этих приложениях, чтобы показать их на сайте. Содержимое не читается.",
      en: "The names of your skills, connections and hooks in those apps, to show them on the website. Their content is not read.",
    },
    {
      ru: "Адрес git-репозитория (remote) в папках с кодом ({codeFolders} и папки из настроек Codex и Claude Code) — только если вы разрешили агенту брать задачи или Halvenor работает только в выбранных проектах: так находится папка проекта.",
      en: "The git remote of code folders ({codeFolders} and the folders in the Codex and Claude Code settings), only when you let an agent take tasks or Halvenor works only in the selected projects: that is how the project's folder is found.",
    },
  ],
  notRead: [
    {
      ru: "Код, документы и другие файлы проектов — программа синхронизации их не открывает.",
      en: "Code, documents and other project files: the synchronization program does not open them.",
    },
  ],
  sends: [
    {
      ru: "Имя компьютера, систему и выбранные ИИ-приложения.",
      en: "The computer's name, its system and the chosen AI apps.",
    },
    {
      ru: "Что установлено: версии, число навыков, названия ваших навыков и подключений, события хуков — без содержимого.",
      en: "What is installed: versions, the number of skills, the names of your skills and connections and the hook events, with no content.",
    },
    {
      ru: "Итог каждой синхронизации: получилось или код ошибки.",
      en: "The outcome of each synchronization: done, or an error code.",
    },
    {
      ru: "Когда агент работает над задачей: адрес репозитория, ветку и коммит.",
      en: "While an agent works on a task: the repository address, the branch and the commit.",
    },
    {
      ru: "То, что ИИ-приложение само записывает в задачи и память, когда вы или агент так решили.",
      en: "What an AI app itself writes to tasks and memory when you or the agent decide to.",
    },
    {
      ru: "Только по вашему запросу на сайте: навык, который вы решили перенести в пространство.",
      en: "Only when you ask on the website: a skill you chose to move into your space.",
    },
  ],
  neverSends: [
    { ru: "Код и файлы проектов, пути к папкам.", en: "Code, project files and folder paths." },
    {
      ru: "Закрытые ключи и пароли: ключ каждого приложения остаётся на компьютере.",
      en: "Private keys and passwords: each app's key stays on the computer.",
    },
    {
      ru: "Команды хуков и тексты запросов, которые проходят через хуки.",
      en: "Hook commands and the prompts that pass through hooks.",
    },
  ],
  removal: [
    {
      ru: "В приложении Halvenor: «Отключить этот компьютер». Без приложения — в терминале: npx halvenor disconnect.",
      en: "In the Halvenor app: “Disconnect this computer”. Without the app, in a terminal: npx halvenor disconnect.",
    },
    {
      ru: "Убирается всё перечисленное: правила, навыки, хуки, подключения, программы и команды режимов, ключи приложений, фоновые задания и диспетчер. Ваш текст и ваши настройки в тех же файлах остаются.",
      en: "Everything listed goes: rules, skills, hooks, connections, programs and mode commands, the apps' keys, background jobs and the dispatcher. Your own text and settings in the same files stay.",
    },
    {
      ru: "Навык платформы, который вы меняли, не удаляется, а переносится в ~/.zentrik/backups/.",
      en: "A platform skill you edited is not deleted but moved to ~/.zentrik/backups/.",
    },
    {
      ru: "Остаются программа синхронизации и проверенные выпуски в ~/.zentrik/ — без ключей и данных пространства — и рабочие копии задач с несохранёнными изменениями. Чтобы убрать и их, удалите приложение и папку ~/.zentrik/.",
      en: "What stays: the synchronization program and the verified releases in ~/.zentrik/, with no keys or data of your space, and task worktrees with unsaved changes. To remove those too, delete the app and the ~/.zentrik/ folder.",
    },
  ],
  dataInService: {
    ru: "Память, задачи и проекты хранятся в вашем пространстве на сервере и при отключении компьютера не удаляются.",
    en: "Memory, tasks and projects are kept in your space on the server and are not deleted when a computer is disconnected.",
  },
};

/** Place texts; places that share a text share an entry. */
const PLACE_TEXTS: ReadonlyArray<readonly [readonly string[], TextPair]> = [
  [
    ["claude-rules", "codex-rules", "kimi-rules"],
    {
      ru: "Правила платформы, вашего пространства и проектов — отдельными блоками с отметкой zentrik. Ваш текст в файле не меняется.",
      en: "The rules of the platform, your space and its projects, as separate blocks marked zentrik. Your own text in the file is not changed.",
    },
  ],
  [
    ["claude-skills", "codex-skills", "kimi-skills", "opencode-skills"],
    {
      ru: "Навыки платформы и пространства — по папке на навык. Ваш навык с тем же именем не заменяется.",
      en: "Skills of the platform and of your space, one folder each. A skill of yours with the same name is not replaced.",
    },
  ],
  [
    ["claude-hooks"],
    {
      ru: "Хуки: в начале и в конце сеанса и при каждом запросе запускают скрипт платформы, который отмечает работу над задачей и напоминает сохранить решения. И две настройки: где навыки и где состояние этой проверки.",
      en: "Hooks that run a platform script when a session starts and ends and on every prompt: it records work on a task and reminds the agent to keep decisions. Plus two settings: where the skills are and where that check keeps its state.",
    },
  ],
  [
    ["claude-connections"],
    {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей в файле нет: подключение идёт через программу на этом компьютере. Если Halvenor работает только в выбранных проектах, подключения записываются только для их папок.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys: the connection goes through a program on this computer. When Halvenor works only in the selected projects, the connections are written for their folders only.",
    },
  ],
  [
    ["claude-program"],
    {
      ru: "Скрипты хуков, режимы работы и каталог агентов платформы.",
      en: "Hook scripts, work modes and the platform's catalog of agents.",
    },
  ],
  [
    ["claude-record", "codex-record"],
    {
      ru: "Запись о том, какая версия и какие навыки установлены.",
      en: "A record of the installed version and skills.",
    },
  ],
  [
    ["claude-mode"],
    {
      ru: "Команда claude-mode: запускает Claude Code в выбранном режиме работы.",
      en: "The claude-mode command: starts Claude Code in a chosen work mode.",
    },
  ],
  [
    ["codex-hooks"],
    {
      ru: "Хуки: при каждом запросе и в конце ответа запускают скрипты платформы — отметить работу над задачей и напомнить сохранить решения.",
      en: "Hooks that run platform scripts on every prompt and when an answer ends: to record work on a task and to remind the agent to keep decisions.",
    },
  ],
  [
    ["codex-connections"],
    {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей задач, памяти и контекста в файле нет. Остальные настройки Codex не меняются.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys to tasks, memory or context. Codex's other settings are not changed.",
    },
  ],
  [
    ["codex-profiles"],
    {
      ru: "Профили трёх режимов работы: экономного, сбалансированного и полного.",
      en: "Profiles of the three work modes: economy, balanced and full.",
    },
  ],
  [
    ["codex-program"],
    { ru: "Скрипты хуков и каталог агентов платформы.", en: "Hook scripts and the platform's catalog of agents." },
  ],
  [
    ["kimi-hooks"],
    {
      ru: "Хуки — один блок с отметкой zentrik: в начале сеанса, при каждом запросе и в конце ответа запускают проверку платформы. Остальные настройки Kimi не меняются.",
      en: "Hooks in one block marked zentrik: they run a platform check when a session starts, on every prompt and when an answer ends. Kimi's other settings are not changed.",
    },
  ],
  [
    ["kimi-connections"],
    {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов и инструменты, которые вы выбрали на сайте. Ключей в файле нет.",
      en: "Connections (MCP) to tasks, memory and project context, and the tools you chose on the website. The file holds no keys.",
    },
  ],
  [
    ["kimi-program"],
    {
      ru: "Скрипты, режимы работы и каталог агентов платформы.",
      en: "Scripts, work modes and the platform's catalog of agents.",
    },
  ],
  [
    ["kimi-record", "opencode-record"],
    { ru: "Запись о том, какие навыки установлены.", en: "A record of the installed skills." },
  ],
  [
    ["kimi-mode"],
    {
      ru: "Команда kimi-mode: запускает Kimi Code в выбранном режиме работы.",
      en: "The kimi-mode command: starts Kimi Code in a chosen work mode.",
    },
  ],
  [
    ["opencode-program"],
    {
      ru: "Правила платформы и пространства, скрипты, режимы работы и каталог агентов.",
      en: "The rules of the platform and your space, scripts, work modes and the platform's catalog of agents.",
    },
  ],
  [
    ["opencode-plugin"],
    {
      ru: "Модуль платформы: отмечает работу над задачей и напоминает сохранить решения.",
      en: "The platform's plugin: it records work on a task and reminds the agent to keep decisions.",
    },
  ],
  [
    ["opencode-connections"],
    {
      ru: "Подключения (MCP) к задачам, памяти и контексту проектов, инструменты, которые вы выбрали на сайте, и ссылка на правила платформы. Ключей в файле нет.",
      en: "Connections (MCP) to tasks, memory and project context, the tools you chose on the website, and a link to the platform's rules. The file holds no keys.",
    },
  ],
  [
    ["opencode-mode"],
    {
      ru: "Команда opencode-mode: запускает OpenCode в выбранном режиме работы.",
      en: "The opencode-mode command: starts OpenCode in a chosen work mode.",
    },
  ],
  [
    ["computer-client"],
    {
      ru: "Программа синхронизации и её записи: когда прошла последняя синхронизация и к какому пространству подключён компьютер.",
      en: "The synchronization program and its records: when the last synchronization ran and which space the computer is connected to.",
    },
  ],
  [
    ["computer-keys"],
    {
      ru: "Ключ каждого ИИ-приложения. Закрытая часть ключа не покидает компьютер, на сервер уходит только открытая.",
      en: "A key for each AI app. The private part never leaves the computer; only the public part goes to the server.",
    },
  ],
  [
    ["computer-releases"],
    {
      ru: "Проверенные выпуски платформы, из которых ставятся навыки и правила.",
      en: "Verified platform releases the skills and rules are installed from.",
    },
  ],
  [
    ["computer-space"],
    {
      ru: "Записи о навыках пространства и сведения о проектах для ИИ-приложений.",
      en: "Records of your space's skills and project details for the AI apps.",
    },
  ],
  [
    ["computer-schedule"],
    {
      ru: "Фоновая синхронизация раз в час. Если компьютер подключало приложение Halvenor, её запускает само приложение и этого задания нет.",
      en: "Background synchronization once an hour. When the Halvenor app connected the computer, the app runs it itself and there is no such job.",
    },
  ],
  [
    ["computer-agent-work"],
    {
      ru: "Диспетчер, который передаёт готовые задачи агенту ИИ-приложения, его фоновое задание и рабочие копии (git worktree) для задач. Ваша папка проекта не меняется.",
      en: "The dispatcher that hands ready tasks to an AI app's agent, its background job and the worktrees (git worktree) for tasks. Your project folder itself is not changed.",
    },
  ],
  [
    ["computer-activation"],
    {
      ru: "Копия правил, навыков, хуков и подключений платформы, из которой их получают выбранные проекты (ИИ-приложения эту папку не читают), и записи о том, что получила каждая папка проекта.",
      en: "A copy of the platform's rules, skills, hooks and connections the selected projects get theirs from (the AI apps do not read this folder), and records of what each project folder got.",
    },
  ],
  [
    ["project-skills"],
    {
      ru: "Навыки, назначенные проекту в пространстве. Их папки добавляются в .git/info/exclude, поэтому в коммиты они не попадают.",
      en: "Skills assigned to the project in your space. Their folders are added to .git/info/exclude, so they never get into commits.",
    },
  ],
  [
    ["project-grants"],
    {
      ru: "Разрешения профилей проекта, тоже исключены из git.",
      en: "Permissions of the project's profiles, also excluded from git.",
    },
  ],
  [
    ["project-activation"],
    {
      ru: "Правила, навыки, хуки и подключения платформы в том виде, в каком их читает в папке проекта каждое ИИ-приложение. Всё добавляется в .git/info/exclude и в коммиты не попадает; файлы, которые хранятся в git, не меняются, а подключения с токеном в папку не записываются.",
      en: "The platform's rules, skills, hooks and connections in the form each AI app reads in a project folder. Everything is added to .git/info/exclude and never gets into commits; files tracked by git are not changed, and connections with a token are never written into the folder.",
    },
  ],
];

export const PLACE_WORDS: Readonly<Record<string, TextPair>> = Object.fromEntries(
  PLACE_TEXTS.flatMap(([ids, pair]) => ids.map((id) => [id, pair] as const)),
);

export const LIMIT_WORDS: Readonly<Record<PlaceCondition | ActivationScope, TextPair>> = {
  terminal_connection: {
    ru: "только при подключении из терминала",
    en: "only when the computer was connected from the terminal",
  },
  agent_work: {
    ru: "только если на сайте вы разрешили агенту брать готовые задачи",
    en: "only when you let an agent take ready tasks on the website",
  },
  project_folder: { ru: "только в папках, которые вы связали с проектом", en: "only in folders you matched to a project" },
  project_profiles: { ru: "только если у проекта есть профили", en: "only when the project has profiles" },
  all_projects: { ru: "только если Halvenor работает во всех проектах", en: "only when Halvenor works in every project" },
  selected_projects: { ru: "только в выбранных проектах", en: "only in the selected projects" },
};

const CODE_FOLDERS_MARKER = "{codeFolders}";

/**
 * Joins the texts into the raw catalog. A place without a text is a fault of
 * the build, and the interface refuses to start with it rather than show a
 * place that nobody explained.
 */
export function loadFootprintCatalog(
  raw: RawFootprintCatalog,
  words: Readonly<Record<string, TextPair>>,
): FootprintCatalog {
  const join = (place: RawPlace): FootprintPlace => {
    if (!Object.hasOwn(words, place.id)) throw new Error(`client-footprint: no words for the place ${place.id}`);
    return {
      ...place,
      what: words[place.id],
      ...(place.condition ? { when: LIMIT_WORDS[place.condition] } : {}),
      ...(place.scope ? { inScope: LIMIT_WORDS[place.scope] } : {}),
    };
  };
  const folders = raw.codeFolders.join(", ");
  const fill = (text: string) => text.split(CODE_FOLDERS_MARKER).join(folders);
  return {
    ...raw,
    apps: raw.apps.map((app) => ({ ...app, places: app.places.map(join) })),
    computer: raw.computer.map(join),
    projects: raw.projects.map(join),
    reads: raw.reads.map((pair) => ({ ru: fill(pair.ru), en: fill(pair.en) })),
  };
}

export const RAW_FOOTPRINT_CATALOG = RAW;
export const FOOTPRINT_CATALOG: FootprintCatalog = loadFootprintCatalog(RAW, PLACE_WORDS);

/** Whether `path` lies in `folder`: a folder ends in a separator, anything else names one file. */
export function folderContains(folder: string, path: string): boolean {
  const last = folder.slice(-1);
  if (last === "/" || last === "\\") return path.startsWith(folder) || path === folder.slice(0, -1);
  return path === folder;
}

/** The catalog as it stands under one activation scope. */
export function footprintForScope(
  scope: ActivationScope,
  catalog: FootprintCatalog = FOOTPRINT_CATALOG,
): FootprintCatalog {
  const kept = (place: FootprintPlace) => place.scope === undefined || place.scope === scope;
  const apps = catalog.apps.flatMap((app) => {
    const places = app.places.filter(kept);
    if (places.length === 0) return [];
    const holding = (system: FootprintSystem) =>
      app.folders[system].filter((folder) => places.some((p) => folderContains(folder, p.path[system])));
    return [{ ...app, folders: { windows: holding("windows"), macos: holding("macos") }, places }];
  });
  return {
    ...catalog,
    apps,
    computer: catalog.computer.filter(kept),
    projects: catalog.projects.filter(kept),
  };
}

/** The catalog's entries for the ticked applications, in the catalog's order. */
export function footprintAppsFor(
  providers: readonly ProviderId[],
  catalog: FootprintCatalog,
): readonly FootprintApp[] {
  return catalog.apps.filter((app) => providers.includes(app.id));
}

/** The system a web view's user agent names. */
export type AgentSystem = FootprintSystem | "linux";

/**
 * The one rule for reading the system off a user agent: a Windows agent is
 * Windows, one naming Linux (WebKitGTK's "X11; Linux", not Android) is Linux,
 * and every other agent counts as macOS.
 */
export function agentSystemForUserAgent(userAgent: string): AgentSystem {
  const agent = userAgent.toLowerCase();
  if (agent.includes("windows")) return "windows";
  if (agent.includes("linux") && !agent.includes("android")) return "linux";
  return "macos";
}

/**
 * The path column for a web view's user agent. Only a Windows agent names
 * Windows; every other agent, WebKitGTK's "X11; Linux" one included, gets the
 * home-folder column.
 */
export function systemForUserAgent(userAgent: string): FootprintSystem {
  return agentSystemForUserAgent(userAgent) === "windows" ? "windows" : "macos";
}

const AGENT = typeof navigator === "undefined" ? "" : navigator.userAgent;
const SYSTEM: FootprintSystem = systemForUserAgent(AGENT);
const AGENT_SYSTEM: AgentSystem = agentSystemForUserAgent(AGENT);

/** The system of this page's agent, read once when the script loads. */
export function agentSystem(): AgentSystem {
  return AGENT_SYSTEM;
}

/** The column chosen once, when the script loads. */
export function footprintSystem(): FootprintSystem {
  return SYSTEM;
}
