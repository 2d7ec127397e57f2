#pragma once
// How many CPUs the calling thread may run on: its affinity, which taskset, a service unit's
// CPUAffinity= or a container's cpuset narrow. std::thread::hardware_concurrency() counts every
// CPU of the machine, and threads sized by it outnumber the CPUs they share.

namespace qm::platform {

// At least 1; the machine's count when the affinity cannot be read.
unsigned available_cpus();

}  // namespace qm::platform
