#include "engine/run/stages.h"

#include <gtest/gtest.h>

#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

struct Stages {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  int64_t run = 0;

  Stages() {
    db = dir.db();
    auto id = run_insert(*db, "claude", "s", "r", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    run = *id;
    EXPECT_TRUE(prompt_add(*db, "p1", run, "hello"));
  }
  void exec(const std::string& sql) {
    auto c = db->lock();
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  std::string text(const std::string& sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st ? st->text(0) : "";
  }
  // The project memory's deliveries, as far as the stages touch them.
  void deliveries() {
    exec("CREATE TABLE memory_deliveries(id INTEGER PRIMARY KEY, prompt_id TEXT NOT NULL, state TEXT NOT NULL)");
  }
  void attachment(const std::string& id, const std::string& prompt, const std::string& kind,
                  const std::string& note = "") {
    exec("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, note, created_at) "
         "VALUES('" + id + "','" + prompt + "','/f','n','" + kind + "','/x','/y',1,'" + note + "','t')");
  }
};

TEST(Stages, StageAndNoteAreReplacedUntilConfirmed) {
  Stages s;
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::not_delivered, kNotDeliveredNote));
  EXPECT_EQ(s.text("SELECT stage || '|' || note FROM prompts WHERE id='p1'"),
            "not_delivered|the session did not take the prompt");
  // A later stage with an empty note clears the earlier note.
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::written, ""));
  EXPECT_EQ(s.text("SELECT stage || '|' || note FROM prompts WHERE id='p1'"), "written|");
  const std::string updated = s.text("SELECT updated_at FROM prompts WHERE id='p1'");
  EXPECT_EQ(updated.size(), 24u) << updated;
  EXPECT_EQ(updated.back(), 'Z');

  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::confirmed, ""));
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::failed, "the session ended before it took the prompt"));
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::confirmed, ""));
  EXPECT_EQ(s.text("SELECT stage || '|' || note FROM prompts WHERE id='p1'"), "confirmed|");
  // An unknown prompt changes nothing and is no error.
  EXPECT_TRUE(prompt_set_stage(*s.db, "nobody", prompt_stage::failed, "x"));
}

TEST(Stages, MemoryDeliveriesFollowThePrompt) {
  Stages s;
  s.deliveries();
  s.exec("INSERT INTO memory_deliveries(prompt_id, state) VALUES('p1','written'),('p1','prepared'),"
         "('p1','provided'),('p2','written')");
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::confirmed, ""));
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::confirmed, ""));
  EXPECT_EQ(s.text("SELECT group_concat(state, ',') FROM memory_deliveries WHERE prompt_id='p1' ORDER BY id"),
            "provided,provided,provided");

  // A failed prompt rejects only written deliveries, even when the prompt stays confirmed.
  s.exec("UPDATE memory_deliveries SET state='written' WHERE id=1");
  s.exec("UPDATE memory_deliveries SET state='prepared' WHERE id=2");
  ASSERT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::failed, "gone"));
  EXPECT_EQ(s.text("SELECT stage FROM prompts WHERE id='p1'"), "confirmed");
  EXPECT_EQ(s.text("SELECT group_concat(state, ',') FROM (SELECT state FROM memory_deliveries ORDER BY id)"),
            "rejected,prepared,provided,written");
}

TEST(Stages, AFailedStepChangesNothing) {
  Stages s;
  // Deliveries that cannot be written make the whole stage change fail.
  s.exec("CREATE TABLE memory_deliveries(id INTEGER PRIMARY KEY, prompt_id TEXT NOT NULL, state TEXT NOT NULL "
         "CHECK(state<>'rejected'))");
  s.exec("INSERT INTO memory_deliveries(prompt_id, state) VALUES('p1','written')");
  auto r = prompt_set_stage(*s.db, "p1", prompt_stage::failed, "gone");
  EXPECT_FALSE(r);
  EXPECT_EQ(s.text("SELECT stage || '|' || note FROM prompts WHERE id='p1'"), "accepted|");
  EXPECT_EQ(s.text("SELECT state FROM memory_deliveries"), "written");
  // The connection is usable afterwards (the transaction was rolled back).
  EXPECT_TRUE(prompt_set_stage(*s.db, "p1", prompt_stage::written, ""));
}

TEST(Stages, AttachmentStates) {
  Stages s;
  s.attachment("a1", "p1", "image", "old");
  s.attachment("a2", "p1", "file", "kept");
  s.attachment("a3", "p1", "image");
  s.attachment("b1", "p2", "image");

  auto sent = attachments_set_state(*s.db, "p1", std::nullopt, attachment_state::sent, "");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 3);
  EXPECT_EQ(s.text("SELECT group_concat(state || ':' || note, ',') FROM (SELECT * FROM attachments ORDER BY id)"),
            "sent:old,sent:kept,sent:,saved:");

  auto refused = attachments_set_state(*s.db, "p1", "image", attachment_state::refused, "Could not process image");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 2);
  EXPECT_EQ(s.text("SELECT group_concat(state || ':' || note, ',') FROM (SELECT * FROM attachments ORDER BY id)"),
            "refused:Could not process image,sent:kept,refused:Could not process image,saved:");

  auto none = attachments_set_state(*s.db, "nobody", std::nullopt, attachment_state::arrived, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace tv
