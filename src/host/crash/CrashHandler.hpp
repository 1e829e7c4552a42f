#pragma once

#include <string>

namespace brivel {

struct CrashHandlerConfig {
    std::string directory;  // where records are written (created if missing)
    std::string release;
    std::string environment;
};

// Installs, for the rest of the process's life, a handler for the fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) and for std::terminate. When one of them comes, the
// handler writes one record, "<event id>.json" in the directory, with async-signal-safe calls
// only: the signal, the thread, the fault's address or the sender of a sent signal, the stack's
// return addresses and the loaded modules with their build ids (gathered here, beforehand). It
// writes into a file opened here, unnamed until the record is complete, so that a process out of
// descriptors still leaves its record and one that never crashes leaves nothing. Then the signal
// goes on to the handler that was there before (by default: the process dies of it, with its
// core dump). The calling thread gets an alternate signal stack, so that its stack overflowing is
// recorded too. Only the first call installs; later ones return false and change nothing.
bool installCrashHandler(const CrashHandlerConfig& config);

// Gathers the loaded modules again if a library was loaded or unloaded since the handler last
// looked; cheap when nothing changed. Any thread, never a signal handler.
void refreshCrashHandlerModules();

// Creates the directory and its parents; the directory itself is for this user alone.
bool makeRecordDirectory(const std::string& directory);

}  // namespace brivel
