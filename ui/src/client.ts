// The page's client of one computer: one method per engine operation, the studio commands
// the page calls directly, the call counts the probe mode reads, and the sentences with
// which the workbench shows a refusal. Every view talks to the rest of the system here.
import { createContext } from "preact";
import { invoke, refusalOf, type Refusal } from "./ipc";

/// How a method's positional arguments become the fields of `args`:
///   "name"          the next argument (undefined becomes null)
///   "name=JSON"     the next argument, or the default when undefined
///   "name?"         the next argument, left out when undefined
///   "name:JSON"     always this value, takes no argument
///   "..."           the next argument is an object whose fields are added
type FieldSpec = string;
interface MethodSpec {
  op: string;
  fields: FieldSpec[];
  /// Always this computer, whatever the client's computer.
  here?: boolean;
}

const M = (op: string, fields: FieldSpec[] = [], here = false): MethodSpec => ({ op, fields, here });

/// The workbench's operations, as the page sends them.
export const METHODS = {
  projects: M("projects", ["include_hidden=false"]),
  sessions: M("sessions", ["project_id", "include_automated=false"]),
  session: M("session", ["id"]),
  programRuns: M("program_runs", ["project_id"]),
  programRunsShow: M("program_runs_show", ["project_id", "ids", "shown"]),
  programRunsDescribe: M("program_runs_describe", ["project_id"]),
  messages: M("messages", ["id", "limit", "before?"]),
  messagesFrom: M("messages", ["id", "from"]),
  attention: M("attention"),
  search: M("search", ["query"]),
  renameSession: M("rename_session", ["id", "title"]),
  archiveSession: M("archive_session", ["id", "archived"]),
  markSeen: M("mark_seen", ["id"]),
  archiveProject: M("project_archive", ["id", "archived"]),
  hideProject: M("project_hide", ["id", "hidden"]),
  tidyProjects: M("projects_tidy", ["by", "before_ms", "act"]),
  showHiddenProjects: M("projects_show_hidden"),
  unarchiveAllProjects: M("projects_unarchive_all"),
  pinProject: M("pin_project", ["id", "pinned"]),
  renameProject: M("rename_project", ["id", "name"]),
  updateProject: M("update_project", ["id", "..."]),
  firstScan: M("first_scan"),
  rescan: M("rescan"),
  counts: M("counts"),
  getSetting: M("get_setting", ["key"]),
  awake: M("awake"),
  awakeSet: M("awake_set", ["..."]),
  setupState: M("setup_state"),
  setupInstall: M("setup_install", ["tools"]),
  setupSignIn: M("setup_sign_in", ["tool"]),
  setupSignInCode: M("setup_sign_in", ["tool", "code"]),
  projectNeeds: M("project_needs", ["path"]),
  projectOwner: M("project_owner", ["path"]),
  projectMakeMine: M("project_make_mine", ["path"]),
  ripgrepState: M("ripgrep_state"),
  ripgrepInstall: M("ripgrep_install"),
  projectNeedsInstall: M("project_needs_install", ["path", "into?"]),
  setSetting: M("set_setting", ["key", "value"]),
  sessionInstructions: M("session_instructions", ["id"]),
  instructionsSeen: M("instructions_seen", ["paths"]),
  sessionTasks: M("session_tasks", ["native_id"]),
  sessionSteps: M("steps", ["id", "from"]),
  instructionSetOn: M("instruction_set_on", ["path", "on"]),
  instrChanges: M("instr_changes", ["all"]),
  instrChangeLines: M("instr_change_lines", ["id"]),
  instrChangeSeen: M("instr_change_seen", ["id"]),
  instrChangePutBack: M("instr_change_put_back", ["id"]),
  cliStatus: M("cli_status"),
  sessionStart: M("start", ["folder", "name", "options", "name_made=false"]),
  sessionResume: M("resume", ["id", "take_over", "options"]),
  sessionPrompt: M("prompt", ["run", "prompt_id", "text", "attachments"]),
  sessionSubmit: M("submit", ["run", "prompt_id", "text", "attachments"]),
  queueSteer: M("steer", ["run", "queue_id"]),
  queueUpdate: M("queue_update", ["run", "queue_id", "text", "attachments"]),
  queueEditing: M("queue_editing", ["run", "queue_id", "on"]),
  queueResume: M("queue_resume", ["run"]),
  queueTake: M("queue_take", ["id"]),
  queueMove: M("queue_move", ["run", "id", "up"]),
  sessionAnswer: M("answer", ["run", "request_id", "response", "similar:false"]),
  sessionAnswerSimilar: M("answer", ["run", "request_id", "response", "similar:true"]),
  sessionAnswerUntilEnd: M("answer", ["run", "request_id", "response", "similar:false", "session:true"]),
  sessionGrantEnd: M("session_grant_end", ["run", "kind"]),
  rulesList: M("rules_list", ["folder"]),
  ruleRemove: M("rule_remove", ["folder", "behavior", "rule"]),
  projectWorktrees: M("project_worktrees", ["folder"]),
  projectFolderAdd: M("project_folder_add", ["folder", "add"]),
  sessionStopAfterStep: M("stop_after_step", ["run"]),
  sessionContinueLater: M("continue_later", ["run", "on"]),
  sessionRetryStop: M("retry_stop", ["run"]),
  sessionRetryNow: M("retry_now", ["run"]),
  sessionHandoff: M("handoff", ["run", "to"]),
  sessionMove: M("session_move", ["id", "to", "options", "text", "attachments=[]"]),
  projectTool: M("project_tool", ["folder"]),
  projectToolSet: M("project_tool_set", ["folder", "tool"]),
  sessionToolStay: M("session_tool_stay", ["id", "on"]),
  toolFiles: M("tool_files", ["folder"]),
  toolFilesPlan: M("tool_files_plan", ["folder", "sort", "tool", "sides"]),
  toolFilesDraft: M("tool_files_draft", ["folder"]),
  toolFilesApply: M("tool_files_apply", ["folder", "hash", "sides", "draft"]),
  toolFilesPutBack: M("tool_files_put_back", ["folder"]),
  sessionWeight: M("session_weight", ["native_id"]),
  noticeState: M("notice_state"),
  languages: M("languages"),
  codexStatus: M("codex_status"),
  grokStatus: M("grok_status"),
  accountStatus: M("account_status", ["id", "provider?"]),
  accountRename: M("account_rename", ["id", "name"]),
  accountRemove: M("account_remove", ["id"]),
  projectAccounts: M("project_accounts", ["path"]),
  addProject: M("project_add", ["path", "account", "..."]),
  projectFiles: M("project_files", ["project", 'path=""', 'filter=""']),
  projectFilesGit: M("project_files_git", ["project"]),
  projectFileMake: M("project_file_make", ["project", "parent", "name", "folder"]),
  projectFileTransfer: M("project_file_transfer", ["project", "path", "parent", "name", "copy"]),
  projectFileTrash: M("project_file_trash", ["project", "path", "confirmed"]),
  folderList: M("folder_list", ["path"]),
  folderMake: M("folder_make", ["path", "name"]),
  projectGone: M("project_gone", ["path", "here?"]),
  transcriptsPlan: M("transcripts_plan", ["project", "place"]),
  transcriptsStart: M("transcripts_start", ["project", "computer", "place"]),
  transcriptsState: M("transcripts_state", ["project", "computer"]),
  carriedAgree: M("carried_agree", ["native_id"]),
  carryPlan: M("carry_plan", ["project", "computer", "send_anyway", "leave_out"]),
  carryStart: M("carry_start", ["..."]),
  carryState: M("carry_state", ["id"]),
  carryStates: M("carry_state"),
  carryStop: M("carry_stop", ["id"]),
  carryChanges: M("carry_changes", ["project"]),
  carryChangesStart: M("carry_start", ["project", "computer", 'place:""', "changes:true"]),
  projectNotify: M("project_notify", ["path"]),
  setProjectNotify: M("project_notify_set", ["path", "on"]),
  projectContinue: M("project_continue", ["path"]),
  setProjectContinue: M("project_continue_set", ["path", "value"]),
  projectRetry: M("project_retry", ["path"]),
  setProjectRetry: M("project_retry_set", ["path", "value"]),
  sessionStopTurn: M("stop_turn", ["run"]),
  sessionStopNow: M("stop_now", ["run"]),
  sessionContext: M("session_context", ["native_id"]),
  runModel: M("run_model", ["run", "model", "effort", "speed?"]),
  runMode: M("run_mode", ["run", "mode"]),
  sessionClose: M("close", ["run"]),
  runOfSession: M("run_of_session", ["native_id"]),
  sessionFeed: M("session_feed", ["run", "after", "prompts_since?"]),
  liveSessions: M("live"),
  modelChoice: M("model_choice", ["refresh"]),
  codexModels: M("codex_models"),
  grokModels: M("grok_models"),
  attachBytes: M("attach_bytes", ["folder", "name", "data"]),
  attachPaths: M("attach_paths", ["folder", "paths", "project_paths=false"]),
  attachDiscard: M("attach_discard", ["id"]),
  attachAbout: M("attach_about", ["id", "about"]),
  attachGet: M("attach_get", ["ids"]),
  attachRead: M("attach_read", ["id", "with", "always"]),
  ocrState: M("ocr_state"),
  attachUrl: M("attach_url", ["folder", "url"]),
  voiceStart: M("voice_start", ["hands_free=false"], true),
  voiceState: M("voice_state", ["id"], true),
  voiceStop: M("voice_stop", ["id", "folder"], true),
  voiceForget: M("voice_forget", ["id"], true),
  voiceSetupState: M("voice_setup_state", [], true),
  voiceSetup: M("voice_setup", [], true),
  voiceEngineSet: M("voice_engine_set", ["engine", "key", "model"], true),
  voiceUseModel: M("voice_use_model", ["path"], true),
  voiceTakes: M("voice_takes", ["limit=30"], true),
  voiceAgain: M("voice_again", ["id", "folder"], true),
  voiceWords: M("voice_words", ["folder"], true),
  voiceWordsSave: M("voice_words_save", ["folder", "words"], true),
  voiceFix: M("voice_fix", ["..."], true),
  voiceFixSet: M("voice_fix_set", ["on"], true),
  voiceCommand: M("voice_command", ["text"], true),
  assistantAsk: M("assistant_ask", ["text", "lang", "page", "history", "spoken=false"], true),
  assistantSpeak: M("assistant_speak", ["text", "lang"], true),
  assistantState: M("assistant_state", [], true),
  assistantSet: M("assistant_set", ["..."], true),
  voiceCreditCharging: M("voice_credit_charging", [], true),
  voiceCreditLook: M("voice_credit_look", [], true),
  ocrInstall: M("ocr_install"),
  ocrForget: M("ocr_forget"),
  filePeek: M("file_peek", ["folder", "path", "exact=false", "id"]),
  sessionImage: M("session_image", ["id", "at"]),
  commands: M("commands", ["folder", "provider", "refresh=false"]),
  pinSession: M("pin_session", ["id", "pinned"]),
  sessionFeedPiece: M("session_feed", ["run", "last", "before?"]),
  sessionChanges: M("session_changes", ["id"]),
  sessionChange: M("session_change", ["id", "path"]),
  permitChooseProject: M("permit_choose_project", ["folder", "mode", "custom"]),
  permitChoose: M("permit_choose", ["mode", "custom"]),
  hooksStatus: M("hooks_status"),
  hooksPlan: M("hooks_plan", ["want"]),
  hooksInstall: M("hooks_install", ["seen", "want"]),
  hooksTest: M("hooks_test"),
  usageOverview: M("usage_overview", ["span"]),
  usageSessions: M("usage_sessions", ["span"]),
  usageThreads: M("usage_threads", ["span"]),
  usageSpan: M("usage_span", ["from", "to"]),
  usageExport: M("usage_export", ["span"]),
  limitsNow: M("limits_now"),
  sessionUsage: M("session_usage", ["id"]),
  alertsList: M("alerts_list", ["closed:false"]),
  alertState: M("alert_state", ["id", "state"]),
  alertsCloseAll: M("alerts_close_all"),
  resources: M("resources"),
  workers: M("workers"),
  workerAct: M("worker_act", ["id", "action", "command"]),
  reminders: M("reminders", ["done"]),
  reminderAdd: M("reminder_add", ["text", "due_ms", "project_id"]),
  reminderSet: M("reminder_set", ["id", "..."]),
  reminderRemove: M("reminder_remove", ["id"]),
  remindersFromText: M("reminders_from_text", ["text", "project_id"]),
  announceNext: M("announce_next", ["lang"]),
  announceDone: M("announce_done", ["id", "opened"]),
  telegramView: M("telegram_view"),
  telegramConnect: M("telegram_connect", ["token"]),
  telegramFindChat: M("telegram_find_chat"),
  telegramForget: M("telegram_forget"),
  telegramSetOn: M("telegram_set_on", ["on"]),
  telegramTry: M("telegram_try"),
  telegramSendAgain: M("telegram_send_again", ["id"]),
  resourcesClose: M("resources_close", ["programs"]),
  codexLoginStatus: M("codex_login_status"),
  connections: M("connections"),
  pocketAccept: M("pocket_accept", ["provider"]),
  keysView: M("keys_view"),
  keyAdd: M("key_add", ["provider", "name", "secret", "credit_micro"]),
  keyCheck: M("key_check", ["id"]),
  keyRemove: M("key_remove", ["id"]),
  keyCredit: M("key_credit", ["id", "credit_micro"]),
  keyRename: M("key_rename", ["id", "name"]),
  budgetSet: M("budget_set", ["budget"]),
  budgetRemove: M("budget_remove", ["id"]),
  codexCreditYes: M("codex_credit_yes"),
  limitsAsk: M("limits_ask", ["account_id"]),
  limitClose: M("limit_close", ["provider", "account_id", "limit_id", "window"]),
  computers: M("computers"),
  computersFound: M("computers_found"),
  computerAdd: M("computer_add", ["address", "digits"]),
  computerForget: M("computer_forget", ["id"]),
  computerSet: M("computer_set", ["id", "..."]),
  studioInstall: M("studio_install", ["computer", "..."]),
  studioInstallState: M("studio_install_state", ["computer"]),
  studioInstallControl: M("studio_install_control", ["computer", "action", "page", "control"]),
  agentUpdate: M("agent_update", ["computer"]),
  agentUpdateState: M("agent_update_state", ["computer"]),
  newerState: M("newer_state"),
  newerLook: M("newer_look"),
  phonesState: M("phones_state"),
  phonePairOpen: M("pair_open", ['kind:"phone"']),
  studioPairOpen: M("pair_open", ['kind:"studio"']),
  phonePairClose: M("pair_close"),
  phoneForget: M("paired_forget", ["key"]),
  relayState: M("relay_state"),
  phonesAutostart: M("phones_autostart", ["on"]),
  pluginBar: M("plugin_bar", [], true),
  helpersOf: M("helpers_of", ["id"]),
  subagentMessages: M("subagent_messages", ["id", "agent", "limit=200", "before?"]),
  helpersChoice: M("helpers_choice"),
  helpersChoose: M("helpers_choose", ["..."]),
  firstRunState: M("first_run_state"),
  firstRunChoose: M("first_run_choose", ["way"]),
  firstRunSeen: M("first_run_seen", ["page"]),
  firstRunSummary: M("first_run_summary", ["way", "mode", "custom"]),
  firstRunFinish: M("first_run_finish", ["way", "mode", "custom"]),
} satisfies Record<string, MethodSpec>;

export type MethodName = keyof typeof METHODS;
type Method = (...args: any[]) => Promise<any>;

export type StudioClient = { readonly computer: string | null } & { [K in MethodName]: Method } & {
  /// Calls an operation on the client's computer, or on this one with `here`.
  call(op: string, args?: object, here?: boolean): Promise<any>;
  /// `accounts_list`: an empty object for Claude Code, else the provider (and `all`).
  accounts(provider?: string, all?: boolean): Promise<any>;
  accountAdd(name: string, provider?: string): Promise<any>;
  setProjectAccount(projectId: number, account: number, provider?: string): Promise<any>;
  projectsArchived(withHidden?: boolean): Promise<any>;
  permitView(folder?: string): Promise<any>;
  projectNeedsModules(path: string, modules: unknown, acceptEula?: boolean): Promise<any>;
  projectNeedsTools(path: string, tools: unknown, acceptTerms?: boolean): Promise<any>;
  openInEditor(path: string): Promise<any>;
  hideWindow(): Promise<any>;
  probe(): Promise<any>;
  probeReport(text: string): Promise<any>;
  quit(stop: boolean): Promise<any>;
  accountLogin(id: number, provider?: string): Promise<any>;
  codexLogin(): Promise<any>;
  pickFolder(): Promise<any>;
  openLink(url: string): Promise<any>;
  revealFile(path: string): Promise<any>;
};

/// Calls made since the page loaded, by operation (`far:` and the operation for another computer).
export const askCounts = new Map<string, number>();

function fieldsOf(method: MethodSpec, given: unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  let next = 0;
  for (const f of method.fields) {
    if (f === "...") {
      const extra = given[next++];
      if (extra && typeof extra === "object") Object.assign(args, extra);
    } else if (f.includes(":")) {
      const at = f.indexOf(":");
      args[f.slice(0, at)] = JSON.parse(f.slice(at + 1));
    } else if (f.includes("=")) {
      const at = f.indexOf("=");
      const v = given[next++];
      args[f.slice(0, at)] = v === undefined ? JSON.parse(f.slice(at + 1)) : v;
    } else if (f.endsWith("?")) {
      const v = given[next++];
      if (v !== undefined) args[f.slice(0, -1)] = v;
    } else {
      const v = given[next++];
      args[f] = v === undefined ? null : v;
    }
  }
  return args;
}

function makeClient(computer: string | null): StudioClient {
  const call = (op: string, args: object = {}, here = false): Promise<any> => {
    const target = here ? null : computer;
    const key = target ? "far:" + op : op;
    askCounts.set(key, (askCounts.get(key) ?? 0) + 1);
    // A call never throws at once: every failure arrives as the rejected promise.
    try {
      return invoke("ask", { computer: target, op, args });
    } catch (e) {
      return Promise.reject(refusalOf(e));
    }
  };
  const client: Record<string, unknown> = { computer, call };
  for (const [name, method] of Object.entries(METHODS) as [string, MethodSpec][])
    client[name] = (...given: unknown[]) => call(method.op, fieldsOf(method, given), method.here);
  const notClaude = (provider?: string) => (provider && provider !== "claude" ? { provider } : {});
  Object.assign(client, {
    accounts: (provider?: string, all?: boolean) =>
      call("accounts_list", { ...notClaude(provider), ...(all ? { all: true } : {}) }),
    accountAdd: (name: string, provider?: string) => call("account_add", { name, ...notClaude(provider) }),
    setProjectAccount: (projectId: number, account: number, provider?: string) =>
      call("project_account_set", { project_id: projectId, account, ...notClaude(provider) }),
    projectsArchived: (withHidden?: boolean) => call("projects_archived", withHidden ? { with_hidden: true } : {}),
    permitView: (folder?: string) => call("permit_view", folder ? { folder } : {}),
    projectNeedsModules: (path: string, modules: unknown, acceptEula?: boolean) =>
      call("project_needs_modules", { path, modules, ...(acceptEula ? { accept_eula: true } : {}) }),
    projectNeedsTools: (path: string, tools: unknown, acceptTerms?: boolean) =>
      call("project_needs_tools", { path, tools, ...(acceptTerms ? { accept_terms: true } : {}) }),
    openInEditor: (path: string) => command("open_in_editor", { path }),
    hideWindow: () => command("hide_window", {}),
    probe: () => command("probe", {}),
    probeReport: (text: string) => command("probe_report", { text }),
    quit: (stop: boolean) => command("quit", { stop }),
    accountLogin: (id: number, provider = "claude") => command("account_login", { id, provider }),
    codexLogin: () => command("codex_login", {}),
    pickFolder: () => command("pick_folder", {}),
    openLink: (url: string) => openLink(url),
    revealFile: (path: string) => command("reveal_file", { path }),
  });
  return client as unknown as StudioClient;
}

/// A studio command called directly; never throws at once.
export function command<T = any>(name: string, args: object): Promise<T> {
  try {
    return invoke<T>(name, args);
  } catch (e) {
    return Promise.reject(refusalOf(e));
  }
}

/// Only web and mail addresses leave the page for the person's browser; anything else
/// (javascript:, file:, data:, a bare word) is refused here so that text written by an
/// agent can never make the studio open a program or a local file.
export function linkAllowed(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" || u.protocol === "mailto:";
  } catch {
    return false;
  }
}

export function openLink(url: string): Promise<unknown> {
  if (!linkAllowed(url)) return Promise.reject(refusalOf("not a web or mail address: " + url));
  return command("open_link", { url });
}

const clients = new Map<string, StudioClient>();

/// The client of a computer id (null or empty for this computer), made once per page life.
export function clientFor(computer: string | null | undefined): StudioClient {
  const key = computer ?? "";
  let c = clients.get(key);
  if (!c) clients.set(key, (c = makeClient(key === "" ? null : key)));
  return c;
}

export const localClient: StudioClient = clientFor(null);

/// The client of the chosen project's computer, for the views under it.
export const ClientContext = createContext<StudioClient>(localClient);

/// A refusal in the form views handle: objects with `code` as they are, anything else `other`.
export const asRefusal = (e: unknown): Refusal => refusalOf(e);

/// The words of a failure when a view needs no kind: `reason`, else the failure as text.
export function failureText(e: unknown): string {
  const r = asRefusal(e);
  return String(r.reason ?? r.what ?? r.code);
}
