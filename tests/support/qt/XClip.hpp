#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "base/Bytes.hpp"

namespace brivel::test {

// Another program on the test X server, through xclip.
class XClip {
public:
    // Takes the CLIPBOARD selection and offers `data` as `target` until destroyed.
    XClip(const std::string& target, ByteView data);
    ~XClip();
    XClip(const XClip&) = delete;
    XClip& operator=(const XClip&) = delete;

    // Reads the CLIPBOARD selection as `target` ("TARGETS" lists what the owner offers);
    // nothing when xclip fails (no owner, or the target is not offered) or reads nothing.
    static std::optional<Bytes> read(const std::string& target);

private:
    pid_t pid_ = -1;
};

}  // namespace brivel::test
