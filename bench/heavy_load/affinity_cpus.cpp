// Preloaded into the gateway by bench/heavy_load.sh: the number of CPUs the C library reports
// (get_nprocs, behind std::thread::hardware_concurrency) becomes the number of CPUs the
// process may run on. The gateway runs one serving thread per CPU so counted; without this,
// pinned to two CPUs of a larger machine, it would run one thread per CPU of the machine on
// those two, and the kernel's time slices, not the turns between requests on one thread,
// would decide how long a light request waits. Setting ZENFA_THREADS does the same where the
// gateway reads it.
#include <sched.h>

extern "C" {

int get_nprocs() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return CPU_COUNT(&cpus);
}

int get_nprocs_conf() { return get_nprocs(); }

}  // extern "C"
