// The vector kernels of the toolkit's hot loops and the one rule that picks among them.
// Private to the toolkit's C++ code, like threads.hh.
//
// Every routine with vector kernels (the codebook pass, the network pass, shortpack, the front
// end) has a portable kernel in plain C++ and wider ones for x86 processors; all of them give
// the same bits for the same input. The processor decides which ones can run; SPEECHKIT_KERNEL
// (portable, avx2 or avx512) forces one, so that tests run every kernel a machine has. A routine
// without a kernel of the forced width runs its widest one below it.
#ifndef LIB_KERNELS_HH_
#define LIB_KERNELS_HH_

#include <string>
#include <vector>

namespace speechkit {

// Name of the environment variable that forces a kernel.
inline constexpr const char* kKernelVariable = "SPEECHKIT_KERNEL";

// Ordered by width: a routine may run any kernel up to the chosen one.
enum class Kernel { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };

// "portable", "avx2" or "avx512".
const char* KernelName(Kernel kernel);

// Whether this processor runs the kernel: portable always; avx2 with AVX2 and FMA; avx512 with
// AVX-512 F, DQ, BW and VL besides.
bool KernelRuns(Kernel kernel);

// Every kernel this processor runs, narrowest first.
std::vector<Kernel> RunnableKernels();

// The kernel to use now: the one SPEECHKIT_KERNEL names when it is set, else the widest this
// processor runs. Returns false, with *error naming the variable and the problem, when the
// variable names no kernel or one this processor cannot run. The variable is read at every
// call (a pass or a stream call, never an inner loop).
bool ChooseKernel(Kernel* kernel, std::string* error);

// ChooseKernel for routines that report through ErrorString: null on success, else a fixed
// text ("SPEECHKIT_KERNEL names no kernel (portable, avx2, avx512)" or "SPEECHKIT_KERNEL names
// a kernel this processor cannot run").
const char* ChooseKernelOrText(Kernel* kernel);

}  // namespace speechkit

// SPEECHKIT_TARGET_BEGIN("avx2,fma") ... SPEECHKIT_TARGET_END compiles every function defined
// between them for those instruction sets (GCC and clang), so one kernel body included twice
// becomes two kernels. Such code runs only after KernelRuns said yes.
#define SPEECHKIT_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define SPEECHKIT_TARGET_BEGIN(isa) \
  SPEECHKIT_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define SPEECHKIT_TARGET_END SPEECHKIT_PRAGMA(clang attribute pop)
#else
#define SPEECHKIT_TARGET_BEGIN(isa) \
  SPEECHKIT_PRAGMA(GCC push_options) SPEECHKIT_PRAGMA(GCC target(isa))
#define SPEECHKIT_TARGET_END SPEECHKIT_PRAGMA(GCC pop_options)
#endif
// The instruction sets of the two x86 kernels.
#define SPEECHKIT_AVX2_ISA "avx2,fma"
#define SPEECHKIT_AVX512_ISA "avx2,fma,avx512f,avx512dq,avx512bw,avx512vl"

#endif  // LIB_KERNELS_HH_
