/*
 * Publishes DNS-SD services through the Avahi client library and keeps them published while the
 * daemon is absent, after it restarts and across name collisions. AvahiServiceAdvertiser shares
 * one AvahiCore with every AvahiAdvertisement it hands out. add and remove take the poll lock and
 * queue their work onto the poll thread, where publish fills one entry group per Entry. The client
 * state callback republishes every entry once the daemon is running and resets the groups while
 * the host name registers. On failure it drops the client and then either reconnects or arms a
 * retry timer. Destroying an advertisement removes its entry, and the core lives as long as any
 * advertisement or the advertiser holds it.
 */
#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "base/Log.hpp"

namespace brivel {

namespace {

class AvahiCore;

// One requested service. `name` starts as the requested name and moves on to Avahi's
// alternative names while other hosts already use it.
struct Entry {
    AvahiCore* core = nullptr;
    ServiceRecord record;
    std::string name;
    AvahiEntryGroup* group = nullptr;
};

// Owns the threaded poll and the client. Everything below runs either on the poll's thread
// (callbacks, which Avahi calls with the poll lock held) or under that lock. Work that talks to
// the daemon (blocking D-Bus calls) always runs on the poll's thread, so a slow daemon never
// holds up the caller.
class AvahiCore {
public:
    // connect runs before the poll thread starts, so its callbacks and timers need no lock here.
    explicit AvahiCore(double retrySeconds) : retrySeconds_(retrySeconds) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) throw std::runtime_error("Avahi: could not create its event loop");
        connect();
        avahi_threaded_poll_start(poll_);
    }

    // Stopping the poll first ends its thread, so no callback can run while groups, client and
    // timeouts are freed. Groups are freed before the client that owns them.
    ~AvahiCore() {
        avahi_threaded_poll_stop(poll_);
        for (auto& [key, entry] : entries_) freeGroup(*entry);
        if (client_) avahi_client_free(client_);
        if (retry_) api()->timeout_free(retry_);
        if (wake_) api()->timeout_free(wake_);
        avahi_threaded_poll_free(poll_);
    }

    // The Entry's address serves as both the map key and the group callback's context, and it
    // stays fixed because the map's unique_ptr owns the Entry. Publishing is deferred to the poll
    // thread, so the caller never waits on D-Bus.
    Entry* add(ServiceRecord record) {
        auto entry = std::make_unique<Entry>();
        entry->core = this;
        entry->name = record.name;
        entry->record = std::move(record);
        Entry* raw = entry.get();
        avahi_threaded_poll_lock(poll_);
        entries_.emplace(raw, std::move(entry));
        onPollThread([this, raw] { publish(*raw); });
        avahi_threaded_poll_unlock(poll_);
        return raw;
    }

    // Removal is queued behind earlier work, so an add followed at once by a remove still runs its
    // publish before the Entry is erased.
    void remove(Entry* entry) {
        avahi_threaded_poll_lock(poll_);
        onPollThread([this, entry] {
            // Freeing the group withdraws the service; no callback of it comes afterwards.
            freeGroup(*entry);
            entries_.erase(entry);
        });
        avahi_threaded_poll_unlock(poll_);
    }

private:
    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

    // Lock held. Runs `work` on the poll's thread, after the work queued before it.
    void onPollThread(std::function<void()> work) {
        pending_.push_back(std::move(work));
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        if (wake_)
            api()->timeout_update(wake_, &now);
        else
            wake_ = api()->timeout_new(api(), &now, &AvahiCore::runPending, this);
    }

    static void runPending(AvahiTimeout* timeout, void* context) {
        auto* core = static_cast<AvahiCore*>(context);
        // The timeout is disarmed and the queue moved out before any task runs. Tasks queued
        // meanwhile re-arm it and wait for the next wake.
        core->api()->timeout_update(timeout, nullptr);  // idle until the next onPollThread
        auto work = std::move(core->pending_);
        core->pending_.clear();
        for (auto& task : work) task();
    }

    // creating_ marks the span of avahi_client_new, during which clientChanged may already report
    // failure. That failure is only recorded then, and the client is dropped here once its pointer
    // has been returned.
    void connect() {
        int error = 0;
        creating_ = true;
        failedWhileCreating_ = false;
        // NO_FAIL: without a daemon the client waits for one instead of failing.
        AvahiClient* client = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &AvahiCore::clientChanged, this, &error);
        creating_ = false;
        if (!client) {
            client_ = nullptr;
            reportUnavailable(avahi_strerror(error));
            scheduleRetry();
            return;
        }
        client_ = client;
        if (failedWhileCreating_) {
            dropClient();
            scheduleRetry();
        }
    }

    void dropClient() {
        // Groups first: they belong to the client and die with it.
        for (auto& [key, entry] : entries_) freeGroup(*entry);
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
    }

    // At most one retry timer is pending, so repeated failures never stack timers. Example:
    // retrySeconds 10 arms it 10000 ms ahead.
    void scheduleRetry() {
        if (retry_) return;
        timeval when{};
        avahi_elapse_time(&when, unsigned(retrySeconds_ * 1000), 0);
        retry_ = api()->timeout_new(api(), &when, &AvahiCore::retryDue, this);
    }

    // The fired timeout is freed and cleared before connect, so a failing connect can arm a fresh
    // one.
    static void retryDue(AvahiTimeout* timeout, void* context) {
        auto* core = static_cast<AvahiCore*>(context);
        core->api()->timeout_free(timeout);
        core->retry_ = nullptr;
        core->connect();
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* core = static_cast<AvahiCore*>(context);
        // Storing the client first lets publish use it during the RUNNING case even while creation
        // is still under way.
        core->client_ = client;  // the first call comes before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                core->unavailableReported_ = false;
                for (auto& [key, entry] : core->entries_) core->publish(*entry);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)registered: services go back up once it runs again.
                for (auto& [key, entry] : core->entries_)
                    if (entry->group) avahi_entry_group_reset(entry->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                core->reportUnavailable("the mDNS daemon is not running");
                break;
            case AVAHI_CLIENT_FAILURE: {
                const int error = avahi_client_errno(client);
                core->reportUnavailable(avahi_strerror(error));
                if (core->creating_) {
                    core->failedWhileCreating_ = true;
                    break;
                }
                // Outside creation the client pointer is already stored, so it and its groups can
                // be freed here.
                core->dropClient();
                // A daemon that went away (restart): a new NO_FAIL client waits for it to return.
                if (error == AVAHI_ERR_DISCONNECTED)
                    core->connect();
                else
                    core->scheduleRetry();
                break;
            }
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* entry = static_cast<Entry*>(context);
        AvahiCore* core = entry->core;
        switch (state) {
            // Another host already uses the name: the code moves to the next alternative, empties
            // the group and fills it again through publish, which accepts it because it is empty
            // now.
            case AVAHI_ENTRY_GROUP_COLLISION:
                entry->name = alternativeName(entry->name);
                avahi_entry_group_reset(group);
                entry->group = group;
                core->publish(*entry);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                log::info("mDNS advertisement failed: " +
                          std::string(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
                // The group is left empty; it is refilled only when a later RUNNING state calls
                // publish again.
                avahi_entry_group_reset(group);
                break;
            default:
                break;
        }
    }

    static std::string alternativeName(const std::string& name) {
        char* next = avahi_alternative_service_name(name.c_str());
        // If the library returns no alternative, the code appends " #2" to the current name.
        std::string result = next ? next : name + " #2";
        avahi_free(next);
        return result;
    }

    void publish(Entry& entry) {
        // Without a running client nothing happens; the entry stays in the map, and clientChanged
        // publishes it once the state reaches RUNNING.
        if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
        if (!entry.group) {
            entry.group = avahi_entry_group_new(client_, &AvahiCore::groupChanged, &entry);
            if (!entry.group) {
                log::info("mDNS advertisement failed: " + std::string(avahi_strerror(avahi_client_errno(client_))));
                return;
            }
        }
        // A group that already holds the service is left alone, so repeated RUNNING states add no
        // duplicates.
        if (!avahi_entry_group_is_empty(entry.group)) return;
        // A bounded walk through alternative names; each collision moves one step on.
        for (int attempt = 0; attempt < 64; ++attempt) {
            AvahiStringList* txt = nullptr;
            // The TXT pairs are walked in reverse because each add puts the new pair in front, so
            // the finished list comes out in the record's order.
            for (auto it = entry.record.txt.rbegin(); it != entry.record.txt.rend(); ++it)
                txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
            const int result = avahi_entry_group_add_service_strlst(
                entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), entry.name.c_str(),
                entry.record.type.c_str(), nullptr, nullptr, entry.record.port, txt);
            avahi_string_list_free(txt);
            // A collision on this host moves to the next alternative name and tries again. After
            // 64 collisions the loop ends with the group empty and nothing logged.
            if (result == AVAHI_ERR_COLLISION) {
                entry.name = alternativeName(entry.name);
                continue;
            }
            if (result < 0) {
                log::info("mDNS advertisement failed: " + std::string(avahi_strerror(result)));
                avahi_entry_group_reset(entry.group);
                return;
            }
            avahi_entry_group_commit(entry.group);
            return;
        }
    }

    static void freeGroup(Entry& entry) {
        if (entry.group) avahi_entry_group_free(entry.group);
        entry.group = nullptr;
    }

    // Logs once per outage; the flag is cleared when the client reaches RUNNING.
    void reportUnavailable(const std::string& reason) {
        if (unavailableReported_) return;
        unavailableReported_ = true;
        log::info("mDNS advertisement unavailable, will retry: " + reason);
    }

    const double retrySeconds_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    AvahiTimeout* wake_ = nullptr;
    std::deque<std::function<void()>> pending_;
    bool creating_ = false;
    bool failedWhileCreating_ = false;
    bool unavailableReported_ = false;
    // The map is keyed by the raw pointer that each advertisement holds, so remove can find the
    // entry with it.
    std::map<Entry*, std::unique_ptr<Entry>> entries_;
};

class AvahiAdvertisement final : public Advertisement {
public:
    AvahiAdvertisement(std::shared_ptr<AvahiCore> core, Entry* entry) : core_(std::move(core)), entry_(entry) {}
    // The withdrawal happens later, on the poll thread; the shared core stays alive while this
    // advertisement exists.
    ~AvahiAdvertisement() override { core_->remove(entry_); }

private:
    std::shared_ptr<AvahiCore> core_;
    Entry* entry_;
};

class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    explicit AvahiServiceAdvertiser(double retrySeconds) : core_(std::make_shared<AvahiCore>(retrySeconds)) {}

    std::unique_ptr<Advertisement> advertise(ServiceRecord record) override {
        Entry* entry = core_->add(std::move(record));
        return std::make_unique<AvahiAdvertisement>(core_, entry);
    }

private:
    std::shared_ptr<AvahiCore> core_;
};

}  // namespace

ServiceAdvertiserPtr makeAvahiServiceAdvertiser(double retrySeconds) {
    return std::make_shared<AvahiServiceAdvertiser>(retrySeconds);
}

}  // namespace brivel
