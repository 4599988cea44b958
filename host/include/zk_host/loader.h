// The module loader. Hosted code only.
#pragma once

#include <string>
#include <vector>

#include "zk_host/module.h"

struct zk_loader_config {
    // PEM certificate whose key must have signed signed modules; empty:
    // signatures cannot be checked and signed files are refused.
    std::string cert_path;
    // Refuse files without a signature.
    bool require_signature = false;
    // Version magic the host accepts; empty: the build's own.
    std::string vermagic;
    // Where modules asked for by alias are looked for (link kinds the host
    // does not know yet); empty: nowhere.
    std::string module_dir;
};
void zk_loader_configure(const zk_loader_config &config);
// The version magic modules of this build carry.
const char *zk_host_vermagic();

// Loads a module file with "name=value" parameters separated by spaces.
// Returns 0 or a negative error; messages name the reason (and the symbol).
int zk_module_load(const std::string &path, const std::string &params = "",
                   struct module **out = nullptr);
// Loads the module of module_dir whose information carries the alias, its
// dependencies first; 0 when it is loaded (or already was), else an error.
int zk_module_request(const std::string &alias);
// Refuses (-16) while another module uses its exports or holds a reference.
int zk_module_unload(const std::string &name);
struct module *zk_module_find(const std::string &name);
std::vector<std::string> zk_modules_loaded();
// Address of a symbol the module exports (or, with any_global, any global
// symbol it defines); null when there is none.
void *zk_module_symbol(struct module *mod, const std::string &name, bool any_global = false);
int zk_module_refcount(struct module *mod);
// The last loader message (also in the host log).
std::string zk_loader_last_error();
// A parameter's value as the host shows it at run time ("%d\n" for an
// int); -2 (ENOENT) for no such module or parameter, or one of mode 0.
int zk_module_param_read(const std::string &module, const std::string &param, std::string *text);
// The first value of a module-information key ("" when absent).
std::string zk_module_info(struct module *mod, const std::string &key);
// Unloads every module, last loaded first.
void zk_module_unload_all();
