#pragma once
// What a process that serves the network needs from the operating system before it accepts: no
// write may raise SIGPIPE (a peer that resets a download would end the process), and as many
// descriptors as it is allowed, since every connection and every file being sent holds one.

#include <cstddef>

namespace qm::net {

// Ignores SIGPIPE for the whole process, unless the program installed a handler of its own:
// a write to a reset connection then fails with EPIPE instead. Safe to call more than once.
void ignore_broken_pipe_signal();

// Raises the soft limit of open descriptors to the hard limit; answers the soft limit in force
// afterwards (unchanged when raising failed).
std::size_t raise_open_file_limit();

// The soft limit of open descriptors now in force.
std::size_t open_file_limit();

}  // namespace qm::net
