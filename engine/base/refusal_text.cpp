// Sentences of the refusals.
#include "engine/base/overloaded.h"
#include "engine/base/refusal_text.h"

#include <ostream>

namespace tv {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::string holders_text(const std::vector<Holder>& by) {
  std::string out;
  for (const Holder& h : by) {
    if (!out.empty()) out += ", ";
    out += h.entrypoint + " (pid " + std::to_string(h.pid) + ")";
  }
  return out;
}

std::string run_error_text(const Refused& refusal) {
  return std::visit(
      Overloaded{
          [](const refused::CliMissing& r) {
            std::string program = r.program ? *r.program : std::string(kCliMissingDefaultProgram);
            return program + " was not found. Looked in: " + joined(r.looked_in);
          },
          [](const refused::EngineGone& r) { return "the engine of the studio did not answer: " + r.reason; },
          [](const refused::NameNeeded&) { return std::string("a session needs a name before it starts"); },
          [](const refused::EmptyPrompt&) { return std::string("the prompt is empty"); },
          [](const refused::FolderMissing& r) { return "folder not found: " + r.path; },
          [](const refused::SessionUnknown& r) { return "session not found: " + r.id; },
          [](const refused::TranscriptMissing& r) {
            return "the session file is gone, it cannot be continued: " + r.path;
          },
          [](const refused::NotYetBuilt& r) { return "not built yet: " + r.what; },
          [](const refused::Held& r) { return "the session is open in another program: " + holders_text(r.by); },
          [](const refused::WrittenJustNow& r) {
            return "the session file was written " + std::to_string(r.seconds_ago) +
                   " seconds ago by another program";
          },
          [](const refused::Outside& r) {
            std::string s = "the session belongs to " + r.place + "; bring it into the studio first";
            if (!r.by.empty()) s += " (open now in: " + holders_text(r.by) + ")";
            return s;
          },
          [](const refused::RunGone& r) { return "this session is not running: " + std::to_string(r.id); },
          [](const refused::Busy&) { return std::string("the session is busy; wait for the turn to end"); },
          [](const refused::InWindow&) {
            return std::string("this session runs in its own window; write to it there");
          },
          [](const refused::LoginNeeded& r) {
            return "the sign-in of " + r.provider + " does not work: " + r.words;
          },
          [](const refused::PocketChanged& r) {
            return "headless sessions of " + r.provider + " are paid from " + r.pocket +
                   "; say yes to that first";
          },
          [](const refused::CreditAsk&) {
            return std::string(
                "the plan of Codex is used up; going on spends bought credit, say yes to that first");
          },
          [](const refused::CouldNotStart& r) { return r.reason; },
          [](const refused::CouldNotWrite& r) { return "could not write to the session: " + r.reason; },
          [](const refused::Storage& r) { return "could not save: " + r.reason; },
          [](const refused::NotChanged& r) { return "the session did not take the change: " + r.reason; },
          [](const refused::WrongComputer& r) {
            return "the request is for computer " + r.asked + ", and this is computer " + r.this_computer;
          },
          [](const refused::UpdateNeeded& r) {
            return "the studio and the engine speak no version of the protocol in common; the " + r.side +
                   " has to be updated";
          },
          [](const refused::BadRequest& r) { return "the request could not be read: " + r.reason; },
          // The name first, the id in parentheses: the person knows the computer by its name.
          [](const refused::ComputerAway& r) {
            return "the computer " + r.name + " (" + r.computer + ") does not answer";
          },
      },
      refusal.fields);
}

Result<void> run_error_text(const Refused& refusal, std::ostream& sink) {
  std::string text = run_error_text(refusal);
  sink.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!sink) return fail("the sentence of the refusal could not be written");
  return {};
}

}  // namespace tv
