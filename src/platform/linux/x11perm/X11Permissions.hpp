#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Permissions.hpp"

namespace brivel {

// X11 asks no one for permission: screen access means the display can be opened and its root
// window read, input access means the server offers XTEST. Requests only check again (there is
// no prompt to show) and there is no settings pane to open, so that only leaves a log line.
class X11Permissions final : public Permissions {
public:
    // `display` as in $DISPLAY; nothing means $DISPLAY itself.
    explicit X11Permissions(std::optional<std::string> display = std::nullopt);
    ~X11Permissions() override;

    bool screenCaptureAllowed() override;
    bool inputAllowed() override;
    bool requestInputAccess() override;
    bool requestScreenAccess() override;
    void openSettings(Pane pane) override;

private:
    struct Connection;
    // The open connection, reconnecting when the server went away; null when it cannot.
    Connection* connection();

    std::optional<std::string> display_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace brivel
