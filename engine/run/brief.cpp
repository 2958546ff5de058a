// The texts added to a session's instructions, the instructions file of Claude Code starts,
// and the removal of the model-service key variables.
#include "engine/run/brief.h"

#include <charconv>
#include <filesystem>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/usage/groups.h"

namespace tv {

namespace fs = std::filesystem;

// ---- Helpers section ----

std::string_view helpers_way_word(HelpersWay way) {
  switch (way) {
    case HelpersWay::sessions: return "sessions";
    case HelpersWay::subagents: return "subagents";
    case HelpersWay::mixed: break;
  }
  return "mixed";
}

std::optional<HelpersWay> helpers_way_parse(std::string_view text) {
  std::string_view t = text_trim(text);
  if (t == "mixed") return HelpersWay::mixed;
  if (t == "sessions") return HelpersWay::sessions;
  if (t == "subagents") return HelpersWay::subagents;
  return std::nullopt;
}

ToolWording helper_tool_name(std::string_view program, std::string_view way_of_running) {
  if (program == "claude") return {"your Agent tool", way_of_running != "window"};
  if (program == "codex") {
    if (way_of_running == "exec") return {std::nullopt, false};
    return {"your spawn_agent tool", true};
  }
  if (program == "grok") return {"your spawn_subagent tool", true};
  return {std::nullopt, false};
}

namespace {

bool setting_is(Db& db, std::string_view key, std::string_view value) {
  auto v = settings_get(db, key);
  return v && *v && **v == value;
}

}  // namespace

int64_t helpers_most_get(Db& db) {
  auto v = settings_get(db, "helpers.most");
  if (!v || !*v) return 3;
  // Unreadable (also past 64 bits) is the default, not a bound.
  auto n = signed_decimal_parse(text_trim(**v));
  return n ? std::clamp<int64_t>(*n, 1, 20) : 3;
}

std::string briefs_folder(const std::string& data) {
  // Never the shared temporary folder: another user could read the briefs there, or
  // plant a brief of their own under a name a session is about to use.
  if (auto scratch = scratch_dir()) {
    std::string folder = *scratch + "/tollivane-briefs";
    if (private_dirs_create(folder)) return folder;
  }
  std::string folder = data + "/tollivane-briefs";
  (void)private_dirs_create(folder);
  return folder;
}

HelpersBrief helpers_brief_text(EngineContext& ctx, std::string_view program, std::string_view way_of_running,
                                std::optional<int64_t> helper_id, const std::optional<std::string>& session_id) {
  HelpersBrief out;
  Db* db = ctx.db.get();
  if (db) {
    auto v = settings_get(*db, "helpers.way");
    if (v && *v) out.way = helpers_way_parse(**v).value_or(HelpersWay::mixed);
  }

  std::optional<Helper> helper;
  if (db && helper_id) {
    if (auto h = helper_get(*db, *helper_id)) helper = std::move(*h);
  } else if (db && session_id) {
    if (auto h = helper_of_child(*db, program, *session_id)) helper = std::move(*h);
  }

  const ToolWording tool = helper_tool_name(program, way_of_running);
  const int64_t most = db ? helpers_most_get(*db) : 3;
  const bool nested = db && setting_is(*db, "helpers.nested", "on");
  const std::string folder = briefs_folder(ctx.data);

  if (!tool.wording) return out;
  const std::string& t = *tool.wording;
  const bool sessions_allowed = out.way != HelpersWay::subagents && tool.sessions_possible &&
                                (!helper || (nested && helper->depth < 3));

  std::string s;
  s += "# Handing work to helpers (added by Tollivane)\n";
  s += "\n";
  s += "You run inside Tollivane, a studio where the person sees every session of a project in a list. There are two "
       "kinds of helper a session can hand a piece of its work to.\n";
  s += "\n";
  s += "- A subagent: " + t +
       ". It works inside this session. Only you talk to it, it ends when you end, and its result comes back to you "
       "by itself. The person sees it under this session and can read it, and cannot write to it.\n";
  s += "- A separate session: a session of its own in this project, opened for you by the studio. It stands in the "
       "person's list under the name you give it. They can open it, read it, write to it and stop it, and it lives "
       "on when you end. Its last answer comes back to you by itself, as a message that begins with "
       "\"[Tollivane]\".\n";
  s += "\n";
  s += "A helper of either kind starts with nothing: it knows only what you write for it. Its work is as good and "
       "costs about as much either way. Helpers that work at the same time spend the same subscription at the same "
       "time, so hand work over when it is worth it, and do a small thing yourself.\n";
  s += "\n";
  if (helper) {
    s += "You are yourself a helper: the session \"" + helper->parent_name +
         "\" opened you for one piece of its work, and your last answer of a turn it waits for goes back to it by "
         "itself.\n";
    s += "\n";
  }
  if (out.way == HelpersWay::subagents) {
    s += "The person chose: always a subagent (" + t + "). Do not ask for a separate session.\n";
  } else if (sessions_allowed && out.way == HelpersWay::mixed) {
    s += "The person chose: small jobs to a subagent, big jobs to a separate session. Which is which is your "
         "judgment. Small: a job that reads or changes a few files and comes back within minutes, such as a search, "
         "a look at one file, one fix. Big: a job that builds a part, runs long, touches many files, or that the "
         "person may want to watch, steer or continue later. When you cannot tell, ask whether the person would want "
         "to open it and look: if so, it is big.\n";
  } else if (sessions_allowed) {
    s += "The person chose: always a separate session. Do not use a subagent for work you hand over; what is too "
         "small to be worth a session, do yourself.\n";
  } else if (!helper) {
    s += "The studio cannot open a separate session for this session, because of the way it runs. Use a subagent (" +
         t +
         ") or do the work yourself, and tell the person when a piece of work would have deserved a session of its "
         "own.\n";
  } else {
    s += "A helper opens no separate session (the person can allow that in the settings of Tollivane). For a small "
         "job use a subagent (" +
         t + "); do the rest yourself.\n";
  }
  if (sessions_allowed) {
    s += "\n";
    s += "## Opening a separate session\n";
    s += "\n";
    s += "1. Write the brief into a new file in this folder, which the studio keeps for briefs outside the project: `" +
         folder +
         "`. Give each brief a file name of its own. Write it as plain UTF-8 text, with your tool for writing files. "
         "It begins with a short header, then an empty line, then the brief:\n";
    s += "\n";
    s += "```\n";
    s += "name: <a short name for the person's list, two to five words, in the language of the person>\n";
    s += "cli: <claude, codex or grok; leave this line out to get the one you are>\n";
    s += "model: <leave this line out to get your own>\n";
    s += "effort: <leave this line out to get your own>\n";
    s += "\n";
    s += "<the brief>\n";
    s += "```\n";
    s += "\n";
    s += "Write the brief so that it needs nothing else: the goal, what is decided already, the files that matter "
         "with their paths, what counts as done, and what to report back. Quote the person's own words where they "
         "matter.\n";
    s += "2. Run this command, alone, with the full path of the file and nothing else on the line (no variable, no "
         "pipe, no second command):\n";
    s += "\n";
    s += "```\n";
    s += "tollivane-helper open \"<full path of the brief file>\"\n";
    s += "```\n";
    s += "\n";
    s += "It answers with the number of the helper, and says back how much of the brief arrived. If the mode of this "
         "project asks the person first, the command waits for their answer.\n";
    s += "3. Do not wait for the helper and do not poll it. Go on with other work, or end your turn and say what you "
         "handed over and to whom. When the helper ends its work, its answer comes to you as a message. Check it "
         "against your brief, open the files it names when you need to be sure, and tell the person the result in "
         "your own words.\n";
    s += "\n";
    s += "Other commands: `tollivane-helper list` shows your helpers and how they stand. `tollivane-helper result "
         "<number>` shows a helper's last answer again. `tollivane-helper tell <number> \"<full path of a file with "
         "your words>\"` sends a helper more words, such as a correction or the answer to its question; its next "
         "answer comes back the same way.\n";
    s += "\n";
    s += "The person's limits: at most " + std::to_string(most) +
         " of your helpers open at the same time. A helper gets this project, your account and the project's mode of "
         "permission; you can give it neither less nor more.\n";
  }
  out.text = std::move(s);
  return out;
}

// ---- Project pointer ----

namespace {

// Exists in the project folder, links followed, and is not a folder.
bool project_file(const std::string& project_folder, std::string_view name) {
  std::error_code ec;
  auto st = fs::status(fs::path(project_folder) / std::string(name), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

ProjectInstructions project_instructions_text(std::string_view program, const std::string& project_folder) {
  const bool claude_root = project_file(project_folder, "CLAUDE.md");
  const bool claude_inner = project_file(project_folder, ".claude/CLAUDE.md");
  const std::string claude_name = claude_root ? "CLAUDE.md" : ".claude/CLAUDE.md";
  const bool agents = project_file(project_folder, "AGENTS.md");

  ProjectInstructions out;
  if (program == "claude") {
    if (agents && !claude_root && !claude_inner) {
      out.text =
          "[Tollivane] The instructions of this project are in the file AGENTS.md at its root, which you do not load "
          "by yourself. Read that file before you do anything else in this session, and follow it the way you follow "
          "a CLAUDE.md.";
      out.file = "AGENTS.md";
    }
  } else if (program == "codex") {
    if (agents || project_file(project_folder, "AGENTS.override.md")) return out;
    if (claude_root) {
      out.config.push_back("project_doc_fallback_filenames=[\"CLAUDE.md\"]");
      out.file = "CLAUDE.md";
    } else if (claude_inner) {
      out.text =
          "[Tollivane] The instructions of this project are in the file .claude/CLAUDE.md, which you do not load by "
          "yourself. Read that file before you do anything else in this session, and follow it the way you follow an "
          "AGENTS.md.";
      out.file = ".claude/CLAUDE.md";
    }
  } else if (program == "grok") {
    const bool claude_any = claude_root || claude_inner;
    if (agents || claude_any) {
      const bool both = agents && claude_any;
      const std::string files = both ? "AGENTS.md and " + claude_name : (agents ? "AGENTS.md" : claude_name);
      const std::string these = both ? "these files" : "that file";
      const std::string them = both ? "them" : "it";
      out.text = "[Tollivane] The instructions of this project are in " + files +
                 " in its root folder. If the text of " + these + " is not in your context already, read " + them +
                 " before you do anything else in this session, and follow " + them + ".";
      out.file = agents ? "AGENTS.md" : claude_name;
    }
  }
  return out;
}

// ---- Joining, language and workers ----

std::string text_join_sections(std::string_view first, std::string_view second) {
  if (text_trim(second).empty()) return std::string(first);
  if (text_trim(first).empty()) return std::string(second);
  std::string_view trimmed = text_trim(first);
  // Only the end is cut: the first text keeps whatever it begins with.
  std::string_view head = first.substr(0, static_cast<size_t>(trimmed.data() - first.data()) + trimmed.size());
  std::string out(head);
  out += "\n\n";
  out += second;
  return out;
}

namespace {

// Writing rules for Persian; the zero-width non-joiners (U+200C) inside words are meant.
constexpr std::string_view kPersianBlock =
    "\n"
    "## فارسی\n"
    "\n"
    "- جمله را فارسی بساز، فعل\u200cمحور و با فاعل روشن. جمله\u200cی انگلیسی را واژه\u200cبه\u200cواژه "
    "برنگردان.\n"
    "- به کار نبر: «می\u200cباشد»؛ «گردید» و «نمود» به جای «شد» و «کرد»؛ «توسط» با فعل مجهول؛ «وجود دارد» به جای "
    "فعل خود جمله؛ «نه تنها … بلکه»؛ «در پایان روز»؛ «سفر» برای هر فرایند؛ «اجازه دهید»؛ «قادر می\u200cسازد»؛ "
    "«دارایی»، «پتانسیل» و «پلتفرم» جایی که واژه\u200cی ساده هست.\n"
    "- خط تیره\u200cی بلند (—) به کار نبر. جمله را با نقطه یا ویرگول جدا کن.\n"
    "- نیم\u200cفاصله را درست بگذار: «می\u200cشود»، «کارها»، «آن\u200cها»، «همان\u200cجا».\n"
    "- عددها را در متن با رقم فارسی بنویس (۱۲۳)، مگر در کد، مسیر فایل و شماره\u200cی نسخه.\n"
    "- وقتی کاربر فینگلیش می\u200cنویسد (فارسی با حروف لاتین)، منظورش را بفهم و به خط فارسی جواب بده.\n";

constexpr std::string_view kWorkersSection =
    "\n"
    "# Workers of this project (added by Tollivane)\n"
    "\n"
    "When you make a program that goes on working for this project in the background (a scheduled task, a program "
    "that starts with the system, a program under pm2, a service), write it into the file `.tollivane/workers.json` "
    "in the root of the project, in the same turn. The file is a JSON list with one object for each worker: "
    "`{\"name\": \"<the exact name of the task or of the pm2 program>\", \"what\": \"<one sentence, in the language "
    "of the person you work for, that says what it does>\"}`. Keep what is in the file already. When you take a "
    "worker away, take its object out of the file. A program that does its work once and ends is no worker and is "
    "not written there.\n";

}  // namespace

std::string language_rule_text(const ReplyLanguage& language, bool comments_in_language) {
  const std::string& l = language.english;
  std::string s;
  s += "# Language of replies (added by Tollivane)\n";
  s += "\n";
  s += "The person you work for reads " + l + ". Whatever language or script they type in, including " + l +
       " written in Latin letters or mixed with English words, answer in " + l + ", in " + language.script + ".\n";
  s += "\n";
  s += "Write it the way a fluent " + l +
       " speaker writes, not as an English sentence translated word by word: use the sentence shape, word order and "
       "idioms natural to " +
       l + ". Do not carry over English metaphors, and do not use a borrowed business word where " + l +
       " has a plain one.\n";
  s += "\n";
  s += "Keep unchanged, in their own script: code, commands, file paths, file names, identifiers, error messages, "
       "product names, and technical terms that " +
       l + " speakers themselves use in English.\n";
  s += "\n";
  s += "This applies to everything the person reads: your replies, questions you ask and their options, summaries, "
       "and every item of your task list (the subject, the description and the active form of each task). ";
  if (comments_in_language) {
    s += "Comments in code and commit messages are written in " + l +
         " too, unless the project's own instructions say otherwise. The code itself stays as it is.\n";
  } else {
    s += "Code, comments in code and commit messages stay in English unless the project's own instructions say "
         "otherwise.\n";
  }
  if (language.code == "fa") s += kPersianBlock;
  return s;
}

std::string_view workers_section_text() { return kWorkersSection; }

// ---- Instructions file ----

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Result<std::string> instructions_file_write(const std::string& data, const std::optional<ReplyLanguage>& language,
                                            bool comments_in_language, bool workers, std::string_view joined) {
  std::string head;
  if (language) head += language_rule_text(*language, comments_in_language);
  if (workers) head += kWorkersSection;
  std::string content = head.empty() ? std::string(joined) : head + "\n" + std::string(joined);
  std::string_view trimmed = text_trim(content);
  content.erase(0, trimmed.empty() ? content.size() : static_cast<size_t>(trimmed.data() - content.data()));

  std::string name = language ? language->code : "en";
  if (comments_in_language && language) name += "-own";
  if (workers) name += "-workers";
  // The hash covers the joined text only: the name's other parts already fix the head.
  name += fmt::format("-{:016x}.md", fnv1a64(joined));

  const std::string folder = data + "/language";
  if (auto made = private_dirs_create(folder); !made) {
    return std::unexpected(Error("cannot make " + folder, made.error().cause));
  }
  const std::string path = folder + "/" + name;
  // Starts that run side by side, or again with the same settings, find the file as
  // wanted and leave it (and its time stamp) alone.
  if (auto old = text_file_read(path); old && *old && **old == content) return path;
  if (auto w = file_write_atomic(path, content); !w) return std::unexpected(Error("cannot write " + path, w.error().error));
  return path;
}

// ---- Key variables ----

std::vector<std::string> api_key_variables(std::string_view program) {
  if (program == "codex") return {"OPENAI_API_KEY", "CODEX_API_KEY"};
  if (program == "grok") return {"XAI_API_KEY", "GROK_CODE_XAI_API_KEY"};
  return {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
}

namespace {


// Those of the names that hold a non-empty value in the start's own variables or in the
// user's environment, names compared without regard to ASCII case, in the given order.
std::vector<std::string> env_names_set(const ChildProgram& request, const std::vector<std::string>& names) {
  auto user = process_user_environment();
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto holds = [&](const std::vector<EnvPair>& list) {
      return std::ranges::any_of(list, [&](const EnvPair& e) { return ascii_iequal(e.first, name) && !e.second.empty(); });
    };
    if (holds(request.env) || (user && holds(*user))) out.push_back(name);
  }
  return out;
}

}  // namespace

std::vector<std::string> api_key_env_clear(EngineContext& ctx, ChildProgram& request, std::string_view program) {
  if (ctx.db && provider_pays_by_key(*ctx.db, program)) return {};
  const std::vector<std::string> names = api_key_variables(program);
  std::vector<std::string> removed = env_names_set(request, names);
  std::erase_if(request.env, [&](const EnvPair& e) {
    return std::ranges::any_of(names, [&](const std::string& n) { return ascii_iequal(e.first, n); });
  });
  request.env_remove = names;
  return removed;
}

// ---- Run events ----

void run_event_env_keys(EngineContext& ctx, int64_t run_id, std::string_view program,
                        const std::vector<std::string>& removed, bool with_pays) {
  if (!ctx.db) return;
  if (!removed.empty()) {
    std::string joined;
    for (const auto& n : removed) joined += (joined.empty() ? "" : ", ") + n;
    Json body = Json::object();
    body["what"] = "keys_removed";
    body["name"] = joined;
    body["variables"] = removed;
    run_event_note(*ctx.db, run_id, "studio_added", "studio-added-keys-" + std::to_string(run_id), body);
  }
  if (with_pays) {
    Json body = Json::object();
    body["source"] = provider_pays_by_key(*ctx.db, program) ? "env_key" : "none";
    body["by"] = "studio";
    run_event_note(*ctx.db, run_id, "pays", "pays-" + std::to_string(run_id), body);
  }
}

void run_event_studio_added(EngineContext& ctx, int64_t run_id, bool helpers_text, HelpersWay way) {
  if (!ctx.db || !helpers_text) return;
  Json body = Json::object();
  body["what"] = "helpers_" + std::string(helpers_way_word(way));
  run_event_note(*ctx.db, run_id, "studio_added", "studio-added-helpers-" + std::to_string(run_id), body);
}

void run_event_instructions_file(EngineContext& ctx, int64_t run_id, std::string_view file) {
  if (!ctx.db || file.empty()) return;
  Json body = Json::object();
  body["what"] = "instructions_file";
  body["name"] = file;
  run_event_note(*ctx.db, run_id, "studio_added", "studio-added-files-" + std::to_string(run_id), body);
}

}  // namespace tv
