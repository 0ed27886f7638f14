/* Control of the fault-injection shim from a test that links it into its own executable. */
#ifndef TESTS_FAULTINJECT_FAULTINJECT_H_
#define TESTS_FAULTINJECT_FAULTINJECT_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Restarts counting: the at-th counted operation (0: none) does action ("eio", "enospc",
 * "kill", "kill-after", "torn"); kinds as in FAULTINJECT_OPS (null: all but stat); log_path
 * may be null. */
void faultinject_arm(long at, const char* action, const char* kinds, const char* log_path);

/* Makes opening an unnamed file (O_TMPFILE) fail with EOPNOTSUPP, or work again. */
void faultinject_refuse_unnamed_files(int refuse);

/* Whether the armed fault has fired, and how many operations have been counted since arming. */
int faultinject_fired(void);
long faultinject_count(void);

#ifdef __cplusplus
}
#endif
#endif /* TESTS_FAULTINJECT_FAULTINJECT_H_ */
