/*
 * Publishes the given services as one Avahi entry group and keeps them published as the daemon's
 * state changes. The constructor creates the client and then starts Avahi's own poll thread, which
 * runs the callbacks from there on. When the client reports that it is running, the services are
 * added and committed together; a name collision renames them and publishes again. The callbacks
 * share one State, which needs no lock because the thread starts after the setup and is stopped
 * before the teardown.
 */
#include "escl/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace quorvel::escl {

// Its address is handed to Avahi as callback data, so it lives on the heap and must outlast the
// client.
struct Announcer::State {
    std::vector<Announcement> services;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
};

namespace {

using State = Announcer::State;

void publish(State& s, AvahiClient* client);

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto& s = *static_cast<State*>(data);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    // Another host has the name: take the next one it suggests, for every service.
    for (Announcement& a : s.services) {
        char* other = avahi_alternative_service_name(a.name.c_str());
        a.name = other;
        avahi_free(other);
    }
    avahi_entry_group_reset(group);
    publish(s, avahi_entry_group_get_client(group));
}

// Takes the client as an argument because avahi_client_new may call on_client before it returns,
// when s.client is still null.
void publish(State& s, AvahiClient* client) {
    if (s.group == nullptr) s.group = avahi_entry_group_new(client, on_group, &s);
    if (s.group == nullptr) return;
    for (const Announcement& a : s.services) {
        AvahiStringList* txt = nullptr;
        for (const std::string& t : a.txt) txt = avahi_string_list_add(txt, t.c_str());
        // No interface or protocol is given, which means all of them; the null domain and host
        // stand for the daemon's defaults.
        const int error = avahi_entry_group_add_service_strlst(s.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), a.name.c_str(), "_uscan._tcp",
                                                               nullptr, nullptr, static_cast<uint16_t>(a.port), txt);
        avahi_string_list_free(txt);
        // Returning before the commit leaves the whole group unannounced, not just this service.
        if (error < 0) {
            std::fprintf(stderr, "quorvel-escl: cannot announce %s: %s\n", a.name.c_str(), avahi_strerror(error));
            return;
        }
    }
    avahi_entry_group_commit(s.group);
}

void on_client(AvahiClient* client, AvahiClientState state, void* data) {
    auto& s = *static_cast<State*>(data);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // A group that still holds its entries is left alone, so that they are not added twice.
        if (s.group == nullptr || avahi_entry_group_is_empty(s.group)) publish(s, client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's name is not settled in these states. The reset empties the group but keeps
        // it, and the next running state finds it empty and fills it again.
        if (s.group != nullptr) avahi_entry_group_reset(s.group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // The daemon went away: its groups went with it.
        s.group = nullptr;
        break;
    default: break;
    }
}

}  // namespace

Announcer::Announcer(std::vector<Announcement> services) : state_(std::make_unique<State>()) {
    state_->services = std::move(services);
    state_->poll = avahi_threaded_poll_new();
    // A failure here or below only leaves the scanners unannounced; the destructor tests each
    // pointer for that reason.
    if (state_->poll == nullptr) return;
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AVAHI_CLIENT_NO_FAIL, on_client,
                                      state_.get(), &error);
    if (state_->client == nullptr) {
        std::fprintf(stderr, "quorvel-escl: not announced over mDNS: %s\n", avahi_strerror(error));
        return;
    }
    avahi_threaded_poll_start(state_->poll);
}

Announcer::~Announcer() {
    // The thread is stopped first so that no callback runs while the client is freed, and the poll
    // goes last because the client uses it.
    if (state_->poll != nullptr) avahi_threaded_poll_stop(state_->poll);
    if (state_->client != nullptr) avahi_client_free(state_->client);  // frees its groups too
    if (state_->poll != nullptr) avahi_threaded_poll_free(state_->poll);
}

}  // namespace quorvel::escl
