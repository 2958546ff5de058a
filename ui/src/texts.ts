// The interface's words in English and Japanese, the filling of their placeholders, and the
// number and time formats every view uses. Both dictionaries hold the same keys; a view
// reads a key of the current language directly.
import { asRefusal } from "./client";

export type Lang = "en" | "ja";

const en = {
  appName: "Tollivane",
  engineLinked: "Engine linked",
  engineLinkedPid: "Engine linked (process {p})",
  engineNotLinked: "Engine not linked: {e}",
  reading: "Reading the sessions on this machine…",
  readFailed: "Reading the sessions failed: {e}",
  readDone: "Read {n} sessions in {s} seconds.",
  search: "Search all sessions",
  searchNothing: "Nothing found.",
  searchWhere: "Looked in the text and names of {n} sessions.",
  empty: "Empty",
  shut: "Close",
  closeWindow: "Close window (the app keeps running)",
  minimize: "Minimize",
  maximize: "Maximize",
  projects: "Projects",
  addProject: "Add project",
  findProject: "Find a project by name",
  nothingFound: "Nothing found.",
  chooseProject: "Choose a project.",
  order: { recent: "Latest work", waiting: "Most waiting for you", sessions: "Most sessions", usage: "Most usage", name: "Name" },
  chatsFold: "Chats without a project",
  hiddenFold: "Hidden projects",
  archivedFold: "Archived projects",
  pin: "Pin",
  unpin: "Take the pin off",
  working: "{n} working",
  waitingForYou: "{n} waiting for you",
  noActive: "No active session",
  sessionCount: "{n} session{s:n}",
  newSession: "New session",
  findSession: "Find a session by name",
  groups: { working: "Working", waiting: "Waiting for you", latest: "Latest", pinned: "Pinned", programs: "Started by programs", earlier: "Earlier" },
  archivedSessions: "{n} archived sessions",
  byProgram: "Started by a program",
  waitingTitle: "Waiting for you",
  noneWaiting: "No session is waiting for you.",
  status: {
    working: "Working",
    waiting_answer: "Waiting for your answer",
    maybe_waiting_permission: "May be waiting for your permission",
    waiting_permission: "Waiting for your permission",
    finished_unseen: "Finished, not seen yet",
    limited: "Reached the usage limit",
    stopped: "Stopped midway",
    idle: "Idle",
    archived: "Archived",
  } as Record<string, string>,
  rename: "Rename",
  archiveSession: "Archive",
  unarchiveSession: "Take out of archive",
  messagesCount: "{n} messages",
  sending: "Sending…",
  showEarlier: "Show {n} earlier messages",
  alongTheWay: "{n} messages along the way",
  alongTheWayOne: "1 message along the way",
  failedCount: "{n} failed",
  workedFor: "Worked for {d}",
  thoughtFor: "Thought for {d}",
  thought: "Thought",
  details: "Details",
  copy: "Copy",
  copied: "Copied",
  stage: {
    accepted: "In line",
    written: "Sent, not confirmed yet",
    waiting_step: "Waiting for the current step to end",
    confirmed: "",
    not_delivered: "Did not arrive",
    failed: "Was not sent",
  } as Record<string, string>,
  sendAgain: "Send again",
  stepKind: { edit: "Edited", command: "Ran", read: "Read", search: "Searched", web: "Fetched", task: "Task", tool: "Used", image: "Picture" } as Record<string, string>,
  stepNow: { edit: "Editing", command: "Running", read: "Reading", search: "Searching", web: "Fetching", task: "Working on", tool: "Using", image: "Painting" } as Record<string, string>,
  stepWords: {
    edit: ["Edited a file", "Edited {n} files"],
    command: ["Ran a command", "Ran {n} commands"],
    read: ["Read a file", "Read {n} files"],
    search: ["Searched once", "Searched {n} times"],
    web: ["Looked at the web once", "Looked at the web {n} times"],
    task: ["Ran a task", "Ran {n} tasks"],
    tool: ["Used a tool", "Used {n} tools"],
  } as Record<string, [string, string]>,
  workWords: ["Thinking", "Weighing", "Digging", "Reading", "Sorting", "Tracing", "Piecing", "Checking", "Shaping", "Sifting", "Mulling", "Untangling"],
  workingWith: "Working with {t}",
  notes: {
    turnError: "The turn ended with an error: {m}",
    denied: "Not allowed: {t}",
    unknown: "The session's program sent something this version of the studio does not know. Nothing was thrown away.",
    cliWarned: "{c} warns: {m}",
    broken: "One line of output arrived incomplete and was set aside.",
    stopAsked: "Stop was asked for.",
    stopAfterAsked: "It will stop after this step.",
    stopAfterReached: "The step that was running finished, and the work stopped there.",
    stoppedByForce: "The turn did not stop by itself, so the session was closed by force.",
    cleared: "The conversation was cleared, and a new session begins here. The session before it stays in the list with all its messages.",
    compacted: "The conversation was compacted. Claude Code says it went from {a} tokens to {b}.",
    compactedPlain: "The conversation was compacted.",
    taskStarted: "Work began in the background: {d}",
    taskDone: "Work in the background ended: {d}",
    grantOn: "From here on this session reads outside the project without asking. It still asks about keys and passwords.",
    grantOff: "From here on this session asks again before it reads outside the project.",
    autoAnswer: "Read outside the project without asking, as you allowed for this session: {n}",
    handoffFailed: "The new session was not opened and this one is untouched: {w}",
    handoffAsked: "This session is writing its handoff. You will be taken to the new session when it is ready.",
    openElsewhere: "The session was opened in another program, so this turn could not go on.",
    serverFailed: "The model's service failed during this turn.",
  },
  files: {
    title: "Files",
    open: "Files",
    close: "Close files",
    newFile: "New file",
    newFolder: "New folder",
    refresh: "Refresh",
    collapse: "Collapse all",
    trash: "Move to Trash",
    filter: "Find files by name",
    reading: "Reading files...",
    empty: "This folder is empty.",
    noMatch: "No matching files.",
    limited: "Showing the first results. Narrow the filter to see more.",
    items: "{n} items",
    link: "Links are shown but cannot be opened or changed here.",
    nameHere: "Name",
    trashAsk: "Move these items and their contents to the system Trash or Recycle Bin?",
    trashYes: "Move to Trash",
    marks: { M: "Modified", U: "Untracked", A: "Added", D: "Deleted", R: "Renamed", C: "Conflict" } as Record<string, string>,
    errors: {
      files_io: "The file operation failed. Refresh and check that the path is available and writable.",
      files_project: "This project's folder is not available. Nothing was changed.",
      files_outside: "This path is outside the project. Nothing was changed.",
      files_link: "This path contains a link or junction. Nothing was changed.",
      files_protected: "The project root and Git data cannot be changed here.",
      files_exists: "An item with that name already exists. Choose another name.",
      files_name: "Use a valid file name without path separators or characters the system forbids.",
      files_folder: "Choose a folder as the destination.",
      files_inside: "A folder cannot be moved or copied into itself.",
      files_many: "This folder has too many items for this action.",
      files_trash: "The system Trash is unavailable. The item was kept.",
      files_confirm: "Confirm the named items before moving them to Trash.",
    } as Record<string, string>,
  },
  settingsDialog: {
    title: "Settings",
    open: "Settings",
    look: "Look",
    theme: "Theme",
    themes: { "studio-light": "Tollivane Light", "studio-dark": "Tollivane Dark", light: "Light with blue", green: "Dark compact", calm: "Dark calm", mac: "Dark with Mac colours" } as Record<string, string>,
    size: "Text size",
    sizes: { small: "Small", medium: "Medium", large: "Large", xlarge: "Very large" } as Record<string, string>,
    language: "Language",
    sessions: "How sessions work",
    todo: "Task list of each prompt",
    todoHelp: "Claude Code keeps a list of the steps of each prompt and ticks them off, so you can see how far it got.",
    suggest: "Suggestion of the next prompt",
    suggestHelp: "After a turn, Claude Code proposes what you might write next; Tab takes it into the box.",
    explain: "Explain each permission request",
    explainHelp: "A short model call says in plain words what a command asked about really does.",
    run: "Run Claude Code",
    runHelp: "In the studio, its conversation and questions show here. In its own window, you write and answer there and the studio follows.",
    runIn: { "": "in the studio", window: "in its own window" } as Record<string, string>,
    continueAuto: "When the usage limit resets",
    continueHelp: "What sessions stopped by a usage limit do when the limit resets.",
    continueIn: { "": "Continue by itself", high: "Continue important projects only", off: "Wait for me" } as Record<string, string>,
    on: "On",
    off: "Off",
    writing: "Writing and sending",
    sendKey: "Key that sends",
    queue: "Line of prompts",
    queueIn: { "": "On: a new prompt waits for the turn to end", "1": "Off: a new prompt is sent at once" } as Record<string, string>,
    languages: "Languages of sessions",
    reply: "Language of replies",
    replyHelp: "The language in which sessions answer you, whatever the language of your prompt.",
    replyAsApp: "As the app: {l}",
    englishOnly: "English only",
    code: "Language of code comments and commit messages",
    codeHelp: "The language sessions use inside the code they write and in commit messages.",
    codeIn: { "": "English", reply: "The language of replies" } as Record<string, string>,
    quit: "Quit Tollivane completely",
    quitHelp: "Closes the whole app, with the engine that runs behind it. If a session is working, you are asked first.",
    about: "About Tollivane",
    build: "Tollivane {v}, built {b}",
    look4: "Check for an update",
    steps: {
      looking: "Checking for an update...",
      newest: "This studio is up to date.",
      fetching: "Downloading build {b}: {p}%",
      ready: "Build {b} is ready.",
      waiting: "Build {b} waits for {n} active sessions or programs.",
      restarting: "Restarting as build {b}...",
      failed: "The update failed: {p}",
      found: "Build {b} is on the maker's site. Install it from there.",
    } as Record<string, string>,
  },
  composer: {
    placeholder: "Write your prompt. Paste a picture, or drop a file here.",
    send: "Send",
    enterSends: "Enter sends, Shift+Enter makes a new line",
    ctrlSends: "Ctrl+Enter sends, Enter makes a new line",
    stopAfter: "Stop after this step",
    stopTurn: "Stop right now",
    stopNow: "Cut off now",
    stopNowHelp: "It has not stopped yet. This closes the session and every program it started, now.",
    sessionName: "Session name",
    start: "Start",
    starting: "Starting…",
    cancel: "Cancel",
    grantEnd: "Until this session ends it reads outside the project without asking. One click and it is asked again.",
    queueTitle: "Waiting in line",
    queueHeld: "The line is held, because you stopped the turn or the turn ended with an error.",
    goOn: "Go on",
    sendNow: "Send now",
    sendNowHelp: "Does not wait for the turn to end. It reaches the session in the middle of its work.",
    takeOut: "Take out of the line",
    more: "More",
    edit: "Edit",
    forward: "One place forward",
    back: "One place back",
    lineOff: "Turn the line off",
    beingEdited: "Being edited. It keeps its place in the line.",
    editing: "You are editing a prompt of the line. Its place in the line does not change.",
    saveInLine: "Save in the line",
    attach: "Attach",
    attachFile: "A file or picture",
    attachPage: "A web page",
    pageAddress: "Address of the page",
    fetch: "Fetch",
    fetching: "Fetching…",
    notAttached: "\"{n}\" was not attached: {e}",
    pageBlocked: "This page stopped the studio ({r}), so its content was not brought.",
    pageBlockedHelp: "Open it in your browser, save it with Ctrl+S and drop the file here, or paste its text.",
    pageNotBrought: "The page was not brought: {r}",
    notAnAddress: "an address begins with http:// or https:// and holds no blanks",
    remove: "Remove",
    sizeKb: "{n} KB",
    sizeMb: "{n} MB",
    selectModel: "Select a model",
    defaultModel: "The default model",
    effort: "Effort",
    efforts: { low: "Low", medium: "Medium", high: "High", xhigh: "Very high", max: "Maximum", ultra: "Ultra" } as Record<string, string>,
    noModels: "Claude Code lists no models yet.",
    plan: "Plan mode",
    planHelp: "The session plans first and changes nothing until you say so. One click turns it on and off.",
    planNext: "The session starts in it with the next message.",
  },
  ask: {
    question: "Question from the model",
    anotherAnswer: "Another answer",
    sendAnswer: "Send answer",
    permission: "Asks for permission",
    plan: "The plan of this session",
    planNote: "Nothing is changed until you allow it. With \"Do not allow\" and a reason, it plans again.",
    why: "Why it asks: {g}",
    becausePart: "It is asked because of this part:",
    becauseParts: "It is asked because of these parts:",
    whatItDoes: "What it really does",
    explaining: "Reading the command...",
    similar: "Also for similar cases, which means: {d}, in this project",
    similarDenyOnly: "For this group only refusing can be kept for similar cases. Allowing is asked every time.",
    untilEnd: "Until this session ends, do not ask before it reads outside the project",
    untilEndHelp: "It covers only looking: reading, listing, searching, fetching a page. Keys and passwords are still asked about, and so is anything that writes, deletes, installs or sends.",
    whySecret: "It reads where keys or passwords are kept. That is asked every time.",
    whySeveral: "This is several commands in one, and no one rule covers the parts asked about, so it is asked each time.",
    programMark: "The agent program itself marked this as dangerous: {r}. Your mode and rules do not answer it; only you do.",
    guarded: "This touches the repository's own settings or hooks, or the studio's own data. It is asked in every mode.",
    whyOther: "It is written in a way no rule can name, so it is asked each time.",
    allow: "Allow",
    deny: "Do not allow",
    denyStop: "Do not allow, and stop",
    reason: "Why not, for the model",
    ownerDenied: "The owner did not allow this.",
    waiting: "Waiting for your answer",
    writeAnswer: "Write your answer",
  },
  permitGroups: {
    read_inside: "Reading files of the project",
    read_outside: "Reading a file outside the project",
    edit_inside: "Making and changing files in the project",
    edit_outside: "Making and changing files outside the project",
    delete_inside: "Deleting in the project",
    delete_outside: "Deleting a file outside the project",
    command_inside: "Running a command in the project",
    command_outside: "A command that reaches outside the project",
    destructive: "Things that cannot be undone",
    web: "Reading pages and searching the internet",
    install: "Installing programs on the machine",
    extension: "Added tools",
    other: "Unknown tool",
  } as Record<string, string>,
  ruleKinds: {
    command_prefix: "commands that begin with {v}",
    folder_read: "reading in {v}",
    folder_edit: "changing files in {v}",
    folder: "the folder {v}",
    domain: "pages of {v}",
    tool: "the tool {v}",
    other: "{v}",
  } as Record<string, string>,
  refusals: {
    cli_missing: "Claude Code was not found on this machine. These places were looked in:",
    engine_gone: "The engine of the studio did not answer: {e}",
    folder_missing: "Folder not found: {p}",
    transcript_missing: "The file of this session is gone. Its history can be read, but it cannot be continued.",
    run_gone: "This session is not running any more.",
    name_needed: "Give the session a name before it starts.",
    empty_prompt: "The prompt is empty.",
    not_yet_built: "Continuing Codex sessions from the studio is built in the last item of this stage.",
    held: "This session is open in another program right now: {who}. Continued from two places at once, its history splits in two.",
    outside: "This session belongs to {w}, not to the studio. It is not continued from here until you bring it into the studio.",
    outsideHeld: "It is open in {who} right now as well. Continued from two places at once, its history splits in two.",
    written_just_now: "The file of this session was written {n} seconds ago. Another program may be working on it.",
    login_needed: "The sign-in of {a} does not work, so no new session was started with it. {a} itself says: {w}",
    pocket_changed: "By the table of pockets, headless sessions of {a} no longer take from the subscription: they take from a monthly credit of its own, and then API rates. The studio starts no such session until you say yes.",
    credit_ask: "The share of the Codex plan is used up. If this prompt goes, it is paid from your bought credit. So it was not sent.",
    update_caller: "This studio is older than the engine it reached. Update the studio.",
    update_other: "The engine the studio reached is old and has to be updated.",
    wrong_computer: "This command was for another computer and was not run.",
    computer_away: "The computer “{n}” is out of reach.",
    not_changed: "The session did not take the change and works as before: {e}",
    busy: "A turn runs. Send again when it has ended.",
    other: "Not done: {e}",
  } as Record<string, string>,
  outsideTerminal: "a terminal",
  outsideOther: "a program outside the studio",
  quit: {
    title: "A session is still working",
    question: "If you leave the studio, what should happen to these sessions?",
    background: "Go on in the background",
    backgroundHelp: "Work in progress goes on. The next time you open the studio you see the same sessions.",
    stopAll: "Stop them all",
    stopAllHelp: "Every session is closed now. The conversations stay and can be continued later.",
    nextPrompt: "Waiting for the next prompt",
  },
  tidy: {
    open: "Tidy the list",
    hide: "Hide",
    archive: "Archive",
    hideHelp: "Hidden projects leave the list and come back in one click from \"Hidden projects\" at its end.",
    archiveHelp: "Archived projects leave the list and the alerts; their folders and sessions are not touched.",
    unpinned: "Every project that is not pinned",
    before: "Last session before",
    counting: "Counting…",
    none: "No project matches this.",
    toHide: "Projects to hide: {n}",
    toArchive: "Projects to archive: {n}",
    left: "Left as they are: {p} pinned, {b} with a session working or waiting for you.",
    hideN: "Hide {n}",
    archiveN: "Archive {n}",
    partly: "Only {d} of {n} were done. Try again.",
    hidden: "Hidden: {n}. \"Hidden projects\" at the end of the list shows them again in one click.",
    archived: "Archived: {n}. They come back from \"Archived projects\" at the end of the list.",
    failed: "The list was not tidied: {e}",
  },
  projectSettings: "Project settings",
  openEditor: "Open in the code editor",
  important: "Important project",
  archiveThis: "Archive this project",
  archiveAsk: "Archive “{p}”? It leaves the list of projects and the alerts. Its folder and sessions are not touched, and it comes back from the end of the list of projects.",
  archiveWorking: "Sessions of it working right now: {n}. They will go on.",
  archiveYes: "Yes, archive it",
  archiveStill: "The engine said it was done, but the project is still in the list. Try again.",
  archiveFailed: "It was not archived: {e}",
  addDialog: {
    title: "New project",
    folder: "Folder of the project",
    choose: "Choose folder",
    none: "No folder chosen yet",
    whichAccount: "Which {c} account do the sessions of this project run with?",
    usual: "The usual {c} account",
    add: "Add",
  },
  permit: {
    chip: "Permissions: {m}",
    title: "What may sessions do without asking?",
    modes: { safe: "Fully safe", medium: "Medium", full: "Full access", custom: "Custom" } as Record<string, string>,
    modeHelp: {
      safe: "Asks for everything that changes something.",
      medium: "Asks only for what is dangerous: outside the project, and what cannot be undone.",
      full: "Asks for nothing.",
      custom: "You set every group yourself.",
    } as Record<string, string>,
    waits: "The mode that is chosen has not been accepted yet. Until then the studio asks for everything.",
    approved: "Approved by itself",
    asks: "Asks",
    yours: "The responsibility is yours",
    yoursText: "With this mode the things below are done without asking you. Artificial intelligence can make mistakes, and the responsibility for any damage that comes of these things is your own.",
    inForce: "In force now",
    accept: "I accept, put this in force",
    put: "Put in force",
    allProjects: "Every project of this computer",
    onlyProject: "Only the project {p}",
  },
  settings: "Settings",
  theme: "Theme",
  language: "Language",
  thousand: "{n}k",
  million: "{n}M",
  weightOf: "{n} of {w} tokens ({p}%)",
  weightTokens: "{n} tokens",
  seconds: "{s} s",
  minutesSeconds: "{m} min {s} s",
};

type Dict = typeof en;

const ja: Dict = {
  appName: "Tollivane",
  engineLinked: "エンジンに接続しています",
  engineLinkedPid: "エンジンに接続しています (プロセス {p})",
  engineNotLinked: "エンジンに接続していません: {e}",
  reading: "このマシンのセッションを読み込んでいます…",
  readFailed: "セッションの読み込みに失敗しました: {e}",
  readDone: "{n} 件のセッションを {s} 秒で読み込みました。",
  search: "すべてのセッションを検索",
  searchNothing: "見つかりませんでした。",
  searchWhere: "{n} 件のセッションの本文と名前を探しました。",
  empty: "空",
  shut: "閉じる",
  closeWindow: "ウィンドウを閉じる(アプリは動き続けます)",
  minimize: "最小化",
  maximize: "最大化",
  projects: "プロジェクト",
  addProject: "プロジェクトを追加",
  findProject: "名前でプロジェクトを探す",
  nothingFound: "見つかりませんでした。",
  chooseProject: "プロジェクトを選んでください。",
  order: { recent: "最近の作業", waiting: "待っている順", sessions: "セッションの多い順", usage: "使用量の多い順", name: "名前" },
  chatsFold: "プロジェクトのないチャット",
  hiddenFold: "非表示のプロジェクト",
  archivedFold: "アーカイブしたプロジェクト",
  pin: "ピン留め",
  unpin: "ピンを外す",
  working: "{n} 件作業中",
  waitingForYou: "{n} 件があなたを待っています",
  noActive: "動いているセッションはありません",
  sessionCount: "{n} セッション{s:n}",
  newSession: "新しいセッション",
  findSession: "名前でセッションを探す",
  groups: { working: "作業中", waiting: "あなたを待っています", latest: "最新", pinned: "ピン留め", programs: "プログラムが開始", earlier: "それ以前" },
  archivedSessions: "アーカイブしたセッション {n} 件",
  byProgram: "プログラムが開始しました",
  waitingTitle: "あなたを待っています",
  noneWaiting: "あなたを待っているセッションはありません。",
  status: {
    working: "作業中",
    waiting_answer: "あなたの回答を待っています",
    maybe_waiting_permission: "許可を待っているかもしれません",
    waiting_permission: "あなたの許可を待っています",
    finished_unseen: "完了、未確認",
    limited: "使用上限に達しました",
    stopped: "途中で止まりました",
    idle: "待機中",
    archived: "アーカイブ済み",
  },
  rename: "名前を変える",
  archiveSession: "アーカイブ",
  unarchiveSession: "アーカイブから戻す",
  messagesCount: "{n} 件のメッセージ",
  sending: "送信中…",
  showEarlier: "それ以前のメッセージを {n} 件表示",
  alongTheWay: "途中のメッセージ {n} 件",
  alongTheWayOne: "途中のメッセージ 1 件",
  failedCount: "{n} 件失敗",
  workedFor: "{d} 作業しました",
  thoughtFor: "{d} 考えました",
  thought: "考えました",
  details: "詳細",
  copy: "コピー",
  copied: "コピーしました",
  stage: {
    accepted: "順番待ち",
    written: "送信済み、未確認",
    waiting_step: "今のステップの終わりを待っています",
    confirmed: "",
    not_delivered: "届きませんでした",
    failed: "送信されませんでした",
  },
  sendAgain: "もう一度送る",
  stepKind: { edit: "編集", command: "実行", read: "読み込み", search: "検索", web: "取得", task: "タスク", tool: "ツール", image: "画像" },
  stepNow: { edit: "編集中", command: "実行中", read: "読み込み中", search: "検索中", web: "取得中", task: "作業中", tool: "使用中", image: "描画中" },
  stepWords: {
    edit: ["ファイルを 1 件編集", "ファイルを {n} 件編集"],
    command: ["コマンドを 1 回実行", "コマンドを {n} 回実行"],
    read: ["ファイルを 1 件読み込み", "ファイルを {n} 件読み込み"],
    search: ["1 回検索", "{n} 回検索"],
    web: ["ウェブを 1 回参照", "ウェブを {n} 回参照"],
    task: ["タスクを 1 件実行", "タスクを {n} 件実行"],
    tool: ["ツールを 1 回使用", "ツールを {n} 回使用"],
  },
  workWords: ["考え中", "比較中", "掘り下げ中", "読み込み中", "整理中", "追跡中", "組み立て中", "確認中", "形作り中", "選別中", "熟考中", "解きほぐし中"],
  workingWith: "{t} で作業中",
  notes: {
    turnError: "ターンはエラーで終わりました: {m}",
    denied: "許可されませんでした: {t}",
    unknown: "セッションのプログラムが、このバージョンのスタジオの知らないものを送ってきました。何も捨てていません。",
    cliWarned: "{c} の警告: {m}",
    broken: "出力の 1 行が不完全に届いたため、取り分けました。",
    stopAsked: "停止を求めました。",
    stopAfterAsked: "このステップの後で止まります。",
    stopAfterReached: "実行中のステップが終わり、作業はそこで止まりました。",
    stoppedByForce: "ターンが自分で止まらなかったため、セッションを強制的に閉じました。",
    cleared: "会話が消去され、ここから新しいセッションが始まります。前のセッションはすべてのメッセージとともに一覧に残ります。",
    compacted: "会話を圧縮しました。Claude Code によると {a} トークンから {b} トークンになりました。",
    compactedPlain: "会話を圧縮しました。",
    taskStarted: "バックグラウンドで作業が始まりました: {d}",
    taskDone: "バックグラウンドの作業が終わりました: {d}",
    grantOn: "ここからこのセッションはプロジェクトの外を尋ねずに読みます。鍵とパスワードについては引き続き尋ねます。",
    grantOff: "ここからこのセッションはプロジェクトの外を読む前に再び尋ねます。",
    autoAnswer: "このセッションに許可したとおり、プロジェクトの外を尋ねずに読みました: {n}",
    handoffFailed: "新しいセッションは開かれず、このセッションはそのままです: {w}",
    handoffAsked: "このセッションは引き継ぎを書いています。準備ができたら新しいセッションに移ります。",
    openElsewhere: "セッションが別のプログラムで開かれたため、このターンは続けられませんでした。",
    serverFailed: "このターンの間にモデルのサービスが失敗しました。",
  },
  files: {
    title: "ファイル",
    open: "ファイル",
    close: "ファイルを閉じる",
    newFile: "新しいファイル",
    newFolder: "新しいフォルダー",
    refresh: "再読み込み",
    collapse: "すべて畳む",
    trash: "ゴミ箱へ移動",
    filter: "名前でファイルを探す",
    reading: "ファイルを読んでいます...",
    empty: "このフォルダーは空です。",
    noMatch: "一致するファイルはありません。",
    limited: "最初の結果だけを表示しています。もっと見るには絞り込んでください。",
    items: "{n} 項目",
    link: "リンクは表示されますが、ここでは開いたり変更したりできません。",
    nameHere: "名前",
    trashAsk: "これらの項目とその中身をシステムのゴミ箱へ移動しますか?",
    trashYes: "ゴミ箱へ移動",
    marks: { M: "変更", U: "未追跡", A: "追加", D: "削除", R: "名前変更", C: "競合" } as Record<string, string>,
    errors: {
      files_io: "ファイル操作に失敗しました。再読み込みして、パスが使えて書き込めるか確かめてください。",
      files_project: "このプロジェクトのフォルダーが使えません。何も変わっていません。",
      files_outside: "このパスはプロジェクトの外です。何も変わっていません。",
      files_link: "このパスにはリンクかジャンクションが含まれます。何も変わっていません。",
      files_protected: "プロジェクトのルートと Git のデータはここでは変更できません。",
      files_exists: "同じ名前の項目がすでにあります。別の名前を選んでください。",
      files_name: "パスの区切りやシステムが禁じる文字を含まない、正しいファイル名を使ってください。",
      files_folder: "移動先にはフォルダーを選んでください。",
      files_inside: "フォルダーをそれ自身の中へ移動やコピーはできません。",
      files_many: "このフォルダーは項目が多すぎて、この操作はできません。",
      files_trash: "システムのゴミ箱が使えません。項目はそのままです。",
      files_confirm: "ゴミ箱へ移動する前に、項目を確認してください。",
    } as Record<string, string>,
  },
  settingsDialog: {
    title: "設定",
    open: "設定",
    look: "見た目",
    theme: "テーマ",
    themes: { "studio-light": "Tollivane ライト", "studio-dark": "Tollivane ダーク", light: "青のライト", green: "ダーク (詰めた表示)", calm: "落ち着いたダーク", mac: "Mac の色のダーク" } as Record<string, string>,
    size: "文字の大きさ",
    sizes: { small: "小", medium: "中", large: "大", xlarge: "特大" } as Record<string, string>,
    language: "言語",
    sessions: "セッションの動き",
    todo: "プロンプトごとのタスクリスト",
    todoHelp: "Claude Code がプロンプトごとの手順を一覧にしてチェックしていくので、どこまで進んだかが分かります。",
    suggest: "次のプロンプトの提案",
    suggestHelp: "ターンの後、Claude Code が次に書く内容を提案します。Tab で入力欄に取り込めます。",
    explain: "許可の求めごとに説明する",
    explainHelp: "短いモデル呼び出しで、尋ねられたコマンドが実際に何をするかを平易な言葉で示します。",
    run: "Claude Code の実行",
    runHelp: "スタジオ内なら会話と質問がここに表示されます。専用ウィンドウなら、そちらで書いて答え、スタジオはそれを追います。",
    runIn: { "": "スタジオ内で", window: "専用ウィンドウで" } as Record<string, string>,
    continueAuto: "利用上限がリセットされたとき",
    continueHelp: "利用上限で止まったセッションが、上限のリセット時にどうするか。",
    continueIn: { "": "自動で続ける", high: "重要なプロジェクトだけ続ける", off: "私を待つ" } as Record<string, string>,
    on: "オン",
    off: "オフ",
    writing: "書き込みと送信",
    sendKey: "送信するキー",
    queue: "プロンプトの順番待ち",
    queueIn: { "": "オン: 新しいプロンプトはターンの終わりを待ちます", "1": "オフ: 新しいプロンプトはすぐに送られます" } as Record<string, string>,
    languages: "セッションの言語",
    reply: "返答の言語",
    replyHelp: "プロンプトの言語にかかわらず、セッションが返答する言語です。",
    replyAsApp: "アプリと同じ: {l}",
    englishOnly: "英語のみ",
    code: "コードのコメントとコミットメッセージの言語",
    codeHelp: "セッションが書くコードの中とコミットメッセージで使う言語です。",
    codeIn: { "": "英語", reply: "返答の言語" } as Record<string, string>,
    quit: "Tollivane を完全に終了",
    quitHelp: "背後で動くエンジンも含めてアプリ全体を閉じます。作業中のセッションがあれば、先に確認します。",
    about: "Tollivane について",
    build: "Tollivane {v}、ビルド {b}",
    look4: "更新を確認",
    steps: {
      looking: "更新を確認しています...",
      newest: "このスタジオは最新です。",
      fetching: "ビルド {b} をダウンロードしています: {p}%",
      ready: "ビルド {b} の準備ができました。",
      waiting: "ビルド {b} は {n} 件の動いているセッションまたはプログラムを待っています。",
      restarting: "ビルド {b} として再起動しています...",
      failed: "更新に失敗しました: {p}",
      found: "ビルド {b} は開発元のサイトにあります。そこからインストールしてください。",
    } as Record<string, string>,
  },
  composer: {
    placeholder: "プロンプトを書いてください。画像を貼り付けるか、ファイルをここにドロップできます。",
    send: "送信",
    enterSends: "Enter で送信、Shift+Enter で改行",
    ctrlSends: "Ctrl+Enter で送信、Enter で改行",
    stopAfter: "このステップの後で止める",
    stopTurn: "今すぐ止める",
    stopNow: "今すぐ断ち切る",
    stopNowHelp: "まだ止まっていません。セッションとそれが始めたすべてのプログラムを今すぐ閉じます。",
    sessionName: "セッション名",
    start: "開始",
    starting: "開始しています…",
    cancel: "キャンセル",
    grantEnd: "このセッションが終わるまで、プロジェクトの外を尋ねずに読みます。クリックすると再び尋ねるようになります。",
    queueTitle: "順番待ち",
    queueHeld: "ターンを止めたか、ターンがエラーで終わったため、順番待ちは保留されています。",
    goOn: "続ける",
    sendNow: "今すぐ送る",
    sendNowHelp: "ターンの終わりを待ちません。作業の途中のセッションに届きます。",
    takeOut: "順番待ちから外す",
    more: "その他",
    edit: "編集",
    forward: "一つ前へ",
    back: "一つ後ろへ",
    lineOff: "順番待ちをオフにする",
    beingEdited: "編集中です。順番は変わりません。",
    editing: "順番待ちのプロンプトを編集しています。順番は変わりません。",
    saveInLine: "順番待ちに保存",
    attach: "添付",
    attachFile: "ファイルまたは画像",
    attachPage: "Web ページ",
    pageAddress: "ページのアドレス",
    fetch: "取得",
    fetching: "取得しています…",
    notAttached: "「{n}」は添付されませんでした: {e}",
    pageBlocked: "このページがスタジオを止めたため ({r})、内容は取り込まれませんでした。",
    pageBlockedHelp: "ブラウザで開き、Ctrl+S で保存してファイルをここにドロップするか、テキストを貼り付けてください。",
    pageNotBrought: "ページは取り込まれませんでした: {r}",
    notAnAddress: "アドレスは http:// か https:// で始まり、空白を含みません",
    remove: "外す",
    sizeKb: "{n} KB",
    sizeMb: "{n} MB",
    selectModel: "モデルを選ぶ",
    defaultModel: "既定のモデル",
    effort: "思考の深さ",
    efforts: { low: "低", medium: "中", high: "高", xhigh: "とても高い", max: "最大", ultra: "ウルトラ" } as Record<string, string>,
    noModels: "Claude Code はまだモデルを示していません。",
    plan: "計画モード",
    planHelp: "セッションはまず計画を立て、あなたが言うまで何も変えません。クリックでオンとオフが切り替わります。",
    planNext: "次のメッセージから計画モードで始まります。",
  },
  ask: {
    question: "モデルからの質問",
    anotherAnswer: "別の回答",
    sendAnswer: "回答を送る",
    permission: "許可を求めています",
    plan: "このセッションの計画",
    planNote: "許可するまで何も変わりません。「許可しない」と理由を送ると、計画をやり直します。",
    why: "尋ねる理由: {g}",
    becausePart: "この部分のために尋ねています:",
    becauseParts: "これらの部分のために尋ねています:",
    whatItDoes: "実際に行うこと",
    explaining: "コマンドを読んでいます...",
    similar: "似た場合にも: {d}、このプロジェクトで",
    similarDenyOnly: "このグループでは、似た場合に残せるのは拒否だけです。許可は毎回尋ねます。",
    untilEnd: "このセッションが終わるまで、プロジェクトの外を読む前に尋ねない",
    untilEndHelp: "見ることだけが対象です: 読む、一覧にする、探す、ページを取得する。鍵とパスワード、書き込み、削除、インストール、送信は引き続き尋ねます。",
    whySecret: "鍵やパスワードのある場所を読みます。これは毎回尋ねます。",
    whySeveral: "複数のコマンドが一つになっており、尋ねる部分をまとめて扱える規則がないため、毎回尋ねます。",
    programMark: "エージェントのプログラム自身がこれを危険と判定しました: {r}。モードや規則では答えず、あなたが答えます。",
    guarded: "リポジトリ自身の設定やフック、またはスタジオ自身のデータに触れます。どのモードでも尋ねます。",
    whyOther: "どの規則でも名指しできない書き方のため、毎回尋ねます。",
    allow: "許可する",
    deny: "許可しない",
    denyStop: "許可せず、止める",
    reason: "許可しない理由(モデル向け)",
    ownerDenied: "The owner did not allow this.",
    waiting: "あなたの回答を待っています",
    writeAnswer: "回答を書いてください",
  },
  permitGroups: {
    read_inside: "プロジェクトのファイルを読む",
    read_outside: "プロジェクトの外のファイルを読む",
    edit_inside: "プロジェクト内のファイルを作成・変更する",
    edit_outside: "プロジェクトの外のファイルを作成・変更する",
    delete_inside: "プロジェクト内で削除する",
    delete_outside: "プロジェクトの外のファイルを削除する",
    command_inside: "プロジェクト内でコマンドを実行する",
    command_outside: "プロジェクトの外に及ぶコマンド",
    destructive: "元に戻せないこと",
    web: "ページを読み、インターネットを検索する",
    install: "マシンにプログラムをインストールする",
    extension: "追加されたツール",
    other: "不明なツール",
  },
  ruleKinds: {
    command_prefix: "{v} で始まるコマンド",
    folder_read: "{v} の中を読む",
    folder_edit: "{v} の中のファイルを変更する",
    folder: "フォルダー {v}",
    domain: "{v} のページ",
    tool: "ツール {v}",
    other: "{v}",
  },
  refusals: {
    cli_missing: "このマシンで Claude Code が見つかりませんでした。探した場所:",
    engine_gone: "スタジオのエンジンが応答しませんでした: {e}",
    folder_missing: "フォルダーが見つかりません: {p}",
    transcript_missing: "このセッションのファイルがありません。履歴は読めますが、続けることはできません。",
    run_gone: "このセッションはもう動いていません。",
    name_needed: "開始する前にセッションに名前を付けてください。",
    empty_prompt: "プロンプトが空です。",
    not_yet_built: "スタジオから Codex のセッションを続ける機能は、この段階の最後の項目で作られます。",
    held: "このセッションは今、別のプログラムで開かれています: {who}。二か所から同時に続けると、履歴が二つに分かれます。",
    outside: "このセッションはスタジオではなく {w} のものです。スタジオに取り込むまで、ここからは続けられません。",
    outsideHeld: "今 {who} でも開かれています。二か所から同時に続けると、履歴が二つに分かれます。",
    written_just_now: "このセッションのファイルは {n} 秒前に書き込まれました。別のプログラムが作業しているかもしれません。",
    login_needed: "{a} のサインインが機能しないため、新しいセッションは開始しませんでした。{a} 自身の言葉: {w}",
    pocket_changed: "ポケットの表によると、{a} のヘッドレスセッションはもうサブスクリプションから引かれず、専用の月間クレジット、その後は API 料金から引かれます。あなたが承諾するまで、スタジオはそのようなセッションを開始しません。",
    credit_ask: "Codex プランの割り当てを使い切りました。このプロンプトを送ると、購入したクレジットから支払われます。そのため送信しませんでした。",
    update_caller: "このスタジオは接続先のエンジンより古いです。スタジオを更新してください。",
    update_other: "接続先のエンジンが古いため、更新が必要です。",
    wrong_computer: "このコマンドは別のコンピューター向けだったため、実行しませんでした。",
    computer_away: "コンピューター「{n}」に接続できません。",
    not_changed: "セッションは変更を受け付けず、これまでどおり動いています: {e}",
    busy: "ターンが実行中です。終わってからもう一度送ってください。",
    other: "できませんでした: {e}",
  },
  outsideTerminal: "ターミナル",
  outsideOther: "スタジオの外のプログラム",
  quit: {
    title: "まだ作業中のセッションがあります",
    question: "スタジオを終了すると、これらのセッションはどうなりますか?",
    background: "バックグラウンドで続ける",
    backgroundHelp: "進行中の作業は続きます。次にスタジオを開くと同じセッションが見えます。",
    stopAll: "すべて止める",
    stopAllHelp: "すべてのセッションを今閉じます。会話は残り、後で続けられます。",
    nextPrompt: "次のプロンプトを待っています",
  },
  tidy: {
    open: "一覧を整理",
    hide: "非表示",
    archive: "アーカイブ",
    hideHelp: "非表示にしたプロジェクトは一覧から外れ、最後の「非表示のプロジェクト」からワンクリックで戻せます。",
    archiveHelp: "アーカイブしたプロジェクトは一覧と通知から外れます。フォルダーとセッションはそのままです。",
    unpinned: "ピン留めしていないすべてのプロジェクト",
    before: "最後のセッションがこの日より前",
    counting: "数えています…",
    none: "当てはまるプロジェクトはありません。",
    toHide: "非表示にするプロジェクト: {n}",
    toArchive: "アーカイブするプロジェクト: {n}",
    left: "そのままにするもの: ピン留め {p} 件、作業中またはあなたを待っているセッションのあるもの {b} 件。",
    hideN: "{n} 件を非表示",
    archiveN: "{n} 件をアーカイブ",
    partly: "{n} 件のうち {d} 件しかできませんでした。もう一度試してください。",
    hidden: "非表示にしました: {n} 件。一覧の最後の「非表示のプロジェクト」からワンクリックで戻せます。",
    archived: "アーカイブしました: {n} 件。一覧の最後の「アーカイブしたプロジェクト」から戻せます。",
    failed: "一覧を整理できませんでした: {e}",
  },
  projectSettings: "プロジェクトの設定",
  openEditor: "コードエディターで開く",
  important: "重要なプロジェクト",
  archiveThis: "このプロジェクトをアーカイブ",
  archiveAsk: "「{p}」をアーカイブしますか?プロジェクトの一覧と通知から外れます。フォルダーとセッションはそのままで、プロジェクト一覧の最後から戻せます。",
  archiveWorking: "今作業中のセッション: {n} 件。作業は続きます。",
  archiveYes: "はい、アーカイブする",
  archiveStill: "エンジンは完了したと答えましたが、プロジェクトはまだ一覧にあります。もう一度試してください。",
  archiveFailed: "アーカイブできませんでした: {e}",
  addDialog: {
    title: "新しいプロジェクト",
    folder: "プロジェクトのフォルダー",
    choose: "フォルダーを選ぶ",
    none: "フォルダーはまだ選ばれていません",
    whichAccount: "このプロジェクトのセッションはどの {c} アカウントで動かしますか?",
    usual: "いつもの {c} アカウント",
    add: "追加",
  },
  permit: {
    chip: "許可: {m}",
    title: "セッションが尋ねずにしてよいことは?",
    modes: { safe: "完全に安全", medium: "中程度", full: "フルアクセス", custom: "カスタム" },
    modeHelp: {
      safe: "何かを変えることはすべて尋ねます。",
      medium: "危険なことだけを尋ねます: プロジェクトの外と、元に戻せないこと。",
      full: "何も尋ねません。",
      custom: "すべてのグループを自分で決めます。",
    },
    waits: "選んだモードはまだ承諾されていません。それまでスタジオはすべてを尋ねます。",
    approved: "自動で承認",
    asks: "尋ねる",
    yours: "責任はあなたにあります",
    yoursText: "このモードでは、以下のことがあなたに尋ねずに行われます。人工知能は間違えることがあり、これらによって生じた損害の責任はあなた自身にあります。",
    inForce: "適用中",
    accept: "承諾して適用する",
    put: "適用する",
    allProjects: "このコンピューターのすべてのプロジェクト",
    onlyProject: "プロジェクト {p} だけ",
  },
  settings: "設定",
  theme: "テーマ",
  language: "言語",
  thousand: "{n}k",
  million: "{n}M",
  weightOf: "{n} / {w} トークン ({p}%)",
  weightTokens: "{n} トークン",
  seconds: "{s} 秒",
  minutesSeconds: "{m} 分 {s} 秒",
};

export const DICTS: Record<Lang, Dict> = { en, ja };
export type Texts = Dict;

const locale = (lang: Lang) => (lang === "ja" ? "ja-JP" : "en-US");

export function formatNumber(lang: Lang, n: number): string {
  return new Intl.NumberFormat(locale(lang), { maximumFractionDigits: 0 }).format(n);
}

/// Fills `{name}` with values (numbers grouped) and `{word:name}` with the word unless the
/// value is 1; plural words never show in Japanese.
export function fillText(lang: Lang, text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{(?:([^{}:]*):)?([A-Za-z0-9_]+)\}/g, (_, word: string | undefined, name: string) => {
    const v = values[name];
    if (word !== undefined) return lang === "ja" || v === 1 ? "" : word;
    if (v === undefined || v === null) return "";
    return typeof v === "number" ? new Intl.NumberFormat(locale(lang)).format(v) : String(v);
  });
}

/// A relative time ("3 minutes ago", "yesterday"); never in the future; empty when unreadable.
export function formatAgo(lang: Lang, iso: string | null | undefined, now: number): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "";
  const secs = Math.max(0, Math.round((now - t) / 1000));
  const rtf = new Intl.RelativeTimeFormat(locale(lang), { numeric: "auto" });
  let out: string;
  if (secs < 60) out = rtf.format(-secs, "second");
  else if (secs < 3600) out = rtf.format(-Math.floor(secs / 60), "minute");
  else if (secs < 86400) out = rtf.format(-Math.floor(secs / 3600), "hour");
  else if (secs < 30 * 86400) out = rtf.format(-Math.floor(secs / 86400), "day");
  else
    out = new Intl.DateTimeFormat(lang === "ja" ? "ja-JP" : "en-US", { dateStyle: lang === "ja" ? "long" : "medium" }).format(t);
  return lang === "ja" ? out.replace(/(\d) (?=[^\x00-\x7f])/g, "$1") : out;
}

export function formatTokens(lang: Lang, n: number): string {
  const d = DICTS[lang];
  if (n >= 1_000_000) return fillText(lang, d.million, { n: (Math.round(n / 100_000) / 10).toFixed(1) });
  if (n >= 1000) return fillText(lang, d.thousand, { n: String(Math.round(n / 1000)) });
  return formatNumber(lang, n);
}

/// A duration in seconds as "{s} s" or "{m} min {s} s".
export function formatSpan(lang: Lang, secs: number): string {
  const d = DICTS[lang];
  const s = Math.max(0, Math.floor(secs));
  return s < 60 ? fillText(lang, d.seconds, { s: String(s) }) : fillText(lang, d.minutesSeconds, { m: String(Math.floor(s / 60)), s: String(s % 60) });
}

export const agentName = (p: string | undefined) => (p === "codex" ? "Codex" : p === "grok" ? "Grok" : "Claude");
export const agentProgramName = (p: string | undefined) => (p === "codex" ? "Codex" : p === "grok" ? "Grok" : "Claude Code");
export const listSep = (lang: Lang) => (lang === "ja" ? "、" : ", ");

/// The style of a session state's chip or dot.
export function statusClass(status: string | undefined): "run" | "held" | "wait" | "bad" | "plain" {
  switch (status) {
    case "working":
      return "run";
    case "limited":
      return "held";
    case "waiting_answer":
    case "waiting_permission":
    case "maybe_waiting_permission":
    case "finished_unseen":
      return "wait";
    case "stopped":
      return "bad";
    default:
      return "plain";
  }
}

/// The sentence of a permission rule, its value kept left to right.
export function ruleText(lang: Lang, kind: string, value: string): string {
  const kinds = DICTS[lang].ruleKinds;
  let v = value;
  if (kind === "folder_read" || kind === "folder_edit") {
    const drive = /^\/\/([A-Za-z])\/(.*)$/.exec(v);
    v = drive ? `${drive[1].toUpperCase()}:\\${drive[2]}` : v;
    v = v.replace(/\//g, "\\");
  }
  return fillText(lang, kinds[kind] ?? kinds.other, { v: "\u2066" + v + "\u2069" });
}

function outsidePlace(lang: Lang, place: string): string {
  const d = DICTS[lang];
  if (place.includes("vscode")) return "VS Code";
  if (place.includes("cursor")) return "Cursor";
  if (place.includes("jetbrains")) return "JetBrains";
  if (place === "cli" || place.startsWith("codex_cli") || place === "codex-tui" || place === "grok_cli") return d.outsideTerminal;
  return d.outsideOther;
}
export { outsidePlace };

/// The sentence of a refusal in the session views, and for `cli_missing` the places looked in.
export function refusalText(lang: Lang, e: unknown): { text: string; list?: string[] } {
  const r = asRefusal(e) as Record<string, any>;
  const t = DICTS[lang].refusals;
  const f = (s: string, v: Record<string, unknown>) => fillText(lang, s, v);
  const who = () =>
    (Array.isArray(r.by) ? r.by : [])
      .map((h: any) => `${h?.name || h?.entry || ""} (${h?.entry ?? ""})`)
      .join(listSep(lang));
  switch (r.code) {
    case "cli_missing":
      return { text: t.cli_missing, list: Array.isArray(r.looked_in) ? r.looked_in.map(String) : [] };
    case "engine_gone":
      return { text: f(t.engine_gone, { e: r.reason }) };
    case "folder_missing":
      return { text: f(t.folder_missing, { p: r.path }) };
    case "held":
      return { text: f(t.held, { who: who() }) };
    case "outside": {
      const first = f(t.outside, { w: outsidePlace(lang, String(r.place ?? r.where ?? "")) });
      const held = Array.isArray(r.by) && r.by.length ? " " + f(t.outsideHeld, { who: who() }) : "";
      return { text: first + held };
    }
    case "written_just_now":
      return { text: f(t.written_just_now, { n: r.seconds_ago }) };
    case "login_needed":
      return { text: f(t.login_needed, { a: agentProgramName(r.provider), w: r.words }) };
    case "pocket_changed":
      return { text: f(t.pocket_changed, { a: agentProgramName(r.provider) }) };
    case "update_needed":
      return { text: r.side === "caller" ? t.update_caller : t.update_other };
    case "computer_away":
      return { text: f(t.computer_away, { n: r.name }) };
    case "not_changed":
      return { text: f(t.not_changed, { e: r.reason }) };
    case "transcript_missing":
    case "run_gone":
    case "name_needed":
    case "empty_prompt":
    case "not_yet_built":
    case "credit_ask":
    case "wrong_computer":
    case "busy":
      return { text: t[r.code] };
    default:
      return { text: f(t.other, { e: r.reason ?? r.what ?? r.code }) };
  }
}
