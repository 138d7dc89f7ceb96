// Preloaded into a benchmarked server so that it counts only the cores it may run on.
// A server that sizes itself by the machine (nginx's `worker_processes auto`, a thread
// pool of one thread per core) asks sysconf or get_nprocs; on a large machine with the
// server confined to two cores it would start a worker per core of the whole machine and
// measure contention instead of speed. Here both answers are the size of the affinity
// mask, as they would be on a machine with only those cores.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

static int cores_allowed(void) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

int get_nprocs(void) { return cores_allowed(); }
int get_nprocs_conf(void) { return cores_allowed(); }

long sysconf(int name) {
  if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return cores_allowed();
  static long (*next_sysconf)(int);
  if (next_sysconf == NULL) next_sysconf = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  return next_sysconf(name);
}
