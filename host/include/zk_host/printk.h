// The host log. A message starts with a level prefix: byte 0x01 and a digit.
#pragma once

#include "zk_host/types.h"

#define ZK_LOG_SOH "\001"
#define ZK_LOG_EMERG ZK_LOG_SOH "0"
#define ZK_LOG_ALERT ZK_LOG_SOH "1"
#define ZK_LOG_CRIT ZK_LOG_SOH "2"
#define ZK_LOG_ERR ZK_LOG_SOH "3"
#define ZK_LOG_WARNING ZK_LOG_SOH "4"
#define ZK_LOG_NOTICE ZK_LOG_SOH "5"
#define ZK_LOG_INFO ZK_LOG_SOH "6"
#define ZK_LOG_DEBUG ZK_LOG_SOH "7"
// Continues the previous line.
#define ZK_LOG_CONT ZK_LOG_SOH "c"

ZK_API int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define pr_err(fmt, ...) _printk(ZK_LOG_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) _printk(ZK_LOG_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) _printk(ZK_LOG_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(ZK_LOG_INFO fmt, ##__VA_ARGS__)

// A debug call site; the host prints it only when it has enabled debug
// output (all sites, or the sites of one module).
struct debug_site {
    const char *modname;
    const char *function;
    const char *format;
    unsigned int line;
    unsigned int flags;
};
