// The usage text of netshow.
#ifndef SRC_BIN_NET_NETSHOW_USE_H_
#define SRC_BIN_NET_NETSHOW_USE_H_

#ifdef __cplusplus
extern "C" {
#endif

// Writes netshow's one-line usage text on standard error.
void netshow_print_usage(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // SRC_BIN_NET_NETSHOW_USE_H_
