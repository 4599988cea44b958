// Module references and int parameters; fault injection and host reset.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "host_internal.h"
#include "zk_host/control.h"

// The record of modules linked straight into a test program; the loader
// binds each loaded module's reference to its own record instead.
extern "C" {
struct module zk_this_module = {"linked", {0}, {false}, nullptr};
}

ZK_API bool try_module_get(struct module *mod) {
    if (!mod) return true;
    if (mod->going.load()) return false;
    mod->refcount++;
    return true;
}

ZK_API void module_put(struct module *mod) {
    if (!mod) return;
    if (mod->refcount.fetch_sub(1) <= 0)
        zk_host::host_bug("module_put on %s without a reference", mod->name);
}

namespace {

// Decimal, 0x hexadecimal or 0 octal, one trailing newline allowed.
int param_set_int(const char *value, const struct module_param *param) {
    if (!value || !*value) return -EINVAL;
    char *end;
    errno = 0;
    long v = strtol(value, &end, 0);
    if (end == value || (*end && !(end[0] == '\n' && end[1] == '\0'))) return -EINVAL;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -ERANGE;
    *static_cast<int *>(param->arg) = static_cast<int>(v);
    return 0;
}

int param_get_int(char *buffer, const struct module_param *param) {
    return snprintf(buffer, PAGE_SIZE, "%d\n", *static_cast<int *>(param->arg));
}

std::mutex fault_mutex;
std::map<std::string, int> faults;

} // namespace

extern "C" {
const struct param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
}

namespace zk_host {

bool fault_hit(const char *service) {
    std::lock_guard<std::mutex> g(fault_mutex);
    auto it = faults.find(service);
    if (it == faults.end()) return false;
    if (--it->second > 0) return false;
    faults.erase(it);
    return true;
}

void reset_faults() {
    std::lock_guard<std::mutex> g(fault_mutex);
    faults.clear();
}

} // namespace zk_host

void zk_fault_inject(const std::string &service, int nth) {
    std::lock_guard<std::mutex> g(fault_mutex);
    if (nth > 0) faults[service] = nth;
}

void zk_fault_clear() {
    zk_host::reset_faults();
}

void zk_host_reset() {
    zk_host::reset_net();
    zk_host::reset_devices();
    zk_host::reset_skb();
    zk_host::reset_irq();
    zk_host::reset_io();
    zk_host::reset_faults();
    zk_host::reset_clock();
    zk_host::reset_memory();
    zk_host::reset_log();
}
