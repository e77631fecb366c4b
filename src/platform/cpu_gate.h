#pragma once
// At most two threads of the agent compute at once (row encoding, gzip): a process-wide
// two-slot gate. Hold a CpuSlot only around CPU work, never across a blocking wait.
#include <semaphore>

namespace zs {

inline std::counting_semaphore<2>& cpuGate() {
  static std::counting_semaphore<2> gate(2);
  return gate;
}

class CpuSlot {
 public:
  CpuSlot() { cpuGate().acquire(); }
  ~CpuSlot() { cpuGate().release(); }
  CpuSlot(const CpuSlot&) = delete;
  CpuSlot& operator=(const CpuSlot&) = delete;
};

}  // namespace zs
