// Module life, module information, parameters and exports.
//
// The loader calls init_module at load (a negative result aborts the load)
// and cleanup_module before unload. The modinfo macros place key=value
// strings in .modinfo; the module finaliser adds name, vermagic, depends and
// the symbol-version tables.
#pragma once

#include "zk_host/types.h"

// The loader's record of a module; modules only pass its address around.
struct module;

// Resolved by the loader to the record of the module being linked.
ZK_API struct module zk_this_module;
#define THIS_MODULE (&zk_this_module)

ZK_API bool try_module_get(struct module *mod);
ZK_API void module_put(struct module *mod);

struct module_param;

struct param_ops {
    unsigned int flags;
    int (*set)(const char *value, const struct module_param *param);
    int (*get)(char *buffer, const struct module_param *param);
    void (*free)(void *arg);
};

// One record per parameter, in section zk_params of the module.
struct module_param {
    const char *name;
    const struct param_ops *ops;
    u16 perm;
    u16 reserved[3];
    void *arg;
};

ZK_API const struct param_ops param_ops_int;

#define ZK_CAT2(a, b) a##b
#define ZK_CAT(a, b) ZK_CAT2(a, b)
#define ZK_STR2(x) #x
#define ZK_STR(x) ZK_STR2(x)

#define ZK_MODULE_INFO(key, value)                                                               \
    __attribute__((section(".modinfo"), used, aligned(1))) static const char ZK_CAT(             \
        zk_modinfo_, __COUNTER__)[] = key "=" value

#define ZK_MODULE_LICENSE(text) ZK_MODULE_INFO("license", text)
#define ZK_MODULE_DESCRIPTION(text) ZK_MODULE_INFO("description", text)
#define ZK_MODULE_AUTHOR(text) ZK_MODULE_INFO("author", text)
#define ZK_MODULE_ALIAS(text) ZK_MODULE_INFO("alias", text)
// Extra dependencies beyond those the finaliser finds from the imports.
#define ZK_MODULE_SOFTDEP(text) ZK_MODULE_INFO("softdep", text)

// An int parameter: variable, mode (0 hides it at run time), description.
#define ZK_MODULE_PARAM_INT(var, mode, desc)                                                     \
    ZK_MODULE_INFO("parmtype", #var ":int");                                                     \
    ZK_MODULE_INFO("parm", #var ":" desc);                                                       \
    __attribute__((section("zk_params"), used, aligned(8))) static const struct module_param     \
        zk_param_##var = {#var, &param_ops_int, (mode), {0, 0, 0}, &(var)}

// Exported symbols: the finaliser looks each name up in the symbol manifest
// and writes it with its checksum into the module's export table.
#define ZK_EXPORT(sym)                                                                           \
    __attribute__((section("zk_export_names"), used, aligned(1))) static const char              \
        zk_export_name_##sym[] = #sym

// Entry points under other names than init_module / cleanup_module.
#define ZK_MODULE_INIT(fn)                                                                       \
    extern "C" int init_module(void) { return fn(); }
#define ZK_MODULE_EXIT(fn)                                                                       \
    extern "C" void cleanup_module(void) { fn(); }

extern "C" int init_module(void);
extern "C" void cleanup_module(void);
