// The CPU count follows the calling thread's affinity, the way taskset or a cpuset limits it.

#include "platform/cpus.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace qm::platform {
namespace {

TEST(AvailableCpus, CountsTheCpusOfTheThreadsAffinity) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(available_cpus(), allowed.size());

  // Narrowed to one CPU, then to two where there are two: a thread of its own keeps this one's.
  for (std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    if (wanted > allowed.size()) continue;
    unsigned counted = 0;
    std::thread narrowed([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(allowed[i], &set);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0) counted = available_cpus();
    });
    narrowed.join();
    EXPECT_EQ(counted, wanted);
  }
}

}  // namespace
}  // namespace qm::platform
