// How far each prompt sent to a run got, and the state of the files attached to it. The
// drivers and the prompt sender move a prompt through its stages (`prompts.stage` with a
// note) and its attachments through theirs (`attachments.state`); a confirmed prompt keeps
// its stage for good. A prompt's stage also settles the project-memory delivery that went
// out with it, in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

class Db;

/// The stage words of a prompt.
namespace prompt_stage {
inline constexpr std::string_view written = "written";            // handed to the program
inline constexpr std::string_view waiting_step = "waiting_step";  // handed; taken after the step it is on
inline constexpr std::string_view confirmed = "confirmed";        // the program showed it took it
inline constexpr std::string_view not_delivered = "not_delivered";
inline constexpr std::string_view failed = "failed";              // can no longer arrive
}  // namespace prompt_stage

/// The note of a prompt the program did not take.
inline constexpr std::string_view kNotDeliveredNote = "the session did not take the prompt";

/// The state words of an attachment.
namespace attachment_state {
inline constexpr std::string_view sent = "sent";        // handed to the program with its prompt
inline constexpr std::string_view arrived = "arrived";  // the prompt was confirmed
inline constexpr std::string_view refused = "refused";  // the model refused the picture
}  // namespace attachment_state

/// Sets the prompt's stage, note and `updated_at` (now), unless it is confirmed already;
/// for `confirmed` the prompt's memory delivery becomes provided, for `failed` a written
/// delivery becomes rejected (both whether or not the prompt changed). One transaction:
/// on an error nothing is changed and the error is returned. An unknown id changes nothing.
Result<void> prompt_set_stage(Db& db, std::string_view prompt_id, std::string_view stage, std::string_view note);

/// Sets the state of the prompt's attachments (only those of `kind` when one is given);
/// an empty note keeps each attachment's note. The number of rows changed.
Result<int64_t> attachments_set_state(Db& db, std::string_view prompt_id, std::optional<std::string_view> kind,
                                      std::string_view state, std::string_view note);

}  // namespace tv
