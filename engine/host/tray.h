// The tray of an engine that runs without a studio window: its icon counts the sessions at
// work and those waiting for the person, its menu opens the studio again or stops every
// session. Also the desktop notice of such an engine, whose click opens the studio on the
// notice's session. The desktop itself is a platform::EngineDesk.
//
// Lock order: the tray state's lock is a leaf; it is never held across a call to the desk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/host/threads.h"
#include "platform/engine_desk.h"

namespace tv {

class Db;
struct HostState;

struct TrayLabels {
  std::string open;
  std::string stop;
};

/// The two menu labels in the studio language `lang` ("ja"; anything else is English).
TrayLabels tray_labels(std::string_view lang);

/// The tooltip for `working` sessions at work and `waiting` waiting for the person.
std::string tray_tooltip(std::string_view lang, int64_t working, int64_t waiting);

/// The tooltip and whether the icon is shown: written by the periodic loop, read when the
/// loop decides whether a refresh is due.
struct TrayShown;

/// A tray that exists: the desk that shows it and the language its texts were chosen in.
struct TrayHandle {
  std::shared_ptr<platform::EngineDesk> desk;
  std::string lang;
  std::shared_ptr<TrayShown> shown;
};

/// Makes the tray (the desk makes one per process): labels by the studio language of `host.db`; "open"
/// starts `studio_program` (a failure is ignored), "stop" sets the host's stop flag. None
/// when a tray was made before in this process or the desk could not make one.
std::optional<TrayHandle> engine_tray_start(HostState& host, const std::string& studio_program,
                                            std::shared_ptr<platform::EngineDesk> desk);

/// Sessions at work and waiting for the person.
struct TrayCounts {
  int64_t working = 0;
  int64_t waiting = 0;
};

/// The counts of the host's live runs ("working" and "waiting_input").
TrayCounts tray_counts(HostState& host);

/// Shows, refreshes or hides the icon. While `shown`, the tooltip is sent only when it
/// changed or the icon was hidden. No tray: nothing.
void engine_tray_title(const std::optional<TrayHandle>& tray, bool shown, const TrayCounts& counts);

/// Hides the icon at the engine's stop. No tray: nothing.
void engine_tray_remove(const std::optional<TrayHandle>& tray);

/// Shows one notice on the desktop (title, its first two lines, this computer's name,
/// silent when quiet). Its click stores the session in the setting "open.session" (when
/// there is one) and starts `studio_program`. A notice that cannot be shown is recorded as
/// the app event "notice" with {kind, session, error, alone: true}.
void engine_notice_show(platform::EngineDesk& desk, const std::shared_ptr<Db>& db, const std::string& studio_program,
                        const Notice& notice);

}  // namespace tv
