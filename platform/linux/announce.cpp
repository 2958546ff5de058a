// Service announcements through the Avahi daemon: one client with a poll thread of its
// own per announced instance, so withdrawing one never disturbs another.
#include "platform/announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace tv::platform {

namespace {

class AvahiAnnouncement : public Announcement {
 public:
  explicit AvahiAnnouncement(AvahiThreadedPoll* poll) : poll_(poll) {}
  ~AvahiAnnouncement() override {
    // Stopping the poll thread first lets the client and its group be freed here.
    avahi_threaded_poll_stop(poll_);
    if (group_) avahi_entry_group_free(group_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }
  AvahiThreadedPoll* poll_;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Announcement>> service_announce(const ServiceRecord& record) {
  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (!poll) return fail("the announcement's poll could not be made");
  auto made = std::make_unique<AvahiAnnouncement>(poll);
  int error = 0;
  made->client_ = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  if (!made->client_) return fail("the Avahi daemon is not there: ", avahi_strerror(error));
  made->group_ = avahi_entry_group_new(made->client_, nullptr, nullptr);
  if (!made->group_) return fail("the Avahi daemon refused a group: ", avahi_strerror(avahi_client_errno(made->client_)));
  AvahiStringList* txt = nullptr;
  for (const auto& [key, value] : record.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  // The list is built back to front.
  txt = avahi_string_list_reverse(txt);
  int added = avahi_entry_group_add_service_strlst(made->group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   AvahiPublishFlags(0), record.instance.c_str(), record.type.c_str(),
                                                   nullptr, record.host.empty() ? nullptr : record.host.c_str(),
                                                   record.port, txt);
  avahi_string_list_free(txt);
  if (added < 0) return fail("the Avahi daemon refused the service: ", avahi_strerror(added));
  if (int r = avahi_entry_group_commit(made->group_); r < 0)
    return fail("the Avahi daemon refused the service: ", avahi_strerror(r));
  if (avahi_threaded_poll_start(poll) < 0) return fail("the announcement's poll thread could not start");
  return std::unique_ptr<Announcement>(std::move(made));
}

}  // namespace tv::platform
