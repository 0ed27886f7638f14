// Host byte order and float byte reversal for binary files written on hosts of either order.
#ifndef LIB_HOSTORDER_H_
#define LIB_HOSTORDER_H_

#ifdef __cplusplus
extern "C" {
#endif

// 1 on a little-endian host, 0 on a big-endian one: the value programs keep in machineorder
// and write as the order byte of their binary files.
int HostOrder(void);

// Takes a float exactly as its four bytes were read from a file and returns the float whose
// bytes are those four in reverse order. Applying it twice gives back the original bytes.
float SWAPF(float value);

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // LIB_HOSTORDER_H_
