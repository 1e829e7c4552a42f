#pragma once

#include <memory>

namespace brivel {

// The two things a user must allow before a viewer can watch and control this computer: reading
// the screen and posting input. Checks never prompt; requests may ask the user where the system
// has a way to, and report the state afterwards.
class Permissions {
public:
    enum class Pane { screenCapture, accessibility };

    virtual ~Permissions() = default;

    virtual bool screenCaptureAllowed() = 0;
    virtual bool inputAllowed() = 0;
    // Asks for input access (showing the system's prompt if it has one); true when granted.
    virtual bool requestInputAccess() = 0;
    // Asks for screen access (showing the system's prompt if it has one); true when granted.
    virtual bool requestScreenAccess() = 0;
    // Shows the system's settings for that permission, where the system has such a place.
    virtual void openSettings(Pane pane) = 0;
};

using PermissionsPtr = std::shared_ptr<Permissions>;

}  // namespace brivel
