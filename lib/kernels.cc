// Kernel choice: the processor's features, and the variable that forces one kernel.
#include "kernels.hh"

#include <cstdlib>
#include <cstring>

namespace speechkit {

const char* KernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kAvx512:
      return "avx512";
    case Kernel::kPortable:
      break;
  }
  return "portable";
}

bool KernelRuns(Kernel kernel) {
  switch (kernel) {
    case Kernel::kPortable:
      return true;
#if defined(__x86_64__) && defined(__GNUC__)
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Kernel::kAvx512:
      return KernelRuns(Kernel::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
#else
    default:
      return false;
#endif
  }
  return false;
}

std::vector<Kernel> RunnableKernels() {
  std::vector<Kernel> kernels;
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512})
    if (KernelRuns(k)) kernels.push_back(k);
  return kernels;
}

bool ChooseKernel(Kernel* kernel, std::string* error) {
  const char* text = std::getenv(kKernelVariable);
  if (text == nullptr) {
    *kernel = KernelRuns(Kernel::kAvx512) ? Kernel::kAvx512
              : KernelRuns(Kernel::kAvx2) ? Kernel::kAvx2
                                          : Kernel::kPortable;
    return true;
  }
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    if (std::strcmp(text, KernelName(k)) != 0) continue;
    if (!KernelRuns(k)) {
      if (error != nullptr)
        *error = std::string(kKernelVariable) + "=" + text + ": this processor cannot run it";
      return false;
    }
    *kernel = k;
    return true;
  }
  if (error != nullptr)
    *error = std::string(kKernelVariable) + "=" + text + ": not a kernel (portable, avx2, avx512)";
  return false;
}

}  // namespace speechkit
