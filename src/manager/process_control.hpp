#pragma once
// Whether a process exists, and ending processes: a polite request, then force after a grace period.
// POSIX hosts use signals; Windows hosts drive tasklist and taskkill through the host-tool runner.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::manager {

// A zombie counts as ended: one of our own children is reaped, another process's is read from /proc.
// A process we may not signal (another user's) is alive all the same.
bool is_process_alive(long pid);
// False for a process that this user may not signal (another user's); true otherwise.
bool may_signal(long pid);

// SIGTERM (SIGKILL when forced), up to 10 checks 0.5 s apart, then SIGKILL unless forced.
void kill_pid_with_signal(long pid, bool force = false);
// SIGTERM to the process (to its whole group when it leads a group of its own, so that helper
// children go with it), up to 10 checks 0.3 s apart, then SIGKILL. Nothing for no PID.
void kill_pid(std::optional<long> pid);

// Why a PID may not be signalled by a stop of any kind: PIDs 0, 1 and below address many processes
// at once, and this process, its process group's leader and the processes it runs under (its parent,
// that one's parent, ...) would end this very command. Other members of its process group, such as a
// server started in the foreground by the same script, may be stopped. Empty when allowed.
std::string refused_kill_target(long pid);

// The user that owns a process, when it can be read.
std::optional<unsigned> process_owner(long pid);

// The operating system's kill(); tests stand in for it to see how callers meet a process that survives.
using SignalSender = int (*)(pid_t pid, int signal_number);
void set_signal_sender(SignalSender sender);

// Windows command lines, for the Windows branch and its tests.
std::vector<std::string> tasklist_command(long pid);
std::vector<std::string> taskkill_command(long pid, bool forced);

}  // namespace tolvane::manager
