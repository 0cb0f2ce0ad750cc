#pragma once
// The process entry: signal handling, the command line, daemon mode, the start of the server,
// the console command loop and the ordered stop.
//
// Threads: ProcessMain runs on the main thread and is the only reader of standard input.
// SIGINT, SIGTERM and SIGHUP are blocked in every thread; the main thread takes them only while
// it waits in the console loop, so the handlers always run there, between two steps of the
// loop. The handlers only set atomics; the loop writes the termination message to the log and
// runs a reload that a hang-up asked for.

#include <atomic>

// True from load time until the first SIGINT, SIGTERM or foreground SIGHUP; never set again.
extern std::atomic<bool> quillmoor_running;

// Installed for SIGINT and SIGTERM; the signal number is not looked at.
void signal_handler(int signal_number);
// Installed for SIGHUP: in daemon mode it asks for what the console's "r" does (reload the
// configuration, then start new mounts); in the foreground it is `signal_handler`.
void hangup_handler(int signal_number);

// The body of `main`: answers the exit status (0 after a normal stop, a service option or in
// the parent of a daemon that started; 1 when the server could listen on no address, in the
// foreground or in the parent of the daemon; -1 after an unrecognised flag or service option).
int ProcessMain(int argc, char** argv);
