#pragma once
// What the process may run on, and names for its threads.
#include <cstddef>
#include <string_view>

namespace zarvo::base {

// The cores this process may run on: its affinity mask (taskset, a cgroup cpuset, a
// container's share), not every core of the machine. At least 1.
std::size_t usableCores();

// Names the calling thread (what top, ps and gdb show) by its job: "loop 3", "worker",
// "images". Linux keeps 15 bytes of a name; a longer one is cut there.
void nameThread(std::string_view name);

}  // namespace zarvo::base
