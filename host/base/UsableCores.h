#pragma once
// How many CPUs the caller may run on: the thread's affinity, which `taskset`, a container's CPU
// set or a service's CPUAffinity narrow, rather than every CPU of the machine. Every thread count
// the host sizes from CPUs starts here, so a host limited to two CPUs does not start a thread for
// each of the machine's.
//
// Threads: any thread; it reads the calling thread's own affinity, which threads it starts inherit.
namespace zelto {

// The CPUs in the calling thread's affinity, at least 1; the machine's count when the affinity
// cannot be read (or holds more CPUs than a cpu_set_t).
unsigned usableCores();

} // namespace zelto
