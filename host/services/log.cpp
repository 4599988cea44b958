// The host log: levelled records, captured for tests, echoed on request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {

std::mutex log_mutex;
std::vector<zk_log_record> records;
bool echo = false;
std::atomic<bool> debug_on{false};

std::string vformat(const char *fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return "(bad format)";
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string big(n + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, args);
    big.resize(n);
    return big;
}

void add(int level, std::string text, bool cont) {
    std::lock_guard<std::mutex> g(log_mutex);
    if (echo)
        fprintf(stderr, "<%d>%s%s", level, text.c_str(),
                !text.empty() && text.back() == '\n' ? "" : "\n");
    if (cont && !records.empty()) {
        records.back().text += text;
        return;
    }
    records.push_back({level, std::move(text)});
}

const char *netdev_label(const net_device *dev) {
    if (!dev) return "(NULL net_device)";
    // Until registration picks the number, the name is still a pattern.
    if (strchr(dev->name, '%')) return "(unnamed net_device)";
    return dev->name;
}

} // namespace

namespace zk_host {

void log_v(int default_level, const char *prefix, const char *fmt, va_list args) {
    int level = default_level;
    bool cont = false;
    if (fmt[0] == '\001' && fmt[1]) {
        if (fmt[1] >= '0' && fmt[1] <= '7')
            level = fmt[1] - '0';
        else if (fmt[1] == 'c')
            cont = true;
        fmt += 2;
    }
    std::string text = prefix ? std::string(prefix) + ": " : std::string();
    text += vformat(fmt, args);
    add(level, std::move(text), cont);
}

void log_f(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_v(level, nullptr, fmt, args);
    va_end(args);
}

void host_bug(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "host: fatal: ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

void reset_log() {
    std::lock_guard<std::mutex> g(log_mutex);
    records.clear();
    debug_on = false;
}

} // namespace zk_host

using zk_host::log_v;

ZK_API int _printk(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_v(-1, nullptr, fmt, args);
    va_end(args);
    return 0;
}

#define ZK_DEV_LOG(fn, type, level, label)                                                         \
    ZK_API void fn(const type *dev, const char *fmt, ...) {                                        \
        va_list args;                                                                              \
        va_start(args, fmt);                                                                       \
        log_v(level, label, fmt, args);                                                            \
        va_end(args);                                                                              \
    }

ZK_DEV_LOG(_dev_err, device, 3, dev ? dev_name(dev) : "(NULL device *)")
ZK_DEV_LOG(_dev_warn, device, 4, dev ? dev_name(dev) : "(NULL device *)")
ZK_DEV_LOG(_dev_notice, device, 5, dev ? dev_name(dev) : "(NULL device *)")
ZK_DEV_LOG(_dev_info, device, 6, dev ? dev_name(dev) : "(NULL device *)")
ZK_DEV_LOG(netdev_err, net_device, 3, netdev_label(dev))
ZK_DEV_LOG(netdev_warn, net_device, 4, netdev_label(dev))
ZK_DEV_LOG(netdev_notice, net_device, 5, netdev_label(dev))
ZK_DEV_LOG(netdev_info, net_device, 6, netdev_label(dev))

ZK_API void __dynamic_netdev_dbg(struct debug_site *site, const struct net_device *dev,
                                 const char *fmt, ...) {
    (void)site;
    if (!debug_on) return;
    va_list args;
    va_start(args, fmt);
    log_v(7, netdev_label(dev), fmt, args);
    va_end(args);
}

std::vector<zk_log_record> zk_log_records() {
    std::lock_guard<std::mutex> g(log_mutex);
    return records;
}

void zk_log_clear() {
    std::lock_guard<std::mutex> g(log_mutex);
    records.clear();
}

std::string zk_log_text() {
    std::string all;
    for (const zk_log_record &r : zk_log_records()) {
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
        // overlap for the chain of concatenated temporaries.
        all += '<';
        all += std::to_string(r.level);
        all += '>';
        all += r.text;
        if (all.empty() || all.back() != '\n') all += '\n';
    }
    return all;
}

bool zk_log_contains(const std::string &fragment) {
    for (const zk_log_record &r : zk_log_records())
        if (r.text.find(fragment) != std::string::npos) return true;
    return false;
}

void zk_log_enable_debug(bool on) {
    debug_on = on;
}

void zk_log_echo(bool on) {
    std::lock_guard<std::mutex> g(log_mutex);
    echo = on;
}
