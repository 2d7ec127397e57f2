#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace qm::platform {

unsigned available_cpus() {
  // The kernel refuses a set smaller than its own CPU mask, so grow it until the mask fits.
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) return std::max(1, CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qm::platform
