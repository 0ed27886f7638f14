/*
 * Drives the kernel choice through the SPEECHKIT_KERNEL environment variable and checks it against
 * what this processor can run. ChooseKernel explains a refusal in a string, ChooseKernelOrText by
 * the text it returns, which is null on success. The variable belongs to the whole process, so the
 * test unsets it before the default case and again at its end.
 */
#include "kernels.hh"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

using speechkit::Kernel;

// The variable picks any kernel the processor runs, refuses by name one it does not, and names
// a bad value; unset, the widest the processor runs is chosen.
TEST(Kernels, TheVariableForcesARunnableKernelAndRefusesTheRest) {
  const auto runnable = speechkit::RunnableKernels();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(runnable.front(), Kernel::kPortable);
  Kernel k = Kernel::kAvx512;
  std::string error;
  unsetenv("SPEECHKIT_KERNEL");
  ASSERT_TRUE(speechkit::ChooseKernel(&k, &error));
  EXPECT_EQ(k, runnable.back());
  EXPECT_EQ(speechkit::ChooseKernelOrText(&k), nullptr);
  for (Kernel want : {Kernel::kPortable, Kernel::kAvx2, Kernel::kAvx512}) {
    SCOPED_TRACE(speechkit::KernelName(want));
    setenv("SPEECHKIT_KERNEL", speechkit::KernelName(want), 1);
    error.clear();
    // The expected outcome comes from the processor, so the loop holds with or without AVX-512.
    const bool runs = speechkit::KernelRuns(want);
    EXPECT_EQ(speechkit::ChooseKernel(&k, &error), runs);
    if (runs) {
      EXPECT_EQ(k, want);
    } else {
      EXPECT_EQ(error, std::string("SPEECHKIT_KERNEL=") + speechkit::KernelName(want) +
                           ": this processor cannot run it");
      EXPECT_STREQ(speechkit::ChooseKernelOrText(&k),
                   "SPEECHKIT_KERNEL names a kernel this processor cannot run");
    }
  }
  // An empty value counts as set, not as absent, and both letter case and a trailing space make a
  // name unknown.
  for (const char* bad : {"", "AVX2", "avx2 ", "sse2"}) {
    SCOPED_TRACE(bad);
    setenv("SPEECHKIT_KERNEL", bad, 1);
    EXPECT_FALSE(speechkit::ChooseKernel(&k, &error));
    EXPECT_EQ(error,
              std::string("SPEECHKIT_KERNEL=") + bad + ": not a kernel (portable, avx2, avx512)");
    EXPECT_STREQ(speechkit::ChooseKernelOrText(&k),
                 "SPEECHKIT_KERNEL names no kernel (portable, avx2, avx512)");
  }
  unsetenv("SPEECHKIT_KERNEL");
}

}  // namespace
