#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brivel::log {

enum class Level { info, error };

// The host's one logger (subsystem "com.marbleway.brivel", category "host"): standard error and
// the system log.
void info(std::string_view message);
void error(std::string_view message);

// The process-level log line that bypasses the host logger (system log and standard error).
void process(std::string_view message);

// Tests capture log lines here; an empty function restores the default outputs.
using Sink = std::function<void(Level, std::string_view)>;
void setSink(Sink sink);

}  // namespace brivel::log
