// Desktop notifications of the duties' notices: one notification per notice, a click
// bringing the studio forward and opening what the notice is about.
#pragma once

#include <memory>

#include "engine/host/threads.h"

namespace tv {

class Db;
class StudioApp;

/// Shows the notice (title, its first two lines, this computer's name; silent when
/// quiet). A notice that cannot be shown is recorded as the app event `notice` with
/// {kind, session, error}.
void toast_show(StudioApp& app, const std::shared_ptr<Db>& db, const Notice& notice);

/// The click: with the window there, it comes forward and the page gets `open-session`
/// with the reference; without it, the reference goes to the setting `open.session` and
/// the window is made.
void toast_clicked(StudioApp& app, const std::shared_ptr<Db>& db, const std::string& reference);

}  // namespace tv
