#include "engine/host/drafts_clean.h"

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/prose.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

struct WaitingDraft {
  int64_t id = 0;
  std::string draft;
  std::string draft_json;
};

std::vector<WaitingDraft> waiting_drafts_read(Db& db, const char* sql, bool& ok) {
  auto read = db.lock()->rows(
      sql, [](const Stmt& row) { return WaitingDraft{row.int64(0), row.text(1), row.text(2)}; });
  ok = static_cast<bool>(read);
  if (!read) return {};
  return std::move(*read);
}

Json draft_object(const std::string& text) {
  auto parsed = json_parse(text);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

std::string draft_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string draft_name_put(std::string text, const std::string& name) {
  const size_t at = text.find("{n}");
  if (at != std::string::npos) text.replace(at, 3, name);
  return text;
}

struct DraftTexts {
  std::string no_box, box_empty, change;
};

DraftTexts draft_texts(const std::string& lang) {
  if (lang == "ja")
    return {"[[ライセンスキー: このプロジェクトにはコードのボックスがあるテンプレートがありません]]",
            "[[ライセンスキー: テンプレート「{n}」のボックスに未使用のコードが残っていません]]",
            "テンプレート「{n}」のキー"};
  return {"[[licence key: no template of this project has a box of codes]]",
          "[[licence key: no free code left in the box of template \"{n}\"]]", "Key from your template {n}"};
}

// One mail of the first pass in its own transaction; false ends the pass.
bool draft_codes_fill(Db& db, const DraftCodeServices& services, const DraftTexts& texts, const WaitingDraft& mail,
                      int64_t now_ms) {
  Json object = draft_object(mail.draft_json);
  const std::string hint = draft_text_member(object, "code_hint");
  const bool markers = draft_text_member(object, "by") != "fix";
  auto conn = db.lock();
  if (!conn->exec("BEGIN IMMEDIATE")) return false;
  auto give_up = [&conn](bool go_on) {
    (void)conn->exec("ROLLBACK");
    return go_on;
  };
  auto chosen =
      services.template_choose(*conn, mail.id, mail.draft, hint, markers, texts.no_box, texts.box_empty, now_ms);
  if (!chosen) return give_up(false);
  if (!chosen->filled.empty()) {
    object["code_template_id"] = chosen->filled.front().template_id;
    object["code_template"] = chosen->filled.front().template_name;
    auto changes = object.find("changes");
    if (changes == object.end() || !changes->is_array()) object["changes"] = Json::array();
    for (const auto& code : chosen->filled) object["changes"].push_back(draft_name_put(texts.change, code.template_name));
  }
  // Nothing filled: the holds made by the choice go back with the rollback.
  if (chosen->draft == mail.draft) return give_up(true);
  auto changed = conn->run(
      "UPDATE mails SET draft = ?2, draft_json = ?3 WHERE id = ?1 AND draft = ?4 AND state = 'waiting' AND deleted = 0",
      mail.id, chosen->draft, object.dump(), mail.draft);
  if (!changed) return give_up(false);
  if (*changed == 0) return give_up(true);
  if (!services.codes_release_stale(*conn)) return give_up(false);
  if (!conn->exec("COMMIT")) return give_up(false);
  return true;
}

}  // namespace

void drafts_clean_up(Db& db, const DraftCodeServices& services, int64_t now_ms) {
  bool ok = false;
  if (services.placeholders_find && services.template_choose && services.codes_release_stale) {
    const auto drafts = waiting_drafts_read(
        db,
        "SELECT id, draft, draft_json FROM mails WHERE direction = 'in' AND state = 'waiting' AND deleted = 0 AND "
        "(draft LIKE '%code%' OR draft LIKE '%[[%')",
        ok);
    const DraftTexts texts = draft_texts(studio_lang(db));
    for (const auto& mail : drafts) {
      if (services.placeholders_find(mail.draft, true).empty()) continue;
      if (!draft_codes_fill(db, services, texts, mail, now_ms)) break;
    }
  }

  const auto dashed = waiting_drafts_read(
      db,
      "SELECT id, draft, draft_json FROM mails WHERE direction = 'in' AND state = 'waiting' AND deleted = 0 AND "
      "draft <> '' AND (instr(draft, char(8212)) > 0 OR instr(draft, char(8211)) > 0)",
      ok);
  for (const auto& mail : dashed) {
    if (draft_text_member(draft_object(mail.draft_json), "by") == "rule") continue;
    const std::string clean = text_replace_dashes(mail.draft);
    auto conn = db.lock();
    if (!conn->run("UPDATE mails SET draft = ?2 WHERE id = ?1 AND draft = ?3 AND state = 'waiting' AND deleted = 0",
                   mail.id, clean, mail.draft))
      break;
  }
}

}  // namespace tv
