#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ComputerName.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Permissions.hpp"
#include "platform/ServiceAdvertiser.hpp"

namespace brivel {

// Permissions whose answers the test sets; every call is counted.
class FakePermissions final : public Permissions {
public:
    bool screen = false;
    bool input = false;
    // What a request grants: the value the check reports from then on.
    std::optional<bool> screenAfterRequest;
    std::optional<bool> inputAfterRequest;

    int screenChecks = 0;
    int inputChecks = 0;
    int screenRequests = 0;
    int inputRequests = 0;
    std::vector<Pane> openedPanes;

    bool screenCaptureAllowed() override;
    bool inputAllowed() override;
    bool requestInputAccess() override;
    bool requestScreenAccess() override;
    void openSettings(Pane pane) override;
};

// A login item that keeps its state in memory and can be told to refuse changes.
class FakeLoginItem final : public LoginItem {
public:
    bool enabled = false;
    std::optional<std::string> failWith;  // every change fails with this text while set
    int statusReads = 0;
    std::vector<bool> changes;  // requested states, in order

    bool isEnabled() override;
    std::optional<std::string> enable() override;
    std::optional<std::string> disable() override;
};

class FakeComputerName final : public ComputerName {
public:
    explicit FakeComputerName(std::optional<std::string> name) : name(std::move(name)) {}
    std::optional<std::string> name;
    std::optional<std::string> localizedName() override { return name; }
};

// Records what is announced; a record counts as live until its handle is dropped.
class FakeServiceAdvertiser final : public ServiceAdvertiser {
public:
    std::unique_ptr<Advertisement> advertise(ServiceRecord record) override;

    std::vector<ServiceRecord> advertised() const;  // every record ever announced, in order
    std::vector<ServiceRecord> live() const;        // those whose handle still lives

private:
    struct State {
        std::mutex mutex;
        std::vector<ServiceRecord> advertised;
        std::vector<std::pair<int, ServiceRecord>> live;
        int next = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brivel
