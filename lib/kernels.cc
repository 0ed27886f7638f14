// Kernel choice: the processor's features, and the variable that forces one kernel.
#include "kernels.hh"

#include <cstdlib>
#include <cstring>

namespace speechkit {

// The names double as the accepted values of the environment variable, because choose compares its
// text with them.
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
      // The AVX-512 kernels are compiled with AVX2 and FMA enabled too, so both checks must pass.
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
  // Portable always runs, so the result is never empty.
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512})
    if (KernelRuns(k)) kernels.push_back(k);
  return kernels;
}

namespace {

enum class Choice { kChosen, kNoKernel, kCannotRun };

// Writes *kernel only when it returns kChosen; both failures leave the caller's value as it was.
Choice choose(Kernel* kernel) {
  const char* text = std::getenv(kKernelVariable);
  if (text == nullptr) {
    *kernel = KernelRuns(Kernel::kAvx512) ? Kernel::kAvx512
              : KernelRuns(Kernel::kAvx2) ? Kernel::kAvx2
                                          : Kernel::kPortable;
    return Choice::kChosen;
  }
  // The match is exact and case-sensitive: "avx2" is found, while "AVX2" falls through to
  // kNoKernel.
  for (Kernel k : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    if (std::strcmp(text, KernelName(k)) != 0) continue;
    // A forced kernel that cannot run is an error, not a reason to fall back to a narrower one.
    if (!KernelRuns(k)) return Choice::kCannotRun;
    *kernel = k;
    return Choice::kChosen;
  }
  return Choice::kNoKernel;
}

}  // namespace

bool ChooseKernel(Kernel* kernel, std::string* error) {
  const Choice choice = choose(kernel);
  // Failure implies the variable was set, since choose always succeeds without it, so the second
  // getenv has text to append.
  if (choice != Choice::kChosen && error != nullptr) {
    *error = std::string(kKernelVariable) + "=" + std::getenv(kKernelVariable) +
             (choice == Choice::kCannotRun ? ": this processor cannot run it"
                                           : ": not a kernel (portable, avx2, avx512)");
  }
  return choice == Choice::kChosen;
}

// Returns string literals, so the caller may keep the pointer and must not free it.
const char* ChooseKernelOrText(Kernel* kernel) {
  switch (choose(kernel)) {
    case Choice::kChosen:
      return nullptr;
    case Choice::kCannotRun:
      return "SPEECHKIT_KERNEL names a kernel this processor cannot run";
    case Choice::kNoKernel:
      break;
  }
  return "SPEECHKIT_KERNEL names no kernel (portable, avx2, avx512)";
}

}  // namespace speechkit
